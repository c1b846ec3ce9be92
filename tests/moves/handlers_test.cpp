// The point, continuous and homing handlers through the portal on virtual
// cards: the register traffic each move sends (the card's journal), the
// command-word bits of each set-up, the pulse count and direction rules, the
// backlash take-up, the compensated move, and the moves the card then runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/compensation.h"
#include "core/portal.h"
#include "moves_fixture.h"

using namespace tkx;
using namespace tkx::core;
using test::AxisAccess;
using test::R;
using test::W;

namespace {

// Fixture cards: TKXA at dial 0 (axes 1-4), TKXB at dial 1 (axes 5-12).
class HandlerTest : public test::MovesTest {
protected:
    int32_t Point(uint32_t cmd, int32_t axis, double value, double vel, double acc, double dec,
                  double jerk) {
        CmdBlock b = MakeCmdBlock(cmd, axis);
        b.SetParamF64(0, value);
        b.SetParamF64(8, vel);
        b.SetParamF64(16, acc);
        b.SetParamF64(24, dec);
        b.SetParamF64(32, jerk);
        return MCCP_CmdPortal(&b);
    }
    int32_t Abs(int32_t axis, double pos, double vel, double acc = 0, double dec = 0, double jerk = 0) {
        return Point(CMD_MoveAbsolute, axis, pos, vel, acc, dec, jerk);
    }
    int32_t Rel(int32_t axis, double dist, double vel, double acc = 0, double dec = 0, double jerk = 0) {
        return Point(CMD_MoveRelative, axis, dist, vel, acc, dec, jerk);
    }
    int32_t Velocity(int32_t axis, double vel, double acc, double dec, double jerk, int32_t dir) {
        CmdBlock b = MakeCmdBlock(CMD_MoveVelocity, axis);
        b.SetParamF64(0, vel);
        b.SetParamF64(8, acc);
        b.SetParamF64(16, dec);
        b.SetParamF64(24, jerk);
        b.SetParamI32(32, dir);
        return MCCP_CmdPortal(&b);
    }
    int32_t Home(int32_t axis, double homePos, uint32_t mode, double switchVel, double acc) {
        CmdBlock b = MakeCmdBlock(CMD_HomeWithParameter, axis);
        b.SetParamF64(0, homePos);
        b.SetParamU32(8, mode);
        b.SetParamF64(12, switchVel);
        b.SetParamF64(20, 0.0);
        b.SetParamF64(28, acc);
        return MCCP_CmdPortal(&b);
    }
    uint32_t Word(int32_t axis) { return AxisShd(axis).reg[kCommandIndex]; }
    int32_t StopNow(int32_t axis) {
        CmdBlock b = MakeCmdBlock(CMD_ImmediateStop, axis);
        return MCCP_CmdPortal(&b);
    }
    // The mode bits the card took from the last start (its command state
    // without the start bit): the bits the set-up wrote as complements.
    uint32_t Mode(int32_t axis) { return host_->CommandState(CardIndexOf(axis), PositionOf(axis)) & ~1u; }
    // The count of the last move (register 0x00 as sent).
    uint32_t Count(int32_t axis) { return LastWrite(axis, axreg::kPulseCount); }
};

// The start: the prepared word with bit 0 equal to the read-back, then bit 0 alone inverted.
std::vector<AxisAccess> StartOf(uint32_t word) {
    return {R(0x38), W(0x60, word), R(0x38), W(0x60, 1)};
}

std::vector<AxisAccess> Join(std::vector<AxisAccess> a, const std::vector<AxisAccess>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// ---- Register traffic ------------------------------------------------------------------

TEST_F(HandlerTest, AConstantSpeedPointMoveSendsItsCountProfileAndStartEdge) {
    // Acceleration 0: the constant-speed profile, scaled from maxVel; the
    // deceleration and jerk are not used.
    const auto sc = Scale(kDefaultMaxVel);
    const uint32_t v = Steps(1000.0, sc.unit);
    const uint32_t rate = RateSteps(1000.0 * 1000.0, sc.unit);
    ASSERT_EQ(Abs(2, 1000.0, 1000.0, 0.0, 5000.0, 300.0), 0);
    EXPECT_EQ(Trace(2), Join({R(0x28), R(0x3c), R(0x38), W(0x00, 1000), W(0x04, v), W(0x08, v),
                              W(0x0c, v), W(0x10, rate), W(0x1c, sc.multiplier), W(0x20, rate)},
                             StartOf(0)));
    EXPECT_EQ(AxisShd(2).sCurveActive, 0);
    ASSERT_TRUE(RunToStop(2));
    EXPECT_EQ(Counter(2), 1000);
}

TEST_F(HandlerTest, ATrapezoidMoveBackwardSetsTheRampAndDirectionBits) {
    AxisCfg(6).profile.startVel = 500.0;
    const auto sc = Scale(kDefaultMaxVel);
    const uint32_t start = Steps(500.0, sc.unit);
    ASSERT_EQ(Rel(6, -3000.0, 20000.0, 1e5, 2e5, 0.0), 0);
    EXPECT_EQ(Trace(6), Join({R(0x28), R(0x3c), R(0x38), W(0x00, 3000), W(0x04, start),
                              W(0x08, Steps(20000.0, sc.unit)), W(0x0c, start),
                              W(0x10, RateSteps(1e5, sc.unit)), W(0x1c, sc.multiplier),
                              W(0x20, RateSteps(2e5, sc.unit))},
                             StartOf(cmdbit::kAccelRamp | cmdbit::kDirection)));
    EXPECT_EQ(AxisShd(6).moveDir, kMoveBackward);
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), -3000);
}

