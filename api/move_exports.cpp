// Single-axis motion exports: point moves to a position and by a distance, a
// continuous move and a homing search.
#include <cmath>

#include "api/frame.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// Smallest switch velocity magnitude the homing accepts. For example, 0 and 1e-10 are refused, and
// NaN or an infinity fails the isfinite test.
constexpr double kMinSwitchVel = 1e-9;

// The five doubles of a point move, at 0, 8, 16, 24, 32.
int32_t PointMove(const ExportDecl& decl, uint32_t moveKind, int32_t axis, double value,
                  double velocity, double acceleration, double deceleration, double jerk) {
    // The velocity goes through Velocity, while acceleration, deceleration and jerk are checked
    // only with NonNegative.
    ExportCall call(decl);
    call.Axis(axis).Velocity(velocity).NonNegative(acceleration).NonNegative(deceleration).NonNegative(
        jerk);
    // An absolute position must be a counter value, a distance a pulse count.
    if (moveKind == core::MK_ABSOLUTE)
        call.Position(value);
    else
        call.Distance(value);
    core::CmdBlock& b = call.block();
    b.SetParamF64(0, value);
    b.SetParamF64(8, velocity);
    b.SetParamF64(16, acceleration);
    b.SetParamF64(24, deceleration);
    b.SetParamF64(32, jerk);
    // RecordMove receives the same profile that was placed in the block, together with the kind
    // chosen by the caller, so absolute and relative moves are recorded apart.
    return call.Run([&](const core::CmdBlock&) {
        RecordMove(axis, moveKind, velocity, acceleration, deceleration, jerk);
    });
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_MoveAbsolute(int32_t axis, double position, double velocity,
                                            double acceleration, double deceleration,
                                            double jerk) {
    // The two point moves differ only in their declaration (command and busy bit) and in the kind
    // they pass to PointMove.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveAbsolute,
                                      .cmd = core::CMD_MoveAbsolute,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_ABSOLUTE};
    return PointMove(kDecl, core::MK_ABSOLUTE, axis, position, velocity, acceleration,
                     deceleration, jerk);
}

RAVIK_API int32_t TKX_CALL AXC_MoveRelative(int32_t axis, double distance, double velocity,
                                            double acceleration, double deceleration,
                                            double jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveRelative,
                                      .cmd = core::CMD_MoveRelative,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_RELATIVE};
    return PointMove(kDecl, core::MK_RELATIVE, axis, distance, velocity, acceleration,
                     deceleration, jerk);
}

RAVIK_API int32_t TKX_CALL AXC_MoveVelocity(int32_t axis, double velocity, double acceleration,
                                            double deceleration, double jerk, int32_t direction) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveVelocity,
                                      .cmd = core::CMD_MoveVelocity,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_VELOCITY};
    ExportCall call(kDecl);
    // direction must be exactly 1 or -1; 0 and every other value are refused.
    call.Axis(axis)
        .Velocity(velocity)
        .NonNegative(acceleration)
        .NonNegative(deceleration)
        .NonNegative(jerk)
        .Require(direction == 1 || direction == -1);
    // Four doubles at 0, 8, 16 and 24, then the direction as a signed word at 32.
    core::CmdBlock& b = call.block();
    b.SetParamF64(0, velocity);
    b.SetParamF64(8, acceleration);
    b.SetParamF64(16, deceleration);
    b.SetParamF64(24, jerk);
    b.SetParamI32(32, direction);
    return call.Run([&](const core::CmdBlock&) {
        RecordMove(axis, core::MK_VELOCITY, velocity, acceleration, deceleration, jerk);
    });
}

RAVIK_API int32_t TKX_CALL AXC_HomeWithParameter(int32_t axis, double homePos, uint32_t mode,
                                                 double switchVel, double zeroVel,
                                                 double acceleration) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_HomeWithParameter,
                                      .cmd = core::CMD_HomeWithParameter,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_HOME};
    ExportCall call(kDecl);
    // Either sign of the switch velocity: it gives the search direction.
    // zeroVel travels in the block and is never read.
    call.Axis(axis)
        .Unsigned(mode, 0, 3)
        .Require(std::isfinite(switchVel) && std::fabs(switchVel) >= kMinSwitchVel)
        .NonNegative(acceleration)
        .Position(homePos);  // it becomes the counter when the homing completes
    // The widths are mixed: homePos is at 0 and a 4-byte mode at 8, so the doubles that follow sit
    // at 12, 20 and 28 rather than on 8-byte steps.
    core::CmdBlock& b = call.block();
    b.SetParamF64(0, homePos);
    b.SetParamU32(8, mode);
    b.SetParamF64(12, switchVel);
    b.SetParamF64(20, zeroVel);
    b.SetParamF64(28, acceleration);
    // Only the move kind is recorded for a homing, not a profile as the point moves record.
    return call.Run([&](const core::CmdBlock&) { RecordMoveKind(axis, core::MK_HOME); });
}
