// Speed units and profile arithmetic.
#include "core/profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/convert.h"
#include "core/locks.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace profile {

namespace {

constexpr double kEps = 1e-9;
constexpr double kMinScaleSpeed = 81.91;     // 8191 steps of the finest unit
constexpr double kMaxScaleSpeed = 8000000.0;
constexpr double kStepsPerScale = 8191.0;
// The search's "too high" threshold is 1e-5 as a float, widened.
constexpr double kSearchThreshold = static_cast<double>(1e-5f);
constexpr double kSettleTolerance = 2.0;     // pulses
constexpr double kAcceptTolerance = 10.0;    // pulses
// A bisection of a finite interval of doubles reaches a midpoint equal to an
// end after at most about 2100 halvings; the cap only bounds runs on NaN.
constexpr uint32_t kMaxHalvings = 4096;

double SqrtNonNeg(double x) { return std::sqrt(x > 0.0 ? x : 0.0); }

bool AllFinite(const SCurveResult& r) {
    if (!std::isfinite(r.decelDistance)) return false;
    for (double v : r.velocity)
        if (!std::isfinite(v)) return false;
    return true;
}

// Shape of step 5 for a peak vp: symmetric jerk phases without acceleration
// plateau, the deceleration with or without plateau. sqrtFn decides how the
// formulas treat a peak below the start or end velocity.
template <typename Sqrt>
SCurveResult ShapeForPeak(double vp, bool decPlateau, double vs, double ve, double a, double j,
                          double tA, double dV, double e, Sqrt sqrtFn) {
    SCurveResult r{};
    const double ta = sqrtFn((vp - vs) / j);
    const double w12 = (j / 2.0) * ta * ta + vs;
    r.velocity[0] = w12;
    r.velocity[1] = w12;
    if (!decPlateau) {
        const double tp = sqrtFn((vp - ve) / j);
        const double w34 = (j * tp * tp) / 2.0 + ve;
        r.velocity[2] = w34;
        r.velocity[3] = w34;
        r.decelDistance = tp * w34 + j * tp * tp * tp / 3.0 + tp * ve + j * tp * tp * tp / 6.0;
    } else {
        r.velocity[2] = vp - dV;
        r.velocity[3] = ve + dV;
        const double t = (vp - ve - a * a / j) / a;
        r.decelDistance = (a / 2.0) * t * t + t * (ve + dV) + (vp * tA - e) + (tA * ve + e);
    }
    return r;
}

}  // namespace

SpeedScale SpeedMultiplierFor(double maxSpeed) {
    double v = maxSpeed;
    if (std::isnan(v) || v < kMinScaleSpeed - kEps) v = kMinScaleSpeed;
    if (v > kMaxScaleSpeed + kEps) v = kMaxScaleSpeed;
    uint32_t m = 1;
    // Within the clamped range the quotient lies in 1 .. 100708.
    if (!ToU32Checked(kSpeedStepBase / (v / kStepsPerScale), &m) || m < 1) m = 1;
    return SpeedScale{m, kSpeedStepBase / m};
}

uint32_t ClampedSteps(double q, uint32_t lo, uint32_t hi) {
    if (std::isnan(q)) return lo;
    int32_t t = 0;
    if (!ToI32Checked(q, &t)) return q > 0.0 ? hi : lo;
    if (t < 0 || static_cast<uint32_t>(t) < lo) return lo;
    if (static_cast<uint32_t>(t) > hi) return hi;
    return static_cast<uint32_t>(t);
}

uint32_t StepsOf(double x, double unit, uint32_t lo, uint32_t hi) {
    return ClampedSteps(x / unit + 0.5, lo, hi);
}

