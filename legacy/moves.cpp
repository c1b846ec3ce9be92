// Point, velocity and homing moves of one axis, from the speed tables:
// con_ moves at the constant speed without ramps, fast_ moves with the
// profile. Each writes the start velocity (parameter 20) where its kind does,
// then makes one motion-library call.
#include "legacy/moves.h"

using namespace tkx::legacy;

// ---- One axis ---------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL con_pmove(int32_t axis, double distance) {
    // The table entries are read once, before the state check. An axis outside 1..32 gets the
    // defaults, and the export refuses that axis.
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    // The start velocity is written as the constant speed, so with acc, dec and jerk at 0 the move
    // runs at one speed. If the write is refused, the move is not sent.
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.con); })
        .Call([&] { return AXC_MoveRelative(axis, distance, s.con, 0, 0, 0); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_pmove(int32_t axis, double distance) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveRelative(axis, distance, s.max, s.acc, s.dec, s.jerk); });
    return f.Result();
}

// Unlike con_pmove, this function makes no start-velocity write.
SENDRA_API int32_t TKX_CALL con_pmove_to(int32_t axis, double position) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_MoveAbsolute(axis, position, s.con, 0, 0, 0); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_pmove_to(int32_t axis, double position) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveAbsolute(axis, position, s.max, s.acc, s.dec, s.jerk); });
    return f.Result();
}

// The direction is passed unchecked, unlike in the homings.
SENDRA_API int32_t TKX_CALL con_vmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_MoveVelocity(axis, s.con, 0, 0, 0, direction); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_vmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] { return AXC_MoveVelocity(axis, s.max, s.acc, s.dec, 0, direction); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL con_hmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    // A direction other than 1 or -1 logs message 25 and skips both calls, so parameter 20 is left
    // unwritten.
    f.Check(direction == 1 || direction == -1, "con_hmove: Input Parameter error")
        .Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.con); })
        .Call([&] {
            // The homing velocity carries the direction's sign: direction -1 with a constant speed
            // of 2000 gives -2000.
            return AXC_HomeWithParameter(axis, 0.0, static_cast<uint32_t>(s.homeMode),
                                         direction * s.con, kZeroVel, kConHomeAcc);
        });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL fast_hmove(int32_t axis, int32_t direction) {
    const AxisSpeeds s = SpeedsOf(axis);
    Frame f;
    f.Check(direction == 1 || direction == -1, "fast_hmove: Input Parameter error")
        .Call([&] { return AXC_WriteParameter(axis, kParamStartSpeed, s.start); })
        .Call([&] {
            return AXC_HomeWithParameter(axis, 0.0, static_cast<uint32_t>(s.homeMode),
                                         direction * s.max, kZeroVel, s.acc);
        });
    return f.Result();
}

