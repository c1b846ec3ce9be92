// Point, velocity and homing moves of two to four axes: one record entry per
// axis in argument order, the start velocities written where the kind writes
// them, the direction checks of the homings before any call.
#include <functional>
#include <limits>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacyMulti : public LegacyMoveTest {};

}  // namespace

TEST_F(LegacyMulti, MultiAxisPointMovesFillOneEntryPerAxisInArgumentOrder) {
    for (int32_t a : {6, 7, 8}) ASSERT_EQ(set_profile(a, 100.0 * a, 1000.0 * a, 1e5, 1e5), 0);
    ASSERT_EQ(set_s_section(6, 1e6, 0), 0);
    ASSERT_EQ(set_s_section(7, 2e6, 0), 0);
    ASSERT_EQ(set_s_section(8, 3e6, 0), 0);
    ASSERT_EQ(set_s_curve(6, 1), 0);
    ASSERT_EQ(set_s_curve(8, 1), 0);
    ASSERT_EQ(fast_pmove3(8, 300.0, 6, -100.0, 7, 200.0), 0);
    EXPECT_EQ(ProfileOf(6).jerk, 1e6);
    EXPECT_EQ(ProfileOf(7).jerk, 0.0);
    EXPECT_EQ(ProfileOf(8).jerk, 3e6);
    for (int32_t a : {6, 7, 8}) {
        EXPECT_EQ(StartSpeed(a), 100.0 * a);
        EXPECT_EQ(ProfileOf(a).vel, 1000.0 * a);
    }
    ASSERT_TRUE(RunUntilDone({6, 7, 8}));
    EXPECT_EQ(Position(8), 300.0);
    EXPECT_EQ(Position(6), -100.0);
    EXPECT_EQ(Position(7), 200.0);

    // con_ multi-axis moves are relative too, write no start velocity and
    // send no jerk, whatever the S-curve setting.
    for (int32_t a : {9, 11}) {
        ASSERT_EQ(set_s_section(a, 5e5, 0), 0);
        ASSERT_EQ(set_s_curve(a, 1), 0);
    }
    ASSERT_EQ(con_pmove4(9, 10.0, 10, 20.0, 11, 30.0, 12, 40.0), 0);
    ASSERT_TRUE(RunUntilDone({9, 10, 11, 12}));
    for (int32_t a : {9, 10, 11, 12}) {
        EXPECT_EQ(Position(a), 10.0 * (a - 8));
        EXPECT_EQ(ProfileOf(a).vel, 2000.0);
        EXPECT_EQ(ProfileOf(a).jerk, 0.0);
        EXPECT_NE(StartSpeed(a), 2000.0);
    }
}

TEST_F(LegacyMulti, VelocityMovesRunInTheirDirections) {
    ASSERT_EQ(con_vmove(2, -1), 0);
    ASSERT_EQ(fast_vmove2(3, 1, 4, -1), 0);
    host_->StepClock(500000);
    int32_t dir = 0;
    for (auto [axis, want] : {std::pair{2, -1}, {3, 1}, {4, -1}}) {
        ASSERT_EQ(AXC_ReadCurDir(axis, &dir), 0);
        EXPECT_EQ(dir, want) << "axis " << axis;
    }
    EXPECT_EQ(ProfileOf(3).vel, 8000.0);
    // The same axis twice is the motion library's to refuse.
    ForgetLog();
    EXPECT_EQ(con_vmove2(5, 1, 5, -1), -1);
    EXPECT_TRUE(LegacyLogged().empty());
}

TEST_F(LegacyMulti, HomingChecksEveryDirectionBeforeAnyCall) {
    struct Case {
        const char* text;
        std::function<int32_t()> call;
    } cases[] = {
        {"con_hmove: Input Parameter error", [] { return con_hmove(1, 0); }},
        {"fast_hmove: Input Parameter error", [] { return fast_hmove(1, 2); }},
        {"con_hmove2: Input Parameter error", [] { return con_hmove2(1, 1, 2, 2); }},
        {"con_hmove3: Input Parameter error", [] { return con_hmove3(1, 1, 2, -1, 3, 0); }},
        {"con_hmove4: Input Parameter error", [] { return con_hmove4(1, 1, 2, -1, 3, 1, 4, 5); }},
        {"fast_hmove2: Input Parameter error", [] { return fast_hmove2(1, -2, 2, 1); }},
        {"fast_hmove3: Input Parameter error", [] { return fast_hmove3(1, 1, 2, 1, 3, 0); }},
        {"fast_hmove4: Input Parameter error", [] { return fast_hmove4(1, 1, 2, 1, 3, 1, 4, -3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, c.text)}));
        EXPECT_TRUE(host_->Accesses(sim::AccessKind::Write, pid_, -1).empty());
        EXPECT_EQ(StartSpeed(1), 1.0);  // nothing written
    }
}

