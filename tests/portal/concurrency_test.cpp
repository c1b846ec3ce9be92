// Admission is one step per axis and card: while a command of a family is in
// its portal call (held there by the card's journal hook), a second command
// of the family from another thread is refused; threads racing for one axis,
// or for overlapping axis lists, let exactly one command through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "portal_fixture.h"
#include "test_exports.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

// A gate the hook waits at (bounded) until the test opens it.
class Gate {
public:
    void Arrive() {
        std::unique_lock<std::mutex> lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_until(lock, Clock::now() + kBound, [this] { return open_; });
    }
    bool WaitArrivals(int n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_until(lock, Clock::now() + kBound, [&] { return arrived_ >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(m_);
        return arrived_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Opens the gate and joins a held thread on every way out of a test, so a
// failed assertion does not leave the thread joinable.
class JoinGuard {
public:
    JoinGuard(Gate& gate, std::thread& t) : gate_(gate), t_(t) {}
    ~JoinGuard() {
        if (!t_.joinable()) return;
        gate_.Open();
        t_.join();
    }
    JoinGuard(const JoinGuard&) = delete;
    JoinGuard& operator=(const JoinGuard&) = delete;

private:
    Gate& gate_;
    std::thread& t_;
};

class AdmissionRaceTest : public test::PortalTest {
protected:
    // TKXA at dial 0 (axes 1-4), a TKXD variant at dial 1 (axes 5-12).
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(57, 1)};
    }
    void SetUp() override {
        PortalTest::SetUp();
        g_nInitState.store(kInitDone);
    }
    void TearDown() override {
        host_->SetHook(nullptr);
        g_nInitState.store(kInitNone);
        PortalTest::TearDown();
    }
    // Holds every access of a kind to card registers of a card index at the
    // gate. A held write keeps the register mutex, so that other threads'
    // writes fail meanwhile; a held read does not.
    void Hold(Gate& gate, sim::AccessKind kind, int card, std::vector<uint32_t> regs) {
        host_->SetHook([&gate, kind, card, regs](const sim::Access& a) {
            if (a.kind != kind || a.card != card) return;
            for (uint32_t r : regs)
                if (a.reg == r) gate.Arrive();
        });
    }
};

}  // namespace

TEST_F(AdmissionRaceTest, ASecondCommandOfTheFamilyIsRefusedWhileTheFirstRuns) {
    Gate gate;
    // The out-mode rewrite of axis 6 waits at its read of the read-back.
    Hold(gate, sim::AccessKind::Read, 1, {0x138});
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = test::T_SetOutMode(6, 0, 0); });
    JoinGuard joined(gate, t);
    ASSERT_TRUE(gate.WaitArrivals(1));
    ASSERT_EQ(AxisAct(6).busy[AB_OUT_MODE].load(), 1);

    ForgetLog();
    EXPECT_EQ(test::T_SetOutMode(6, 1, 0), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1004, 13, CMD_SetOutMode, 0x10040003,
                                                  "Cmd run conflict")});
    // Another axis, and another family on the same axis, go ahead.
    EXPECT_EQ(test::T_SetOutMode(7, 1, 0), 0);
    EXPECT_EQ(test::T_SetEncoder(6, 30), 0);

    gate.Open();
    t.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(AxisAct(6).busy[AB_OUT_MODE].load(), 0);
    EXPECT_EQ(gate.arrived(), 1);
}