TEST_F(HandlerTest, AnSCurveMoveSendsTheCurveRegistersAndKeepsTheDeceleration) {
    ASSERT_EQ(Abs(7, 40000.0, 5e4, 5e5, 5e5, 2e7), 0);
    std::vector<uint32_t> regs;
    for (const AxisAccess& a : AxisWrites(7)) regs.push_back(a.reg);
    EXPECT_EQ(regs, (std::vector<uint32_t>{0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x40,
                                           0x44, 0x48, 0x4c, 0x60, 0x60}));
    EXPECT_EQ(Count(7), 40000u);
    EXPECT_EQ(Mode(7), cmdbit::kAccelRamp | cmdbit::kSCurve);
    EXPECT_EQ(AxisShd(7).sCurveActive, 1);
    ASSERT_TRUE(RunToStop(7));
    EXPECT_EQ(Counter(7), 40000);
}

// Mended: an S-curve move asked faster than the drive speed register holds
// (8191 steps of the unit maxVel sets) is planned with the speed written, so
// it runs at that speed and decelerates where that speed needs it; below the
// clamp the plan is the one asked for. Each arrives about as soon as the
// trapezoid of its written speed would.
TEST_F(HandlerTest, AnSCurveMoveIsPlannedWithTheDriveSpeedWritten) {
    const auto sc = Scale(kDefaultMaxVel);
    const double top = kMaxSpeedSteps * sc.unit;
    const struct {
        double vel;
        double planned;  // speed of the plan
    } cases[] = {{200000.0, top}, {top * 0.9, top * 0.9}};
    int32_t axis = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vel);
        ASSERT_EQ(Rel(axis, 8252.0, c.vel, 4e7, 4e7, 4e9), 0);
        EXPECT_EQ(LastWrite(axis, axreg::kDriveSpeed), Steps(c.planned, sc.unit));
        const profile::SCurveResult plan =
            profile::CalcSCurve(AxisCfg(axis).profile.startVel, c.planned,
                                AxisCfg(axis).profile.startVel, 4e7, 4e9, 8252.0);
        EXPECT_EQ(AxisShd(axis).sCurveDecelDistance, plan.decelDistance);
        double trapezoid = 0.0;
        ASSERT_EQ(MCCP_CalcMoveTime(8252.0, AxisCfg(axis).profile.startVel, c.planned, 4e7, 4e7,
                                    &trapezoid),
                  0);
        // Card time in 1 ms steps: the jerk phases add well under 100 ms.
        const auto limitMs = static_cast<uint32_t>(trapezoid * 1000.0) + 100;
        EXPECT_TRUE(RunToStop(axis, limitMs));
        EXPECT_EQ(Counter(axis), 8252);
        ++axis;
    }
}