SCurveResult CalcSCurve(double vs, double vm, double ve, double a, double j, double d) {
    const double tA = a / j;
    const double dV = (j / 2.0) * tA * tA;
    const double e = tA * (tA * j * tA) / 6.0;
    // Jerk phase from acceleration 0 at v to acceleration a, and the phase from
    // acceleration a at v - dV to acceleration 0 at v.
    const auto P = [&](double v) { return tA * v + e; };
    const auto Q = [&](double v) { return (v - dV) * tA + 2.0 * e; };

    const bool accPlateau = vm > 2.0 * dV + vs;
    const bool decPlateau = vm > 2.0 * dV + ve;
    const double t2 = (vm - dV - (vs + dV)) / a;
    const double s2 = (a / 2.0) * t2 * t2 + t2 * (vs + dV);
    const double t6 = (vm - dV - (ve + dV)) / a;
    const double s6 = (a / 2.0) * t6 * t6 + t6 * (ve + dV);
    const double sDec = Q(vm) + s6 + P(ve);
    const double tT = std::sqrt((vm - vs) / j);
    const double accShort = (vs + vm) * tT;
    const double vMid = (j / 2.0) * tT * tT + vs;
    const double tD = std::sqrt((vm - ve) / j);
    const double wMid = (j * tD * tD) / 2.0 + ve;

    SCurveResult r{};
    // 1. Full profile.
    if (accPlateau && decPlateau && d >= P(vs) + s2 + Q(vm) + sDec) {
        r = SCurveResult{sDec, {vs + dV, vm - dV, vm - dV, ve + dV}, SCurvePath::Full, 0};
        if (AllFinite(r)) return r;
    }
    // 2. Acceleration without plateau.
    if (!accPlateau) {
        if (decPlateau && d >= sDec + accShort) {
            r = SCurveResult{sDec, {vMid, vMid, vm - dV, ve + dV}, SCurvePath::NoAccPlateauDec, 0};
            if (AllFinite(r)) return r;
        } else if (!decPlateau && d >= (vm + ve) * tD + accShort) {
            const double dist = tD * wMid + j * tD * tD * tD / 3.0 + tD * ve + j * tD * tD * tD / 6.0;
            r = SCurveResult{dist, {vMid, vMid, wMid, wMid}, SCurvePath::NoAccPlateauNoDec, 0};
            if (AllFinite(r)) return r;
        }
    }
    // 3. Reduced peak that keeps both constant-acceleration phases. A start
    // above the maximum has no such peak (the root would exceed the maximum).
    const double c = (vs + ve) * a / (2.0 * j) - (vs * vs + ve * ve) / (2.0 * a) - d;
    const double v3 = (-a / j + std::sqrt((a / j) * (a / j) - 4.0 * c / a)) / (2.0 / a);
    if (vs <= vm && v3 >= 2.0 * dV + vs) {
        const double t = (v3 - dV - (ve + dV)) / a;
        const double s6v = (a / 2.0) * t * t + t * (ve + dV);
        r = SCurveResult{Q(v3) + s6v + P(ve), {vs + dV, v3 - dV, v3 - dV, ve + dV},
                         SCurvePath::ReducedPeak, 0};
        if (AllFinite(r)) return r;
    }

    // 4. Reduced peak without acceleration plateau: bisect the peak on [vs, vm]
    // at most trunc(vm - vs) times. Once a halving leaves the interval as it
    // was, every further halving repeats it, so the search stops there with the
    // result the remaining halvings would give.
    const double n = std::trunc(vm - vs);
    bool searched = false, settled = false, plateau = false;
    double v = vs, total = 0.0;
    uint32_t halvings = 0;
    if (n >= 1.0) {
        searched = true;
        uint32_t limit = kMaxHalvings;
        if (n < static_cast<double>(kMaxHalvings)) ToU32Checked(n, &limit);
        double low = vs, high = vm;
        while (halvings < limit) {
            v = (low + high) / 2.0;
            const double accel = (v + vs) * std::sqrt((v - vs) / j);
            plateau = (v + ve) / 2.0 > ve + dV;
            double decel;
            if (plateau) {
                const double t = (v - ve - a * a / j) / a;
                decel = a / 2.0 * t * t + t * (ve + dV) + tA * (v + ve);
            } else {
                decel = (v + ve) * std::sqrt((v - ve) / j);
            }
            total = accel + decel;
            ++halvings;
            if (std::fabs(total - d) < kSettleTolerance) {
                settled = true;
                break;
            }
            const double oldLow = low, oldHigh = high;
            if (d - total < kSearchThreshold)
                high = v;  // peak too high
            else
                low = v;   // peak too low
            if (low == oldLow && high == oldHigh) break;
        }
    }

    // 5. Result of the search.
    if (settled) {
        r = ShapeForPeak(v, plateau, vs, ve, a, j, tA, dV, e,
                         [](double x) { return std::sqrt(x); });
        r.path = SCurvePath::SearchSettled;
        r.halvings = halvings;
        if (AllFinite(r)) return r;
    } else if (searched && d - total < kAcceptTolerance && v3 >= vs && v3 >= ve) {
        r = ShapeForPeak(v3, false, vs, ve, a, j, tA, dV, e,
                         [](double x) { return std::sqrt(x); });
        r.path = SCurvePath::SearchExhausted;
        r.halvings = halvings;
        if (AllFinite(r)) return r;
    }

    // Nothing settled (no halving allowed, the search ended far from the
    // distance, or the inputs left the formulas' domain): a profile that only
    // rises and falls, at the best peak found, limited to the maximum.
    double vp = searched && std::isfinite(v) ? v : vm;
    if (!std::isfinite(vp)) vp = vs;
    r = ShapeForPeak(vp, searched && plateau, vs, ve, a, j, tA, dV, e, SqrtNonNeg);
    if (!AllFinite(r)) {
        const double fs = std::isfinite(vs) ? vs : 0.0;
        const double fe = std::isfinite(ve) ? ve : 0.0;
        r = SCurveResult{0.0, {fs, fs, fe, fe}, SCurvePath::Unsettled, 0};
    }
    r.path = SCurvePath::Unsettled;
    r.halvings = halvings;
    return r;
}

