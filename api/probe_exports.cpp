// Handwheel and touch-probe exports: binding the card's handwheel to an axis
// (plain and extended form) and reading the binding back; arming, disarming
// and reading the position latch of an axis.
//
// Nothing is recorded after success: the binding and the latch live on the
// card.
#include <cmath>

#include "api/frame.h"
#include "core/state.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// Lower bound for maxVel when the extended binding is enabled. Between with this minimum refuses
// zero and every negative maximum, and admits any positive value up to HUGE_VAL.
constexpr double kMinMaxVel = 1e-9;

// The caller's firstAxis must be the axis at position 1 of the card of axis.
void FirstAxis(ExportCall& call, int32_t firstAxis) {
    // The comparison reaches RequireThat as a lambda. It maps the axis to its card and the card to
    // the axis at its position 1, and a mismatch refuses the call. Example: for an axis on a card
    // whose first axis is 4, firstAxis must be 4.
    call.RequireThat(
        [&] { return firstAxis == core::FirstAxisOfCard(core::CardOfAxis(call.axis())); });
}

void PutWords(ExportCall& call, const TouchProbeParam& t) {
    // Copies the five words of t.w in order into 32-bit parameters at byte offsets 0, 4, 8, 12 and
    // 16.
    for (size_t i = 0; i < 5; ++i) call.block().SetParamU32(4 * i, t.w[i]);
}

void ProbeWords(ExportCall& call, const TouchProbeParam& t) {
    // Only words 2 and 4 get a range check: word 2 must be 0 or 1, and word 4 must be 1 or 2.
    // Words 0, 1 and 3 go to the block unchecked.
    call.Unsigned(t.w[2], 0, 1).Unsigned(t.w[4], 1, 2);
}

// The two binding exports share the export id, the handwheel check, the card busy byte and the
// message command. Only cmd differs, so the extended form is reported under the plain form's
// message command.
constexpr ExportDecl BindDecl(uint32_t code) {
    return ExportDecl{.fun = fun::AXC_SetHandwheelMode,
                      .cmd = code,
                      .check = Check::Handwheel,
                      .cardBusy = core::CB_HANDWHEEL,
                      .msgCmd = core::CMD_SetHandwheelMode};
}

