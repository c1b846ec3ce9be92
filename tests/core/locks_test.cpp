// Command locks: exclusion over overlapping axis sets, recursion, the card
// lock below the axis locks, and refusal of an out-of-order request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/locks.h"
#include "core/state.h"

using namespace tkx::core;

namespace {

// Plain counters that only the lock holders touch; a missing exclusion shows
// as a lost update (and as a race under ThreadSanitizer).
int g_axisCounter[kMaxAxes + 1];
int g_cardCounter[kMaxCards + 1];

}  // namespace

TEST(Locks, OverlappingAxisSetsInAnyOrderExcludeEachOtherWithoutDeadlock) {
    // Each thread locks sets given in a different order; the guard sorts them.
    const std::vector<std::vector<int32_t>> sets = {
        {1, 5, 3}, {5, 1}, {3, 2, 1}, {2, 5, 5}, {32, 1}, {1, 32, 3},
    };
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (const auto& set : sets) {
        threads.emplace_back([set] {
            for (int i = 0; i < kRounds; ++i) {
                AxisLockGuard hold(set.data(), static_cast<int32_t>(set.size()));
                ASSERT_TRUE(hold.owns());
                for (int32_t a : set) {
                    ++g_axisCounter[a];
                    if (a == set.back()) {
                        // The card lock comes after the axis locks.
                        CardLockGuard card(1 + a % kMaxCards);
                        ASSERT_TRUE(card.owns());
                        ++g_cardCounter[1 + a % kMaxCards];
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    int expected[kMaxAxes + 1] = {};
    int expectedCard[kMaxCards + 1] = {};
    for (const auto& set : sets) {
        for (int32_t a : set) expected[a] += kRounds;
        expectedCard[1 + set.back() % kMaxCards] +=
            kRounds * static_cast<int>(std::count(set.begin(), set.end(), set.back()));
    }
    for (int a = 1; a <= kMaxAxes; ++a) EXPECT_EQ(g_axisCounter[a], expected[a]) << a;
    for (int c = 1; c <= kMaxCards; ++c) EXPECT_EQ(g_cardCounter[c], expectedCard[c]) << c;
}

TEST(Locks, HolderMayLockItsAxisAgainAndLockHigherAxes) {
    AxisLockGuard outer({4, 2});
    ASSERT_TRUE(outer.owns());
    EXPECT_TRUE(HoldsAxisLock(2));
    EXPECT_TRUE(HoldsAxisLock(4));
    EXPECT_FALSE(HoldsAxisLock(3));
    {
        AxisLockGuard again(2);  // recursive
        EXPECT_TRUE(again.owns());
        AxisLockGuard higher({4, 9});
        EXPECT_TRUE(higher.owns());
        CardLockGuard card(2);
        EXPECT_TRUE(card.owns());
        EXPECT_TRUE(HoldsCardLock(2));
    }
    EXPECT_TRUE(HoldsAxisLock(2));  // still held by the outer guard
    EXPECT_FALSE(HoldsAxisLock(9));
    EXPECT_FALSE(HoldsCardLock(2));
    outer.unlock();
    EXPECT_FALSE(HoldsAxisLock(2));
    EXPECT_FALSE(HoldsAxisLock(4));
}

TEST(Locks, OtherThreadWaitsForTheHolder) {
    std::atomic<int> stage{0};
    AxisLockGuard hold(7);
    std::thread other([&] {
        stage = 1;
        AxisLockGuard mine(7);  // blocks until the main thread releases
        EXPECT_TRUE(mine.owns());
        stage = 2;
    });
    while (stage.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stage.load(), 1);
    hold.unlock();
    other.join();
    EXPECT_EQ(stage.load(), 2);
}

TEST(Locks, BadNumbersAreRefused) {
    for (int32_t a : {0, -1, 33}) {
        AxisLockGuard g(a);
        EXPECT_FALSE(g.owns()) << a;
    }
    AxisLockGuard set({1, 40});
    EXPECT_FALSE(set.owns());
    EXPECT_FALSE(HoldsAxisLock(1));
    AxisLockGuard none(nullptr, 3);
    EXPECT_FALSE(none.owns());
    CardLockGuard card(6);
    EXPECT_FALSE(card.owns());
}

TEST(Locks, OutOfOrderRequestsAreRefusedInEveryBuildWithoutAWord) {
    // A lower axis after a higher one, an axis after a card lock, or a lower
    // card after a higher one could deadlock against a thread that follows
    // the order: the guard owns nothing, the process goes on, nothing is
    // printed.
    testing::internal::CaptureStderr();
    {
        AxisLockGuard high(9);
        ASSERT_TRUE(high.owns());
        AxisLockGuard low(3);
        EXPECT_FALSE(low.owns());
        EXPECT_FALSE(HoldsAxisLock(3));
        AxisLockGuard mixed({3, 12});  // 12 alone would be in order, 3 is not
        EXPECT_FALSE(mixed.owns());
        EXPECT_FALSE(HoldsAxisLock(12));
    }
    {
        CardLockGuard card(1);
        ASSERT_TRUE(card.owns());
        AxisLockGuard axis(3);
        EXPECT_FALSE(axis.owns());
    }
    {
        CardLockGuard high(4);
        ASSERT_TRUE(high.owns());
        CardLockGuard low(2);
        EXPECT_FALSE(low.owns());
        EXPECT_FALSE(HoldsCardLock(2));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Nothing stays held: the same requests in order succeed.
    AxisLockGuard low(3);
    EXPECT_TRUE(low.owns());
    CardLockGuard card(2);
    EXPECT_TRUE(card.owns());
}

namespace {

// Whether another thread takes the lock(s) within 5 s (a lock left held
// fails it after the 5 s; a free one passes at once).
bool AxisFreeForOthers(int32_t axis) {
    bool owned = false;
    std::thread([&] {
        const int32_t one[] = {axis};
        AxisLockGuard g(one, 1, 5000);
        owned = g.owns();
    }).join();
    return owned;
}
bool AdmissionFreeForOthers(uint32_t axisMask, uint32_t cardMask) {
    bool owned = false;
    std::thread([&] { owned = AdmissionGuard(axisMask, cardMask, 5000).owns(); }).join();
    return owned;
}

// Holds a guard made by make() on a thread of its own until release().
class HeldElsewhere {
public:
    template <typename Make>
    explicit HeldElsewhere(Make make) {
        t_ = std::thread([this, make] {
            auto guard = make();
            taken_ = guard->owns() ? 1 : -1;
            while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (taken_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldElsewhere() { release(); }
    bool taken() const { return taken_.load() == 1; }
    void release() {
        release_ = true;
        if (t_.joinable()) t_.join();
    }

private:
    std::thread t_;
    std::atomic<int> taken_{0};
    std::atomic<bool> release_{false};
};

}  // namespace

// A set that cannot be had whole within its wait holds nothing afterwards:
// the locks it took before the one it timed out on are free again, for the
// axis command locks and for the admission locks (axes, and axes before a
// card), so that no axis stays blocked for the life of the process.
// Each of these waits gives up after its own 50 ms (a wait that ignored it
// would take the 30 s default).
TEST(Locks, ASetThatTimesOutPartWayKeepsNoneOfTheLocksItTook) {
    const auto waitMs = [](auto attempt) {
        const auto start = std::chrono::steady_clock::now();
        attempt();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    {
        HeldElsewhere five([] { return std::make_unique<AxisLockGuard>(5); });
        ASSERT_TRUE(five.taken());
        const int32_t set[] = {3, 5};
        const auto ms = waitMs([&] {
            AxisLockGuard g(set, 2, 50);
            EXPECT_FALSE(g.owns());
            EXPECT_FALSE(HoldsAxisLock(3));
        });
        EXPECT_GE(ms, 50);
        EXPECT_LT(ms, 5000);
        EXPECT_TRUE(AxisFreeForOthers(3));
    }
    {
        HeldElsewhere five([] { return std::make_unique<AdmissionGuard>(1u << 4, 0u); });
        ASSERT_TRUE(five.taken());
        const auto ms = waitMs([] { EXPECT_FALSE(AdmissionGuard((1u << 2) | (1u << 4), 0, 50).owns()); });
        EXPECT_GE(ms, 50);
        EXPECT_LT(ms, 5000);
        EXPECT_TRUE(AdmissionFreeForOthers(1u << 2, 0));
    }
    {
        HeldElsewhere card2([] { return std::make_unique<AdmissionGuard>(0u, 1u << 1); });
        ASSERT_TRUE(card2.taken());
        const auto ms = waitMs([] { EXPECT_FALSE(AdmissionGuard(1u << 2, (1u << 0) | (1u << 1), 50).owns()); });
        EXPECT_GE(ms, 50);
        EXPECT_LT(ms, 5000);
        EXPECT_TRUE(AdmissionFreeForOthers(1u << 2, 1u << 0));
    }
}

// A command waits out a holder that keeps its lock for a second (more than a
// hundredth of the default bound, and more than the 50 ms of a set that
// names its own): for one axis, a set of axes by default, a card, and the
// admission locks of axes and cards.
TEST(Locks, EveryDefaultWaitOutlastsAHolderOfASecond) {
    struct Row {
        const char* what;
        std::function<std::unique_ptr<void, void (*)(void*)>()> hold;  // held by another thread
        std::function<bool()> take;                                     // this thread's wait
    };
    const auto keep = [](auto* guard) {
        return std::unique_ptr<void, void (*)(void*)>(
            guard, [](void* p) { delete static_cast<std::remove_pointer_t<decltype(guard)>*>(p); });
    };
    const std::vector<Row> rows = {
        {"axis", [&] { return keep(new AxisLockGuard(20)); }, [] { return AxisLockGuard(20).owns(); }},
        {"axis set", [&] { return keep(new AxisLockGuard(22)); },
         [] { return AxisLockGuard({21, 22}).owns(); }},
        {"card", [&] { return keep(new CardLockGuard(4)); }, [] { return CardLockGuard(4).owns(); }},
        {"axis admission", [&] { return keep(new AdmissionGuard(1u << 24, 0u)); },
         [] { return AdmissionGuard(1u << 24, 0u).owns(); }},
        {"card admission", [&] { return keep(new AdmissionGuard(0u, 1u << 2)); },
         [] { return AdmissionGuard(1u << 25, 1u << 2).owns(); }},
    };
    constexpr auto kHold = std::chrono::milliseconds(1000);
    std::vector<std::thread> threads;
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    for (const Row& row : rows) {
        threads.emplace_back([&] {
            auto guard = row.hold();
            ++held;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (held.load() < static_cast<int>(rows.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_until(start + kHold);
        release = true;
    });
    std::vector<std::thread> waiters;
    std::vector<char> took(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) waiters.emplace_back([&, i] { took[i] = rows[i].take(); });
    for (auto& t : waiters) t.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHold);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(took[i]) << rows[i].what << " gave up instead of waiting";
    releaser.join();
    for (auto& t : threads) t.join();
}

// A child forked while other threads hold locks has only the forking thread:
// it takes every lock those threads held at once. (Left held, each would cost
// the child its bound: 30 s.)
TEST(Locks, AChildForkedWhileOtherThreadsHoldLocksTakesThemAtOnce) {
    HeldElsewhere axis([] { return std::make_unique<AxisLockGuard>(5); });
    HeldElsewhere card([] { return std::make_unique<CardLockGuard>(2); });
    HeldElsewhere admission([] { return std::make_unique<AdmissionGuard>(1u << 5, 1u << 2); });
    ASSERT_TRUE(axis.taken() && card.taken() && admission.taken());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto start = std::chrono::steady_clock::now();
        const int32_t five[] = {5};
        bool ok = AxisLockGuard(five, 1, 1000).owns();
        ok = CardLockGuard(2).owns() && ok;
        ok = AdmissionGuard(1u << 5, 1u << 2, 1000).owns() && ok;
        ok = std::chrono::steady_clock::now() - start < std::chrono::seconds(5) && ok;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 60000 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child found a lock of its parent's threads held";
}