double MoveTime(double distance, double startVel, double velocity, double acc, double dec) {
    const double d = std::fabs(distance);
    const double u = startVel, w = velocity, a = acc, b = dec;
    // A rate of 0 (or a negative one) means the move has no such phase.
    const bool hasAcc = a > kEps;
    const bool hasDec = b > kEps;
    if (!(w > kEps)) return 0.0;

    const double s = (u + w) * (w - u);
    double rest = d;
    if (hasAcc) rest = rest - s / a * 0.5;
    if (hasDec) rest = rest - s / b * 0.5;
    const double tc = rest / w;

    double time;
    if (tc > 0) {
        time = 0.0;
        if (hasAcc) time = (w - u) / a;
        if (hasDec) time = time + (w - u) / b;
        time = time + tc;
    } else if (hasAcc && hasDec) {
        const double p = std::sqrt((2.0 * a * b * d + u * u * (a + b)) / (a + b));
        time = (p - u) / a + (p - u) / b;
    } else if (hasAcc) {
        const double p = std::sqrt(u * u + 2.0 * a * d);
        time = (p - u) / a;
    } else if (hasDec) {
        const double p = std::sqrt(u * u + 2.0 * b * d);
        time = (p - u) / b;
    } else {
        time = 0.0;  // neither phase and no distance
    }
    if (!std::isfinite(time) || time < 0.0) return 0.0;
    return time;
}

}  // namespace profile

namespace {

constexpr double kEps = 1e-9;

// Stages the speed multiplier of a held axis; returns the new speed unit.
double ApplySpeedMultiplier(AxisShadow& s, double maxSpeed) {
    const profile::SpeedScale sc = profile::SpeedMultiplierFor(maxSpeed);
    s.Stage(axreg::kSpeedMultiplier, sc.multiplier);
    s.speedUnit = sc.unit;
    return sc.unit;
}

uint32_t SpeedSteps(double x, double unit) {
    return profile::StepsOf(x, unit, kMinSpeedSteps, kMaxSpeedSteps);
}
uint32_t RateSteps(double x, double unit) {
    return profile::StepsOf(x, unit, kMinSpeedSteps, kMaxRateSteps);
}

double ScaleSpeed(int32_t axis, uint8_t scaleFromVelocity, double velocity) {
    return scaleFromVelocity == 1 ? velocity : AxisCfg(axis).profile.maxVel;
}

constexpr uint32_t kSCurveSpeedRegs[4] = {axreg::kSCurveSpeed1, axreg::kSCurveSpeed2,
                                          axreg::kSCurveSpeed3, axreg::kSCurveSpeed4};
constexpr uint32_t kMaxDecelDistance = 0x7FFFFFFF;

}  // namespace