TEST_F(HandlerTest, ContinuousMovesSendTheContinuousCountAndRunUntilStopped) {
    // Ramped, backward: the profile scaled from maxVel.
    const auto sc = Scale(kDefaultMaxVel);
    ASSERT_EQ(Velocity(5, 10000.0, 1e5, 1e5, 0.0, -1), 0);
    EXPECT_EQ(Trace(5), Join({R(0x38), W(0x00, 0x7FFFFFFF), W(0x04, Steps(1.0, sc.unit)),
                              W(0x08, Steps(10000.0, sc.unit)), W(0x0c, Steps(1.0, sc.unit)),
                              W(0x10, RateSteps(1e5, sc.unit)), W(0x1c, sc.multiplier),
                              W(0x20, RateSteps(1e5, sc.unit))},
                             StartOf(cmdbit::kAccelRamp | cmdbit::kContinuous | cmdbit::kDirection)));
    host_->StepClock(2000000);
    EXPECT_FALSE(Stands(5));
    EXPECT_LT(Counter(5), -10000);

    // Constant speed with direction 0 (backward): the multiplier still comes
    // from maxVel, whatever the velocity.
    AxisCfg(8).profile.maxVel = 2000.0;
    ASSERT_EQ(Velocity(8, 1000.0, 0.0, 0.0, 0.0, 0), 0);
    EXPECT_EQ(LastWrite(8, axreg::kSpeedMultiplier), Scale(2000.0).multiplier);
    EXPECT_EQ(Mode(8), cmdbit::kContinuous | cmdbit::kDirection);
    EXPECT_EQ(Count(8), 0x7FFFFFFFu);
}

TEST_F(HandlerTest, HomingSendsATrapezoidWithDecelerationEqualToAcceleration) {
    AxisCfg(3).profile.startVel = 50.0;
    const auto sc = Scale(kDefaultMaxVel);
    ASSERT_EQ(Home(3, 125.0, 0, -500.0, 4e4), 0);
    EXPECT_EQ(Trace(3), Join({R(0x38), W(0x00, 0x7FFFFFFF), W(0x04, Steps(50.0, sc.unit)),
                              W(0x08, Steps(500.0, sc.unit)), W(0x0c, Steps(50.0, sc.unit)),
                              W(0x10, RateSteps(4e4, sc.unit)), W(0x1c, sc.multiplier),
                              W(0x20, RateSteps(4e4, sc.unit))},
                             StartOf(cmdbit::kHoming | cmdbit::kAccelRamp | cmdbit::kContinuous |
                                     cmdbit::kDirection)));
    EXPECT_EQ(AxisShd(3).homePosition, 125.0);
    EXPECT_EQ(AxisShd(3).homingActive.load(), 1);
    EXPECT_EQ(g_bHomeActive.load(), 1u);
}

TEST_F(HandlerTest, HomeModesSetTheirModeBits) {
    struct Case {
        uint32_t mode;
        uint32_t bits;
    } cases[] = {
        {0, 0},
        {1, cmdbit::kHomeMode0},
        {2, cmdbit::kHomeMode1},
        {3, cmdbit::kHomeMode0 | cmdbit::kHomeMode1},
        {4, cmdbit::kHomeMode0 | cmdbit::kHomeMode1},
        {0xFFFFFFFF, cmdbit::kHomeMode0 | cmdbit::kHomeMode1},
    };
    for (const Case& c : cases) {
        host_->ClearJournal();
        ASSERT_EQ(StopNow(4), 0);
        ASSERT_TRUE(RunToStop(4));
        SetReadBack(4, 0);
        host_->ClearJournal();
        ASSERT_EQ(Home(4, 0.0, c.mode, 800.0, 1e4), 0) << c.mode;
        EXPECT_EQ(Mode(4), cmdbit::kHoming | cmdbit::kAccelRamp | cmdbit::kContinuous | c.bits)
            << c.mode;
        EXPECT_EQ(AxisShd(4).moveDir, kMoveForward);
    }
}

