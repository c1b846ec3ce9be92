// End to end through the public API: AXC_Init on virtual cards and the
// stand-in card service, moves, stops, homing, limits and override on a
// stepped card clock, with the work thread running as in an application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cmdblock.h"
#include "core/regmap.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using test::Line;
using test::LogLine;

namespace {

using Clock = std::chrono::steady_clock;

class MotionKit : public test::StartedTest {
protected:
    // TKXC at dial 0 (axes 1-4: axis 1 with its origin at -2000, axis 2 with
    // its positive limit at 5000), the TKXB variant at dial 1 (axes 5-12),
    // the I/O card at dial 2.
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec c = sim::CardSpec::OfType(52, 0);
        c.axes.resize(2);
        c.axes[0].origin = -2000;
        c.axes[1].positiveLimit = 5000;
        return {c, sim::CardSpec::OfType(25, 1), sim::CardSpec::OfType(22, 2)};
    }

    AxisStatusFlags Status(int32_t axis) {
        AxisStatusFlags f{};
        EXPECT_EQ(AXC_ReadStatus(axis, &f), 0);
        return f;
    }
    double Position(int32_t axis) {
        double p = -1e300;
        EXPECT_EQ(AXC_ReadActualPosition(axis, &p), 0);
        return p;
    }
    double Velocity(int32_t axis) {
        double v = -1e300;
        EXPECT_EQ(AXC_ReadActualVelocity(axis, &v), 0);
        return v;
    }
    // Steps the card clock (stepMs each) until every axis reports motion done.
    bool RunUntilDone(std::vector<int32_t> axes, uint32_t limitMs = 60000, uint32_t stepMs = 5) {
        for (uint32_t t = 0; t <= limitMs; t += stepMs) {
            bool done = true;
            for (int32_t a : axes) done = done && Status(a).motionDone == 1;
            if (done) return true;
            host_->StepClock(1000ull * stepMs);
        }
        return false;
    }
    // Waits (wall clock, bounded) for what the work thread completes.
    static bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

}  // namespace

TEST_F(MotionKit, AbsoluteAndRelativeMovesEndAtTheirPositions) {
    EXPECT_EQ(AXC_GetMaxAxe(), 12);
    EXPECT_EQ(AXC_GetBoardNum(), 3);
    ASSERT_EQ(AXC_MoveAbsolute(1, 12000.0, 2e4, 1e5, 1e5, 0.0), 0);    // trapezoid
    ASSERT_EQ(AXC_MoveRelative(5, -7000.0, 2e4, 1e5, 1e5, 2e6), 0);    // S-curve
    ASSERT_EQ(AXC_MoveRelative(9, 333.0, 1e3, 0.0, 0.0, 0.0), 0);      // constant speed
    host_->StepClock(50000);
    EXPECT_EQ(Status(1).positionMoving, 1);
    EXPECT_EQ(Status(1).motionDone, 0);
    ASSERT_TRUE(RunUntilDone({1, 5, 9}));
    EXPECT_EQ(Position(1), 12000.0);
    EXPECT_EQ(Position(5), -7000.0);
    EXPECT_EQ(Position(9), 333.0);
    ASSERT_EQ(AXC_MoveRelative(1, -2000.5, 2e4, 1e5, 1e5, 0.0), 0);
    ASSERT_TRUE(RunUntilDone({1}));
    EXPECT_EQ(Position(1), 9999.0);  // 2000.5 pulses round to 2001
}

TEST_F(MotionKit, AVelocityMoveRunsUntilItIsStopped) {
    ASSERT_EQ(AXC_MoveVelocity(6, 1e4, 1e5, 5e4, 0.0, 1), 0);
    ASSERT_EQ(AXC_MoveVelocity(7, 1e4, 0.0, 0.0, 0.0, -1), 0);
    host_->StepClock(3000000);
    EXPECT_EQ(Status(6).velocityMoving, 1);
    EXPECT_NEAR(Velocity(6), 1e4, 200.0);
    EXPECT_NEAR(Velocity(7), -1e4, 200.0);
    EXPECT_GT(Position(6), 25000.0);

    ASSERT_EQ(AXC_ImmediateStop(7, 0), 0);
    EXPECT_EQ(Status(7).motionDone, 1);
    const double at = Position(6);
    ASSERT_EQ(AXC_Stop(6, 0.0, 0.0), 0);
    host_->StepClock(50000);
    EXPECT_EQ(Status(6).stopping, 1);
    ASSERT_TRUE(RunUntilDone({6}));
    EXPECT_GT(Position(6), at + 500.0);  // decelerated over 0.2 s
    EXPECT_EQ(Velocity(6), 0.0);
}

TEST_F(MotionKit, AHomingEndsAtTheOriginWithTheCounterAtTheHomePosition) {
    ASSERT_EQ(AXC_MoveAbsolute(1, 3000.0, 2e4, 1e5, 1e5, 0.0), 0);
    ASSERT_TRUE(RunUntilDone({1}));
    ASSERT_EQ(AXC_HomeWithParameter(1, 100.0, 0, -8000.0, 0.0, 5e4), 0);
    host_->StepClock(20000);
    EXPECT_EQ(Status(1).homing, 1);
    uint32_t raw = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(AXC_ReadAxisStatus(1, &raw), 0);
        if (raw & 1u) break;
        host_->StepClock(5000);
    }
    ASSERT_NE(raw & 0x0800u, 0u);  // stopped at the origin
    AxisInfoFlags info{};
    ASSERT_TRUE(WaitFor([&] { return AXC_ReadAxisInfo(1, &info) == 0 && info.homeDone == 1; }));
    EXPECT_EQ(Position(1), 100.0);
    EXPECT_EQ(Status(1).motionDone, 1);
    EXPECT_EQ(Status(1).homing, 0);
    // The counter now reads the home position, and the switch stayed where it
    // is on the machine: the axis stands on it, and a second homing ends at
    // once instead of running the 2100 pulses again.
    ASSERT_EQ(AXC_ReadAxisStatus(1, &raw), 0);
    EXPECT_NE(raw & (1u << 23), 0u) << std::hex << raw;  // origin input active
    ASSERT_EQ(AXC_HomeWithParameter(1, 100.0, 0, -8000.0, 0.0, 5e4), 0);
    host_->StepClock(1000);
    ASSERT_EQ(AXC_ReadAxisStatus(1, &raw), 0);
    EXPECT_EQ(raw & 0x0801u, 0x0801u) << std::hex << raw;  // standing, stopped at the origin
    info = AxisInfoFlags{};
    ASSERT_TRUE(WaitFor([&] { return AXC_ReadAxisInfo(1, &info) == 0 && info.homeDone == 1; }));
    EXPECT_EQ(Position(1), 100.0);
}