void MCCP_CalcSpeedMultiplier(int32_t axis, double maxSpeed) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    if (!hold) return;
    ApplySpeedMultiplier(AxisShd(axis), maxSpeed);
}

void MCCP_SetVelocityProfile(int32_t axis, uint8_t scaleFromVelocity, double velocity) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    if (!hold) return;
    AxisShadow& s = AxisShd(axis);
    s.sCurveActive = 0;
    const double unit = ApplySpeedMultiplier(s, ScaleSpeed(axis, scaleFromVelocity, velocity));
    const uint32_t steps = SpeedSteps(velocity, unit);
    s.Stage(axreg::kStartSpeed, steps);
    s.Stage(axreg::kDriveSpeed, steps);
    s.Stage(axreg::kEndSpeed, steps);
    // Reach the speed within one millisecond.
    const uint32_t rate = profile::ClampedSteps(velocity * 1000.0 / unit + 0.5, kMinSpeedSteps,
                                                kMaxRateSteps);
    s.Stage(axreg::kAcceleration, rate);
    s.Stage(axreg::kDeceleration, rate);
}

void MCCP_SetMoveProfile(int32_t axis, uint8_t scaleFromVelocity, double startVel,
                         double velocity, double acc, double dec, double jerk) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    if (!hold) return;
    AxisShadow& s = AxisShd(axis);
    const double unit = ApplySpeedMultiplier(s, ScaleSpeed(axis, scaleFromVelocity, velocity));
    const uint32_t start = SpeedSteps(startVel, unit);
    const uint32_t drive = SpeedSteps(velocity, unit);
    s.Stage(axreg::kStartSpeed, start);
    s.Stage(axreg::kDriveSpeed, drive);
    s.Stage(axreg::kEndSpeed, std::fabs(dec) <= kEps ? drive : start);

    if (std::fabs(jerk) <= kEps) {
        if (std::fabs(startVel - velocity) <= kEps) {
            s.Stage(axreg::kAcceleration, kMinSpeedSteps);
            s.Stage(axreg::kDeceleration, kMinSpeedSteps);
        } else {
            s.Stage(axreg::kAcceleration, RateSteps(acc, unit));
            s.Stage(axreg::kDeceleration, RateSteps(dec, unit));
        }
        s.sCurveActive = 0;
        return;
    }

    // S-curve: deceleration mirrors acceleration; register 0x20 stays as it was.
    // The plan follows the speeds the card is given: a drive speed above
    // 8191 steps is written as 8191 steps, and so the plan takes it.
    const double topSpeed = kMaxSpeedSteps * unit;
    const double plannedStart = startVel > topSpeed ? topSpeed : startVel;
    const double plannedVel = velocity > topSpeed ? topSpeed : velocity;
    s.Stage(axreg::kAcceleration, RateSteps(acc, unit));
    s.Stage(axreg::kJerk, RateSteps(jerk, unit));
    const auto distance = static_cast<int32_t>(s.reg[ShadowIndex(axreg::kPulseCount)]);
    MCCP_CalcSCurve(axis, plannedStart, plannedVel, plannedStart, acc, jerk, distance);
    s.Stage(axreg::kSCurveDecelDistance,
            profile::ClampedSteps(s.sCurveDecelDistance + 0.5, kMinSpeedSteps, kMaxDecelDistance));
    for (int i = 0; i < 4; ++i) s.Stage(kSCurveSpeedRegs[i], SpeedSteps(s.sCurveVelocity[i], unit));
    s.sCurveActive = 1;
}

void MCCP_CalcSCurve(int32_t axis, double startVel, double maxVel, double endVel, double acc,
                     double jerk, double distance) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    if (!hold) return;
    const profile::SCurveResult r =
        profile::CalcSCurve(startVel, maxVel, endVel, acc, jerk, distance);
    AxisShadow& s = AxisShd(axis);
    s.sCurveDecelDistance = r.decelDistance;
    for (int i = 0; i < 4; ++i) s.sCurveVelocity[i] = r.velocity[i];
}

int32_t MCCP_CalcMoveTime(double distance, double startVel, double velocity, double acc,
                          double dec, double* time) {
    if (time == nullptr) return -1;
    *time = profile::MoveTime(distance, startVel, velocity, acc, dec);
    return 0;
}

}  // namespace tkx::core
