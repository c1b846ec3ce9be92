// Point, velocity and homing moves of one to four axes: the values the
// motion library receives from the speed tables, the start velocity written
// or not, the direction checks of the homings, and the motion that results.
#include "tests/legacy/legacy_fixture.h"

#include <functional>

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacyMoves : public LegacyMoveTest {};

}  // namespace

TEST_F(LegacyMoves, ConPointMoveRunsAtTheConstantSpeedWithoutRamps) {
    ASSERT_EQ(set_profile(1, 300.0, 5000.0, 1e5, 1e5), 0);  // not used by con_ moves
    ASSERT_EQ(con_pmove(1, 1000.0), 0);
    const Profile p = ProfileOf(1);
    EXPECT_EQ(StartSpeed(1), 2000.0);
    EXPECT_EQ(p.vel, 2000.0);
    EXPECT_EQ(p.acc, 0.0);
    EXPECT_EQ(p.dec, 0.0);
    EXPECT_EQ(p.jerk, 0.0);
    ASSERT_TRUE(RunUntilDone({1}));
    EXPECT_EQ(Position(1), 1000.0);

    // con_pmove_to writes no start velocity: the one written before applies.
    ASSERT_EQ(AXC_WriteParameter(1, 20, 777.0), 0);
    ASSERT_EQ(set_conspeed(1, 1500.0), 0);
    ASSERT_EQ(con_pmove_to(1, -500.0), 0);
    EXPECT_EQ(StartSpeed(1), 777.0);
    EXPECT_EQ(ProfileOf(1).vel, 1500.0);
    ASSERT_TRUE(RunUntilDone({1}));
    EXPECT_EQ(Position(1), -500.0);
}

TEST_F(LegacyMoves, FastPointMovesTakeTheProfileAndTheSectionOnlyInSCurveMode) {
    ASSERT_EQ(set_profile(5, 300.0, 20000.0, 1e5, 2e5), 0);
    ASSERT_EQ(set_s_section(5, 4e6, 0.0), 0);
    ASSERT_EQ(fast_pmove(5, 3000.0), 0);
    Profile p = ProfileOf(5);
    EXPECT_EQ(StartSpeed(5), 300.0);
    EXPECT_EQ(p.vel, 20000.0);
    EXPECT_EQ(p.acc, 1e5);
    EXPECT_EQ(p.dec, 2e5);
    EXPECT_EQ(p.jerk, 0.0);  // mode 0: no jerk although a section is stored
    ASSERT_TRUE(RunUntilDone({5}));
    ASSERT_EQ(set_s_curve(5, 1), 0);
    ASSERT_EQ(fast_pmove_to(5, 0.0), 0);
    EXPECT_EQ(ProfileOf(5).jerk, 4e6);
    ASSERT_TRUE(RunUntilDone({5}));
    EXPECT_EQ(Position(5), 0.0);
}

TEST_F(LegacyMoves, AHomingSearchesWithTheStoredSpeedAndEndsAtTheOrigin) {
    ASSERT_EQ(set_profile(1, 500.0, 6000.0, 3e4, 3e4), 0);
    ForgetLog();
    EXPECT_EQ(con_hmove(1, 0), -1);
    EXPECT_EQ(fast_hmove(1, 2), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "con_hmove: Input Parameter error"),
                                                   Legacy(25, "fast_hmove: Input Parameter error")}));
    EXPECT_EQ(StartSpeed(1), 1.0);  // nothing written
    ASSERT_EQ(fast_hmove(1, -1), 0);
    EXPECT_EQ(StartSpeed(1), 500.0);
    host_->StepClock(300000);
    int32_t dir = 0;
    ASSERT_EQ(AXC_ReadCurDir(1, &dir), 0);
    EXPECT_EQ(dir, -1);
    double v = 0;
    ASSERT_EQ(AXC_ReadActualVelocity(1, &v), 0);
    EXPECT_NEAR(v, -6000.0, 100.0);
    ASSERT_TRUE(RunUntilDone({1}));
    uint32_t raw = 0;
    ASSERT_EQ(AXC_ReadAxisStatus(1, &raw), 0);
    EXPECT_NE(raw & 0x0800u, 0u);  // stopped at the origin (home mode 0)

    ASSERT_EQ(set_home_mode(2, 0), 0);
    ASSERT_EQ(con_hmove(2, 1), 0);
    EXPECT_EQ(StartSpeed(2), 2000.0);
    ASSERT_EQ(con_vmove(3, -1), 0);
    host_->StepClock(100000);
    ASSERT_EQ(AXC_ReadActualVelocity(2, &v), 0);
    EXPECT_NEAR(v, 2000.0, 50.0);
    ASSERT_EQ(AXC_ReadActualVelocity(3, &v), 0);
    EXPECT_NEAR(v, -2000.0, 50.0);
}

TEST_F(LegacyMoves, AnAxisWithoutTableEntriesIsLeftToTheMotionLibrary) {
    for (int32_t axis : {0, 13, 33, -5, 1000}) {
        SCOPED_TRACE(axis);
        ForgetLog();
        EXPECT_EQ(con_pmove(axis, 10.0), -1);
        EXPECT_EQ(fast_vmove(axis, 1), -1);
        EXPECT_EQ(con_hmove(axis, 1), -1);
        EXPECT_TRUE(LegacyLogged().empty());
        const std::vector<LogLine> lines = Logged();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().text.find("AxisNo Parameter error"), std::string::npos);
    }
    EXPECT_TRUE(RunUntilDone({1}));
    EXPECT_EQ(Position(1), 0.0);
}

// A relative distance beyond a pulse count is refused by the motion library
// before any axis starts: one parameter record, nothing in the legacy log.
TEST_F(LegacyMoves, DistancesBeyondAPulseCountAreRefusedBeforeAnyAxisStarts) {
    const struct {
        const char* name;
        std::function<int32_t()> call;
    } cases[] = {
        {"con_pmove 1e300", [] { return con_pmove(1, 1e300); }},
        {"fast_pmove -3e9", [] { return fast_pmove(1, -3e9); }},
        {"con_pmove2 (100, 3e9)", [] { return con_pmove2(1, 100.0, 2, 3e9); }},
        {"fast_pmove2 (100, -3e9)", [] { return fast_pmove2(1, 100.0, 2, -3e9); }},
        {"con_line2 (3e9, 100)", [] { return con_line2(1, 3e9, 2, 100.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLog();
        EXPECT_EQ(c.call(), -1);
        EXPECT_TRUE(LegacyLogged().empty());
        const std::vector<LogLine> lines = Logged();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.front().text.find("Input Parameter error"), std::string::npos) << lines.front().text;
    }
    EXPECT_TRUE(RunUntilDone({1, 2}));
    EXPECT_EQ(Position(1), 0.0);
    EXPECT_EQ(Position(2), 0.0);
}