// ---- Command-word bits of the set-ups --------------------------------------------------

TEST_F(HandlerTest, EachSetUpWritesItsBitsEqualOrComplementedAgainstTheReadBack) {
    // Bits written by every set-up: 1 to 7, 20 and 24; the homing also 22 and 23.
    struct Case {
        const char* name;
        std::function<int32_t(int32_t)> prepare;
        uint32_t fromZero;     // read-back 0: the complemented bits
        uint32_t fromOnes;     // read-back all ones: the bits written equal
    } cases[] = {
        {"point, constant, forward", [](int32_t a) { AxisShd(a).moveDir = kMoveForward; return MCCP_PreparePointMove(a, 0, 10, 100.0); },
         0x0, 0x011000FE},
        {"point, constant, backward", [](int32_t a) { AxisShd(a).moveDir = kMoveBackward; return MCCP_PreparePointMove(a, 0, 10, 100.0); },
         0x80, 0x0110007E},
        {"point, trapezoid, forward", [](int32_t a) { AxisShd(a).moveDir = kMoveForward; return MCCP_PreparePointRamp(a, 0, 10, 1.0, 100.0, 1e3, 1e3, 0.0); },
         0x04, 0x011000FA},
        {"point, S-curve, backward", [](int32_t a) { AxisShd(a).moveDir = kMoveBackward; return MCCP_PreparePointRamp(a, 0, 10, 1.0, 100.0, 1e3, 1e3, 1e5); },
         0xC4, 0x0110003A},
        {"point, jerk 1e-9 is a trapezoid", [](int32_t a) { AxisShd(a).moveDir = kMoveForward; return MCCP_PreparePointRamp(a, 0, 10, 1.0, 100.0, 1e3, 1e3, 1e-9); },
         0x04, 0x011000FA},
        {"velocity, constant, forward", [](int32_t a) { return MCCP_PrepareVelocityMove(a, 100.0, 1); },
         0x20, 0x011000DE},
        {"velocity, constant, direction 0", [](int32_t a) { return MCCP_PrepareVelocityMove(a, 100.0, 0); },
         0xA0, 0x0110005E},
        {"velocity, S-curve, forward", [](int32_t a) { return MCCP_PrepareVelocityRamp(a, 1.0, 100.0, 1e3, 1e3, 1e5, 1); },
         0x64, 0x0110009A},
        {"velocity, trapezoid, direction 2", [](int32_t a) { return MCCP_PrepareVelocityRamp(a, 1.0, 100.0, 1e3, 1e3, 0.0, 2); },
         0xA4, 0x0110005A},
        {"home, mode 0, forward", [](int32_t a) { return MCCP_PrepareHome(a, 0, 1, 1.0, 100.0, 1e3); },
         0x01000024, 0x00D000DA},
        {"home, mode 1, backward", [](int32_t a) { return MCCP_PrepareHome(a, 1, -1, 1.0, 100.0, 1e3); },
         0x014000A4, 0x0090005A},
        {"home, mode 3, direction 0 is forward", [](int32_t a) { return MCCP_PrepareHome(a, 3, 0, 1.0, 100.0, 1e3); },
         0x01C00024, 0x001000DA},
    };
    for (const Case& c : cases) {
        for (uint32_t readBack : {0u, 0xFFFFFFFFu}) {
            SetReadBack(9, readBack);
            AxisShd(9).dirtyMask = 0;
            AxisShd(9).reg[kCommandIndex] = 0;
            ASSERT_EQ(c.prepare(9), 0) << c.name;
            EXPECT_EQ(Word(9), readBack == 0 ? c.fromZero : c.fromOnes) << c.name << " " << readBack;
            EXPECT_NE(AxisShd(9).dirtyMask & DirtyBit(axreg::kCommand), 0u) << c.name;
        }
    }
}

