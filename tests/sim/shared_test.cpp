// The cards' shared state between processes: a process that dies holding a
// card's lock is passed over within the next request's wait, one that dies
// holding a cell of the journal costs no request a wait, waiters that give up
// on a card's lock never leave it blocked, processes of both widths drive the
// same card at once with the same engine results, and a device closed after
// other threads used it ends the process's registration.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cardlock.h"
#include "device_testing.h"
#include "host.h"
#include "kit_fixture.h"
#include "platform.h"
#include "tests/tolvane/cli_fixture.h"
#include "tkx/tolvane.h"

using tkx::sim::AccessKind;
using tkx::sim::CardSpec;
using tkx::sim::Host;
using tkx::sim::Model;
using tkx::sim::MonotonicUs;
using tkx::platform::SleepMs;
using tkx::test::ChildProcess;

namespace {

const uint32_t kSelf = static_cast<uint32_t>(getpid());

bool Exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// The helper programs of both widths (the other width's only when it is built).
std::vector<std::string> Helpers() {
    std::vector<std::string> out{TKX_CARD_CLIENT_SAME};
    if (Exists(TKX_CARD_CLIENT_OTHER)) {
        out.push_back(TKX_CARD_CLIENT_OTHER);
    } else {
        std::printf("skipping missing helper %s\n", TKX_CARD_CLIENT_OTHER);
    }
    return out;
}

class SharedStateTest : public tkx::test::KitTest {
protected:
    void SetUp() override { setenv("TKX_IO_TIMEOUT_MS", "20000", 1); }
    void TearDown() override {
        COM_CLI_Exit();
        unsetenv("TKX_IO_TIMEOUT_MS");
    }
};

TEST_F(SharedStateTest, AProcessThatDiesHoldingTheCardsLockIsPassedOverWithinTheWait) {
    for (const std::string& exe : Helpers()) {
        SCOPED_TRACE(exe);
        Host host({CardSpec::OfModel(Model::TKXA, 0)});
        ASSERT_TRUE(host.Start());
        ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
        ChildProcess holder;
        ASSERT_TRUE(holder.Start(exe, {host.DevicePath(0), "hold"}));
        ASSERT_EQ(holder.Line(), "held\n");

        // A request of this process waits for the card's lock ...
        std::atomic<int32_t> result{1};
        std::atomic<bool> done{false};
        std::thread request([&] {
            result = tkx::test::WriteCardReg(1, 0x900, 0x5A5A);
            done = true;
        });
        tkx::platform::SleepMs(100);
        EXPECT_FALSE(done.load());
        // ... and is answered once the holder is gone.
        holder.Kill();
        request.join();
        EXPECT_EQ(result.load(), 0);
        uint32_t v = 0;
        ASSERT_EQ(tkx::test::ReadCardReg(1, 0x900, &v), 0);
        EXPECT_EQ(v, 0x5A5Au);
        size_t writes = 0;
        for (const auto& e : host.Accesses(AccessKind::Write, kSelf)) writes += e.reg == 0x900 ? 1 : 0;
        EXPECT_EQ(writes, 1u);  // the held request was made once
        COM_CLI_Exit();
    }
}

// A process killed between claiming a journal cell and filling it: the
// first writer that comes round to the cell takes it over, so the journal
// goes on recording every entry, as the small ring comes round to that cell
// again and again, and no request waits for the dead process. A writer that
// gave up on the cell would leave a hole in the ring, one that waited for it
// would hold its request for seconds.
TEST_F(SharedStateTest, AJournalCellLeftByAProcessThatDiedCostsNoRequestAWait) {
    for (const std::string& exe : Helpers()) {
        SCOPED_TRACE(exe);
        tkx::sim::HostOptions options;
        options.journalLimit = 16;
        Host host({CardSpec::OfModel(Model::TKXA, 0)}, options);
        ASSERT_TRUE(host.Start());
        ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
        ChildProcess claimer;
        ASSERT_TRUE(claimer.Start(exe, {host.DevicePath(0), "claim"}));
        ASSERT_EQ(claimer.Line(), "claimed\n");
        claimer.Kill();
        // The dead claim's number: the one the journal lacks, or the next.
        // Every later number is recorded while the ring holds it.
        const auto before = host.Journal();
        ASSERT_FALSE(before.empty());
        uint64_t dead = before.back().seq + 1;
        for (size_t i = 1; i < before.size(); ++i) {
            if (before[i].seq != before[i - 1].seq + 1) dead = before[i - 1].seq + 1;
        }
        // Numbers of the ring's 16 newest that it does not hold (the dead
        // claim's own aside).
        auto holes = [&host, dead] {
            const auto j = host.Journal();
            if (j.empty()) return uint64_t{16};
            std::set<uint64_t> held;
            for (const auto& e : j) held.insert(e.seq);
            uint64_t missing = 0;
            const uint64_t newest = j.back().seq;
            for (uint64_t s = newest > 16 ? newest - 15 : 1; s <= newest; ++s) {
                missing += held.count(s) == 0 && s != dead ? 1 : 0;
            }
            return missing;
        };
        uint64_t longestUs = 0;
        for (uint32_t i = 0; i < 200; ++i) {
            const uint64_t t0 = MonotonicUs();
            ASSERT_EQ(tkx::test::WriteCardReg(1, 0x900, i), 0);
            uint32_t v = 0;
            ASSERT_EQ(tkx::test::ReadCardReg(1, 0x900, &v), 0);
            EXPECT_EQ(v, i);
            longestUs = std::max(longestUs, MonotonicUs() - t0);
            ASSERT_EQ(holes(), 0u) << "round " << i;
        }
        EXPECT_LT(longestUs, 5000000u);  // a quarter of the request bound
        const auto writes = host.Accesses(AccessKind::Write, kSelf);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().value, 199u);
        COM_CLI_Exit();
    }
}

