// Multi-axis and linear interpolation exports: point moves, velocity moves
// and homings of two to eight axes, and straight lines of a list of axes of
// one card or of an interpolation group's members.
#include <cmath>

#include "api/frame.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

constexpr double kMinSwitchVel = 1e-9;
// A start velocity of AXC_MoveLinear below this magnitude counts as zero and is replaced by 1.0.
constexpr double kVelocityEps = 1e-9;

namespace msg {
// Messages that name which per-axis array failed; they are passed to the checks of the multi-axis
// exports.
constexpr const char* kVel = "Multi Vel Parameter error";
constexpr const char* kAcc = "Multi Acc Parameter error";
constexpr const char* kDec = "Multi Dec Parameter error";
constexpr const char* kJerk = "Multi Jerk Parameter error";
constexpr const char* kDir = "Multi Dir Parameter error";
constexpr const char* kHomeMode = "MultiHome Mode Parameter error";
constexpr const char* kHomeSwitchVel = "MultiHome SwtichVel Parameter error";
constexpr const char* kHomeZeroVel = "MultiHome ZeroVel Parameter error";
constexpr const char* kHomeAcc = "MultiHome Acc Parameter error";
constexpr const char* kMode = "Mode Parameter error";
}  // namespace msg

// Parameter-area offsets of entry k of an array.
size_t F64At(size_t base, int32_t k) { return base + 8 * static_cast<size_t>(k); }
// Worked offsets: I32At(288, 3) is 300 and F64At(32, 3) is 56.
size_t I32At(size_t base, int32_t k) { return base + 4 * static_cast<size_t>(k); }

// The accepted axes at 0 (i32[8], the rest 0).
void PutAxes(ExportCall& call) {
    // Writes the members as Axes accepted them, in order, rather than the caller's raw axes array.
    for (int32_t k = 0; k < call.memberCount(); ++k)
        call.block().SetParamI32(I32At(0, k), call.members()[k]);
}
// All eight entries of a record's dValue / iValue.
void PutF64s(ExportCall& call, size_t base, const MultiParam& p) {
    // Copies all eight entries whatever the axis count, although only the first memberCount
    // entries were checked.
    for (int32_t k = 0; k < 8; ++k) call.block().SetParamF64(F64At(base, k), p.dValue[k]);
}
void PutI32s(ExportCall& call, size_t base, const MultiParam& p) {
    for (int32_t k = 0; k < 8; ++k) call.block().SetParamI32(I32At(base, k), p.iValue[k]);
}

// The per-axis profile checks of the multi-axis moves, each over all axes
// before the next: velocity, acceleration, deceleration, jerk.
void CheckProfiles(ExportCall& call, const MultiParam& velocity, const MultiParam& acceleration,
                   const MultiParam& deceleration, const MultiParam& jerk) {
    // Because each check runs over every axis before the next check starts, a bad velocity on the
    // last axis is met before a bad acceleration on the first.
    const int32_t n = call.memberCount();
    for (int32_t k = 0; k < n; ++k) call.Velocity(velocity.dValue[k], msg::kVel);
    for (int32_t k = 0; k < n; ++k) call.NonNegative(acceleration.dValue[k], msg::kAcc);
    for (int32_t k = 0; k < n; ++k) call.NonNegative(deceleration.dValue[k], msg::kDec);
    for (int32_t k = 0; k < n; ++k) call.NonNegative(jerk.dValue[k], msg::kJerk);
}

// Positions of the first n entries: counter values when absolute, pulse
// counts when relative; refused before any axis starts.
void CheckTargets(ExportCall& call, int32_t n, const MultiParam& position, bool absolute) {
    // n is the member count, so entries past it are not checked.
    for (int32_t k = 0; k < n; ++k) {
        if (absolute)
            call.Position(position.dValue[k]);
        else
            call.Distance(position.dValue[k]);
    }
}