TEST_F(HandlerTest, ASetUpWhoseReadBackFailsReturnsMinus1) {
    const int card = CardIndexOf(9);
    const uint32_t reg = AxisReg(9, axreg::kCommandReadBack);
    FailReads(card, reg);
    // Point ramp and homing read first and stage nothing.
    AxisShd(9).dirtyMask = 0;
    EXPECT_EQ(MCCP_PreparePointRamp(9, 0, 10, 1.0, 100.0, 1e3, 1e3, 0.0), -1);
    EXPECT_EQ(MCCP_PrepareHome(9, 0, 1, 1.0, 100.0, 1e3), -1);
    EXPECT_EQ(AxisShd(9).dirtyMask, 0u);
    // The others fill the profile first.
    EXPECT_EQ(MCCP_PreparePointMove(9, 0, 10, 100.0), -1);
    EXPECT_NE(AxisShd(9).dirtyMask, 0u);
    EXPECT_EQ(MCCP_PrepareVelocityMove(9, 100.0, 1), -1);
    EXPECT_EQ(MCCP_PrepareVelocityRamp(9, 1.0, 100.0, 1e3, 1e3, 0.0, 1), -1);
    // Through the portal: -1 (the export's -6), nothing written.
    host_->ClearJournal();
    EXPECT_EQ(Abs(9, 100.0, 1000.0), -1);
    EXPECT_EQ(Velocity(9, 1000.0, 0, 0, 0, 1), -1);
    EXPECT_EQ(Home(9, 0.0, 0, 100.0, 1e3), -1);
    EXPECT_TRUE(AxisWrites(9).empty());
    EXPECT_EQ(AxisShd(9).homingActive.load(), 0);
}

// ---- Count and direction ---------------------------------------------------------------------

TEST_F(HandlerTest, CountAndDirectionFollowTheDistanceWithItsTolerance) {
    struct Case {
        uint32_t cmd;
        double value;
        uint32_t count;
        uint8_t dir;
    } cases[] = {
        {CMD_MoveAbsolute, 500.0, 0, kMoveForward},  // to the counter itself
        {CMD_MoveRelative, -0.4, 0, kMoveBackward},
        {CMD_MoveRelative, -0.6, 1, kMoveBackward},
        {CMD_MoveRelative, 1e-10, 0, kMoveForward},
        {CMD_MoveRelative, 2.5, 3, kMoveForward},
        {CMD_MoveAbsolute, 499.4, 1, kMoveBackward},
        {CMD_MoveRelative, 2147483646.0, 0x7FFFFFFE, kMoveForward},
    };
    for (const auto& c : cases) {
        PokeCounter(10, 500);
        host_->ClearJournal();
        ASSERT_EQ(Point(c.cmd, 10, c.value, 1000.0, 0, 0, 0), 0) << c.value;
        EXPECT_EQ(Count(10), c.count) << c.value;
        EXPECT_EQ(AxisShd(10).moveDir, c.dir) << c.value;
        EXPECT_EQ(AxisShd(10).lastPosition, 500.0);
        // The start edge is given even for a count of 0.
        EXPECT_EQ(AxisWrites(10).back(), W(0x60, 1)) << c.value;
        ASSERT_EQ(StopNow(10), 0);
    }
}

TEST_F(HandlerTest, ACountBeyondTheCardIsRefusedBeforeAnyWrite) {
    // 0x7FFFFFFF means continuous motion: 0x7FFFFFFE pulses is the most a
    // point move can ask. The handler's -3 is the portal's -4.
    AxisShd(11).backlashState = 2;
    AxisShd(11).lastPosition = 77.0;
    PokeCounter(11, -10);
    for (double d : {2147483647.0, -2147483647.5, 3e9}) {
        host_->ClearJournal();
        EXPECT_EQ(Rel(11, d, 1000.0), -4) << d;
        EXPECT_TRUE(AxisWrites(11).empty()) << d;
    }
    host_->ClearJournal();
    EXPECT_EQ(Abs(11, 2147483640.0, 1000.0), -4);  // 2147483650 pulses from -10
    EXPECT_TRUE(AxisWrites(11).empty());
    // Nothing of the refused moves was kept.
    EXPECT_EQ(AxisShd(11).backlashState, 2);
    EXPECT_EQ(AxisShd(11).lastPosition, 77.0);

    // The take-up of a reversal counts too.
    AxisCfg(11).backlash = 5.0;
    AxisShd(11).backlashState = 1;
    SetStatus(11, axstat::kStopped);  // last motion forward
    host_->ClearJournal();
    EXPECT_EQ(Rel(11, -2147483643.0, 1000.0), -4);
    EXPECT_TRUE(AxisWrites(11).empty());
    EXPECT_EQ(Rel(11, -2147483641.0, 1000.0), 0);
    EXPECT_EQ(Count(11), 0x7FFFFFFEu);
}

