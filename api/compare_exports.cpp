// Position compare exports: the output selection, the three kinds of compare
// set-up (pulse, data table, equidistant series), the status and the stop.
//
// The axis's compareMode records which kind is set up, so that one kind is
// not set up on top of another until a stop.
#include "api/frame.h"
#include "core/compare.h"
#include "core/regmap.h"
#include "core/state.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

constexpr uint32_t kMaxWidth = 65535;
constexpr const char* kNoCompareOutput = "Axis not support position compare output";
constexpr const char* kInputLower = "Input parameter error";  // the points message

// The busy bytes of the three set-ups, which also refuse the stop.
constexpr uint32_t kSetupBytes =
    Bits({core::AB_COMPARE_PULSE, core::AB_COMPARE_LINEAR, core::AB_COMPARE_DATA});

uint32_t TypeOf(int32_t axis) { return core::CardTypeOf(core::CardOfAxis(axis)); }

// True when the axis's card type has a compare output at its position; types
// without compare at all pass here and are refused by admission.
bool HasCompareOutput(int32_t axis) {
    const uint32_t type = TypeOf(axis), k = core::AxisInCard(axis);
    if (type == core::kTypeTKXC) return k == 1 || k == 2;
    if (type == core::kTypeTKXD || type == core::kTypeTKXD2) return k == 1 || k == 2 || k == 5 || k == 6;
    return true;
}

void PositionTest(ExportCall& call) {
    call.RequireThat([&] { return HasCompareOutput(call.axis()); }, kNoCompareOutput);
}

// Kind tests: a set-up is refused while another kind is recorded.
uint32_t ModeOf(int32_t axis) { return core::AxisAct(axis).compareMode.load(); }
bool PulseConflict(int32_t axis) { return ModeOf(axis) == core::CM_DATA || ModeOf(axis) == core::CM_LINEAR; }
bool DataConflict(int32_t axis) { return ModeOf(axis) == core::CM_PULSE || ModeOf(axis) == core::CM_LINEAR; }
bool LinearConflict(int32_t axis) { return ModeOf(axis) == core::CM_PULSE || ModeOf(axis) == core::CM_DATA; }

constexpr ExportDecl SetupDecl(uint32_t funId, uint32_t code, uint32_t admitFun, uint32_t busy,
                               bool (*conflict)(int32_t)) {
    // A position the export passed may still leave the counter's range once
    // the handler has corrected and rounded it: a parameter error with its
    // message.
    return ExportDecl{.fun = funId,
                      .cmd = code,
                      .check = Check::Inline,
                      .admit = {.fun = admitFun, .support = true, .axisBytes = kSetupBytes,
                                .conflict = conflict},
                      .axisBusy = static_cast<int32_t>(busy),
                      .badNumberIsParameter = true};
}

void Flags(ExportCall& call, uint32_t flag1, uint32_t flag2) {
    call.Unsigned(flag1, 0, 1).Unsigned(flag2, 0, 1);
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_SetCompareOutput(int32_t axis, uint32_t mode) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetCompareOutput,
        .cmd = core::CMD_SetCompareOutput,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetCompareOutput, .support = true,
                  .axisBytes = Bits({core::AB_COMPARE_OUTPUT})},
        .axisBusy = core::AB_COMPARE_OUTPUT};
    ExportCall call(kDecl);
    call.Axis(axis).Unsigned(mode, 1, 4);
    PositionTest(call);
    // Positions 1 and 2 take modes 1 and 2, positions 5 and 6 modes 3 and 4.
    call.RequireThat([&] {
        const uint32_t type = TypeOf(axis), k = core::AxisInCard(axis);
        if (type != core::kTypeTKXC && type != core::kTypeTKXD && type != core::kTypeTKXD2) return true;
        return (k <= 2) == (mode <= 2);
    });
    call.block().SetParamU32(0, mode);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ComparePulse(int32_t axis, uint32_t flag1, uint32_t flag2,
                                            uint32_t width) {
    static constexpr ExportDecl kDecl =
        SetupDecl(fun::AXC_ComparePulse, core::CMD_ComparePulse, fun::ADM_ComparePulse,
                  core::AB_COMPARE_PULSE, PulseConflict);
    ExportCall call(kDecl);
    call.Axis(axis);
    Flags(call, flag1, flag2);
    call.Unsigned(width, 1, kMaxWidth);
    PositionTest(call);
    core::CmdBlock& b = call.block();
    b.SetParamU32(0, flag1);
    b.SetParamU32(4, flag2);
    b.SetParamU32(8, width);
    // Both flags 0 switch the channel off: nothing is set up, so nothing is
    // recorded that would refuse the other kinds.
    const uint32_t mode = (flag1 == 0 && flag2 == 0) ? core::CM_NONE : core::CM_PULSE;
    return call.Run([&](const core::CmdBlock&) { RecordCompareMode(axis, mode); });
}

