// The motion engine of the virtual cards: point, velocity and homing moves,
// stops, limits and alarm, status and signal registers, override and new
// target, all on a stepped clock. Profile registers are computed with the
// kit's own profile arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/profile.h"
#include "flash.h"
#include "host.h"
#include "kit_fixture.h"

using namespace tkx::sim;
namespace profile = tkx::core::profile;

namespace {

constexpr uint32_t kRamp = 1u << 2, kContinuous = 1u << 5, kSCurve = 1u << 6, kBackward = 1u << 7,
                   kHoming = 1u << 24;
constexpr uint32_t kStopped = 1u << 0, kNegative = 1u << 6, kHomeMask = 0x7800, kLimitStop = 0x8000,
                   kAlarmStop = 0x10000;
constexpr uint32_t kAlarmBit = 1u << 18, kNegLimitBit = 1u << 21, kPosLimitBit = 1u << 22,
                   kOriginBit = 1u << 23;

// Profile registers as the kit's profile arithmetic writes them.
struct Regs {
    uint32_t multiplier = 1, start = 2, drive = 2, end = 2, acc = 2, dec = 2, jerk = 0, sDistance = 0;
    uint32_t w[4] = {0, 0, 0, 0};
    double unit = 1.0;
};

uint32_t Speed(double v, double unit) { return profile::StepsOf(v, unit, 2, 8191); }
uint32_t Rate(double v, double unit) { return profile::StepsOf(v, unit, 2, 0x3FFFFFF); }

// A trapezoid (jerk 0) or S-curve profile scaled from scale (as the kit's
// point moves scale from the axis's maximum velocity).
Regs MoveProfile(double scale, double startVel, double vel, double acc, double dec, double jerk = 0.0,
                 uint32_t count = 0) {
    Regs r;
    const profile::SpeedScale sc = profile::SpeedMultiplierFor(scale);
    r.multiplier = sc.multiplier;
    r.unit = sc.unit;
    r.start = Speed(startVel, r.unit);
    r.drive = Speed(vel, r.unit);
    r.end = dec == 0.0 ? r.drive : r.start;
    if (jerk == 0.0) {
        r.acc = Rate(acc, r.unit);
        r.dec = Rate(dec, r.unit);
        return r;
    }
    r.acc = Rate(acc, r.unit);
    r.jerk = Rate(jerk, r.unit);
    const profile::SCurveResult s = profile::CalcSCurve(startVel, vel, startVel, acc, jerk, count);
    r.sDistance = profile::ClampedSteps(s.decelDistance + 0.5, 2, 0x7FFFFFFF);
    for (int i = 0; i < 4; ++i) r.w[i] = Speed(s.velocity[i], r.unit);
    return r;
}

// The constant-speed profile of the kit.
Regs ConstantProfile(double scale, double vel) {
    Regs r;
    const profile::SpeedScale sc = profile::SpeedMultiplierFor(scale);
    r.multiplier = sc.multiplier;
    r.unit = sc.unit;
    r.start = r.drive = r.end = Speed(vel, r.unit);
    r.acc = r.dec = profile::ClampedSteps(vel * 1000.0 / r.unit + 0.5, 2, 0x3FFFFFF);
    return r;
}

// The duration of a full S-curve (both plateaus) that starts and ends at vs.
double SCurveTime(double distance, double vs, double vm, double a, double j) {
    const double tA = a / j, dV = a * a / (2.0 * j);
    const double tAcc = 2.0 * tA + (vm - vs - 2.0 * dV) / a;
    const double dAcc = (vs + vm) / 2.0 * tAcc;
    return 2.0 * tAcc + (distance - 2.0 * dAcc) / vm;
}

class MotionTest : public tkx::test::KitTest {
protected:
    static constexpr int kCard = 0;

    void SetUp() override {
        CardSpec c = CardSpec::OfType(52, 0);  // four axes
        c.axes.resize(4);
        c.axes[1].origin = 5000;  // axis 2: origin and limits
        c.axes[1].positiveLimit = 20000;
        c.axes[1].negativeLimit = -20000;
        CardSpec b = CardSpec::OfType(56, 1);  // eight axes
        b.axes.resize(6);
        b.axes[5].positiveLimit = 3000;  // axis 6
        HostOptions options;
        options.control = false;
        host_ = std::make_unique<Host>(std::vector<CardSpec>{c, b}, options);
    }

    uint32_t Reg(int axis, uint32_t r, int card = kCard) {
        return host_->Peek(card, static_cast<uint32_t>(axis - 1) * 0x100 + r);
    }
    void Write(int axis, uint32_t r, uint32_t v, int card = kCard) {
        ASSERT_TRUE(host_->Write(card, static_cast<uint32_t>(axis - 1) * 0x100 + r, v));
    }
    // Puts the axis at a count (a test's poke): its switches keep their counts.
    // A driver write of 0x28 renames the place instead and moves no switch.
    void Place(int axis, int32_t count, int card = kCard) {
        ASSERT_TRUE(host_->Poke(card, static_cast<uint32_t>(axis - 1) * 0x100 + 0x28, static_cast<uint32_t>(count)));
    }
    int32_t Position(int axis, int card = kCard) { return static_cast<int32_t>(Reg(axis, 0x28, card)); }
    uint32_t Status(int axis, int card = kCard) { return Reg(axis, 0x3c, card); }
    bool Stopped(int axis, int card = kCard) { return (Status(axis, card) & kStopped) != 0; }

    void Load(int axis, const Regs& r, uint32_t count, int card = kCard) {
        const std::pair<uint32_t, uint32_t> regs[] = {
            {0x00, count},  {0x04, r.start},      {0x08, r.drive}, {0x0c, r.end},  {0x10, r.acc},
            {0x14, r.jerk}, {0x18, r.sDistance},  {0x1c, r.multiplier},          {0x20, r.dec},
            {0x40, r.w[0]}, {0x44, r.w[1]},       {0x48, r.w[2]},  {0x4c, r.w[3]},
        };
        for (const auto& [reg, value] : regs) Write(axis, reg, value, card);
    }