TEST_F(SharedStateTest, ProcessesOfBothWidthsDriveTheSameCardAtOnce) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    constexpr uint32_t kRounds = 1000;
    const std::vector<std::string> helpers = Helpers();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (size_t i = 0; i < helpers.size(); ++i) {
        clients.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(clients.back()->Start(
            helpers[i], {host.DevicePath(0), "drive", std::to_string(0x900 + 4 * i), std::to_string(kRounds)}));
    }
    uint32_t bad = 0;
    for (uint32_t i = 0; i < kRounds; ++i) {
        uint32_t v = 0;
        if (tkx::test::WriteCardReg(1, 0x980, i) != 0 || tkx::test::ReadCardReg(1, 0x980, &v) != 0 || v != i) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    std::vector<pid_t> pids;
    for (auto& c : clients) {
        pids.push_back(c->pid());
        EXPECT_EQ(c->Line(), "bad=0\n");
        EXPECT_EQ(c->Wait(), 0);
    }
    // Each process's writes are in the journal once, in its order.
    for (size_t i = 0; i < pids.size(); ++i) {
        auto writes = host.Accesses(AccessKind::Write, static_cast<uint32_t>(pids[i]));
        ASSERT_EQ(writes.size(), kRounds) << helpers[i];
        for (uint32_t k = 0; k < kRounds; ++k) {
            EXPECT_EQ(writes[k].reg, 0x900 + 4 * i);
            EXPECT_EQ(writes[k].value, k);
        }
        EXPECT_EQ(host.Peek(0, 0x900 + 4 * static_cast<uint32_t>(i)), kRounds - 1);
    }
}

// An S-curve move whose steps the helper process brings the card to (its
// engine computes them), against the same move stepped in this process.
TEST_F(SharedStateTest, AMoveAdvancedByEitherWidthGivesTheSameCounts) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    auto start = [&host] {
        ASSERT_TRUE(host.WithCard(0, [](tkx::sim::Card& c) { c.Reset(); }));
        const std::pair<uint32_t, uint32_t> regs[] = {
            {0x00, 20000}, {0x04, 81},    {0x08, 4071}, {0x0c, 81},  {0x10, 40713}, {0x14, 1628532}, {0x18, 3197},
            {0x1c, 82},    {0x20, 40713}, {0x40, 590},  {0x44, 3562}, {0x48, 3562}, {0x4c, 590},
        };
        for (const auto& [r, v] : regs) ASSERT_TRUE(host.Write(0, r, v));
        const uint32_t mode = (1u << 2) | (1u << 6);
        ASSERT_TRUE(host.Write(0, 0x60, host.Peek(0, 0x38) ^ mode));
        ASSERT_TRUE(host.Write(0, 0x60, ~host.Peek(0, 0x38) & 1u));
    };
    constexpr int kSteps = 12;
    constexpr uint64_t kStepUs = 37013;  // not a multiple of anything the engine knows
    for (const std::string& exe : Helpers()) {
        SCOPED_TRACE(exe);
        start();
        std::vector<std::string> theirs, ours;
        for (int i = 0; i < kSteps; ++i) {
            host.StepClock(kStepUs, false);
            ChildProcess reader;
            ASSERT_TRUE(reader.Start(exe, {host.DevicePath(0), "read", "0x28", "0x2c", "0x3c"}));
            std::string values = reader.Line();  // position, speed, status in turn
            values += reader.Line();
            values += reader.Line();
            theirs.push_back(values);
            ASSERT_EQ(reader.Wait(), 0);
        }
        start();
        for (int i = 0; i < kSteps; ++i) {
            host.StepClock(kStepUs, false);
            ours.push_back(std::to_string(host.Peek(0, 0x28)) + "\n" + std::to_string(host.Peek(0, 0x2c)) + "\n" +
                           std::to_string(host.Peek(0, 0x3c)) + "\n");
        }
        EXPECT_EQ(theirs, ours);
        EXPECT_NE(ours.front(), ours.back());  // the axis moved
    }
}

