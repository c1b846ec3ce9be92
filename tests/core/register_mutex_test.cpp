// The register mutex blocked for three seconds (a holder that keeps it, a card
// host that stalls the holder's write, a holder that dies) while four writer
// threads and a second process give up on it thousands of times: writes go
// through again soon after the block ends. A client stopped holding a card's
// lock blocks neither that card's requests nor the other cards' writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/regmap.h"
#include "core_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using platform::SleepMs;

namespace {

// Starts the platform tests' mutex holder with args after "mutex".
bool StartHolder(test::ChildProcess& p, std::vector<std::string> args) {
    args.insert(args.begin(), "mutex");
    return p.Start(TKX_MUTEX_HOLDER, args);
}

enum class Block { HolderReleases, HostStalls, HolderDies };

struct BlockCase {
    const char* name;
    Block block;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockedRegisterMutex : public test::CoreCardTest, public ::testing::WithParamInterface<BlockCase> {};

constexpr uint32_t kBlockMs = 3000;

TEST_P(BlockedRegisterMutex, WritesGoThroughWithinTwoSecondsOfTheEndOfTheBlock) {
    const Block block = GetParam().block;
    // The second process gives up on the mutex, as a register writer does,
    // during the block and a while after it.
    test::ChildProcess other;
    ASSERT_TRUE(StartHolder(other, {"contend", std::to_string(kBlockMs + 2500)}));

    test::ChildProcess holder;
    std::atomic<bool> stalled{false};
    if (block == Block::HostStalls) {
        // The first write takes the mutex and waits for the card host.
        stalled = true;
        host_->SetHook([&stalled](const sim::Access& a) {
            if (a.kind != sim::AccessKind::Request) return;
            for (int i = 0; i < 10000 && stalled; ++i) usleep(1000);
        });
    } else {
        ASSERT_TRUE(StartHolder(holder, {block == Block::HolderReleases ? std::to_string(kBlockMs) : "0"}));
        ASSERT_EQ(holder.Line(), "held\n");
    }

    std::atomic<bool> stop{false};
    std::atomic<int> gaveUp{0}, written{0}, failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (uint32_t n = 0; !stop; ++n) {
                const int32_t r = AXC_WriteCardReg(1 + i % 2, core::cardreg::kOutputs, n & 0xFF);
                if (r == 0) {
                    ++written;
                } else if (r == -6) {
                    ++gaveUp;
                } else {
                    ++failed;
                }
            }
        });
    }

    // The block ends.
    switch (block) {
        case Block::HolderReleases: holder.Wait(); break;  // it ends after its release
        case Block::HostStalls:
            SleepMs(kBlockMs);
            stalled = false;
            host_->SetHook(nullptr);
            break;
        case Block::HolderDies:
            SleepMs(kBlockMs);
            holder.Kill();
            break;
    }
    const uint64_t endedMs = platform::MonotonicMs();
    const int before = written.load();  // the stalled write at most
    while (written.load() <= before + 1 && platform::MonotonicMs() - endedMs < 2000) SleepMs(1);
    EXPECT_GT(written.load(), before + 1) << "no write within 2 s of the end of the block";
    // Writes go on as before.
    while (written.load() < before + 200 && platform::MonotonicMs() - endedMs < 30000) SleepMs(1);
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GE(written.load(), before + 200);
    EXPECT_EQ(failed.load(), 0);

    // More waiters gave up than the mutex has records for its queue; the
    // second process got the mutex after the block too.
    unsigned otherGaveUp = 0, otherAcquired = 0;
    ASSERT_EQ(std::sscanf(other.Line().c_str(), "gaveup %u acquired %u", &otherGaveUp, &otherAcquired), 2);
    other.Wait();
    EXPECT_GT(gaveUp.load() + otherGaveUp, 256u);
    EXPECT_GT(otherGaveUp, 0u);
    EXPECT_GT(otherAcquired, 0u);
    // With nobody else asking, every write takes the mutex at once.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(AXC_WriteCardReg(1, core::cardreg::kOutputs, i), 0) << i;
    EXPECT_EQ(platform::MutexQueued(core::g_hDioMutex.load()), 0u);
}