// ---- Backlash ---------------------------------------------------------------------------------

TEST_F(HandlerTest, BacklashIsTakenUpOnReversalsOnlyAfterTheArmingMove) {
    AxisCfg(5).backlash = 7.0;
    AxisShd(5).backlashState = 2;  // CMD_StartBacklash
    struct Step {
        double distance;
        uint32_t count;
    } steps[] = {
        {+100.0, 100},  // arming move: nothing taken up
        {+100.0, 100},  // same direction
        {-100.0, 107},  // reversal
        {-100.0, 100},  // same direction (status bit 6 set by the backward move)
        {+50.0, 57},    // reversal
    };
    for (const Step& s : steps) {
        host_->ClearJournal();
        ASSERT_EQ(Rel(5, s.distance, 5000.0), 0) << s.distance;
        EXPECT_EQ(Count(5), s.count) << s.distance;
        EXPECT_EQ(AxisShd(5).backlashState, 1);
        ASSERT_TRUE(RunToStop(5));
    }
    // An unreadable status counts as a change of direction.
    FailReads(CardIndexOf(5), AxisReg(5, axreg::kStatus), 1);
    host_->ClearJournal();
    ASSERT_EQ(Rel(5, 50.0, 5000.0), 0);
    EXPECT_EQ(Count(5), 57u);
}

// ---- Compensated moves ---------------------------------------------------------------------

TEST_F(HandlerTest, ACompensatedMoveAddsTheChangeOfCompensation) {
    AxisConfig& cfg = AxisCfg(3);
    cfg.pitchEnabled = 1;
    cfg.pitchStart = 0.0;
    cfg.pitchSpacing = 1000.0;
    cfg.pitchPoints = 3;
    cfg.pitchPos[0] = 0.0;
    cfg.pitchPos[1] = 5.0;
    cfg.pitchPos[2] = 10.0;
    AxisShd(3).positionOffset = 100.0;
    ASSERT_EQ(Abs(3, 1600.0, 2000.0, 1e5, 1e5, 0.0), 0);
    // Logical position 0 to 1500; compensation 7.5 there: 1507.5 pulses.
    EXPECT_EQ(Trace(3)[0], R(0x28));
    EXPECT_EQ(Count(3), 1508u);
    EXPECT_EQ(Mode(3), cmdbit::kAccelRamp);
    EXPECT_EQ(AxisShd(3).pitchCompApplied, 7.5);
    ASSERT_TRUE(RunToStop(3));
    EXPECT_EQ(Counter(3), 1508);
    // Relative: from the logical 1500.5 back by 1000.5 to 500: compensation
    // 2.5 there, 5 less than applied.
    host_->ClearJournal();
    ASSERT_EQ(Rel(3, -1000.5, 2000.0, 1e5, 1e5, 0.0), 0);
    EXPECT_EQ(Count(3), 1006u);  // 1000.5 + 5
    EXPECT_EQ(AxisShd(3).moveDir, kMoveBackward);
}