// A group move: the group's members (valid, distinct and on one card, so at
// most the eight places of the block), the vector profile, the velocity
// capped at the group's maxVel.
int32_t GroupLine(const ExportDecl& decl, uint32_t moveKind, int32_t group,
                  const MultiParam& position, double velocity, double acceleration,
                  double deceleration, double jerk) {
    ExportCall call(decl);
    // Group fills the member list that memberCount and members read, so it must run before the
    // checks and the recording that use them.
    call.Group(group);
    call.Velocity(velocity).NonNegative(acceleration).NonNegative(deceleration).NonNegative(jerk);
    CheckTargets(call, call.memberCount(), position, moveKind == core::MK_LINEAR_ABSOLUTE);
    // Returns early so that the group's profile is fetched only for a call that passed every
    // check.
    if (!call.ok()) return call.result();
    const double maxVel = core::MCCP_GetGroupProfile(group).maxVel;
    // The velocity sent is the smaller of the request and the group's maxVel. For example, a
    // request of 500 against a maxVel of 300 sends 300.
    const double sent = velocity < maxVel ? velocity : maxVel;
    core::CmdBlock& b = call.block();
    // Positions fill all eight double places from 0 to 56 whatever the member count; the vector
    // profile follows at 64..88.
    for (int32_t k = 0; k < 8; ++k) b.SetParamF64(F64At(0, k), position.dValue[k]);
    b.SetParamF64(64, sent);
    b.SetParamF64(72, acceleration);
    b.SetParamF64(80, deceleration);
    b.SetParamF64(88, jerk);
    // The group move is recorded with the capped velocity, not the requested one.
    return call.Run([&](const core::CmdBlock&) {
        RecordGroupMove(group, call.members(), call.memberCount(), moveKind, sent, acceleration,
                        deceleration, jerk);
    });
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_MultiMove(int32_t n, MultiParam axes, MultiParam position,
                                         MultiParam velocity, MultiParam acceleration,
                                         MultiParam deceleration, MultiParam jerk, uint32_t mode) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiMove,
                                      .cmd = core::CMD_MultiMove,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_ABSOLUTE};
    ExportCall call(kDecl);
    // Axes fills the member list from n and axes, and every later loop runs over memberCount.
    call.Axes(n, axes);
    CheckProfiles(call, velocity, acceleration, deceleration, jerk);
    call.Unsigned(mode, 0, 1);
    CheckTargets(call, call.memberCount(), position, mode == 0);
    // mode 0 is absolute and 1 is relative. The busy bit is replaced here to match the mode,
    // overriding AB_MOVE_ABSOLUTE from the declaration.
    call.AxisBusy(mode == 0 ? core::AB_MOVE_ABSOLUTE : core::AB_MOVE_RELATIVE);
    // Block layout: axes as i32[8] at 0, then five f64[8] arrays 64 bytes apart at 32, 96, 160,
    // 224 and 288, and mode at 352.
    PutAxes(call);
    PutF64s(call, 32, position);
    PutF64s(call, 96, velocity);
    PutF64s(call, 160, acceleration);
    PutF64s(call, 224, deceleration);
    PutF64s(call, 288, jerk);
    call.block().SetParamU32(352, mode);
    return call.Run([&](const core::CmdBlock&) {
        // Each member is recorded with its own profile, pairing entry k with members()[k].
        const uint32_t kind = mode == 0 ? core::MK_ABSOLUTE : core::MK_RELATIVE;
        for (int32_t k = 0; k < call.memberCount(); ++k)
            RecordMove(call.members()[k], kind, velocity.dValue[k], acceleration.dValue[k],
                       deceleration.dValue[k], jerk.dValue[k]);
    });
}

RAVIK_API int32_t TKX_CALL AXC_MultiVelocity(int32_t n, MultiParam axes, MultiParam velocity,
                                             MultiParam acceleration, MultiParam deceleration,
                                             MultiParam jerk, MultiParam direction) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiVelocity,
                                      .cmd = core::CMD_MultiVelocity,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_VELOCITY};
    ExportCall call(kDecl);
    call.Axes(n, axes);
    CheckProfiles(call, velocity, acceleration, deceleration, jerk);
    // Each member's direction must be exactly 1 or -1.
    for (int32_t k = 0; k < call.memberCount(); ++k)
        call.Require(direction.iValue[k] == 1 || direction.iValue[k] == -1, msg::kDir);
    PutAxes(call);
    PutF64s(call, 32, velocity);
    PutF64s(call, 96, acceleration);
    PutF64s(call, 160, deceleration);
    PutF64s(call, 224, jerk);
    // Directions go as i32[8] at 288, after the four f64[8] arrays that start at 32.
    PutI32s(call, 288, direction);
    return call.Run([&](const core::CmdBlock&) {
        for (int32_t k = 0; k < call.memberCount(); ++k)
            RecordMove(call.members()[k], core::MK_VELOCITY, velocity.dValue[k],
                       acceleration.dValue[k], deceleration.dValue[k], jerk.dValue[k]);
    });
}

RAVIK_API int32_t TKX_CALL AXC_MultiHome(int32_t n, MultiParam axes, MultiParam homePos,
                                         MultiParam mode, MultiParam switchVel,
                                         MultiParam zeroVel, MultiParam acceleration) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiHome,
                                      .cmd = core::CMD_MultiHome,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_HOME};
    ExportCall call(kDecl);
    call.Axes(n, axes);
    const int32_t m = call.memberCount();
    // Mode and switch velocity axis by axis; either sign of the switch
    // velocity: it gives the search direction.
    for (int32_t k = 0; k < m; ++k) {
        // The int32 mode is cast to unsigned, so -1 becomes 4294967295 and fails the 0..3 range.
        call.Unsigned(static_cast<uint32_t>(mode.iValue[k]), 0, 3, msg::kHomeMode);
        const double sv = switchVel.dValue[k];
        call.Require(std::isfinite(sv) && std::fabs(sv) >= kMinSwitchVel, msg::kHomeSwitchVel);
    }
    // zeroVel is checked as a velocity although the homing never reads it.
    for (int32_t k = 0; k < m; ++k) call.Velocity(zeroVel.dValue[k], msg::kHomeZeroVel);
    for (int32_t k = 0; k < m; ++k) call.NonNegative(acceleration.dValue[k], msg::kHomeAcc);
    // Each home position becomes a counter when its homing completes.
    for (int32_t k = 0; k < m; ++k) call.Position(homePos.dValue[k]);
    // Layout: axes at 0, homePos as f64[8] at 32, and mode as i32[8] at 96, which takes 32 bytes.
    // That puts switchVel at 128, zeroVel at 192 and acceleration at 256.
    PutAxes(call);
    PutF64s(call, 32, homePos);
    PutI32s(call, 96, mode);
    PutF64s(call, 128, switchVel);
    PutF64s(call, 192, zeroVel);
    PutF64s(call, 256, acceleration);
    // Only the move kind is recorded for each member.
    return call.Run([&](const core::CmdBlock&) {
        for (int32_t k = 0; k < call.memberCount(); ++k)
            RecordMoveKind(call.members()[k], core::MK_HOME);
    });
}

RAVIK_API int32_t TKX_CALL AXC_MoveLinear(int32_t n, MultiParam axes, MultiParam position,
                                          double startVel, double velocity, double acceleration,
                                          double deceleration, double jerk, uint32_t mode) {
    // Both modes hold AB_LINEAR_ABSOLUTE.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveLinear,
                                      .cmd = core::CMD_MoveLinear,
                                      .check = Check::LinearMove,
                                      .axisBusy = core::AB_LINEAR_ABSOLUTE,
                                      .sameCard = true};
    ExportCall call(kDecl);
    // startVel only has to be non-negative; the Velocity check applies to velocity alone.
    call.Axes(n, axes)
        .Velocity(velocity)
        .NonNegative(startVel)
        .NonNegative(acceleration)
        .NonNegative(deceleration)
        .NonNegative(jerk)
        .Unsigned(mode, 0, 1, msg::kMode);
    CheckTargets(call, call.memberCount(), position, mode == 0);
    // A start velocity with magnitude under 1e-9, including 0, is sent as 1.0; other values go
    // unchanged, so 0.5 stays 0.5.
    const double start = std::fabs(startVel) < kVelocityEps ? 1.0 : startVel;
    PutAxes(call);
    // Positions as f64[8] at 32..95, then start, velocity, acceleration, deceleration and jerk at
    // 96..128, and mode at 136.
    PutF64s(call, 32, position);
    core::CmdBlock& b = call.block();
    b.SetParamF64(96, start);
    b.SetParamF64(104, velocity);
    b.SetParamF64(112, acceleration);
    b.SetParamF64(120, deceleration);
    b.SetParamF64(128, jerk);
    b.SetParamU32(136, mode);
    // Unlike the point moves, the record keeps only the members and the kind, with no profile.
    return call.Run([&](const core::CmdBlock&) {
        RecordLinearMove(call.members(), call.memberCount(),
                         mode == 0 ? core::MK_LINEAR_ABSOLUTE : core::MK_LINEAR_RELATIVE);
    });
}

RAVIK_API int32_t TKX_CALL AXC_MoveLinearAbsolute(int32_t group, MultiParam position,
                                                  double velocity, double acceleration,
                                                  double deceleration, double jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveLinearAbsolute,
                                      .cmd = core::CMD_MoveLinearAbsolute,
                                      .check = Check::LinearMove,
                                      .axisBusy = core::AB_LINEAR_ABSOLUTE,
                                      .sameCard = true,
                                      .groupMembers = true};
    // The absolute and relative group lines differ only in command, busy bit and move kind, and
    // GroupLine uses the kind to choose the position check.
    return GroupLine(kDecl, core::MK_LINEAR_ABSOLUTE, group, position, velocity, acceleration,
                     deceleration, jerk);
}

RAVIK_API int32_t TKX_CALL AXC_MoveLinearRelative(int32_t group, MultiParam distance,
                                                  double velocity, double acceleration,
                                                  double deceleration, double jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveLinearRelative,
                                      .cmd = core::CMD_MoveLinearRelative,
                                      .check = Check::LinearMove,
                                      .axisBusy = core::AB_LINEAR_RELATIVE,
                                      .sameCard = true,
                                      .groupMembers = true};
    return GroupLine(kDecl, core::MK_LINEAR_RELATIVE, group, distance, velocity, acceleration,
                     deceleration, jerk);
}
