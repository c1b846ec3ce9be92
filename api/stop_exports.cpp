// Stop and override exports: decelerating and immediate stops of one axis, of
// a list of axes and of an interpolation group's members, and the speed
// override of a moving axis. They record nothing after success.
#include "api/frame.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// This is the inclusive-looking upper bound passed to Between. With the lower bound 0.0, an
// override of 150.5 is inside the range.
constexpr double kMaxOverridePercent = 10000.0;

// Only the axis is registered and no parameter is staged. The check and the busy marker come
// entirely from decl.
int32_t StopOne(const ExportDecl& decl, int32_t axis) {
    ExportCall call(decl);
    call.Axis(axis);
    return call.Run();
}

// The block carries the n axes at 0 (i32[8], the rest 0).
int32_t StopList(const ExportDecl& decl, int32_t n, const MultiParam& axes) {
    // Axes takes the count and the list before any parameter is written.
    ExportCall call(decl);
    call.Axes(n, axes);
    // The loop runs over memberCount and members, not over n and axes directly, so it writes only
    // what Axes accepted. Member i goes to byte 4*i: for three axes, offsets 0, 4 and 8.
    for (int32_t i = 0; i < call.memberCount(); ++i)
        call.block().SetParamI32(4 * static_cast<size_t>(i), call.members()[i]);
    return call.Run();
}

// The group index is the only input. decl's sameCard and groupMembers settings decide how the
// group's axes are handled.
int32_t StopGroup(const ExportDecl& decl, int32_t group) {
    ExportCall call(decl);
    call.Group(group);
    return call.Run();
}

// The override is accepted as a double. It is checked against the 0 to kMaxOverridePercent range
// and then staged as the only parameter.
int32_t Override(const ExportDecl& decl, int32_t axis, double percent) {
    ExportCall call(decl);
    call.Axis(axis).Between(percent, 0.0, kMaxOverridePercent);
    // The percent is staged as a double at parameter offset 0, after the range check has run.
    call.block().SetParamF64(0, percent);
    return call.Run();
}

}  // namespace

// The reserved argument is ignored. This differs from AXC_Stop only in cmd and in the
// AB_IMMEDIATE_STOP busy marker.
RAVIK_API int32_t TKX_CALL AXC_ImmediateStop(int32_t axis, int32_t reserved) {
    (void)reserved;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ImmediateStop,
                                      .cmd = core::CMD_ImmediateStop,
                                      .check = Check::Stop,
                                      .axisBusy = core::AB_IMMEDIATE_STOP};
    return StopOne(kDecl, axis);
}

RAVIK_API int32_t TKX_CALL AXC_Stop(int32_t axis, double reserved1, double reserved2) {
    (void)reserved1;
    (void)reserved2;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_Stop,
                                      .cmd = core::CMD_Stop,
                                      .check = Check::Stop,
                                      .axisBusy = core::AB_STOP};
    return StopOne(kDecl, axis);
}

// The reserved argument is ignored. The list path takes n and axes by value and hands them to
// StopList.
RAVIK_API int32_t TKX_CALL AXC_MultiImmediateStop(int32_t n, MultiParam axes, int32_t reserved) {
    (void)reserved;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiImmediateStop,
                                      .cmd = core::CMD_MultiImmediateStop,
                                      .check = Check::Stop,
                                      .axisBusy = core::AB_IMMEDIATE_STOP};
    return StopList(kDecl, n, axes);
}

// Both reserved lists are ignored; only n and axes reach the card.
RAVIK_API int32_t TKX_CALL AXC_MultiStop(int32_t n, MultiParam axes, MultiParam reserved1,
                                         MultiParam reserved2) {
    (void)reserved1;
    (void)reserved2;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_MultiStop,
                                      .cmd = core::CMD_MultiStop,
                                      .check = Check::Stop,
                                      .axisBusy = core::AB_STOP};
    return StopList(kDecl, n, axes);
}

// Group stops use Check::GroupStop and set sameCard and groupMembers. Group and list variants pair
// with the same AB_IMMEDIATE_STOP or AB_STOP markers as the single-axis stops.
RAVIK_API int32_t TKX_CALL AXC_GroupImmediateStop(int32_t group) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GroupImmediateStop,
                                      .cmd = core::CMD_GroupImmediateStop,
                                      .check = Check::GroupStop,
                                      .axisBusy = core::AB_IMMEDIATE_STOP,
                                      .sameCard = true,
                                      .groupMembers = true};
    return StopGroup(kDecl, group);
}

RAVIK_API int32_t TKX_CALL AXC_GroupStop(int32_t group) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GroupStop,
                                      .cmd = core::CMD_GroupStop,
                                      .check = Check::GroupStop,
                                      .axisBusy = core::AB_STOP,
                                      .sameCard = true,
                                      .groupMembers = true};
    return StopGroup(kDecl, group);
}

RAVIK_API int32_t TKX_CALL AXC_SetOverride(int32_t axis, double percent, double reserved1,
                                           double reserved2) {
    (void)reserved1;
    (void)reserved2;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetOverride,
                                      .cmd = core::CMD_SetOverride,
                                      .check = Check::Override,
                                      .axisBusy = core::AB_OVERRIDE};
    return Override(kDecl, axis, percent);
}

RAVIK_API int32_t TKX_CALL AXC_SetOverride_ex(int32_t axis, double percent, double reserved1,
                                              double reserved2) {
    (void)reserved1;
    (void)reserved2;
    // This shares Override and its range with AXC_SetOverride but sends CMD_SetOverride_ex under
    // Check::OverrideEx.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetOverride,
                                      .cmd = core::CMD_SetOverride_ex,
                                      .check = Check::OverrideEx,
                                      .axisBusy = core::AB_OVERRIDE};
    return Override(kDecl, axis, percent);
}