// The checks and parameters both binding forms share.
void Binding(ExportCall& call, int32_t firstAxis, int32_t axis, uint32_t reservedFlag,
             uint32_t ratio, uint32_t enable) {
    // The axis is checked before FirstAxis looks up its card. Ratio must be exactly 1, 10 or 100,
    // so a ratio of 5 or 0 is refused.
    call.Axis(axis);
    FirstAxis(call, firstAxis);
    call.Unsigned(reservedFlag, 0, 1)
        .Require(ratio == 1 || ratio == 10 || ratio == 100)
        .Unsigned(enable, 0, 1);
    core::CmdBlock& b = call.block();
    // Word layout shared by both forms: axis, reservedFlag, ratio and enable at offsets 0, 4, 8
    // and 12. The extended form adds its doubles from offset 16.
    b.SetParamI32(0, axis);
    b.SetParamU32(4, reservedFlag);
    b.SetParamU32(8, ratio);
    b.SetParamU32(12, enable);
    // The command goes to firstAxis, the card's first axis. The bound axis travels only as
    // parameter 0.
    call.Target(firstAxis);
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_SetHandwheelMode_ex(int32_t firstAxis, int32_t axis,
                                                   uint32_t reservedFlag, uint32_t ratio,
                                                   uint32_t enable, double startVel, double vel,
                                                   double acc, double maxVel) {
    static constexpr ExportDecl kDecl = BindDecl(core::CMD_SetHandwheelMode_ex);
    ExportCall call(kDecl);
    // The speed checks run only when enable is 1. With enable 0 the four doubles are sent as
    // given, including NaN or negative values.
    Binding(call, firstAxis, axis, reservedFlag, ratio, enable);
    // The set-up stores startVel and maxVel for good: a maximum of zero or
    // below would cap every later move of the axis.
    if (enable == 1) {
        call.Between(maxVel, kMinMaxVel, HUGE_VAL)
            .NonNegative(startVel)
            .Finite(vel)
            .Finite(acc);
    }
    core::CmdBlock& b = call.block();
    // The four doubles are written whatever enable is, at 8-byte steps: startVel 16, vel 24, acc
    // 32, maxVel 40.
    b.SetParamF64(16, startVel);
    b.SetParamF64(24, vel);
    b.SetParamF64(32, acc);
    b.SetParamF64(40, maxVel);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetHandwheelMode(int32_t firstAxis, int32_t axis,
                                                uint32_t reservedFlag, uint32_t ratio,
                                                uint32_t enable) {
    static constexpr ExportDecl kDecl = BindDecl(core::CMD_SetHandwheelMode);
    ExportCall call(kDecl);
    Binding(call, firstAxis, axis, reservedFlag, ratio, enable);
    // The plain form sends only the four words that Binding wrote.
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_GetHandwheelMode(int32_t firstAxis, int32_t axis, uint32_t* mode,
                                                uint32_t* ratio) {
    // Unlike the setters, this declaration names no card busy byte and uses Check::Support instead
    // of the handwheel check.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetHandwheelMode,
                                      .cmd = core::CMD_GetHandwheelMode,
                                      .check = Check::Support};
    ExportCall call(kDecl);
    call.Axis(axis);
    FirstAxis(call, firstAxis);
    call.Out(mode).Out(ratio);
    call.block().SetParamI32(0, axis);
    call.Target(firstAxis);
    // Result word 0 goes to mode and result word 1 to ratio.
    return call.Run([&](const core::CmdBlock& b) {
        *mode = b.ResultWord(0);
        *ratio = b.ResultWord(1);
    });
}

RAVIK_API int32_t TKX_CALL AXC_TouchProbe(int32_t axis, TouchProbeParam trigger) {
    // Admission tests the axis's touch-probe and abort-trigger bytes, the card's handwheel byte
    // and handwheelBound. AB_TOUCH_PROBE is the export's own axis busy byte.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_TouchProbe,
        .cmd = core::CMD_TouchProbe,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_TouchProbe, .support = true,
                  .axisBytes = Bits({core::AB_TOUCH_PROBE, core::AB_ABORT_TRIGGER}),
                  .cardBytes = Bits({core::CB_HANDWHEEL}), .handwheelBound = true},
        .axisBusy = core::AB_TOUCH_PROBE};
    ExportCall call(kDecl);
    call.Axis(axis);
    // Words 2 and 4 are range-checked, then all five words are placed in the block.
    ProbeWords(call, trigger);
    PutWords(call, trigger);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_AbortTrigger(int32_t axis, TouchProbeParam trigger) {
    // Same admission as AXC_TouchProbe, except that only the abort-trigger byte is tested on the
    // axis. That byte is also its own busy byte.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_AbortTrigger,
        .cmd = core::CMD_AbortTrigger,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_AbortTrigger, .support = true,
                  .axisBytes = Bits({core::AB_ABORT_TRIGGER}),
                  .cardBytes = Bits({core::CB_HANDWHEEL}), .handwheelBound = true},
        .axisBusy = core::AB_ABORT_TRIGGER};
    ExportCall call(kDecl);
    call.Axis(axis);
    ProbeWords(call, trigger);
    PutWords(call, trigger);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ReadTouchProbeStatus(int32_t axis, TouchProbeParam trigger,
                                                    uint32_t* status, double* latch1,
                                                    double* latch2, double* reserved1,
                                                    double* reserved2) {
    (void)reserved1;  // accepted, never read or written
    (void)reserved2;
    // The read names no busy byte and no admission bytes, only Check::Support.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadTouchProbeStatus,
                                      .cmd = core::CMD_ReadTouchProbeStatus,
                                      .check = Check::Support};
    ExportCall call(kDecl);
    call.Axis(axis);
    // The probe words get the same checks and offsets as when arming.
    ProbeWords(call, trigger);
    call.Out(status).Out(latch1).Out(latch2);
    PutWords(call, trigger);
    // Result layout: status is word 0, latch1 is the double at byte 4 and latch2 the double at
    // byte 12.
    return call.Run([&](const core::CmdBlock& b) {
        *status = b.ResultWord(0);
        *latch1 = b.ResultF64(4);
        *latch2 = b.ResultF64(12);
    });
}
