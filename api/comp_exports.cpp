// Backlash and lead-screw (pitch) compensation exports and the on-the-fly
// target change of a running point move.
//
// Six of them send one command to the portal, whose leaves keep the state;
// AXC_SetLeadscrewComp and AXC_EnableLeadscrewComp send none and write the
// axis's table and switch themselves, under the axis's command lock, between
// the setting and the clearing of their busy byte. None records anything
// after success.
#include <cmath>

#include "api/frame.h"
#include "core/locks.h"
#include "core/moves.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// Codes the two exports without a command print in their messages.
constexpr uint32_t kCodeSetLeadscrewComp = 0x104E0001;
constexpr uint32_t kCodeEnableLeadscrewComp = 0x104F0001;

constexpr int32_t kMinTablePoints = 2;
constexpr double kEps = 1e-9;
constexpr const char* kAboveInterval = "Compensation value is greater than interval";

// An axis with no command block: what the single-axis command exports share.
int32_t AxisOnly(const ExportDecl& decl, int32_t axis) {
    ExportCall call(decl);
    call.Axis(axis);
    return call.Run();
}

// The u32 at 0 and the f64 at 4 of CMD_SetAxisLJ, CMD_SetAxisLJValue and
// CMD_UpdatePosition.
void PutWordAndValue(ExportCall& call, uint32_t word, double value) {
    call.block().SetParamU32(0, word);
    call.block().SetParamF64(4, value);
}

// A table value: a number, and not above the spacing of the points.
void CheckTableValue(ExportCall& call, double v, double spacing) {
    call.Finite(v).Require(!(v - spacing > kEps), kAboveInterval);
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_SetBacklash(int32_t axis, double amount, double reserved) {
    (void)reserved;
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetBacklash,
        .cmd = core::CMD_SetBacklash,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetBacklash,
                  .support = true,
                  .axisBytes = Bits({core::AB_SET_BACKLASH})},
        .axisBusy = core::AB_SET_BACKLASH};
    ExportCall call(kDecl);
    // Positive, at least 1e-9, and a pulse count a point move can add it to.
    call.Axis(axis).Velocity(amount).Require(amount <= core::kMaxPointPulses);
    call.block().SetParamF64(0, amount);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_StartBacklash(int32_t axis) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_StartBacklash,
                                      .cmd = core::CMD_StartBacklash,
                                      .check = Check::Backlash,
                                      .axisBusy = core::AB_BACKLASH};
    return AxisOnly(kDecl, axis);
}

RAVIK_API int32_t TKX_CALL AXC_EndBacklash(int32_t axis) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_EndBacklash,
                                      .cmd = core::CMD_EndBacklash,
                                      .check = Check::Backlash,
                                      .axisBusy = core::AB_BACKLASH};
    return AxisOnly(kDecl, axis);
}

RAVIK_API int32_t TKX_CALL AXC_UpdatePosition(int32_t axis, uint8_t mode, double position) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_UpdatePosition,
                                      .cmd = core::CMD_UpdatePosition,
                                      .check = Check::UpdatePosition,
                                      .axisBusy = core::AB_UPDATE_POSITION};
    ExportCall call(kDecl);
    call.Axis(axis);
    // An absolute target must be a counter value; a relative one a pulse
    // count (the portal refuses a sum that leaves the counter's range).
    if (mode == 1)
        call.Distance(position);
    else
        call.Position(position);
    call.Mode(mode);
    PutWordAndValue(call, mode, position);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetAxisLJ(int32_t axis, uint8_t enable, double spacing) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetAxisLJ,
                                      .cmd = core::CMD_SetAxisLJ,
                                      .check = Check::PitchComp,
                                      .axisBusy = core::AB_PITCH_ENABLE};
    ExportCall call(kDecl);
    call.Axis(axis).Velocity(spacing);  // positive, at least 1e-9
    PutWordAndValue(call, enable, spacing);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetAxisLJValue(int32_t axis, int32_t index, double value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetAxisLJValue,
                                      .cmd = core::CMD_SetAxisLJValue,
                                      .check = Check::PitchValue,
                                      .axisBusy = core::AB_PITCH_VALUE};
    ExportCall call(kDecl);
    call.Axis(axis)
        .Unsigned(static_cast<uint32_t>(index), 0, core::kPitchPoints - 1)
        .Finite(value);
    // A value that makes the points not rise: portal -9, which map A gives as -2.
    PutWordAndValue(call, static_cast<uint32_t>(index), value);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetLeadscrewComp(int32_t axis, int32_t points, double startPos,
                                                double length, const double* pos,
                                                const double* neg) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetLeadscrewComp,
                                      .cmd = kCodeSetLeadscrewComp,
                                      .check = Check::PitchValue,
                                      .axisBusy = core::AB_PITCH_VALUE};
    ExportCall call(kDecl);
    call.Axis(axis)
        .Require(points >= kMinTablePoints && points <= core::kPitchPoints)
        .Velocity(length)  // positive, at least 1e-9
        .Finite(startPos)
        .Require(pos != nullptr && neg != nullptr);
    const double spacing = call.ok() ? length / (points - 1) : 0.0;
    call.Require(std::isfinite(spacing));
    for (int32_t i = 0; call.ok() && i < points; ++i) {
        CheckTableValue(call, pos[i], spacing);
        CheckTableValue(call, neg[i], spacing);
    }
    // The table changes as a whole under the axis's command lock: a move
    // never sees a point count that does not belong to its values. The
    // switch (pitchEnabled) is not touched; neg only passes the test.
    return call.RunLocal([&]() -> int32_t {
        core::AxisLockGuard hold(axis);
        if (!hold) return -1;
        core::AxisConfig& cfg = core::AxisCfg(axis);
        for (int32_t i = 0; i < points; ++i) cfg.pitchPos[i] = pos[i];
        cfg.pitchSpacing = spacing;
        cfg.pitchPoints = points;
        cfg.pitchStart = startPos;
        return 0;
    });
}

RAVIK_API int32_t TKX_CALL AXC_EnableLeadscrewComp(int32_t axis, int32_t enable) {
    // The busy byte is 1 only while the switch is written (the family's
    // AXC_SetAxisLJ is refused meanwhile) and 0 when the export returns.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_EnableLeadscrewComp,
                                      .cmd = kCodeEnableLeadscrewComp,
                                      .check = Check::PitchComp,
                                      .axisBusy = core::AB_PITCH_ENABLE};
    ExportCall call(kDecl);
    call.Axis(axis).Unsigned(static_cast<uint32_t>(enable), 0, 1);
    // Without a loaded table a compensated move looks up no point (value 0).
    return call.RunLocal([&]() -> int32_t {
        core::AxisLockGuard hold(axis);
        if (!hold) return -1;
        core::AxisCfg(axis).pitchEnabled = static_cast<uint32_t>(enable);
        return 0;
    });
}
