// Speed units and profile arithmetic: tables of inputs and the register
// values they leave in the axis shadow, the S-curve search on every one of
// its paths, and the move time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

using namespace tkx::core;
using profile::SCurvePath;
using profile::SCurveResult;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One axis in the tables, no card behind it (these operations never access one).
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        MCCP_ResetState();
        MCCP_ClearShadows();
        g_state.axisConfig[0].cardNo = 1;
        g_state.axisConfig[0].axisId = 1;
        g_state.axisCount.store(1);
    }
    void TearDown() override { MCCP_ResetState(); }

    static AxisShadow& Shadow() { return AxisShd(1); }
    static uint32_t Reg(uint32_t r) { return Shadow().reg[ShadowIndex(r)]; }
    static bool Dirty(uint32_t r) { return (Shadow().dirtyMask & DirtyBit(r)) != 0; }
    // The staged registers as register -> value.
    static std::map<uint32_t, uint32_t> Staged() {
        std::map<uint32_t, uint32_t> out;
        for (uint32_t b = 0; b < kShadowWords; ++b)
            if (Shadow().dirtyMask & (1u << b)) out[4 * b] = Shadow().reg[b];
        return out;
    }
};

}  // namespace

// ---- Speed multiplier and steps ------------------------------------------------

TEST_F(ProfileTest, SpeedMultiplierTable) {
    struct Case {
        double maxSpeed;
        uint32_t m;
    } cases[] = {
        {100000.0, 82},   {1000.0, 8248},   {8000000.0, 1},   {81.91, 100708},
        {50.0, 100708},   {9000000.0, 1},   {-5.0, 100708},   {0.0, 100708},
        {kNaN, 100708},   // an unknown speed takes the finest (slowest) unit
        {kInf, 1},
    };
    for (const Case& c : cases) {
        Shadow().dirtyMask = 0;
        MCCP_CalcSpeedMultiplier(1, c.maxSpeed);
        EXPECT_EQ(Reg(axreg::kSpeedMultiplier), c.m) << c.maxSpeed;
        EXPECT_EQ(Staged().size(), 1u) << c.maxSpeed;
        EXPECT_DOUBLE_EQ(Shadow().speedUnit, 1007.080078125 / c.m) << c.maxSpeed;
    }
    MCCP_CalcSpeedMultiplier(1, 100000.0);
    EXPECT_NEAR(Shadow().speedUnit, 12.28146, 5e-6);
}