RAVIK_API int32_t TKX_CALL AXC_CompareData(int32_t axis, uint32_t flag1, uint32_t flag2,
                                           uint32_t flag3, uint32_t width, double position,
                                           uint32_t index) {
    static constexpr ExportDecl kDecl =
        SetupDecl(fun::AXC_CompareData, core::CMD_CompareData, fun::ADM_CompareData,
                  core::AB_COMPARE_DATA, DataConflict);
    ExportCall call(kDecl);
    call.Axis(axis);
    Flags(call, flag1, flag2);
    call.Unsigned(flag3, 0, 1)
        .Unsigned(width, 1, kMaxWidth)
        .Unsigned(index, 0, core::cardreg::kCompareTableEntries - 1)
        // On cards with two channels each channel takes half of the table.
        .RequireThat([&] { return index < core::CompareEntries(TypeOf(axis)); })
        .Position(position);
    PositionTest(call);
    core::CmdBlock& b = call.block();
    b.SetParamU32(0, flag1);
    b.SetParamU32(4, flag2);
    b.SetParamU32(8, flag3);
    b.SetParamU32(12, width);
    b.SetParamF64(16, position);
    b.SetParamU32(24, index);
    return call.Run([&](const core::CmdBlock&) { RecordCompareMode(axis, core::CM_DATA); });
}

RAVIK_API int32_t TKX_CALL AXC_CompareLinearPosition(int32_t axis, uint32_t flag1, uint32_t flag2,
                                                     uint32_t flag3, int32_t points, double start,
                                                     double interval, uint32_t width) {
    static constexpr ExportDecl kDecl =
        SetupDecl(fun::AXC_CompareLinearPosition, core::CMD_CompareLinearPosition,
                  fun::ADM_CompareLinearPosition, core::AB_COMPARE_LINEAR, LinearConflict);
    ExportCall call(kDecl);
    call.Axis(axis);
    Flags(call, flag1, flag2);
    call.Unsigned(flag3, 0, 1)
        .Require(points >= 0, kInputLower)
        .Between(interval, 1.0, 2147483647.0)
        .Unsigned(width, 1, kMaxWidth)
        .Position(start);
    PositionTest(call);
    core::CmdBlock& b = call.block();
    b.SetParamU32(0, flag1);
    b.SetParamU32(4, flag2);
    b.SetParamU32(8, flag3);
    b.SetParamI32(12, points);
    b.SetParamF64(16, start);
    b.SetParamF64(24, interval);
    b.SetParamU32(32, width);
    return call.Run([&](const core::CmdBlock&) { RecordCompareMode(axis, core::CM_LINEAR); });
}

RAVIK_API int32_t TKX_CALL AXC_ReadCompareStatus(int32_t axis, uint32_t* status) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadCompareStatus,
                                      .cmd = core::CMD_ReadCompareStatus,
                                      .check = Check::Support};
    ExportCall call(kDecl);
    call.Axis(axis).Out(status);
    PositionTest(call);
    return call.Run([&](const core::CmdBlock& b) { *status = b.ResultWord(0); });
}

RAVIK_API int32_t TKX_CALL AXC_CompareStop(int32_t axis) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_CompareStop,
        .cmd = core::CMD_CompareStop,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_CompareStop, .support = true, .axisBytes = kSetupBytes},
        .axisBusy = core::AB_COMPARE_STOP};
    ExportCall call(kDecl);
    call.Axis(axis);
    PositionTest(call);
    return call.Run([&](const core::CmdBlock&) { RecordCompareMode(axis, core::CM_NONE); });
}