TEST_F(LegacyMulti, AMultiAxisHomingSearchesWithEachAxissConstantSpeed) {
    ASSERT_EQ(set_conspeed(3, 1500.0), 0);
    const Profile before = ProfileOf(3);
    ASSERT_EQ(con_hmove2(2, 1, 3, -1), 0);
    // A homing leaves the stored profile as it was.
    EXPECT_EQ(ProfileOf(3).vel, before.vel);
    EXPECT_EQ(ProfileOf(3).acc, before.acc);
    EXPECT_EQ(StartSpeed(2), 2000.0);
    EXPECT_EQ(StartSpeed(3), 1500.0);
    host_->StepClock(100000);
    double v = 0;
    ASSERT_EQ(AXC_ReadActualVelocity(3, &v), 0);
    EXPECT_NEAR(v, -1500.0, 50.0);
}

// Every homing sends the axis's stored home mode. The fast_ homings ramp
// with the stored acceleration (the card gets the acceleration of a velocity
// ramp with the same profile); the con_ homings send their fixed 4e6, so an
// acceleration stored for their axes that the motion library would refuse
// does not matter.
TEST_F(LegacyMulti, HomingsSendTheStoredHomeModeAndTheAccelerationOfTheirKind) {
    constexpr double kRefused = std::numeric_limits<double>::infinity();
    const auto mode = [](int32_t axis) { return static_cast<uint32_t>(axis % 3 + 1); };
    for (int32_t a = 5; a <= 11; ++a) {
        ASSERT_EQ(set_profile(a, 500.0, 6000.0, a >= 9 ? kRefused : 3e4, 3e4), 0);
        ASSERT_EQ(set_home_mode(a, static_cast<int32_t>(mode(a))), 0);
    }
    // Axes 5-12 are positions 1-8 of card index 1.
    const auto acceleration = [&](int32_t axis) {
        return host_->Peek(1, static_cast<uint32_t>(axis - 5) * sim::reg::kAxisWindow + sim::reg::kAcceleration);
    };
    ASSERT_EQ(fast_vmove(5, 1), 0);
    const uint32_t ramp = acceleration(5);
    const struct {
        const char* name;
        std::function<int32_t()> call;
        std::vector<int32_t> axes;
        bool fast;
    } cases[] = {
        {"fast_hmove", [] { return fast_hmove(6, 1); }, {6}, true},
        {"fast_hmove2", [] { return fast_hmove2(7, -1, 8, 1); }, {7, 8}, true},
        {"con_hmove2", [] { return con_hmove2(9, 1, 10, -1); }, {9, 10}, false},
        {"con_hmove", [] { return con_hmove(11, -1); }, {11}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 0);
        for (int32_t a : c.axes) {
            EXPECT_EQ((host_->CommandState(1, a - 4) >> sim::cmd::kHomeModeShift) & 3u, mode(a)) << a;
            if (c.fast) {
                EXPECT_EQ(acceleration(a), ramp) << a;
            }
        }
    }
    EXPECT_TRUE(Logged().empty());
}

TEST_F(LegacyMulti, AnAxisWithoutTableEntriesIsLeftToTheMotionLibrary) {
    for (int32_t axis : {0, 13, 33, -5, 1000}) {
        SCOPED_TRACE(axis);
        ForgetLog();
        EXPECT_EQ(fast_pmove2(axis, 10.0, 1, 10.0), -1);
        EXPECT_EQ(con_vmove2(1, 1, axis, 1), -1);
        EXPECT_TRUE(LegacyLogged().empty());
        EXPECT_FALSE(Logged().empty());
    }
}
