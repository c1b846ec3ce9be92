// Lines of two to four axes, stops of one to four axes, pause and resume,
// and speed and target changes of running moves.
#include <algorithm>
#include <functional>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacyLines : public LegacyTest {
protected:
    void SetUp() override {
        LegacyTest::SetUp();
        if (!HasFatalFailure()) Open();
    }
    double Velocity(int32_t axis) {
        double v = 0;
        EXPECT_EQ(AXC_ReadActualVelocity(axis, &v), 0);
        return v;
    }
    // Steps the clock (2 ms) until every axis is done; true when the last
    // one arrives within 2 % of the move's time (at least one step) after
    // the first: the speed steps of the card round each axis's share a little.
    bool ArriveTogether(const std::vector<int32_t>& axes) {
        int first = -1;
        for (int t = 0; t < 30000; ++t) {
            size_t done = 0;
            for (int32_t a : axes) done += check_done(a) == 0;
            if (done && first < 0) first = t;
            if (done == axes.size()) return t - first <= std::max(1, first / 50);
            host_->StepClock(2000);
        }
        return false;
    }
};

}  // namespace

TEST_F(LegacyLines, LinesOfTwoToFourAxesArriveTogether) {
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        std::vector<int32_t> axes;
        std::vector<double> targets;
    } cases[] = {
        {"con_line2", [] { return con_line2(5, 300.0, 6, 400.0); }, {5, 6}, {300, 400}},
        {"con_line2_to", [] { return con_line2_to(5, 6, 100.0, 200.0); }, {5, 6}, {100, 200}},
        {"fast_line3", [] { return fast_line3(7, -100.0, 5, 200.0, 8, 50.0); }, {7, 5, 8}, {-100, 300, 50}},
        {"fast_line4_to", [] { return fast_line4_to(5, 6, 7, 8, 0.0, -40.0, 80.0, 160.0); },
         {5, 6, 7, 8}, {0, -40, 80, 160}},
        {"con_line3_to", [] { return con_line3_to(9, 10, 11, 50.0, 60.0, 70.0); }, {9, 10, 11}, {50, 60, 70}},
        {"fast_line2", [] { return fast_line2(1, 500.0, 2, -500.0); }, {1, 2}, {500, -500}},
        {"con_line4", [] { return con_line4(1, 10.0, 2, 20.0, 3, 30.0, 4, 40.0); }, {1, 2, 3, 4},
         {510, -480, 30, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 0);
        EXPECT_TRUE(ArriveTogether(c.axes));
        ASSERT_TRUE(RunUntilDone(c.axes));
        for (size_t k = 0; k < c.axes.size(); ++k) EXPECT_EQ(Position(c.axes[k]), c.targets[k]);
    }
    // con_ lines run at the constant vector speed without ramps, fast_ lines
    // with the vector profile.
    ASSERT_EQ(set_vector_conspeed(1000.0), 0);
    ASSERT_EQ(con_line2(5, 30000.0, 6, 40000.0), 0);
    host_->StepClock(10000);
    EXPECT_NEAR(Velocity(5), 600.0, 20.0);
    EXPECT_NEAR(Velocity(6), 800.0, 20.0);
    ASSERT_EQ(decel_stop2(5, 6), 0);
    ASSERT_TRUE(RunUntilDone({5, 6}));
    // A fast_ line starts at the vector start speed, not the constant one.
    ASSERT_EQ(set_vector_profile(300.0, 8000.0, 1e4, 1e4), 0);
    ASSERT_EQ(fast_line2(5, 30000.0, 6, 40000.0), 0);
    host_->StepClock(2000);
    EXPECT_NEAR(Velocity(5), 180.0, 20.0);
    EXPECT_NEAR(Velocity(6), 240.0, 20.0);
    ASSERT_EQ(sudden_stop2(5, 6), 0);
    ASSERT_TRUE(RunUntilDone({5, 6}));
    // Axes of different cards are the motion library's to refuse.
    ForgetLog();
    EXPECT_EQ(con_line2(4, 10.0, 5, 10.0), -1);
    EXPECT_TRUE(LegacyLogged().empty());
}

