// Compare set-ups and touch-probe commands from several threads: the busy
// bytes turn a second command of one axis into a conflict, the card lock
// keeps the channel's shared control word whole.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compare_fixture.h"
#include "core/compare.h"

namespace tkx::test {
namespace {

// Three threads write one card: the register mutex gets the wait of a loaded
// machine, so that no write fails for want of it.
class CompareThreads : public CompareTest {
protected:
    void SetUp() override {
        const char* was = getenv("TKX_MUTEX_WAIT_MS");
        if (was != nullptr) saved_ = was;
        setenv("TKX_MUTEX_WAIT_MS", "1000", 1);
        CompareTest::SetUp();
    }
    void TearDown() override {
        CompareTest::TearDown();
        if (saved_.empty())
            unsetenv("TKX_MUTEX_WAIT_MS");
        else
            setenv("TKX_MUTEX_WAIT_MS", saved_.c_str(), 1);
    }
    std::string saved_;
};

// Loads on one axis from two threads: each call is either done (counted once
// in the entry count) or refused as a conflict.
TEST_F(CompareThreads, LoadsOfOneAxisCountEachSuccessOnce) {
    constexpr int kCalls = 60;
    std::atomic<int> done{0}, refused{0}, other{0};
    auto load = [&](uint32_t first) {
        for (int i = 0; i < kCalls; ++i) {
            const int32_t r = AXC_CompareData(1, 0, 0, 0, 5, 10.0 * i, first + static_cast<uint32_t>(i));
            (r == 0 ? done : r == -4 ? refused : other).fetch_add(1);
        }
    };
    std::thread a(load, 0), b(load, 100);
    a.join();
    b.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(done.load() + refused.load(), 2 * kCalls);
    EXPECT_EQ(CardReg(1, core::cardreg::kCompareCount[0]), static_cast<uint32_t>(done.load()));
}

// Set-ups of the two axes of one channel side by side, with latches armed
// and aborted on a third axis of the card.
TEST_F(CompareThreads, AxesOfOneChannelAndTheLatchSideBySide) {
    constexpr int kCalls = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int32_t axis : {1, 2}) {
        threads.emplace_back([&, axis] {
            for (int i = 0; i < kCalls; ++i)
                if (AXC_CompareData(axis, 0, 0, 0, 5, 1.0 * i, static_cast<uint32_t>(i)) != 0) failures++;
        });
    }
    threads.emplace_back([&] {
        TouchProbeParam t{};
        t.w[4] = 1;
        for (int i = 0; i < kCalls; ++i)
            if (AXC_TouchProbe(3, t) != 0 || AXC_AbortTrigger(3, t) != 0) failures++;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const uint32_t control = CardReg(1, core::cardreg::kCompareControl[0]);
    EXPECT_NE(control & core::cmpbit::kRunning, 0u);
    EXPECT_EQ(__builtin_popcount(control & (core::cmpbit::kAxisLow | core::cmpbit::kAxisHigh)), 1);
    EXPECT_EQ(host_->CommandState(0, 3) & (1u << 19), 0u);  // the last command was an abort
}

// A data set-up holds the card's lock from the read of the channel's control
// word to its last write: a set-up of the other axis of the channel, begun
// while the first is held inside that read, reaches the channel only after
// the first is done. (Held for a bound; a set-up that got in meanwhile
// releases it at once.)
TEST_F(CompareThreads, ASetUpOfTheOtherAxisOfAChannelWaitsForTheFirst) {
    std::mutex m;
    std::condition_variable cv;
    int controlReads = 0;
    bool firstHeld = false, otherGotIn = false;
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind != sim::AccessKind::Read || a.card != 0 ||
            a.reg != core::cardreg::kCompareControl[0])
            return;
        std::unique_lock<std::mutex> lock(m);
        if (++controlReads == 1) {
            firstHeld = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(3), [&] { return otherGotIn; });
            firstHeld = false;
        } else if (firstHeld) {
            otherGotIn = true;
            cv.notify_all();
        }
    });
    std::atomic<int32_t> first{99}, second{99};
    std::thread a([&] { first = AXC_CompareData(1, 0, 0, 0, 5, 100.0, 0); });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstHeld; }));
    }
    std::thread b([&] { second = AXC_CompareData(2, 0, 0, 0, 5, 200.0, 1); });
    a.join();
    b.join();
    host_->SetHook(nullptr);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 0);
    EXPECT_FALSE(otherGotIn) << "the second set-up read the channel while the first was inside it";
    EXPECT_EQ(CardReg(1, core::cardreg::kCompareTable[0]), 100u);
    EXPECT_EQ(CardReg(1, core::cardreg::kCompareTable[0] + 4), 200u);
    const uint32_t control = CardReg(1, core::cardreg::kCompareControl[0]);
    EXPECT_EQ(control & (core::cmpbit::kAxisLow | core::cmpbit::kAxisHigh | core::cmpbit::kRunning),
              core::cmpbit::kAxisHigh | core::cmpbit::kRunning);
}

}  // namespace
}  // namespace tkx::test