// A device that another thread used (and that thread lives on) is ended by
// its close: the set-up connection closes and the host ends the process's
// registration; the other thread's next request fails.
TEST_F(SharedStateTest, ADeviceClosedAfterAnotherThreadUsedItEndsTheRegistration) {
    using namespace tkx::platform;
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    const DeviceHandle h = DeviceOpen(host.DevicePath(0), nullptr);
    ASSERT_NE(h, kInvalidDevice);
    auto request = [h](uint32_t command, std::vector<uint32_t> params) {
        CliCmdBlock b = tkx::test::Block(command, std::move(params));
        uint32_t got = 0;
        return DeviceIoControl(h, 0x222000, &b, sizeof b, sizeof b, &got) && got == sizeof b;
    };
    ASSERT_TRUE(request(0, {1024}));  // IOCMD_OPEN: registered
    std::atomic<int> stage{0};
    std::atomic<bool> laterRequest{true};
    std::thread user([&] {
        bool all = true;
        for (int i = 0; i < 100; ++i) all = request(3, {1, 0x884}) && all;
        stage = all ? 1 : -1;
        while (stage.load() != 2) SleepMs(1);
        laterRequest = request(3, {1, 0x884});
        stage = 3;
    });
    while (stage.load() == 0) SleepMs(1);
    ASSERT_EQ(stage.load(), 1);
    EXPECT_TRUE(host.IsRegistered(0, kSelf));
    EXPECT_EQ(host.Connections(0, kSelf), 1);
    DeviceClose(h);
    bool ended = false;
    for (int i = 0; i < 5000 && !ended; ++i) {
        ended = host.Connections(0, kSelf) == 0 && !host.IsRegistered(0, kSelf);
        if (!ended) SleepMs(1);
    }
    EXPECT_TRUE(ended);
    stage = 2;
    user.join();
    EXPECT_FALSE(laterRequest.load());
}

// More waiters than the ring has records give up on a card's lock held
// longer than their bound (2 ms: they join the queue first), most of them
// waiting for room: after the release the waiters that stayed get the lock in
// the order they queued, and the lock serves on.
TEST(CardLockTest, ThousandsOfWaitersGivingUpBehindOneHolderLeaveTheLockServing) {
    using namespace tkx::sim;
    auto words = std::make_unique<LockWords>();
    LockWords& lock = *words;
    ASSERT_EQ(LockCard(lock, 2000), CardLock::Held);
    std::atomic<int> gaveUp{0};
    auto giveUps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (LockCard(lock, 2000) == CardLock::Timeout) ++gaveUp;
        }
    };
    auto queuedReaches = [&](uint32_t n) {
        for (int i = 0; i < 60000; ++i) {
            if (CardLockQueued(lock) >= n) return CardLockQueued(lock) == n;
            tkx::platform::SleepMs(1);
        }
        return false;
    };
    // Waiters that stay queue between bursts of waiters that give up.
    std::mutex orderLock;
    std::vector<int> order, expected;
    std::vector<std::thread> stayers;
    for (int k = 0; k < 8; ++k) {
        giveUps(20);
        const uint32_t before = CardLockQueued(lock);
        stayers.emplace_back([&, k] {
            if (LockCard(lock, 20000000) != CardLock::Held) return;
            {
                std::lock_guard<std::mutex> g(orderLock);
                order.push_back(k);
            }
            UnlockCard(lock);
        });
        expected.push_back(k);
        ASSERT_TRUE(queuedReaches(before + 1)) << k;
    }
    // The rest give up from four threads at once, most of them finding every
    // record of the ring taken.
    std::vector<std::thread> crowd;
    for (int i = 0; i < 4; ++i) crowd.emplace_back(giveUps, (2000 - 8 * 20) / 4);
    for (auto& t : crowd) t.join();
    EXPECT_EQ(gaveUp.load(), 2000);
    EXPECT_LE(CardLockQueued(lock), kLockRecords);  // every ticket taken has its record
    const uint64_t releasedUs = MonotonicUs();
    UnlockCard(lock);
    for (auto& t : stayers) t.join();
    EXPECT_LT(MonotonicUs() - releasedUs, 2000000u);
    EXPECT_EQ(order, expected);
    ASSERT_EQ(LockCard(lock, 2000000), CardLock::Held);
    UnlockCard(lock);
    EXPECT_EQ(CardLockQueued(lock), 0u);
}

}  // namespace