    // The kit's start: the prepared word with bit 0 equal to the read-back
    // and the mode bits set, then bit 0 alone as the complement.
    void Start(int axis, uint32_t mode, int card = kCard) {
        const uint32_t r = Reg(axis, 0x38, card);
        Write(axis, 0x60, r ^ (mode & ~1u), card);
        Write(axis, 0x60, ~Reg(axis, 0x38, card) & 1u, card);
    }
    void ImmediateStop(int axis) { Write(axis, 0x60, ~Reg(axis, 0x38) & 0x2u); }
    void DecelStop(int axis) {
        const uint32_t r = Reg(axis, 0x38);
        Write(axis, 0x60, (r & 0x2u) | (~r & 0x10u));
    }

    // Steps the clock until the axis stands; the time it took (µs), or
    // UINT64_MAX when it still moves after limitUs.
    uint64_t RunToStop(int axis, uint64_t stepUs, uint64_t limitUs, int card = kCard) {
        for (uint64_t t = 0; t <= limitUs; t += stepUs) {
            if (Stopped(axis, card)) return t;
            host_->StepClock(stepUs);
        }
        return UINT64_MAX;
    }

    std::unique_ptr<Host> host_;
};

// ---- Point moves ---------------------------------------------------------------------

TEST_F(MotionTest, PointMovesEndAtTheirCountAndTakeTheProfilesTime) {
    struct Case {
        const char* name;
        Regs regs;
        uint32_t mode;
        uint32_t count;
        double seconds;  // what the profile implies
    };
    const Case cases[] = {
        {"trapezoid", MoveProfile(1e5, 1000, 1e5, 1e6, 5e5), kRamp, 200000,
         profile::MoveTime(200000, 1000, 1e5, 1e6, 5e5)},
        {"triangle", MoveProfile(1e5, 1000, 1e5, 1e6, 5e5), kRamp, 4000,
         profile::MoveTime(4000, 1000, 1e5, 1e6, 5e5)},
        {"constant speed", ConstantProfile(1e5, 20000), 0, 50000, profile::MoveTime(50000, 20000, 20000, 1, 1)},
        {"s-curve", MoveProfile(1e5, 1000, 5e4, 5e5, 2e7, 2e7, 200000), kRamp | kSCurve, 200000,
         SCurveTime(200000, 1000, 5e4, 5e5, 2e7)},
    };
    const uint64_t step = 1000;  // µs
    for (const Case& c : cases) {
        for (int dir : {1, -1}) {
            SCOPED_TRACE(std::string(c.name) + (dir > 0 ? " forward" : " backward"));
            Write(1, 0x28, static_cast<uint32_t>(1234));
            Load(1, c.regs, c.count);
            Start(1, c.mode | (dir < 0 ? kBackward : 0));
            EXPECT_FALSE(Stopped(1));
            const uint64_t took = RunToStop(1, step, 60000000);
            ASSERT_NE(took, UINT64_MAX);
            EXPECT_EQ(Position(1), 1234 + dir * static_cast<int32_t>(c.count));
            EXPECT_NEAR(static_cast<double>(took) * 1e-6, c.seconds, 0.02 * c.seconds + step * 1e-6);
            EXPECT_EQ(Status(1) & (kNegative | kHomeMask | kLimitStop | kAlarmStop), dir < 0 ? kNegative : 0u);
            EXPECT_EQ(Reg(1, 0x2c), 0u);  // no speed when standing
        }
    }
}

TEST_F(MotionTest, ARampedMoveRunsAtItsDriveSpeedBetweenTheRamps) {
    const Regs r = MoveProfile(1e5, 1000, 5e4, 1e6, 1e6);
    Load(1, r, 100000);
    Start(1, kRamp);
    host_->StepClock(10000);  // 10 ms: still accelerating from the start speed
    const uint32_t early = Reg(1, 0x2c);
    EXPECT_GT(early, r.start);
    EXPECT_LT(early, r.drive);
    host_->StepClock(500000);
    EXPECT_EQ(Reg(1, 0x2c), r.drive);
    // Position: the ramp (about 0.049 s) then the drive speed.
    const double v = r.drive * r.unit, a = r.acc * r.unit, vs = r.start * r.unit;
    const double tRamp = (v - vs) / a;
    const double expected = (vs + v) / 2 * tRamp + v * (0.51 - tRamp);
    EXPECT_NEAR(Position(1), expected, 2.0);
}

TEST_F(MotionTest, RandomPointMovesAllEndExactly) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 150; ++i) {
        const double maxVel = 100.0 + u(rng) * 2e6;
        const double vel = maxVel * (0.05 + 0.95 * u(rng));
        const double startVel = vel * u(rng) * 0.5;
        const double acc = vel * (0.5 + 50.0 * u(rng));
        const double dec = u(rng) < 0.2 ? 0.0 : vel * (0.5 + 50.0 * u(rng));
        const uint32_t count = static_cast<uint32_t>(u(rng) * vel * 3.0);
        const int kind = static_cast<int>(u(rng) * 3.0);  // constant, trapezoid, s-curve
        const double jerk = acc * (1.0 + 100.0 * u(rng));
        Regs r = kind == 0 ? ConstantProfile(maxVel, vel)
                           : MoveProfile(maxVel, startVel, vel, acc, dec, kind == 2 ? jerk : 0.0, count);
        const uint32_t mode = (kind == 0 ? 0 : kRamp) | (kind == 2 ? kSCurve : 0) | (u(rng) < 0.5 ? kBackward : 0);
        SCOPED_TRACE(::testing::Message() << "case " << i << " kind " << kind << " count " << count << " vel "
                                          << vel << " start " << startVel << " acc " << acc << " dec " << dec
                                          << " jerk " << jerk);
        const int32_t from = Position(1);
        Load(1, r, count);
        Start(1, mode);
        // Bounded: a minute of card time in random steps.
        uint64_t spent = 0;
        while (!Stopped(1) && spent < 60000000) {
            const uint64_t step = 1 + static_cast<uint64_t>(u(rng) * 50000);
            host_->StepClock(step);
            spent += step;
        }
        ASSERT_TRUE(Stopped(1));
        const int32_t dir = (mode & kBackward) ? -1 : 1;
        ASSERT_EQ(Position(1), from + dir * static_cast<int32_t>(count));
    }
}