TEST_F(HandlerTest, ACompensatedMoveRunsTheWayOfThePulsesItSends) {
    // The change of compensation outweighs the move: one pulse forward asked,
    // 49 pulses backward sent, so bit 7, the backlash comparison and the
    // take-up follow the backward direction.
    AxisConfig& cfg = AxisCfg(4);
    cfg.pitchEnabled = 1;
    cfg.pitchSpacing = 1000.0;
    cfg.pitchPoints = 2;
    cfg.pitchPos[0] = -50.0;
    cfg.pitchPos[1] = -50.0;
    cfg.backlash = 4.0;
    AxisShd(4).backlashState = 1;
    PokeCounter(4, 1000);  // status: last motion forward
    ASSERT_EQ(Abs(4, 1001.0, 1000.0), 0);
    EXPECT_EQ(Count(4), 53u);  // 49 + the take-up of the reversal
    EXPECT_EQ(Mode(4), cmdbit::kDirection);
    EXPECT_EQ(AxisShd(4).moveDir, kMoveBackward);
    EXPECT_EQ(AxisShd(4).backlashCorrect, 1);
    ASSERT_TRUE(RunToStop(4));
    EXPECT_EQ(Counter(4), 947);

    // Arming takes its backlashDir against the direction of the pulses too.
    AxisShd(4).backlashState = 2;
    cfg.pitchPos[0] = cfg.pitchPos[1] = 0.0;  // +50 pulses for a 1-pulse move back
    host_->ClearJournal();
    ASSERT_EQ(Rel(4, -1.0, 1000.0), 0);
    EXPECT_EQ(Mode(4), 0u);
    EXPECT_EQ(AxisShd(4).backlashDir, -1);

    // Pulses within 1e-9 of 0: the move's own direction.
    cfg.pitchPos[0] = cfg.pitchPos[1] = 2.0;
    AxisShd(4).pitchCompApplied = 0.0;
    AxisShd(4).backlashState = 0;
    ASSERT_TRUE(RunToStop(4));
    host_->ClearJournal();
    ASSERT_EQ(Rel(4, -2.0, 1000.0), 0);
    EXPECT_EQ(Count(4), 0u);
    EXPECT_EQ(AxisShd(4).moveDir, kMoveBackward);
}

TEST_F(HandlerTest, ACompensatedCountBeyondTheCardIsRefusedAndChangesNothing) {
    AxisConfig& cfg = AxisCfg(4);
    cfg.pitchEnabled = 1;
    cfg.pitchSpacing = 1000.0;
    cfg.pitchPoints = 1;
    cfg.pitchPos[0] = 3.0;
    AxisShd(4).backlashState = 2;
    EXPECT_EQ(Rel(4, 2147483645.0, 1000.0), -4);  // plus 3 of compensation
    EXPECT_TRUE(AxisWrites(4).empty());
    EXPECT_EQ(AxisShd(4).pitchCompApplied, 0.0);
    EXPECT_EQ(AxisShd(4).backlashState, 2);
    EXPECT_EQ(Rel(4, 2147483640.0, 1000.0), 0);
}

// ---- Deferred target changes are dropped by new commands ----------------------------------

TEST_F(HandlerTest, AMoveAHomingOrAStopDropsTheAxisDeferredTarget) {
    struct Case {
        const char* name;
        std::function<int32_t()> command;
    } cases[] = {
        {"absolute", [&] { return Abs(6, 10.0, 1000.0); }},
        {"relative", [&] { return Rel(6, 10.0, 1000.0); }},
        {"velocity", [&] { return Velocity(6, 1000.0, 0, 0, 0, 1); }},
        {"homing", [&] { return Home(6, 0.0, 0, 1000.0, 0.0); }},
        {"stop", [&] { CmdBlock b = MakeCmdBlock(CMD_Stop, 6); return MCCP_CmdPortal(&b); }},
        {"immediate stop", [&] { CmdBlock b = MakeCmdBlock(CMD_ImmediateStop, 6); return MCCP_CmdPortal(&b); }},
        {"multi-axis stop", [&] {
             CmdBlock b = MakeCmdBlock(CMD_MultiStop, 2);
             b.SetParamI32(0, 5);
             b.SetParamI32(4, 6);
             return MCCP_CmdPortal(&b);
         }},
    };
    for (const auto& c : cases) {
        AxisShd(6).updatePending.store(1);
        AxisShd(6).pendingTarget = 999.0;
        g_bPendingUpdate.store(1);
        EXPECT_EQ(c.command(), 0) << c.name;
        EXPECT_EQ(AxisShd(6).updatePending.load(), 0) << c.name;
        ASSERT_EQ(StopNow(6), 0);
    }
}