TEST(ProfileSteps, RoundingClampingAndSaturation) {
    const double unit = 10.0;
    struct Case {
        double x;
        uint32_t lo, hi, steps;
    } cases[] = {
        {5.0, 2, 8191, 2},            // 0.5 units: 1 before clamping
        {14.9, 2, 8191, 2},           // 1.49 units
        {25.0, 2, 8191, 3},           // 2.5 rounds up
        {81910.0, 2, 8191, 8191},
        {81920.0, 2, 8191, 8191},     // above 8191 units
        {1e12, 2, 8191, 8191},        // quotient beyond 32 bits saturates high
        {1e300, 2, 0x3FFFFFF, 0x3FFFFFF},
        {kInf, 2, 0x3FFFFFF, 0x3FFFFFF},
        {-1e12, 2, 8191, 2},          // beyond 32 bits on the low side
        {-50.0, 2, 8191, 2},
        {kNaN, 2, 8191, 2},
        {-kInf, 2, 8191, 2},
        {3e10, 2, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(profile::StepsOf(c.x, unit, c.lo, c.hi), c.steps) << c.x;
}

// ---- Constant-speed and trapezoid profiles --------------------------------------

TEST_F(ProfileTest, ConstantSpeedProfileAtVelocity1000) {
    Shadow().sCurveActive = 1;
    MCCP_SetVelocityProfile(1, 1, 1000.0);
    const std::map<uint32_t, uint32_t> want = {
        {axreg::kStartSpeed, 8190},       {axreg::kDriveSpeed, 8190},
        {axreg::kEndSpeed, 8190},         {axreg::kAcceleration, 8190014},
        {axreg::kSpeedMultiplier, 8248},  {axreg::kDeceleration, 8190014},
    };
    EXPECT_EQ(Staged(), want);
    EXPECT_EQ(Shadow().sCurveActive, 0);
}

TEST_F(ProfileTest, ConstantSpeedProfileScalesFromMaxVelUnlessAskedAndSaturatesTheRamp) {
    g_state.axisConfig[0].profile.maxVel = 100000.0;
    MCCP_SetVelocityProfile(1, 0, 1000.0);  // unit 12.28146
    EXPECT_EQ(Reg(axreg::kSpeedMultiplier), 82u);
    EXPECT_EQ(Reg(axreg::kDriveSpeed), 81u);
    EXPECT_EQ(Reg(axreg::kAcceleration), 81424u);

    MCCP_SetVelocityProfile(1, 2, 1e9);     // 2 also scales from maxVel
    EXPECT_EQ(Reg(axreg::kSpeedMultiplier), 82u);
    EXPECT_EQ(Reg(axreg::kDriveSpeed), 8191u);
    EXPECT_EQ(Reg(axreg::kAcceleration), 0x3FFFFFFu);
    EXPECT_EQ(Reg(axreg::kDeceleration), 0x3FFFFFFu);
}

TEST_F(ProfileTest, TrapezoidTable) {
    // Scale from velocity 1000: unit 1007.080078125 / 8248.
    const double unit = 1007.080078125 / 8248;
    struct Case {
        const char* name;
        double startVel, velocity, acc, dec;
        uint32_t r04, r08, r0c, r10, r20;
    } cases[] = {
        {"start equals drive", 1000.0, 1000.0, 5000.0, 7000.0, 8190, 8190, 8190, 2, 2},
        {"start equals drive within 1e-9", 1000.0, 1000.0 + 1e-10, 5000.0, 7000.0, 8190, 8190,
         8190, 2, 2},
        {"end speed is start speed", 100.0, 1000.0, 5000.0, 7000.0, 819, 8190, 819, 40950,
         57330},
        {"dec 0: end speed is drive speed", 100.0, 1000.0, 5000.0, 0.0, 819, 8190, 8190, 40950,
         2},
        {"0.5 units written as 2", unit / 2, 1000.0, 5000.0, 7000.0, 2, 8190, 2, 40950, 57330},
        {"rates beyond 32 bits saturate", 100.0, 1000.0, 1e12, 1e300, 819, 8190, 819,
         0x3FFFFFF, 0x3FFFFFF},
        {"start above 8191 units", 1e6, 1000.0, 5000.0, 7000.0, 8191, 8190, 8191, 40950, 57330},
    };
    for (const Case& c : cases) {
        Shadow().dirtyMask = 0;
        Shadow().sCurveActive = 1;
        MCCP_SetMoveProfile(1, 1, c.startVel, c.velocity, c.acc, c.dec, 0.0);
        const std::map<uint32_t, uint32_t> want = {
            {axreg::kStartSpeed, c.r04},   {axreg::kDriveSpeed, c.r08},
            {axreg::kEndSpeed, c.r0c},     {axreg::kAcceleration, c.r10},
            {axreg::kSpeedMultiplier, 8248}, {axreg::kDeceleration, c.r20},
        };
        EXPECT_EQ(Staged(), want) << c.name;
        EXPECT_EQ(Shadow().sCurveActive, 0) << c.name;
    }
}

// ---- S-curve -----------------------------------------------------------------------

namespace {

// Distance of a ramp from v0 through breakpoints b1 (end of the first jerk
// phase) and b2 (start of the last) to the peak, with jerk j: both jerk phases
// gain b1 - v0, the middle phase runs at constant acceleration.
struct Ramp {
    double peak, distance;
};
Ramp RampOf(double v0, double b1, double b2, double j) {
    const double gain = b1 - v0;
    const double acc = std::sqrt(2.0 * j * gain);
    const double t1 = acc / j;
    const double first = v0 * t1 + j * t1 * t1 * t1 / 6.0;
    const double middle = acc > 0 ? (b1 + b2) / 2.0 * (b2 - b1) / acc : 0.0;
    const double last = b2 * t1 + acc * t1 * t1 / 2.0 - j * t1 * t1 * t1 / 6.0;
    return {b2 + gain, first + middle + last};
}

struct SCase {
    const char* name;
    double vs, vm, ve, a, j, d;
    SCurvePath path;
};

// The breakpoints rise to one peak and fall again; the ramps they imply meet
// at that peak, the deceleration ramp is the reported distance, and both
// ramps together fit the move (a cruise fills the rest) or, where the peak was
// reduced, cover it within the tolerance of the rule.
void CheckProfile(const SCase& c, const SCurveResult& r) {
    SCOPED_TRACE(c.name);
    const double tol = 1e-6 * std::max(1.0, c.vm);
    const double* w = r.velocity;
    EXPECT_LE(c.vs, w[0] + tol);
    EXPECT_LE(w[0], w[1] + tol);
    EXPECT_GE(w[2], w[3] - tol);
    EXPECT_GE(w[3], c.ve - tol);
    const Ramp up = RampOf(c.vs, w[0], w[1], c.j);
    const Ramp down = RampOf(c.ve, w[3], w[2], c.j);
    EXPECT_NEAR(up.peak, down.peak, tol);
    EXPECT_LE(up.peak, c.vm + tol);
    EXPECT_GE(up.peak, w[1] - tol);
    EXPECT_NEAR(down.distance, r.decelDistance, 1e-6 * std::max(1.0, r.decelDistance));
    const double total = up.distance + down.distance;
    switch (r.path) {
        case SCurvePath::Full:
        case SCurvePath::NoAccPlateauDec:
        case SCurvePath::NoAccPlateauNoDec:
            EXPECT_LE(total, c.d * (1 + 1e-12));
            EXPECT_NEAR(up.peak, c.vm, tol);
            break;
        case SCurvePath::ReducedPeak:
            EXPECT_NEAR(total, c.d, 1e-6 * c.d);
            break;
        case SCurvePath::SearchSettled:
            EXPECT_NEAR(total, c.d, 2.0);
            break;
        default:
            break;
    }
}

}  // namespace

TEST(SCurve, EveryStepOfTheSearchGivesARisingAndFallingProfileThatCoversTheMove) {
    const SCase cases[] = {
        {"full profile", 100, 10000, 100, 10000, 100000, 1e6, SCurvePath::Full},
        {"full profile, continuous move", 1, 100000, 1, 5e5, 1e7, 2147483647.0, SCurvePath::Full},
        {"full profile, long move from rest", 0, 5000, 0, 1000, 2000, 1e6, SCurvePath::Full},
        {"no acceleration plateau, deceleration plateau", 500, 1400, 100, 10000, 100000, 1e6,
         SCurvePath::NoAccPlateauDec},
        {"no plateau at all", 100, 800, 100, 10000, 100000, 1e6, SCurvePath::NoAccPlateauNoDec},
        {"no plateau, continuous move", 100, 800, 100, 1e5, 1e5, 2147483647.0,
         SCurvePath::NoAccPlateauNoDec},
        {"reduced peak", 100, 10000, 100, 10000, 100000, 5000, SCurvePath::ReducedPeak},
        {"reduced peak, long move", 10, 2e6, 10, 1e5, 1e5, 1e7, SCurvePath::ReducedPeak},
        {"bisection, deceleration plateau", 500, 1400, 100, 10000, 100000, 300,
         SCurvePath::SearchSettled},
        {"bisection, no plateau", 100, 10000, 100, 10000, 100000, 100, SCurvePath::SearchSettled},
        {"bisection, no plateau, short move", 100, 10000, 100, 1e6, 1000, 100,
         SCurvePath::SearchSettled},
        {"bisection, huge velocity range", 0, 2e9, 0, 1e3, 1e-6, 1e9, SCurvePath::SearchSettled},
    };
    for (const SCase& c : cases) {
        const SCurveResult r = profile::CalcSCurve(c.vs, c.vm, c.ve, c.a, c.j, c.d);
        EXPECT_EQ(static_cast<int>(r.path), static_cast<int>(c.path)) << c.name;
        CheckProfile(c, r);
    }
}

TEST(SCurve, FullProfileBreakpointsAreTheTextbookOnes) {
    // tA = 0.1 s, dV = 500: w = (vs + dV, vm - dV, vm - dV, ve + dV).
    const SCurveResult r = profile::CalcSCurve(100, 10000, 100, 10000, 100000, 1e6);
    ASSERT_EQ(r.path, SCurvePath::Full);
    EXPECT_DOUBLE_EQ(r.velocity[0], 600.0);
    EXPECT_DOUBLE_EQ(r.velocity[1], 9500.0);
    EXPECT_DOUBLE_EQ(r.velocity[2], 9500.0);
    EXPECT_DOUBLE_EQ(r.velocity[3], 600.0);
    // Jerk phase + constant acceleration + jerk phase from 10000 to 100.
    EXPECT_NEAR(r.decelDistance, 10000 * 0.1 - 1e5 * 1e-3 / 6 + 5050.0 * 0.89 + 100 * 0.1 +
                                     1e5 * 1e-3 / 6,
                1e-6);
}

TEST(SCurve, WithoutASettlingPointTheSearchEndsBoundedAndFinite) {
    struct Case {
        const char* name;
        double vs, vm, a, j, d;
    } cases[] = {
        // A negative distance (a count of 2^31 and more read as signed) can
        // never be met: every halving goes down, towards a start of 0 through
        // the subnormal numbers. Four billion halvings were allowed.
        {"negative distance, velocity range 4e9", 0, 4e9, 1000, 1000, -100},
        {"negative distance, velocity range 4e12", 0, 4e12, 1000, 1000, -100},
        {"negative distance from 100", 100, 4e9, 1000, 1000, -100},
        {"acceleration NaN", 0, 4e9, kNaN, 1000, 100},
        {"distance NaN", 0, 4e9, 1000, 1000, kNaN},
        {"maximum infinite", 0, kInf, 1000, 1000, 100},
        {"start above maximum", 500, 100, 1000, 1000, 1e6},
        {"less than 1 pulse/s to gain, short move", 100, 100.5, 1000, 1000, 0.01},
        {"ten halvings short", 100, 105, 1000, 1000, 1},
    };
    for (const Case& c : cases) {
        const SCurveResult r = profile::CalcSCurve(c.vs, c.vm, c.vs, c.a, c.j, c.d);
        EXPECT_LE(r.halvings, 1200u) << c.name;
        EXPECT_TRUE(std::isfinite(r.decelDistance)) << c.name;
        for (double w : r.velocity) EXPECT_TRUE(std::isfinite(w)) << c.name;
        if (std::isfinite(c.vm) && c.vs <= c.vm) {
            EXPECT_LE(r.velocity[0], c.vm) << c.name;
            EXPECT_GE(r.velocity[0], c.vs) << c.name;
        }
    }
}

TEST(SCurve, AStartAboveTheMaximumGivesAFlatProfileAtTheStart) {
    const SCurveResult r = profile::CalcSCurve(500, 100, 500, 1000, 1000, 1e6);
    EXPECT_EQ(r.path, SCurvePath::Unsettled);
    for (double w : r.velocity) EXPECT_EQ(w, 500.0);
    EXPECT_EQ(r.decelDistance, 0.0);
}

TEST(SCurve, AnExhaustedSearchTakesThePeakOfTheReducedPeakRule) {
    // One halving allowed (vm - vs < 2); it ends far past the distance, which
    // counts as settled enough, and the peak is the reduced-peak root.
    const double vs = 1279.539913708752, vm = 1280.8919171469922;
    const double a = 0.07804946917956002, j = 64.9085380439388, d = 5.674496988449402;
    const SCurveResult r = profile::CalcSCurve(vs, vm, vs, a, j, d);
    ASSERT_EQ(r.path, SCurvePath::SearchExhausted);
    EXPECT_EQ(r.halvings, 1u);
    const double c = (vs + vs) * a / (2.0 * j) - (vs * vs + vs * vs) / (2.0 * a) - d;
    const double v3 = (-a / j + std::sqrt((a / j) * (a / j) - 4.0 * c / a)) / (2.0 / a);
    EXPECT_DOUBLE_EQ(r.velocity[0], (j / 2.0) * ((v3 - vs) / j) + vs);
    EXPECT_EQ(r.velocity[0], r.velocity[1]);
    EXPECT_EQ(r.velocity[2], r.velocity[3]);
}

TEST_F(ProfileTest, SCurveProfileRegisters) {
    // Distance 1e6 staged first, as the point-move set-up does.
    Shadow().Stage(axreg::kPulseCount, 1000000);
    Shadow().dirtyMask = 0;
    Shadow().reg[ShadowIndex(axreg::kDeceleration)] = 77;
    MCCP_SetMoveProfile(1, 1, 100.0, 10000.0, 10000.0, 3000.0, 100000.0);
    // Unit from 10000: m = trunc(1007.080078125 / (10000 / 8191)) = 824.
    const double unit = 1007.080078125 / 824;
    const SCurveResult r = profile::CalcSCurve(100, 10000, 100, 10000, 100000, 1e6);
    const auto steps = [&](double v) { return static_cast<uint32_t>(v / unit + 0.5); };
    const std::map<uint32_t, uint32_t> want = {
        {axreg::kStartSpeed, steps(100)},
        {axreg::kDriveSpeed, steps(10000)},
        {axreg::kEndSpeed, steps(100)},
        {axreg::kAcceleration, steps(10000)},
        {axreg::kJerk, steps(100000)},
        {axreg::kSCurveDecelDistance, static_cast<uint32_t>(r.decelDistance + 0.5)},
        {axreg::kSpeedMultiplier, 824},
        {axreg::kSCurveSpeed1, steps(600)},
        {axreg::kSCurveSpeed2, steps(9500)},
        {axreg::kSCurveSpeed3, steps(9500)},
        {axreg::kSCurveSpeed4, steps(600)},
    };
    EXPECT_EQ(Staged(), want);
    EXPECT_EQ(Reg(axreg::kDeceleration), 77u);  // left as it was
    EXPECT_EQ(Shadow().sCurveActive, 1);
    EXPECT_EQ(Shadow().sCurveDecelDistance, r.decelDistance);

    // dec 0 makes the end speed the drive speed here too.
    MCCP_SetMoveProfile(1, 1, 100.0, 10000.0, 10000.0, 0.0, 100000.0);
    EXPECT_EQ(Reg(axreg::kEndSpeed), steps(10000));
}

TEST_F(ProfileTest, SCurveOfAContinuousMoveTakesTheFullProfile) {
    Shadow().Stage(axreg::kPulseCount, kContinuousPulses);
    MCCP_CalcSCurve(1, 100.0, 10000.0, 100.0, 10000.0, 100000.0,
                    static_cast<int32_t>(Reg(axreg::kPulseCount)));
    EXPECT_EQ(Shadow().sCurveVelocity[1], 9500.0);
    for (double vm : {100.0, 101.0, 800.0, 1e5, 1e6}) {
        const SCurveResult r = profile::CalcSCurve(100.0, vm, 100.0, 10000.0, 100000.0,
                                                   2147483647.0);
        EXPECT_TRUE(r.path == SCurvePath::Full || r.path == SCurvePath::NoAccPlateauNoDec) << vm;
    }
}

TEST_F(ProfileTest, SCurveThatCannotSettleStillWritesRegistersInRange) {
    // A count read as negative, a start above the maximum, NaN jerk.
    struct Case {
        uint32_t count;
        double startVel, velocity, jerk;
    } cases[] = {
        {0x80000000u, 0.0, 1e6, 1000.0},
        {1000, 5000.0, 100.0, 1000.0},
        {1000, 100.0, 5000.0, kNaN},
        {0, 100.0, 5000.0, 1e12},
    };
    for (const Case& c : cases) {
        Shadow().Stage(axreg::kPulseCount, c.count);
        MCCP_SetMoveProfile(1, 1, c.startVel, c.velocity, 1000.0, 1000.0, c.jerk);
        EXPECT_GE(Reg(axreg::kSCurveDecelDistance), 2u);
        EXPECT_LE(Reg(axreg::kSCurveDecelDistance), 0x7FFFFFFFu);
        for (uint32_t r : {axreg::kSCurveSpeed1, axreg::kSCurveSpeed2, axreg::kSCurveSpeed3,
                           axreg::kSCurveSpeed4}) {
            EXPECT_GE(Reg(r), 2u);
            EXPECT_LE(Reg(r), 8191u);
        }
        EXPECT_EQ(Shadow().sCurveActive, 1);
    }
}

TEST_F(ProfileTest, SCurveDecelerationDistanceBeyond32BitsSaturates) {
    // A search that cannot settle (less than two pulses/s to gain, a jerk of
    // a millionth) leaves a deceleration distance of billions of pulses: the
    // register takes its upper bound, not the lower bound 2.
    Shadow().Stage(axreg::kPulseCount, 3);
    MCCP_SetMoveProfile(1, 1, 4402072.8350481819, 4402074.3963994374, 0.15013490189094089, 1000.0,
                        1.0638615176684335e-06);
    ASSERT_GT(Shadow().sCurveDecelDistance, 2147483648.0) << "the case must exceed 32 bits";
    EXPECT_EQ(Reg(axreg::kSCurveDecelDistance), 0x7FFFFFFFu);
    EXPECT_TRUE(Dirty(axreg::kSCurveDecelDistance));
}

TEST_F(ProfileTest, MoveProfileScalesFromMaxVelUnlessAsked) {
    // Point moves pass 0, ramped velocity moves and homing 2: both take the
    // multiplier from the axis's maxVel; 1 (linear shares) from the velocity.
    g_state.axisConfig[0].profile.maxVel = 100000.0;
    struct Case {
        uint8_t scale;
        uint32_t m;
    } cases[] = {{0, 82}, {2, 82}, {1, 8248}, {7, 82}};
    for (const Case& c : cases) {
        for (double jerk : {0.0, 100000.0}) {
            Shadow().Stage(axreg::kPulseCount, 100000);
            MCCP_SetMoveProfile(1, c.scale, 100.0, 1000.0, 5000.0, 5000.0, jerk);
            const double unit = 1007.080078125 / c.m;
            EXPECT_EQ(Reg(axreg::kSpeedMultiplier), c.m) << int(c.scale) << " jerk " << jerk;
            EXPECT_EQ(Shadow().speedUnit, unit) << int(c.scale);
            EXPECT_EQ(Reg(axreg::kDriveSpeed), static_cast<uint32_t>(1000.0 / unit + 0.5))
                << int(c.scale) << " jerk " << jerk;
            EXPECT_EQ(Reg(axreg::kAcceleration), static_cast<uint32_t>(5000.0 / unit + 0.5))
                << int(c.scale) << " jerk " << jerk;
        }
    }
}

// ---- Move time -----------------------------------------------------------------------

TEST(MoveTime, TrapezoidTriangleAndMissingPhases) {
    struct Case {
        const char* name;
        double d, u, w, a, b, time;
    } cases[] = {
        {"trapezoid", 1000, 0, 100, 100, 100, 11.0},
        {"trapezoid with start velocity", 1000, 50, 100, 100, 50, 0.5 + 1.0 + (1000 - 37.5 - 75) / 100},
        {"triangle", 50, 0, 100, 100, 100, 2 * std::sqrt(5000.0) / 100},
        // Peak p: p^2 / 2000 + p^2 / 8000 = 1000, so 800 rising and 200 falling.
        {"triangle, deceleration 4 x acceleration", 1000, 0, 1e6, 1000, 4000,
         std::sqrt(1.6e6) / 1000 + std::sqrt(1.6e6) / 4000},
        {"triangle, acceleration 4 x deceleration, start velocity", 1000, 100, 1e6, 4000, 1000,
         (std::sqrt(1.61e6) - 100) / 4000 + (std::sqrt(1.61e6) - 100) / 1000},
        {"no distance", 0, 0, 100, 100, 100, 0.0},
        {"dec 0: no deceleration phase", 1000, 0, 100, 100, 0, 10.5},
        {"dec 0, short: accelerates all the way", 20, 0, 100, 100, 0, std::sqrt(4000.0) / 100},
        {"acc 0: no acceleration phase", 1000, 0, 100, 0, 100, 10.5},
        {"no ramps", 1000, 0, 100, 0, 0, 10.0},
        {"no ramps, no distance", 0, 0, 100, 0, 0, 0.0},
        {"velocity 0", 1000, 0, 0, 100, 100, 0.0},
        {"NaN distance", kNaN, 0, 100, 100, 100, 0.0},
        {"infinite distance", kInf, 0, 100, 100, 100, 0.0},
    };
    for (const Case& c : cases) {
        double t = -1;
        ASSERT_EQ(MCCP_CalcMoveTime(c.d, c.u, c.w, c.a, c.b, &t), 0) << c.name;
        EXPECT_NEAR(t, c.time, 1e-12) << c.name;
        double back = -1;
        MCCP_CalcMoveTime(-c.d, c.u, c.w, c.a, c.b, &back);
        EXPECT_EQ(back, t) << c.name << ": symmetric in the sign of the distance";
    }
    EXPECT_EQ(MCCP_CalcMoveTime(1000, 0, 100, 100, 100, nullptr), -1);
}