// S-curve moves as the kit plans them (default start velocity 1 among
// them): each arrives at its count at about the end speed (within 5 % of the
// drive speed), and a move with
// both plateaus takes the planned time: the trapezoid time of
// MCCP_CalcMoveTime plus what the jerk phases add, within 2 % and one clock
// step. The engine is driven directly, so the arrival is found exactly.
TEST(SCurveEngine, RandomMovesArriveAtTheEndSpeedInThePlannedTime) {
    std::mt19937 rng(1611);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr double kStep = 1e-3;  // s, the clock step of the run
    int full = 0;
    for (int i = 0; i < 200; ++i) {
        const double maxVel = u(rng) < 0.5 ? 1e5 : 100.0 + u(rng) * 2e6;
        const double vel = maxVel * (0.05 + 0.95 * u(rng));
        const double startVel = u(rng) < 0.5 ? 1.0 : vel * u(rng) * 0.5;
        const double acc = vel * (0.5 + 50.0 * u(rng));
        const double jerk = acc * (1.0 + 100.0 * u(rng));
        const uint32_t count = 1 + static_cast<uint32_t>(u(rng) * vel * 3.0);
        const Regs r = MoveProfile(maxVel, startVel, vel, acc, 1.0, jerk, count);
        const profile::SCurveResult plan = profile::CalcSCurve(startVel, vel, startVel, acc, jerk, count);
        SCOPED_TRACE(::testing::Message() << "case " << i << " maxVel " << maxVel << " vel " << vel << " start "
                                          << startVel << " acc " << acc << " jerk " << jerk << " count " << count
                                          << " path " << static_cast<int>(plan.path));
        ProfileRegisters regs;
        regs.startSpeed = r.start;
        regs.driveSpeed = r.drive;
        regs.endSpeed = r.end;
        regs.acc = r.acc;
        regs.dec = r.dec;
        regs.jerk = r.jerk;
        regs.sDecelDistance = r.sDistance;
        regs.multiplier = r.multiplier;
        for (int k = 0; k < 4; ++k) regs.breakpoint[k] = r.w[k];
        MoveRequest move;
        move.kind = MoveKind::Point;
        move.count = count;
        move.profile = ProfileFromRegisters(regs, kRamp | kSCurve);
        Motion m;
        m.Start(move, SignalSetup{});
        // Whole clock steps while it moves, then the arrival within the last.
        double t = 0.0;
        Motion before = m;
        while (m.moving() && t < 600.0) {
            before = m;
            m.Advance(kStep, SignalSetup{});
            t += kStep;
        }
        ASSERT_FALSE(m.moving());
        EXPECT_EQ(m.counter(), static_cast<int32_t>(count));
        double lo = 0.0, hi = kStep;
        for (int n = 0; n < 60; ++n) {
            Motion probe = before;
            probe.Advance((lo + hi) / 2.0, SignalSetup{});
            (probe.moving() ? lo : hi) = (lo + hi) / 2.0;
        }
        Motion last = before;
        last.Advance(lo, SignalSetup{});
        const double arrival = last.speed();
        const double took = t - kStep + hi;
        const double drive = move.profile.driveSpeed;
        // The kit's plan may itself be up to 2 pulses longer than the move
        // (its search settles within 2 pulses): a short move may arrive
        // a little above the end speed.
        EXPECT_LE(arrival, move.profile.endSpeed + 0.05 * drive) << "arrival speed, drive speed " << drive;
        if (plan.path == profile::SCurvePath::Full) {
            ++full;
            double trapezoid = 0.0;
            ASSERT_EQ(tkx::core::MCCP_CalcMoveTime(count, startVel, vel, acc, acc, &trapezoid), 0);
            const double planned = trapezoid + acc / jerk * (vel - startVel) / vel;
            EXPECT_NEAR(took, planned, 0.02 * planned + kStep);
        }
    }
    EXPECT_GE(full, 40);
}

TEST_F(MotionTest, DegenerateRegistersNeitherHangNorCrash) {
    // Everything 0: a point move of 0 pulses ends at once.
    Start(1, kRamp | kSCurve);
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Position(1), 0);
    // A velocity move on zero registers runs at one step (multiplier 0 counts as 1).
    Start(1, kContinuous | kRamp);
    host_->StepClock(1000000);
    EXPECT_FALSE(Stopped(1));
    EXPECT_EQ(Reg(1, 0x2c), 1u);
    EXPECT_NEAR(Position(1), 1007, 2);
    ImmediateStop(1);
    EXPECT_TRUE(Stopped(1));
    // Extreme values: the longest count at the top speed, stopped after an hour.
    Regs r;
    r.multiplier = 1;
    r.start = r.drive = r.end = 0xFFFFFFFF;
    r.acc = r.dec = r.jerk = 0xFFFFFFFF;
    r.sDistance = 0xFFFFFFFF;
    for (uint32_t& w : r.w) w = 0xFFFFFFFF;
    const int32_t from = Position(1);
    Load(1, r, 0xFFFFFFFF);
    Start(1, kRamp | kSCurve);
    host_->StepClock(100ull * 1000000);
    EXPECT_FALSE(Stopped(1));
    EXPECT_EQ(Reg(1, 0x2c), 8191u);
    host_->StepClock(3600ull * 1000000);
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Position(1), from - 1);  // 2^32 - 1 pulses on: the counter wrapped
}

// ---- Velocity moves and stops -----------------------------------------------------------

TEST_F(MotionTest, AVelocityMoveRunsUntilAnImmediateStop) {
    const Regs r = MoveProfile(1e5, 1000, 3e4, 3e5, 3e5);
    Load(1, r, 0x7FFFFFFF);
    Start(1, kRamp | kContinuous | kBackward);
    host_->StepClock(3600ull * 1000000);  // an hour in one step
    EXPECT_FALSE(Stopped(1));
    EXPECT_EQ(Reg(1, 0x2c), r.drive);
    const double v = r.drive * r.unit;
    const double vs = r.start * r.unit, a = r.acc * r.unit;
    EXPECT_NEAR(-static_cast<double>(Position(1)), v * 3600.0 - (v - vs) * (v - vs) / (2 * a), 2.0);
    ImmediateStop(1);
    const int32_t at = Position(1);
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Reg(1, 0x2c), 0u);
    host_->StepClock(100000);
    EXPECT_EQ(Position(1), at);
    EXPECT_EQ(Status(1) & (kNegative | kHomeMask | kLimitStop | kAlarmStop), kNegative);  // kept after the stop
}

TEST_F(MotionTest, ADecelStopRampsDownAtTheDeceleration) {
    const Regs r = MoveProfile(1e5, 1000, 5e4, 5e5, 1e5);  // 0.49 s to ramp down
    Load(1, r, 0x7FFFFFFF);
    Start(1, kRamp | kContinuous);
    host_->StepClock(1000000);
    const int32_t at = Position(1);
    DecelStop(1);
    EXPECT_FALSE(Stopped(1));
    host_->StepClock(200000);
    EXPECT_LT(Reg(1, 0x2c), r.drive);
    EXPECT_FALSE(Stopped(1));
    const uint64_t took = RunToStop(1, 1000, 2000000);
    const double v = r.drive * r.unit, ve = r.end * r.unit, d = r.dec * r.unit;
    EXPECT_NEAR((200000 + took) * 1e-6, (v - ve) / d, 0.002);
    EXPECT_NEAR(Position(1) - at, (v * v - ve * ve) / (2 * d), 2.0);
    // A constant-speed move stops at once.
    Load(1, ConstantProfile(1e5, 1e4), 0x7FFFFFFF);
    Start(1, kContinuous);
    host_->StepClock(5000);
    DecelStop(1);
    EXPECT_TRUE(Stopped(1));
}

TEST_F(MotionTest, StopsActOnTheBitWrittenAsTheComplementOfTheReadBack) {
    Load(1, MoveProfile(1e5, 1000, 5e4, 5e5, 1e5), 0x7FFFFFFF);
    Start(1, kRamp | kContinuous);
    host_->StepClock(100000);
    // With read-back bit 4 already set, the decelerating stop writes it as 0
    // (bit 1 written equal): the stop acts, and it is not an immediate stop.
    host_->PresetCommandState(kCard, 1, host_->CommandState(kCard, 1) | 0x12);
    Write(1, 0x60, 0x2);
    EXPECT_FALSE(Stopped(1));
    EXPECT_EQ(host_->CommandState(kCard, 1) & 0x12, 0x10u);
    EXPECT_TRUE(RunToStop(1, 1000, 2000000) != UINT64_MAX);
    // With read-back bit 1 set, the immediate stop writes 0: it acts.
    Start(1, kRamp | kContinuous);
    host_->StepClock(100000);
    host_->PresetCommandState(kCard, 1, host_->CommandState(kCard, 1) | 0x2);
    Write(1, 0x60, 0x0);
    EXPECT_TRUE(Stopped(1));
}

// ---- Homing -----------------------------------------------------------------------------

TEST_F(MotionTest, HomingStopsAsItsModeSays) {
    // Axis 2: origin 5000 (one pulse wide), limits at +/-20000.
    const Regs r = MoveProfile(2e4, 500, 2e4, 2e5, 2e5);
    host_->Poke(kCard, 0x82c, 0x6u << 7);  // limits of axis 2 enabled
    struct Case {
        int mode;
        int dir;
        int32_t from;
        uint32_t cause;
        int32_t lo, hi;  // where it stands afterwards
        bool origin;     // origin input active there
    } cases[] = {
        {0, 1, 0, 0x0800, 5000, 5000, true},         // at the origin
        {0, -1, 9000, 0x0800, 5000, 5000, true},     // from the other side
        {1, 1, 0, 0x1000, 4999, 4999, false},        // backed off the origin
        {2, 1, 0, 0x2000, 5001, 7000, false},        // decelerated past it
        {3, 1, 0, 0x4000, 20000, 20000, false},      // the limit is the home
        {0, -1, 0, kLimitStop, -20000, -20000, false},  // no origin that way: the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " dir " << c.dir << " from " << c.from);
        Place(2, c.from);
        Load(2, r, 0x7FFFFFFF);
        Start(2, kHoming | kRamp | kContinuous | (c.dir < 0 ? kBackward : 0) | static_cast<uint32_t>(c.mode) << 22);
        ASSERT_NE(RunToStop(2, 1000, 10000000), UINT64_MAX);
        const uint32_t st = Status(2);
        EXPECT_EQ(st & (kHomeMask | kLimitStop | kAlarmStop), c.cause);
        EXPECT_GE(Position(2), c.lo);
        EXPECT_LE(Position(2), c.hi);
        EXPECT_EQ((st & kOriginBit) != 0, c.origin);
    }
}

// The switches sit on the machine: a write of the counter (the kit's home
// position, its set-position) names the place anew and moves none of them,
// so after a homing the axis stands on its origin and a second homing ends
// where it starts. A test's poke puts the axis at a count instead.
TEST_F(MotionTest, ACounterWriteRenamesThePlaceAndMovesNoSwitch) {
    // Axis 2: origin 5000, limits at +/-20000.
    Place(2, 0);
    Write(2, 0x28, 100);
    EXPECT_EQ(Position(2), 100);
    EXPECT_EQ(Status(2) & kOriginBit, 0u);
    Load(2, MoveProfile(2e4, 500, 2e4, 2e5, 2e5), 0x7FFFFFFF);
    Start(2, kHoming | kRamp | kContinuous);
    ASSERT_NE(RunToStop(2, 1000, 10000000), UINT64_MAX);
    EXPECT_EQ(Status(2) & kHomeMask, 0x0800u);
    EXPECT_EQ(Position(2), 5100);  // 5000 pulses on: the origin did not move with the count
    Write(2, 0x28, static_cast<uint32_t>(-7));  // the home position
    EXPECT_EQ(Position(2), -7);
    EXPECT_NE(Status(2) & kOriginBit, 0u);
    Start(2, kHoming | kRamp | kContinuous);
    EXPECT_TRUE(Stopped(2));
    EXPECT_EQ(Status(2) & kHomeMask, 0x0800u);
    EXPECT_EQ(Position(2), -7);
    // The positive limit, 15000 pulses past the origin, in the new counting.
    Place(2, 14992);
    EXPECT_EQ(Status(2) & kPosLimitBit, 0u);
    EXPECT_EQ(Status(2) & kOriginBit, 0u);
    Place(2, 14993);
    EXPECT_NE(Status(2) & kPosLimitBit, 0u);
    // The negative limit, 25000 pulses before the origin, likewise.
    Place(2, -25006);
    EXPECT_EQ(Status(2) & kNegLimitBit, 0u);
    Place(2, -25007);
    EXPECT_NE(Status(2) & kNegLimitBit, 0u);
    // New trip points are machine positions too: the offset stays. The probe,
    // 100 pulses past the origin, latches at count 93.
    AxisSpec trips;
    trips.origin = 5000;
    trips.positiveLimit = 20000;
    trips.negativeLimit = -20000;
    trips.probe = 5100;
    ASSERT_TRUE(host_->SetTrips(kCard, 2, trips));
    Place(2, -7);
    EXPECT_NE(Status(2) & kOriginBit, 0u);
    Load(2, ConstantProfile(1e4, 1000), 200);
    Start(2, 1u << 19);  // the latch armed
    ASSERT_NE(RunToStop(2, 1000, 10000000), UINT64_MAX);
    EXPECT_EQ(Position(2), 193);
    EXPECT_EQ(Reg(2, 0x58), 93u);
    // Enabled, each limit stops a move exactly where it trips in the new counting.
    host_->Write(kCard, 0x82c, 0x6u << 7);
    const Regs r = MoveProfile(1e5, 1000, 5e4, 5e5, 5e5);
    Load(2, r, 50000);
    Start(2, kRamp);
    ASSERT_NE(RunToStop(2, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(2), 14993);
    EXPECT_EQ(Status(2) & (kLimitStop | kPosLimitBit), kLimitStop | kPosLimitBit);
    Load(2, r, 50000);
    Start(2, kRamp | kBackward);
    ASSERT_NE(RunToStop(2, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(2), -25007);
    EXPECT_EQ(Status(2) & (kLimitStop | kNegLimitBit), kLimitStop | kNegLimitBit);
}

TEST_F(MotionTest, HomingFindsAnOriginThatATestSets) {
    Load(1, MoveProfile(1e4, 500, 1e4, 1e5, 1e5), 0x7FFFFFFF);
    Start(1, kHoming | kRamp | kContinuous);
    host_->StepClock(300000);
    EXPECT_FALSE(Stopped(1));
    const int32_t at = Position(1);
    ASSERT_TRUE(host_->SetInput(kCard, 1, Input::Origin, true));
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Position(1), at);
    EXPECT_EQ(Status(1) & kHomeMask, 0x0800u);
    // The next start clears the stop cause.
    ASSERT_TRUE(host_->SetInput(kCard, 1, Input::Origin, false));
    Start(1, kRamp | kContinuous);
    EXPECT_EQ(Status(1) & kHomeMask, 0u);
}

TEST_F(MotionTest, AHomingStoppedByACommandSetsNoHomeBit) {
    // The kit takes the home position only after a home-type stop, so a
    // homing that a command stops must end without one, also when it runs
    // over the origin while it decelerates. Axis 2: origin 5000.
    const Regs r = MoveProfile(2e4, 500, 2e4, 2e5, 2e5);
    const struct {
        int mode;
        bool decelerate;
    } cases[] = {{0, false}, {0, true}, {1, true}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.decelerate ? " decelerating" : " immediate"));
        Place(2, 0);
        Load(2, r, 0x7FFFFFFF);
        Start(2, kHoming | kRamp | kContinuous | static_cast<uint32_t>(c.mode) << 22);
        host_->StepClock(270000);  // about 4400 pulses on, 1000 to brake
        ASSERT_FALSE(Stopped(2));
        ASSERT_LT(Position(2), 5000);
        if (c.decelerate) {
            DecelStop(2);
        } else {
            ImmediateStop(2);
        }
        ASSERT_NE(RunToStop(2, 1000, 2000000), UINT64_MAX);
        EXPECT_EQ(Status(2) & (kHomeMask | kLimitStop | kAlarmStop), 0u);
        if (c.decelerate) {
            EXPECT_GT(Position(2), 5000);  // ran over the origin
        }
    }
}

TEST_F(MotionTest, ACounterWriteDuringAMoveKeepsTheRemainingDistance) {
    Write(1, 0x28, 0);
    Load(1, MoveProfile(1e5, 1000, 5e4, 5e5, 5e5), 30000);
    Start(1, kRamp | kBackward);
    host_->StepClock(300000);
    const int32_t done = -Position(1);
    ASSERT_GT(done, 0);
    ASSERT_LT(done, 30000);
    Write(1, 0x28, static_cast<uint32_t>(-1000000));  // as the kit's set-position does
    EXPECT_EQ(Position(1), -1000000);
    EXPECT_FALSE(Stopped(1));
    ASSERT_NE(RunToStop(1, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(1), -1000000 - (30000 - done));
}

// ---- Limits, alarm, logic and enables ---------------------------------------------------------

TEST_F(MotionTest, LimitsStopOnlyWhenEnabledAndAhead) {
    const Regs r = MoveProfile(1e5, 1000, 5e4, 5e5, 5e5);
    // Not enabled: the move passes the limit.
    Load(2, r, 30000);
    Start(2, kRamp);
    ASSERT_NE(RunToStop(2, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(2), 30000);
    EXPECT_EQ(Status(2) & (kLimitStop | kPosLimitBit), kPosLimitBit);  // standing on it
    // Enabled: a move further on stops at once; one away from it runs.
    host_->Write(kCard, 0x82c, 0x6u << 7);
    Load(2, r, 1000);
    Start(2, kRamp);
    EXPECT_TRUE(Stopped(2));
    EXPECT_EQ(Status(2) & kLimitStop, kLimitStop);
    Load(2, r, 20000);
    Start(2, kRamp | kBackward);
    ASSERT_NE(RunToStop(2, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(2), 10000);
    EXPECT_EQ(Status(2) & (kLimitStop | kPosLimitBit), 0u);
    // Back into it: stops where it trips.
    Load(2, r, 50000);
    Start(2, kRamp);
    ASSERT_NE(RunToStop(2, 1000, 5000000), UINT64_MAX);
    EXPECT_EQ(Position(2), 20000);
    EXPECT_EQ(Status(2) & (kLimitStop | kPosLimitBit), kLimitStop | kPosLimitBit);
    // Axis 6 of the eight-axis card: its enable lies in 0x830 (bits 8, 9).
    host_->Write(1, 0x830, 0x6u << 7);
    Load(6, r, 10000, 1);
    Start(6, kRamp, 1);
    ASSERT_NE(RunToStop(6, 1000, 5000000, 1), UINT64_MAX);
    EXPECT_EQ(Position(6, 1), 3000);
    EXPECT_EQ(Status(6, 1) & kLimitStop, kLimitStop);
}

TEST_F(MotionTest, AlarmStopsAtOnceWhenEnabledAndLogicInvertsInputs) {
    Load(1, MoveProfile(1e5, 1000, 5e4, 5e5, 5e5), 0x7FFFFFFF);
    Start(1, kRamp | kContinuous);
    host_->StepClock(100000);
    host_->SetInput(kCard, 1, Input::Alarm, true);
    EXPECT_FALSE(Stopped(1));  // not enabled
    host_->Write(kCard, 0x82c, 0x8);
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Status(1) & (kAlarmStop | kAlarmBit), kAlarmStop | kAlarmBit);
    // Logic 1: the alarm is active while its level is low.
    host_->SetInput(kCard, 1, Input::Alarm, false);
    host_->Write(kCard, 0x824, 0x8);
    Start(1, kRamp | kContinuous);
    EXPECT_TRUE(Stopped(1));
    EXPECT_EQ(Status(1) & kAlarmStop, kAlarmStop);
    host_->SetInput(kCard, 1, Input::Alarm, true);
    Start(1, kRamp | kContinuous);
    EXPECT_FALSE(Stopped(1));
    // Inverted limits are active away from their trip points.
    host_->Write(kCard, 0x824, 0x6u << 7);
    host_->Write(kCard, 0x82c, 0x6u << 7);
    Load(2, MoveProfile(1e5, 1000, 5e4, 5e5, 5e5), 100);
    Start(2, kRamp);
    EXPECT_TRUE(Stopped(2));
    EXPECT_EQ(Status(2) & (kLimitStop | kPosLimitBit | kNegLimitBit), kLimitStop | kPosLimitBit | kNegLimitBit);
}

TEST_F(MotionTest, StatusInputBitsAreTheStatesAfterTheirLogic) {
    // Axis 3 of card 0 (bits 14..20 of 0x834) and axis 7 of card 1 (0x838).
    struct Where {
        int card, axis;
        uint32_t state, logic;
        int shift;
    } where[] = {{0, 3, 0x834, 0x824, 14}, {1, 7, 0x838, 0x828, 14}};
    const struct {
        Input input;
        int statusBit;  // -1: none
    } inputs[] = {{Input::Origin, 23}, {Input::PositiveLimit, 22}, {Input::NegativeLimit, 21},
                  {Input::Alarm, 18},  {Input::Special, 20},       {Input::InPosition, -1},
                  {Input::ServoReady, -1}};
    for (const Where& w : where) {
        for (const auto& in : inputs) {
            const int i = static_cast<int>(in.input);
            for (bool level : {false, true}) {
                for (bool logic : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "card " << w.card << " " << InputName(in.input) << " level "
                                                      << level << " logic " << logic);
                    host_->SetInput(w.card, w.axis, in.input, level);
                    host_->Write(w.card, w.logic, logic ? 1u << (w.shift + i) : 0u);
                    // Active low: the state bit is 0 while the input is on.
                    EXPECT_EQ((host_->Peek(w.card, w.state) >> (w.shift + i)) & 1u, level ? 0u : 1u);
                    if (in.statusBit >= 0) {
                        EXPECT_EQ((Status(w.axis, w.card) >> in.statusBit) & 1u, level != logic ? 1u : 0u);
                    }
                }
            }
            host_->SetInput(w.card, w.axis, in.input, false);
        }
    }
    // The card's system alarm: enabled and active (on, its state bit 0, and
    // logic 0; or off with logic 1). The first input of the pair is on.
    host_->Poke(kCard, 0x834, ~0x40000000u);
    EXPECT_EQ(Status(1) & (1u << 19), 0u);
    host_->Write(kCard, 0x82c, 0xC0000000);
    EXPECT_EQ(Status(1) & (1u << 19), 1u << 19);
    host_->Write(kCard, 0x824, 0x40000000);
    EXPECT_EQ(Status(1) & (1u << 19), 0u);
}

TEST_F(MotionTest, TripPointsMoveTheInputsAsTheAxisPasses) {
    // Axis 2: origin 5000 with a width of 10.
    AxisSpec trips;
    trips.origin = 5000;
    trips.originWidth = 10;
    trips.positiveLimit = 8000;
    ASSERT_TRUE(host_->SetTrips(kCard, 2, trips));
    Load(2, ConstantProfile(1e4, 1000), 0x7FFFFFFF);
    Start(2, kContinuous);
    struct Probe {
        double t;  // seconds
        bool origin, plimit;
    } probes[] = {{4.9805, false, false}, {4.9955, true, false}, {5.0155, false, false}, {8.0055, false, true}};
    double now = 0;
    const double v = ConstantProfile(1e4, 1000).drive * ConstantProfile(1e4, 1000).unit;
    for (const Probe& p : probes) {
        host_->StepClock(static_cast<uint64_t>((p.t * 1000.0 / v - now) * 1e6));
        now = p.t * 1000.0 / v;
        SCOPED_TRACE(::testing::Message() << "at " << Position(2));
        EXPECT_EQ((Status(2) & kOriginBit) != 0, p.origin);
        EXPECT_EQ((Status(2) & kPosLimitBit) != 0, p.plimit);
        EXPECT_EQ((host_->Peek(kCard, 0x834) >> 7) & 1u, p.origin ? 0u : 1u);  // active low
        EXPECT_EQ((host_->Peek(kCard, 0x834) >> 8) & 1u, p.plimit ? 0u : 1u);
    }
    EXPECT_FALSE(Stopped(2));  // the limit is not enabled
}

TEST_F(MotionTest, TripPointsFollowTheCounterAcrossItsWrap) {
    AxisSpec trips;
    trips.positiveLimit = 8000;
    trips.negativeLimit = -1000;
    ASSERT_TRUE(host_->SetTrips(kCard, 2, trips));
    Place(2, 0x7FFFFF00);  // 256 pulses below the wrap
    const Regs r = ConstantProfile(1e4, 1000);
    Load(2, r, 0x7FFFFFFF);
    Start(2, kContinuous);
    host_->StepClock(1000);
    EXPECT_NE(Status(2) & kPosLimitBit, 0u);
    EXPECT_EQ(Status(2) & kNegLimitBit, 0u);
    host_->StepClock(1000000);  // one step across the wrap
    const int32_t at = Position(2);
    SCOPED_TRACE(::testing::Message() << "at " << at);
    ASSERT_LT(at, -1000);
    EXPECT_EQ(Status(2) & kPosLimitBit, 0u);
    EXPECT_NE(Status(2) & kNegLimitBit, 0u);
    EXPECT_FALSE(Stopped(2));  // the limits are not enabled
}

TEST_F(MotionTest, HugeClockStepsDuringVelocityMovesStayDefined) {
    // The fastest speed: the distance passes int64 within two steps.
    const Regs r = ConstantProfile(8e6, 8e6);
    for (int axis : {1, 2}) {  // axis 2 has trip points
        Load(axis, r, 0x7FFFFFFF);
        Start(axis, kContinuous | (axis == 2 ? kBackward : 0));
    }
    uint64_t last = host_->NowUs();
    for (int i = 0; i < 3; ++i) {
        host_->StepClock(UINT64_MAX / 2);
        const uint64_t now = host_->NowUs();
        EXPECT_GT(now, last);
        last = now;
        EXPECT_FALSE(Stopped(1));
        EXPECT_EQ(Reg(1, 0x2c), r.drive);
        (void)Position(1);
        (void)Position(2);
    }
    EXPECT_EQ(last, UINT64_MAX);  // the clock saturates instead of wrapping
    host_->StepClock(1000);
    EXPECT_EQ(host_->NowUs(), UINT64_MAX);
    ImmediateStop(1);
    const int32_t at = Position(1);
    host_->StepClock(1000);
    EXPECT_EQ(Position(1), at);
}

// ---- Changes during a move ------------------------------------------------------------------

TEST_F(MotionTest, OverrideZeroPausesAndALaterOverrideResumes) {
    const Regs r = MoveProfile(1e5, 1000, 5e4, 5e5, 5e5);
    Load(1, r, 100000);
    Start(1, kRamp);
    host_->StepClock(500000);
    Write(1, 0x54, 0);
    host_->StepClock(200000);  // ramped down by now
    const int32_t paused = Position(1);
    EXPECT_EQ(Reg(1, 0x2c), 0u);
    EXPECT_FALSE(Stopped(1));  // a paused axis still moves
    host_->StepClock(2000000);
    EXPECT_EQ(Position(1), paused);
    EXPECT_FALSE(Stopped(1));
    // Resume at half the drive speed.
    Write(1, 0x54, r.drive / 2);
    host_->StepClock(300000);
    EXPECT_EQ(Reg(1, 0x2c), r.drive / 2);
    EXPECT_GT(Position(1), paused);
    ASSERT_NE(RunToStop(1, 1000, 10000000), UINT64_MAX);
    EXPECT_EQ(Position(1), 100000);
    // An override while standing is kept in the register only.
    Write(1, 0x54, 0);
    Load(1, r, 1000);
    Start(1, kRamp);
    ASSERT_NE(RunToStop(1, 1000, 1000000), UINT64_MAX);
    EXPECT_EQ(Position(1), 101000);
}

TEST_F(MotionTest, OverrideDuringAnSCurveMoveStillEndsAtTheCount) {
    Load(1, MoveProfile(1e5, 1000, 5e4, 5e5, 5e5, 2e7, 60000), 60000);
    Start(1, kRamp | kSCurve);
    host_->StepClock(50000);  // in the acceleration
    Write(1, 0x54, 8000);
    ASSERT_NE(RunToStop(1, 1000, 10000000), UINT64_MAX);
    EXPECT_EQ(Position(1), 60000);
}

TEST_F(MotionTest, ANewTargetDuringAMoveIsReached) {
    const Regs r = MoveProfile(1e5, 1000, 5e4, 5e5, 5e5);
    struct Case {
        uint32_t mode;
        int32_t newTarget;
        int32_t end;
        bool backward;
    } cases[] = {
        {kRamp, 80000, 80000, false},   // further on
        {kRamp, 3000, 3000, true},      // behind: stops, then runs back
        {kRamp, 12000, 12000, true},    // too close to stop: overshoots and comes back
        {0, 2000, 2000, true},          // constant speed, behind
        {kRamp | kSCurve, 80000, 50000, false},  // an S-curve move keeps its count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " target " << c.newTarget);
        Write(1, 0x28, 0);
        const Regs regs = (c.mode & kSCurve) ? MoveProfile(1e5, 1000, 5e4, 5e5, 5e5, 2e7, 50000)
                          : (c.mode & kRamp) ? r
                                             : ConstantProfile(1e5, 5e4);
        Load(1, regs, 50000);
        Start(1, c.mode);
        host_->StepClock(250000);  // about 10000 pulses on
        ASSERT_FALSE(Stopped(1));
        Write(1, 0x50, static_cast<uint32_t>(c.newTarget));
        ASSERT_NE(RunToStop(1, 1000, 10000000), UINT64_MAX);
        EXPECT_EQ(Position(1), c.end);
        EXPECT_EQ((Status(1) & kNegative) != 0, c.backward);
    }
}

TEST_F(MotionTest, RandomOverridesAndTargetsEndAtTheLastTarget) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 60; ++i) {
        const bool ramp = u(rng) < 0.7;
        const double vel = 2000.0 + u(rng) * 1e5;
        const Regs r = ramp ? MoveProfile(1e5, vel * 0.1, vel, vel * (1 + 20 * u(rng)), vel * (1 + 20 * u(rng)))
                            : ConstantProfile(1e5, vel);
        Write(1, 0x28, 0);
        Load(1, r, 40000);
        Start(1, ramp ? kRamp : 0);
        int32_t target = 40000;
        ::testing::Message log;
        for (int n = 0; n < 12 && !Stopped(1); ++n) {
            host_->StepClock(static_cast<uint64_t>(u(rng) * 300000));
            const double pick = u(rng);
            if (pick < 0.4) {
                const uint32_t o = pick < 0.1 ? 0 : 2 + static_cast<uint32_t>(u(rng) * 8189);
                Write(1, 0x54, o);
                log << " override " << o;
            } else if (pick < 0.8 && !Stopped(1)) {
                target = static_cast<int32_t>(u(rng) * 100000) - 50000;
                Write(1, 0x50, static_cast<uint32_t>(target));
                log << " at " << Position(1) << " target " << target;
            }
        }
        Write(1, 0x54, r.drive);  // resume, should it be paused
        SCOPED_TRACE(::testing::Message() << "case " << i << (ramp ? " ramp" : " constant") << log);
        ASSERT_NE(RunToStop(1, 10000, 600000000), UINT64_MAX);
        EXPECT_EQ(Position(1), target);
        EXPECT_EQ(Status(1) & (kHomeMask | kLimitStop | kAlarmStop), 0u);
    }
}

TEST_F(MotionTest, ResetStopsTheAxesAndPresetsSetTheCounter) {
    CardSpec c = CardSpec::OfType(20, 0);
    c.presets = {{0x128, static_cast<uint32_t>(-77)}};
    c.axes.resize(2);
    c.axes[1].positiveLimit = 0;  // axis 2: off at its preset count
    Card card(c, std::make_shared<Flash>(), std::make_shared<Flash>());
    uint32_t v = 0;
    ASSERT_TRUE(card.Read(0x128, &v));
    EXPECT_EQ(static_cast<int32_t>(v), -77);
    card.Write(0x108, 100);
    card.Write(0x160, kContinuous | 1u);
    EXPECT_TRUE(card.axis(2)->moving());
    card.Advance(1000000);
    ASSERT_TRUE(card.Read(0x128, &v));
    EXPECT_GT(static_cast<int32_t>(v), -77);
    // A counter write renames the place (the limit would trip from about
    // -100000 on); power-on forgets it: the limit is at its count again.
    card.Write(0x128, static_cast<uint32_t>(-100000));
    card.Reset();
    EXPECT_FALSE(card.axis(2)->moving());
    ASSERT_TRUE(card.Read(0x128, &v));
    EXPECT_EQ(static_cast<int32_t>(v), -77);
    ASSERT_TRUE(card.Read(0x13c, &v));
    EXPECT_EQ(v, kStopped);
}

}  // namespace
