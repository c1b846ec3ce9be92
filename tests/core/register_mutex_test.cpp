// The register mutex blocked for three seconds (a holder that keeps it, a card
// host that stalls the holder's write, a holder that dies) while four writer
// threads and a second process give up on it thousands of times: writes go
// through again soon after the block ends.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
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

INSTANTIATE_TEST_SUITE_P(Blocks, BlockedRegisterMutex,
                         ::testing::Values(BlockCase{"HolderReleases", Block::HolderReleases},
                                           BlockCase{"HostStalls", Block::HostStalls},
                                           BlockCase{"HolderDies", Block::HolderDies}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace
