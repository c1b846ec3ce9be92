// The exports the frame tests call: the library's own where they exist, and
// a few declared here on the export frame for codes whose exports come later
// (to exercise the list checks and result maps).
#pragma once

#include <cstdint>

#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/state.h"
#include "tkx/ravik.h"

namespace tkx::test {

using api::Bits;
using api::Check;
using api::ExportCall;
using api::ExportDecl;
using api::ResultMap;
namespace fun = api::fun;

// AXC_SetEncoder: own admission (support, AB_ENCODER, MCCP_IsAxisBusy).
inline int32_t T_SetEncoder(int32_t axis, int32_t count) { return AXC_SetEncoder(axis, count); }

// AXC_SetOutMode: map B; mode 0 or 1; the third argument reserved.
inline int32_t T_SetOutMode(int32_t axis, uint32_t mode, uint32_t reserved) {
    return AXC_SetOutMode(axis, mode, reserved);
}

// AXC_SetOverride: CHK_Override, percent 0..10000.
inline int32_t T_SetOverride(int32_t axis, double percent) {
    return AXC_SetOverride(axis, percent, 0, 0);
}

// AXC_MoveAbsolute: CHK_Move, a position that is a counter value.
inline int32_t T_MoveAbsolute(int32_t axis, double position, double vel, double acc, double dec,
                              double jerk) {
    return AXC_MoveAbsolute(axis, position, vel, acc, dec, jerk);
}

// AXC_ReadActualPosition: no admission, an out-parameter written on success.
inline int32_t T_ReadActualPosition(int32_t axis, double* position) {
    return AXC_ReadActualPosition(axis, position);
}

// AXC_MultiStop: a caller's list of 2..8 axes, CHK_Stop, AB_STOP on each.
inline int32_t T_MultiStop(int32_t n, MultiParam axes) { return AXC_MultiStop(n, axes, {}, {}); }

// AXC_GroupStop: the group's members checked as numbers (one card), CHK_GroupStop.
inline int32_t T_GroupStop(int32_t group) { return AXC_GroupStop(group); }

// AXC_MoveLinear-like list check: axes on one card (sends CMD_MoveLinear,
// whose handler comes later).
inline int32_t T_MoveLinear(int32_t n, MultiParam axes) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveLinear,
                                      .cmd = core::CMD_MoveLinear,
                                      .check = Check::LinearMove,
                                      .axisBusy = core::AB_LINEAR_ABSOLUTE,
                                      .sameCard = true};
    ExportCall call(kDecl);
    call.Axes(n, axes);
    return call.Run();
}

// AXC_EnableSysAlm: a card export, card admission, CB_ENABLE_LOW.
inline int32_t T_EnableSysAlm(int32_t card, uint32_t enable) {
    return AXC_EnableSysAlm(card, enable);
}

// AXC_CheckSysAlarm: the card message with its numbers, card type 22 refused
// with the export's own FUN.
inline int32_t T_CheckSysAlarm(int32_t card, uint32_t* alarm) {
    return AXC_CheckSysAlarm(card, alarm);
}

// AXC_GetMaxAxe: returns the count itself.
inline int32_t T_GetMaxAxe() { return AXC_GetMaxAxe(); }

// A multi-axis command whose members hold AB_HOME while it runs (for the
// admission tests of overlapping lists): immediate stops of its members.
inline int32_t T_HoldMembers(int32_t n, MultiParam axes) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_MultiHome,
        .cmd = core::CMD_MultiImmediateStop,
        .check = Check::Inline,
        .admit = {.fun = fun::CHK_Move, .axisBytes = Bits({core::AB_HOME})},
        .axisBusy = core::AB_HOME};
    ExportCall call(kDecl);
    call.Axes(n, axes);
    for (int32_t i = 0; i < call.memberCount(); ++i)
        call.block().SetParamI32(4 * static_cast<size_t>(i), call.members()[i]);
    return call.Run();
}

inline MultiParam AxesOf(std::initializer_list<int32_t> list) {
    MultiParam p{};
    int i = 0;
    for (int32_t a : list) p.iValue[i++] = a;
    return p;
}

}  // namespace tkx::test