// A client stopped (SIGSTOP, as Ctrl-Z or a debugger stops it) while it holds
// the lock of card 1: requests on card 1 fail at once instead of waiting
// for the request bound, so writes to card 1, which hold the register mutex
// meanwhile, never make writes to card 2 wait past the mutex's bound; once
// the client goes on, card 1 serves at once.
class StoppedClient : public test::CoreCardTest {
protected:
    // A request on the stopped card that waited for its bound would take
    // 20 s and hold the register mutex as long: the register mutex's wait
    // (1 s) and every bound below stand far from both that stall and the
    // preemptions of a loaded machine.
    void SetUp() override {
        Save("TKX_MUTEX_WAIT_MS", "1000");  // its largest
        Save("TKX_IO_TIMEOUT_MS", "20000");
        CoreCardTest::SetUp();
    }
    void TearDown() override {
        CoreCardTest::TearDown();
        for (const auto& [name, was] : saved_) {
            if (was.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), was.c_str(), 1);
            }
        }
    }
    void Save(const char* name, const char* value) {
        const char* was = getenv(name);
        saved_.emplace_back(name, was != nullptr ? was : "");
        setenv(name, value, 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

uint64_t NowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

TEST_F(StoppedClient, RequestsOnItsCardFailAtOnceAndOtherCardsWriteOn) {
    test::ChildProcess client;
    ASSERT_TRUE(client.Start(TKX_CARD_CLIENT, {host_->DevicePath(0), "stop"}));
    ASSERT_EQ(client.Line(), "held\n");
    int status = 0;
    ASSERT_EQ(waitpid(client.pid(), &status, WUNTRACED), client.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    // Requests on card 1 fail far within their bound (the first finds the
    // holder stopped, the later ones fail at once).
    std::vector<uint64_t> us;
    for (int i = 0; i < 50; ++i) {
        const uint64_t t0 = NowUs();
        uint32_t v = 0;
        const int32_t r = i % 2 == 0 ? AXC_WriteCardReg(1, core::cardreg::kOutputs, i) : AXC_ReadCardReg(1, 0x800, &v);
        EXPECT_EQ(r, -2) << i;  // the driver-package client failed
        us.push_back(NowUs() - t0);
        ASSERT_LT(us.back(), 5000000u) << i;  // a quarter of the request bound
    }
    std::sort(us.begin(), us.end());
    std::printf("requests on the stopped card: median %llu us, longest %llu us\n",
                static_cast<unsigned long long>(us[us.size() / 2]), static_cast<unsigned long long>(us.back()));
    EXPECT_LT(us[us.size() / 2], 1000000u);

    // Writers to both cards at once, until each card has had 50 writes: none
    // to card 2 is refused (a write to card 1 that waited for the stopped
    // client would hold the register mutex past card 2's wait).
    std::atomic<bool> stop{false};
    std::atomic<int> card2Written{0}, card2Refused{0}, card2Failed{0}, card1Answered{0};
    std::atomic<uint64_t> longest[2] = {0, 0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (uint32_t n = 0; !stop; ++n) {
                const int32_t card = 1 + i % 2;
                const uint64_t t0 = NowUs();
                const int32_t r = AXC_WriteCardReg(card, core::cardreg::kOutputs, n & 0xFF);
                const uint64_t took = NowUs() - t0;
                uint64_t seen = longest[card - 1].load();
                while (took > seen && !longest[card - 1].compare_exchange_weak(seen, took)) {
                }
                if (card == 1) {
                    ++card1Answered;
                } else if (r == 0) {
                    ++card2Written;
                } else if (r == -6) {
                    ++card2Refused;
                } else {
                    ++card2Failed;
                }
            }
        });
    }
    for (int i = 0; i < 10000 && (card1Answered.load() < 50 || card2Written.load() < 50); ++i) SleepMs(1);
    stop = true;
    for (auto& t : writers) t.join();
    std::printf("longest write: card 1 %llu us, card 2 %llu us; card 1 answered %d, card 2 written %d\n",
                static_cast<unsigned long long>(longest[0].load()), static_cast<unsigned long long>(longest[1].load()),
                card1Answered.load(), card2Written.load());
    EXPECT_GE(card1Answered.load(), 50);
    EXPECT_GE(card2Written.load(), 50);
    EXPECT_EQ(card2Refused.load(), 0);
    EXPECT_EQ(card2Failed.load(), 0);

    // The client goes on and releases: card 1 serves again.
    ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    ASSERT_EQ(client.Line(), "released\n");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(AXC_WriteCardReg(1, core::cardreg::kOutputs, i), 0) << i;
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadCardReg(1, core::cardreg::kOutputs, &v), 0);
    client.Kill();
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockedRegisterMutex,
                         ::testing::Values(BlockCase{"HolderReleases", Block::HolderReleases},
                                           BlockCase{"HostStalls", Block::HostStalls},
                                           BlockCase{"HolderDies", Block::HolderDies}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace
