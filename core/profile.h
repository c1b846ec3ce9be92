// Speed units and motion profiles: turns pulses, pulses/s, pulses/s^2 and
// pulses/s^3 into the card's integer profile registers.
//
// The pure arithmetic (namespace profile) takes plain numbers and touches no
// state, so its tests are tables. The MCCP_ operations apply it to one axis:
// they read its AxisConfig, write its AxisShadow (staging each register with
// its dirty bit) and never access the card. They take the axis's command lock
// (recursive, so a handler that holds it may call them).
#pragma once

#include <cstdint>

namespace tkx::core {

namespace profile {

// Speed multiplier (register 0x1c) and the pulses/s of one speed step.
struct SpeedScale {
    uint32_t multiplier;
    double unit;
};

// The multiplier for a maximum speed: the speed is taken into 81.91 .. 8e6
// (NaN counts as the slowest), m = trunc(1007.080078125 / (v / 8191.0)).
SpeedScale SpeedMultiplierFor(double maxSpeed);

// Rounds q (already a count of steps, plus 0.5 for rounding) toward zero and
// clamps it to lo..hi. A quotient beyond the 32-bit range saturates to the
// bound on its side; NaN gives lo.
uint32_t ClampedSteps(double q, uint32_t lo, uint32_t hi);

// Steps of a speed or rate x at the unit: ClampedSteps(x / unit + 0.5, lo, hi).
uint32_t StepsOf(double x, double unit, uint32_t lo, uint32_t hi);

// Which rule of the S-curve computation gave the result.
enum class SCurvePath : uint8_t {
    Full,               // both plateaus, the move is long enough
    NoAccPlateauDec,    // no acceleration plateau, deceleration plateau
    NoAccPlateauNoDec,  // no plateau at all, full peak
    ReducedPeak,        // peak lowered, both constant-acceleration phases kept
    SearchSettled,      // bisection within 2 pulses of the distance
    SearchExhausted,    // bisection used up its halvings, peak of the reduced-peak rule
    Unsettled,          // nothing settled: a flat profile at the best peak found
};

struct SCurveResult {
    double decelDistance;  // from the peak down to the end velocity
    double velocity[4];    // w1..w4
    SCurvePath path;
    uint32_t halvings;     // bisection steps actually run
};

// S-curve breakpoints and deceleration distance for start velocity vs, maximum
// vm, end velocity ve, acceleration a, jerk j (> 0) and distance d. Always
// finishes in bounded time; every output is finite when the inputs are.
SCurveResult CalcSCurve(double vs, double vm, double ve, double a, double j, double d);

// Duration in seconds of a trapezoid or triangle move over |distance|. A rate
// of 0 (or below 1e-9) means the move has no such phase; the result is always
// finite and never negative for finite inputs (0 when it cannot be computed).
double MoveTime(double distance, double startVel, double velocity, double acc, double dec);

}  // namespace profile

// Register 0x1c and speedUnit of the axis from a speed in pulses/s.
void MCCP_CalcSpeedMultiplier(int32_t axis, double maxSpeed);

// Constant-speed profile: start, drive and end speed all `velocity`, reached
// within a millisecond. scaleFromVelocity 1 takes the multiplier from velocity,
// any other value from the axis's maxVel.
void MCCP_SetVelocityProfile(int32_t axis, uint8_t scaleFromVelocity, double velocity);

// Trapezoid (|jerk| <= 1e-9) or S-curve profile. For an S-curve the move's
// pulse count must already be staged in register 0x00.
void MCCP_SetMoveProfile(int32_t axis, uint8_t scaleFromVelocity, double startVel,
                         double velocity, double acc, double dec, double jerk);

// Fills sCurveDecelDistance and sCurveVelocity of the axis.
void MCCP_CalcSCurve(int32_t axis, double startVel, double maxVel, double endVel, double acc,
                     double jerk, double distance);

// *time := duration of a trapezoid move (profile::MoveTime). Returns 0, or -1
// for a null time.
int32_t MCCP_CalcMoveTime(double distance, double startVel, double velocity, double acc,
                          double dec, double* time);

}  // namespace tkx::core
