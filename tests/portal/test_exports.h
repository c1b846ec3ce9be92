// Exports declared in the tests on the export frame, in the shape the export
// families will declare theirs, sending codes the portal serves today (and a
// few it does not, to exercise the result maps).
#pragma once

#include <cstdint>

#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/state.h"

namespace tkx::test {

using api::Bits;
using api::Check;
using api::ExportCall;
using api::ExportDecl;
using api::ResultMap;
namespace fun = api::fun;

// AXC_SetEncoder: own admission (support, AB_ENCODER, MCCP_IsAxisBusy).
inline int32_t T_SetEncoder(int32_t axis, int32_t count) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetEncoder,
        .cmd = core::CMD_SetEncoder,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetEncoder, .support = true,
                  .axisBytes = Bits({core::AB_ENCODER}), .axisBusy = true},
        .axisBusy = core::AB_ENCODER};
    ExportCall call(kDecl);
    call.Axis(axis);
    call.block().SetParamI32(0, count);
    return call.Run();
}

// AXC_SetOutMode: map B; mode 0 or 1; the third argument reserved.
inline int32_t T_SetOutMode(int32_t axis, uint32_t mode, uint32_t reserved) {
    (void)reserved;
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetOutMode,
        .cmd = core::CMD_SetOutMode,
        .map = ResultMap::B,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetOutMode, .support = true,
                  .axisBytes = Bits({core::AB_OUT_MODE}), .axisBusy = true},
        .axisBusy = core::AB_OUT_MODE};
    ExportCall call(kDecl);
    call.Axis(axis).Unsigned(mode, 0, 1);
    call.block().SetParamU32(0, mode);
    return call.Run();
}

// AXC_SetOverride: CHK_Override, percent 0..10000.
inline int32_t T_SetOverride(int32_t axis, double percent) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetOverride,
                                      .cmd = core::CMD_SetOverride,
                                      .check = Check::Override,
                                      .axisBusy = core::AB_OVERRIDE};
    ExportCall call(kDecl);
    call.Axis(axis).Between(percent, 0.0, 10000.0);
    call.block().SetParamF64(0, percent);
    return call.Run();
}

// AXC_MoveAbsolute: CHK_Move, a position that is a counter value.
inline int32_t T_MoveAbsolute(int32_t axis, double position, double vel, double acc, double dec,
                              double jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MoveAbsolute,
                                      .cmd = core::CMD_MoveAbsolute,
                                      .check = Check::Move,
                                      .axisBusy = core::AB_MOVE_ABSOLUTE};
    ExportCall call(kDecl);
    call.Axis(axis).Position(position).Velocity(vel).NonNegative(acc).NonNegative(dec).NonNegative(
        jerk);
    core::CmdBlock& b = call.block();
    b.SetParamF64(0, position);
    b.SetParamF64(8, vel);
    b.SetParamF64(16, acc);
    b.SetParamF64(24, dec);
    b.SetParamF64(32, jerk);
    return call.Run([&](const core::CmdBlock&) {
        api::RecordMove(axis, core::MK_ABSOLUTE, vel, acc, dec, jerk);
    });
}

// AXC_ReadActualPosition: no admission, an out-parameter written on success.
inline int32_t T_ReadActualPosition(int32_t axis, double* position) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadActualPosition,
                                      .cmd = core::CMD_ReadActualPosition};
    ExportCall call(kDecl);
    call.Axis(axis).Out(position);
    return call.Run([&](const core::CmdBlock& b) { *position = b.ResultF64(0); });
}

// AXC_MultiStop: a caller's list of 2..8 axes, CHK_Stop, AB_STOP on each.
inline int32_t T_MultiStop(int32_t n, MultiParam axes) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiStop,
                                      .cmd = core::CMD_MultiStop,
                                      .check = Check::Stop,
                                      .axisBusy = core::AB_STOP};
    ExportCall call(kDecl);
    call.Axes(n, axes);
    for (int32_t i = 0; i < call.memberCount(); ++i)
        call.block().SetParamI32(4 * static_cast<size_t>(i), call.members()[i]);
    return call.Run();
}

// AXC_GroupStop: the group's members checked as numbers (one card), CHK_GroupStop.
inline int32_t T_GroupStop(int32_t group) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GroupStop,
                                      .cmd = core::CMD_GroupStop,
                                      .check = Check::GroupStop,
                                      .axisBusy = core::AB_STOP,
                                      .sameCard = true,
                                      .groupMembers = true};
    ExportCall call(kDecl);
    call.Group(group);
    return call.Run();
}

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
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_EnableSysAlm,
        .cmd = core::CMD_EnableSysAlm,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_EnableSysAlm, .ioCard = true,
                  .cardBytes = Bits({core::CB_ENABLE_LOW})},
        .cardBusy = core::CB_ENABLE_LOW};
    ExportCall call(kDecl);
    call.Card(card).Unsigned(enable, 0, 1);
    call.block().SetParamU32(0, enable);
    return call.Run();
}

// AXC_CheckSysAlarm: the card message with its numbers, card type 22 refused
// with the export's own FUN.
inline int32_t T_CheckSysAlarm(int32_t card, uint32_t* alarm) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_CheckSysAlarm,
                                      .cmd = core::CMD_CheckSysAlarm,
                                      .check = Check::Inline,
                                      .admit = {.ioCard = true},
                                      .cardText = "%d %d CardNo Parameter error",
                                      .cardTextNumbers = true};
    ExportCall call(kDecl);
    call.Card(card).Out(alarm);
    return call.Run([&](const core::CmdBlock& b) { *alarm = b.ResultWord(0); });
}

// AXC_GetMaxAxe: returns the count itself.
inline int32_t T_GetMaxAxe() {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetMaxAxe, .cmd = core::CMD_GetMaxAxe};
    ExportCall call(kDecl);
    return call.Run([](const core::CmdBlock& b) { return b.ResultI32(0); });
}

// AXC_ReadInputFilter: map C (its leaf comes later: the portal answers -3).
inline int32_t T_ReadInputFilter(int32_t card, uint32_t group, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadInputFilter,
                                      .cmd = core::CMD_ReadInputFilter,
                                      .map = ResultMap::C};
    ExportCall call(kDecl);
    call.Card(card).Unsigned(group, 0, 1).Out(value);
    call.block().SetParamU32(0, group);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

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