TEST_F(MotionKit, ATargetChangeOfAnSCurveMoveIsRepeatedByTheWorkThreadOnceTheAxisStands) {
    ASSERT_EQ(AXC_MoveAbsolute(11, 20000.0, 4e4, 4e5, 4e5, 4e6), 0);
    host_->StepClock(40000);
    ASSERT_EQ(AXC_UpdatePosition(11, 0, 32000.0), 0);
    // The card ends the S-curve move at its count; the work thread then moves
    // on to the new target with the move's profile.
    for (int i = 0; i < 4000; ++i) {
        uint32_t raw = 0;
        ASSERT_EQ(AXC_ReadAxisStatus(11, &raw), 0);
        if (raw & 1u) break;
        host_->StepClock(1000);
    }
    ASSERT_TRUE(WaitFor([&] { return Status(11).motionDone == 0 || Position(11) == 32000.0; }));
    ASSERT_TRUE(RunUntilDone({11}));
    EXPECT_EQ(Position(11), 32000.0);
    double s, v, a, d, j;
    ASSERT_EQ(AXC_ReadProfile(11, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(v, 4e4);
    EXPECT_EQ(j, 4e6);
}

TEST_F(MotionKit, ALimitInputStopsAMoveWithTheAbnormalStopStatus) {
    ASSERT_EQ(AXC_EnableEl(2, 1), 0);
    ASSERT_EQ(AXC_MoveAbsolute(2, 10000.0, 2e4, 1e5, 1e5, 0.0), 0);
    ASSERT_TRUE(RunUntilDone({2}));
    EXPECT_EQ(Position(2), 5000.0);
    uint32_t raw = 0;
    ASSERT_EQ(AXC_ReadAxisStatus(2, &raw), 0);
    EXPECT_NE(raw & 0x8000u, 0u);
    const AxisStatusFlags f = Status(2);
    EXPECT_EQ(f.errorStop, 1);
    EXPECT_EQ(f.motionDone, 1);
    AxisInfoFlags info{};
    ASSERT_EQ(AXC_ReadAxisInfo(2, &info), 0);
    EXPECT_EQ(info.positiveLimit, 1);
    // The axis leaves the limit backward.
    ASSERT_EQ(AXC_MoveRelative(2, -1000.0, 2e4, 1e5, 1e5, 0.0), 0);
    ASSERT_TRUE(RunUntilDone({2}));
    EXPECT_EQ(Position(2), 4000.0);
    EXPECT_EQ(Status(2).errorStop, 0);
}

TEST_F(MotionKit, OverrideSlowsPausesAndResumesAMove) {
    ASSERT_EQ(AXC_MoveRelative(10, 2e6, 20000.0, 2e5, 2e5, 0.0), 0);
    host_->StepClock(500000);
    EXPECT_NEAR(Velocity(10), 20000.0, 300.0);
    ASSERT_EQ(AXC_SetOverride(10, 25.0, 0.0, 0.0), 0);
    host_->StepClock(500000);
    EXPECT_NEAR(Velocity(10), 5000.0, 300.0);
    ASSERT_EQ(AXC_SetOverride_ex(10, 0.0, 0.0, 0.0), 0);  // pause
    host_->StepClock(500000);
    const double paused = Position(10);
    host_->StepClock(500000);
    EXPECT_EQ(Position(10), paused);
    EXPECT_EQ(Status(10).motionDone, 0);
    ASSERT_EQ(AXC_SetOverride_ex(10, 100.0, 0.0, 0.0), 0);  // resume
    host_->StepClock(500000);
    EXPECT_NEAR(Velocity(10), 20000.0, 300.0);
    ASSERT_TRUE(RunUntilDone({10}, 200000, 100));
    EXPECT_EQ(Position(10), 2e6);
}

TEST_F(MotionKit, OfTwoThreadsMovingOneAxisOneRunsAndTheOtherIsRefused) {
    // The first move is held at its counter read while the second one asks.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, open = false;
    const uint32_t counter = core::AxisRegAddress(3, core::axreg::kPosition);
    std::atomic<bool> held{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind != sim::AccessKind::Read || a.card != 0 || a.reg != counter || held.exchange(true))
            return;
        std::unique_lock<std::mutex> lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    });
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = AXC_MoveAbsolute(3, 800.0, 1e4, 0.0, 0.0, 0.0); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; }));
    }
    ForgetLog();
    const int32_t second = AXC_MoveRelative(3, 50.0, 1e4, 0.0, 0.0, 0.0);
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    t.join();
    host_->SetHook(nullptr);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second, -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1004, 13, core::CMD_MoveRelative, 0x1004000d,
                                                  "Cmd run conflict")});
    ASSERT_TRUE(RunUntilDone({3}));
    EXPECT_EQ(Position(3), 800.0);
}