TEST_F(LegacyLines, StopsOfOneToFourAxes) {
    struct Case {
        const char* name;
        std::function<int32_t()> stop;
        std::vector<int32_t> axes;
        bool sudden;
    } cases[] = {
        {"sudden_stop", [] { return sudden_stop(5); }, {5}, true},
        {"sudden_stop2", [] { return sudden_stop2(5, 6); }, {5, 6}, true},
        {"sudden_stop3", [] { return sudden_stop3(5, 6, 7); }, {5, 6, 7}, true},
        {"sudden_stop4", [] { return sudden_stop4(5, 6, 7, 8); }, {5, 6, 7, 8}, true},
        {"decel_stop", [] { return decel_stop(5); }, {5}, false},
        {"decel_stop2", [] { return decel_stop2(5, 6); }, {5, 6}, false},
        {"decel_stop3", [] { return decel_stop3(5, 6, 7); }, {5, 6, 7}, false},
        {"decel_stop4", [] { return decel_stop4(5, 6, 7, 8); }, {5, 6, 7, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t a : c.axes) ASSERT_EQ(fast_vmove(a, 1), 0);
        host_->StepClock(300000);
        ASSERT_EQ(c.stop(), 0);
        for (int32_t a : c.axes) EXPECT_EQ(check_done(a), c.sudden ? 0 : 1) << a;
        ASSERT_TRUE(RunUntilDone(c.axes));
    }
    EXPECT_EQ(decel_stop3(5, 5, 6), -1);  // an axis twice
}

TEST_F(LegacyLines, PauseResumeAndSpeedAndTargetChanges) {
    // change_speed sends a percentage of the stored profile maximum speed.
    ASSERT_EQ(fast_pmove(5, 200000.0), 0);
    host_->StepClock(500000);
    EXPECT_NEAR(Velocity(5), 8000.0, 100.0);
    ASSERT_EQ(change_speed(5, 4000.0), 0);  // 50 % of 8000
    host_->StepClock(500000);
    EXPECT_NEAR(Velocity(5), 4000.0, 100.0);
    ForgetLog();
    EXPECT_EQ(change_speed(13, 100.0), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "change_speed: Input Parameter error")}));

    ASSERT_EQ(move_pause(5), 0);
    host_->StepClock(500000);
    const double paused = Position(5);
    host_->StepClock(500000);
    EXPECT_EQ(Position(5), paused);
    ASSERT_EQ(move_resume(5), 0);
    host_->StepClock(500000);
    EXPECT_GT(Position(5), paused);

    // A new target for the running relative move (relative to its start),
    // then a new absolute target for an absolute move.
    ASSERT_EQ(change_pos(5, 20000.0), 0);
    ASSERT_TRUE(RunUntilDone({5}));
    EXPECT_EQ(Position(5), 20000.0);
    ASSERT_EQ(fast_pmove_to(5, 40000.0), 0);
    host_->StepClock(100000);
    ASSERT_EQ(change_pos_to(5, 25000.0), 0);
    ASSERT_TRUE(RunUntilDone({5}));
    EXPECT_EQ(Position(5), 25000.0);
    // A target change of another kind than the running move is refused.
    ASSERT_EQ(fast_pmove(5, 1000.0), 0);
    EXPECT_EQ(change_pos_to(5, 0.0), -1);
    ASSERT_TRUE(RunUntilDone({5}));
    // Nothing to pause on a standing axis: the motion library refuses.
    EXPECT_EQ(move_pause(5), -1);
}

TEST_F(LegacyLines, APausedLineMemberResumesAtItsShareOfTheLine) {
    ASSERT_EQ(set_vector_conspeed(1000.0), 0);
    ASSERT_EQ(con_line2(5, 30000.0, 6, 40000.0), 0);
    host_->StepClock(100000);
    ASSERT_EQ(move_pause(6), 0);
    host_->StepClock(200000);
    EXPECT_EQ(Velocity(6), 0.0);
    ASSERT_EQ(move_resume(6), 0);
    host_->StepClock(200000);
    EXPECT_NEAR(Velocity(6), 800.0, 20.0);
}

// A line whose second axis fails to start (its start edge is refused) leaves
// neither axis moving, also when the first axis's stop is refused a few
// times (it is made again until it lands); the legacy function answers -1
// and adds no message to the motion library's record.
TEST_F(LegacyLines, ALineWhoseAxisFailsToStartMovesNoAxis) {
    const auto command = [](int32_t axis) {
        return core::AxisRegAddress(core::AxisInCard(axis), core::axreg::kCommand);
    };
    double end5 = 0.0, end6 = 0.0;
    for (bool stopRefused : {false, true}) {
        SCOPED_TRACE(stopRefused ? "the first axis's stop refused" : "the stop lands at once");
        FailRequests(sim::kIoWriteReg, core::CardOfAxis(6) - 1, command(6), 1, 1);
        // The first axis's prepared word and start edge pass, its stop fails thrice.
        if (stopRefused) FailRequests(sim::kIoWriteReg, core::CardOfAxis(5) - 1, command(5), 3, 2);
        ForgetLog();
        EXPECT_EQ(fast_line2(5, 20000.0, 6, 20000.0), -1);
        host_->ClearFaults();
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 2, 0x20170001, 0x1005005e,
                                                       "MCCP_CmdPortal return error:-1")}));
        host_->StepClock(200000);
        EXPECT_TRUE(RunUntilDone({5, 6}, 0));
        EXPECT_EQ(Position(5), end5);
        EXPECT_EQ(Position(6), end6);
        // Both axes are free again for the next line.
        ASSERT_EQ(fast_line2(5, 200.0, 6, 300.0), 0);
        ASSERT_TRUE(RunUntilDone({5, 6}));
        end5 += 200.0;
        end6 += 300.0;
        EXPECT_EQ(Position(5), end5);
        EXPECT_EQ(Position(6), end6);
    }
}
