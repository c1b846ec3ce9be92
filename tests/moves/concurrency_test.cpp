// Moves from several threads: two moves of one axis let one through and
// refuse the other with "Cmd run conflict"; the work thread's deferred moves,
// stops and target changes of other threads run side by side without a
// stale target ever being taken. Also built for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/portal.h"
#include "core/workthread.h"
#include "moves_fixture.h"
#include "tkx/ravik.h"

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

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

class MoveRaceTest : public test::MovesTest {
protected:
    void TearDown() override {
        host_->SetHook(nullptr);
        MCCP_StopWorkThread();
        g_bPendingUpdate.store(0);
        MovesTest::TearDown();
    }
};

}  // namespace

TEST_F(MoveRaceTest, AMoveInItsPortalCallRefusesASecondMoveOfTheAxis) {
    Gate gate;
    const uint32_t counter = AxisReg(6, axreg::kPosition);
    std::atomic<bool> held{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Read && a.card == 1 && a.reg == counter && !held.exchange(true))
            gate.Arrive();
    });
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = AXC_MoveAbsolute(6, 4000.0, 1e4, 1e5, 1e5, 0.0); });
    ASSERT_TRUE(gate.WaitArrivals(1));
    ForgetLog();
    EXPECT_EQ(AXC_MoveRelative(6, -500.0, 1e4, 1e5, 1e5, 0.0), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1004, 13, CMD_MoveRelative, 0x1004000d,
                                                  "Cmd run conflict")});
    // The status shows the move being issued.
    AxisStatusFlags f{};
    ASSERT_EQ(AXC_ReadStatus(6, &f), 0);
    EXPECT_EQ(f.positionMoving, 1);
    EXPECT_EQ(f.motionDone, 0);
    gate.Open();
    t.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(AxisAct(6).moveKind.load(), MK_ABSOLUTE);
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), 4000);
}

TEST_F(MoveRaceTest, AStatusReadBegunWhileAMoveIsIssuedNeverReadsDone) {
    // The move is held in its flush; a status read begins (the axis still
    // stands) and is held before it looks at the busy bytes; the move then
    // starts and clears its busy byte. The reader must not report done.
    Gate moveGate, readGate;
    const uint32_t startSpeed = AxisReg(6, axreg::kStartSpeed);
    std::atomic<bool> moveHeld{false}, readArmed{false}, readHeld{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Write && a.card == 1 && a.reg == startSpeed &&
            !moveHeld.exchange(true))
            moveGate.Arrive();
        if (a.kind == sim::AccessKind::Read && a.card == 1 && a.reg == cardreg::kHandwheel &&
            readArmed.load() && !readHeld.exchange(true))
            readGate.Arrive();
    });
    std::atomic<int32_t> moved{99};
    std::thread mover([&] { moved = AXC_MoveAbsolute(6, 5000.0, 1e4, 0.0, 0.0, 0.0); });
    ASSERT_TRUE(moveGate.WaitArrivals(1));
    readArmed = true;
    AxisStatusFlags f{};
    std::atomic<int32_t> read{99};
    std::thread reader([&] { read = AXC_ReadStatus(6, &f); });
    ASSERT_TRUE(readGate.WaitArrivals(1));
    moveGate.Open();
    mover.join();
    EXPECT_EQ(moved.load(), 0);
    readGate.Open();
    reader.join();
    EXPECT_EQ(read.load(), 0);
    EXPECT_EQ(f.motionDone, 0);
}

TEST_F(MoveRaceTest, TwoThreadsRacingForOneAxisLetExactlyOneMoveThrough) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> go{false};
        int32_t results[2] = {99, 99};
        std::thread a([&] {
            while (!go.load()) std::this_thread::yield();
            results[0] = AXC_MoveAbsolute(3, 1000.0 * (round + 1), 5e3, 0, 0, 0);
        });
        std::thread b([&] {
            while (!go.load()) std::this_thread::yield();
            results[1] = AXC_MoveRelative(3, -700.0, 5e3, 0, 0, 0);
        });
        go = true;
        a.join();
        b.join();
        EXPECT_EQ((results[0] == 0) + (results[1] == 0), 1) << round;
        EXPECT_EQ((results[0] == -4) + (results[1] == -4), 1) << round;
        ASSERT_EQ(AXC_ImmediateStop(3, 0), 0);
        EXPECT_TRUE(Stands(3));
    }
}

TEST_F(MoveRaceTest, TheWorkThreadNeverMovesToATargetAStopTookAway) {
    // An S-curve move with a deferred target change, stopped by another
    // thread while the work thread polls: the axis stays where the stop left
    // it (a deferred move after the stop would go on to 90000).
    ASSERT_TRUE(MCCP_StartWorkThread());
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(AXC_MoveRelative(7, 20000.0, 5e4, 5e5, 5e5, 2e7), 0);
        host_->StepClock(30000);
        CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, 7);
        b.SetParamU32(0, 0);
        b.SetParamF64(4, 90000.0);
        ASSERT_EQ(MCCP_CmdPortal(&b), 0);
        std::thread stopper([] { AXC_ImmediateStop(7, 0); });
        stopper.join();
        const int32_t at = Counter(7);
        for (int i = 0; i < 20; ++i) {
            platform::SleepMs(1);
            host_->StepClock(10000);
        }
        EXPECT_EQ(Counter(7), at) << round;
        EXPECT_TRUE(Stands(7)) << round;
        EXPECT_EQ(AxisShd(7).updatePending.load(), 0) << round;
    }
}