// The admission lock is waited for up to its bound (30 s): a command whose
// admission waits a few hundred milliseconds behind another command's
// admission of the same axis is admitted once that one is through. The
// other command (an out-mode rewrite) is held at its read of the handwheel
// register in its admission, then at its read of the read-back in its portal
// call, so that its register writes come after those of the waiting command.
TEST_F(AdmissionRaceTest, AnAdmissionWaitsBehindAnotherForHundredsOfMilliseconds) {
    Gate admission, portal;
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind != sim::AccessKind::Read || a.card != 1) return;
        if (a.reg == cardreg::kHandwheel) admission.Arrive();
        if (a.reg == 0x138) portal.Arrive();
    });
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = test::T_SetOutMode(6, 1, 0); });
    JoinGuard joinedAtPortal(portal, t);
    JoinGuard joined(admission, t);
    ASSERT_TRUE(admission.WaitArrivals(1));
    ForgetLog();
    const auto begun = Clock::now();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        admission.Open();
    });
    EXPECT_EQ(test::T_SetEncoder(6, 30), 0);
    const auto waited = Clock::now() - begun;
    opener.join();
    portal.Open();
    t.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_TRUE(Logged().empty());
    // It waited for the other admission: it cannot pass before the gate opens.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(AdmissionRaceTest, ThreadsRacingForOneAxisLetExactlyOneThrough) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        Gate gate;
        std::atomic<int> refused{0};
        Hold(gate, sim::AccessKind::Read, 1, {0x138});
        // The admitted command is held until every other thread has its answer.
        std::thread opener([&] {
            const auto deadline = Clock::now() + kBound;
            while (refused.load() < kThreads - 1 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gate.Open();
        });
        std::atomic<bool> go{false};
        std::vector<int32_t> results(kThreads, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                results[i] = test::T_SetOutMode(6, static_cast<uint32_t>(i) & 1, 0);
                if (results[i] == -4) ++refused;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        opener.join();
        host_->SetHook(nullptr);
        int admitted = 0;
        for (int32_t r : results) {
            EXPECT_TRUE(r == 0 || r == -4) << r;
            admitted += r == 0;
        }
        EXPECT_EQ(admitted, 1) << "round " << round;
        EXPECT_EQ(gate.arrived(), 1) << "round " << round;
        EXPECT_EQ(AxisAct(6).busy[AB_OUT_MODE].load(), 0);
    }
}

TEST_F(AdmissionRaceTest, OverlappingAxisListsLetExactlyOneThrough) {
    // Every two of the lists share an axis; the lists name them in different
    // orders, so the locks are taken in ascending order or they would deadlock.
    const std::vector<MultiParam> lists = {
        test::AxesOf({5, 6}), test::AxesOf({7, 6}), test::AxesOf({7, 5}), test::AxesOf({6, 8, 5}),
    };
    constexpr int kRounds = 10;
    const int n = static_cast<int>(lists.size());
    for (int round = 0; round < kRounds; ++round) {
        Gate gate;
        std::atomic<int> refused{0};
        // The read-backs of axes 5 to 8 (positions 1 to 4 of card 2).
        Hold(gate, sim::AccessKind::Read, 1, {0x38, 0x138, 0x238, 0x338});
        std::thread opener([&] {
            const auto deadline = Clock::now() + kBound;
            while (refused.load() < n - 1 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gate.Open();
        });
        std::atomic<bool> go{false};
        std::vector<int32_t> results(n, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                const int32_t count = i == 3 ? 3 : 2;
                results[i] = test::T_HoldMembers(count, lists[i]);
                if (results[i] == -4) ++refused;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        opener.join();
        host_->SetHook(nullptr);
        int admitted = 0;
        for (int32_t r : results) admitted += r == 0;
        EXPECT_EQ(admitted, 1) << "round " << round;
        for (int32_t a = 5; a <= 8; ++a) EXPECT_EQ(AxisAct(a).busy[AB_HOME].load(), 0);
    }
}

TEST_F(AdmissionRaceTest, CardBusyBytesAreAdmittedOnceAcrossThreads) {
    Gate gate;
    Hold(gate, sim::AccessKind::Write, 0, {0x82c});
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = test::T_EnableSysAlm(1, 1); });
    JoinGuard joined(gate, t);
    ASSERT_TRUE(gate.WaitArrivals(1));
    ForgetLog();
    EXPECT_EQ(test::T_EnableSysAlm(1, 0), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1004, 13, CMD_EnableSysAlm, 0x10040009,
                                                  "Cmd run conflict")});
    gate.Open();
    t.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(CardAct(1).busy[CB_ENABLE_LOW].load(), 0);
}
