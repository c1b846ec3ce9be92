// Axis signal and encoder configuration exports: output mode and direction
// sense, the limit, home and alarm inputs, the card's system alarm, the
// position counter and the encoder.
#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/state.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::api;

namespace {

// One enable or logic command: CHK_InputEnable or CHK_InputLogic and the busy
// byte of the axis's card half; map B.
constexpr ExportDecl InputDecl(uint32_t funId, uint32_t code, bool logic) {
    // Apart from .map = ResultMap::B, this matches the servo-input declaration. logic picks both
    // the check and the busy byte: false gives InputEnable with CB_ENABLE_LOW, true gives
    // InputLogic with CB_LOGIC_LOW.
    return ExportDecl{.fun = funId,
                      .cmd = code,
                      .map = ResultMap::B,
                      .check = logic ? Check::InputLogic : Check::InputEnable,
                      .cardBusy = static_cast<int32_t>(logic ? core::CB_LOGIC_LOW : core::CB_ENABLE_LOW),
                      .cardBusyByHalf = true};
}

int32_t SendInput(const ExportDecl& decl, int32_t axis, uint32_t value) {
    ExportCall call(decl);
    // Shared by the six EL, ORG and ALM enable and logic exports. value must be 0 or 1 and is sent
    // as one word at offset 0.
    call.Axis(axis).Unsigned(value, 0, 1);
    call.block().SetParamU32(0, value);
    return call.Run();
}

// One system-alarm setter: the card's low enable or logic byte; map A.
constexpr ExportDecl SysAlarmDecl(uint32_t funId, uint32_t code, uint32_t admitFun, uint32_t byte) {
    // The same card byte is tested at admission and named as the card busy byte. ioCard is set,
    // and admitFun names the admission.
    return ExportDecl{.fun = funId,
                      .cmd = code,
                      .check = Check::Inline,
                      .admit = {.fun = admitFun, .ioCard = true, .cardBytes = Bits({byte})},
                      .cardBusy = static_cast<int32_t>(byte)};
}

int32_t SendSysAlarm(const ExportDecl& decl, int32_t card, uint32_t value) {
    ExportCall call(decl);
    // This one is card-wide, not per axis: the card is checked, then value must be 0 or 1.
    call.Card(card).Unsigned(value, 0, 1);
    call.block().SetParamU32(0, value);
    return call.Run();
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_SetOutMode(int32_t axis, uint32_t mode, uint32_t reserved) {
    (void)reserved;  // accepted with any value, never sent
    // Admission tests the axis's AB_OUT_MODE byte and the axis busy state. AB_OUT_MODE is also the
    // export's own busy byte, and results use map B.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetOutMode,
        .cmd = core::CMD_SetOutMode,
        .map = ResultMap::B,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetOutMode, .support = true,
                  .axisBytes = Bits({core::AB_OUT_MODE}), .axisBusy = true},
        .axisBusy = core::AB_OUT_MODE};
    ExportCall call(kDecl);
    // mode must be 0 or 1. reserved is not written, so the block holds one word.
    call.Axis(axis).Unsigned(mode, 0, 1);
    call.block().SetParamU32(0, mode);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetDir(int32_t axis, int32_t dir) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetDir,
        .cmd = core::CMD_SetDir,
        .map = ResultMap::B,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetDir, .support = true, .axisBytes = Bits({core::AB_DIR}),
                  .axisBusy = true},
        .axisBusy = core::AB_DIR};
    ExportCall call(kDecl);
    // dir must be exactly -1 or 1, so 0 is refused. It is sent signed.
    call.Axis(axis).Require(dir == -1 || dir == 1);
    call.block().SetParamI32(0, dir);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_EnableEl(int32_t axis, uint32_t enable) {
    // The enable exports pass logic = false, and so get InputEnable and CB_ENABLE_LOW.
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_EnableEl, core::CMD_EnableEl, false);
    return SendInput(kDecl, axis, enable);
}

RAVIK_API int32_t TKX_CALL AXC_EnableOrg(int32_t axis, uint32_t enable) {
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_EnableOrg, core::CMD_EnableOrg, false);
    return SendInput(kDecl, axis, enable);
}

RAVIK_API int32_t TKX_CALL AXC_EnableAlm(int32_t axis, uint32_t enable) {
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_EnableAlm, core::CMD_EnableAlm, false);
    return SendInput(kDecl, axis, enable);
}

RAVIK_API int32_t TKX_CALL AXC_SetElLogic(int32_t axis, uint32_t logic) {
    // The logic exports pass logic = true, and so get InputLogic and CB_LOGIC_LOW.
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_SetElLogic, core::CMD_SetElLogic, true);
    return SendInput(kDecl, axis, logic);
}

RAVIK_API int32_t TKX_CALL AXC_SetOrgLogic(int32_t axis, uint32_t logic) {
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_SetOrgLogic, core::CMD_SetOrgLogic, true);
    return SendInput(kDecl, axis, logic);
}

RAVIK_API int32_t TKX_CALL AXC_SetAlmLogic(int32_t axis, uint32_t logic) {
    static constexpr ExportDecl kDecl = InputDecl(fun::AXC_SetAlmLogic, core::CMD_SetAlmLogic, true);
    return SendInput(kDecl, axis, logic);
}

RAVIK_API int32_t TKX_CALL AXC_EnableSysAlm(int32_t card, uint32_t enable) {
    // The system alarm uses the card's whole low enable byte, with no per-half choice, for both
    // admission and busy.
    static constexpr ExportDecl kDecl = SysAlarmDecl(
        fun::AXC_EnableSysAlm, core::CMD_EnableSysAlm, fun::ADM_EnableSysAlm, core::CB_ENABLE_LOW);
    return SendSysAlarm(kDecl, card, enable);
}

RAVIK_API int32_t TKX_CALL AXC_SetSysAlmLogic(int32_t card, uint32_t logic) {
    static constexpr ExportDecl kDecl = SysAlarmDecl(
        fun::AXC_SetSysAlmLogic, core::CMD_SetSysAlmLogic, fun::ADM_SetSysAlmLogic, core::CB_LOGIC_LOW);
    return SendSysAlarm(kDecl, card, logic);
}

RAVIK_API int32_t TKX_CALL AXC_CheckSysAlarm(int32_t card, uint32_t* alarm) {
    // The input/output card is refused with the export's own FUN.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_CheckSysAlarm,
                                      .cmd = core::CMD_CheckSysAlarm,
                                      .check = Check::Inline,
                                      .admit = {.ioCard = true},
                                      .cardText = "%d %d CardNo Parameter error",
                                      .cardTextNumbers = true};
    ExportCall call(kDecl);
    // The alarm word is result word 0. Unlike the setters, no busy byte is named.
    call.Card(card).Out(alarm);
    return call.Run([&](const core::CmdBlock& b) { *alarm = b.ResultWord(0); });
}

RAVIK_API int32_t TKX_CALL AXC_SetPosition(int32_t axis, uint8_t which, double position) {
    // Tests AB_OUT_MODE, sets its own AB_SET_POSITION (which MCCP_IsAxisBusy covers).
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetPosition,
        .cmd = core::CMD_SetPosition,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetPosition, .support = true,
                  .axisBytes = Bits({core::AB_OUT_MODE}), .axisBusy = true},
        .axisBusy = core::AB_SET_POSITION};
    ExportCall call(kDecl);
    // position goes through Position, but which has no range check. which goes as a 32-bit word at
    // 0, followed by the double at 4.
    call.Axis(axis).Position(position);
    call.block().SetParamU32(0, which);
    call.block().SetParamF64(4, position);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_SetEncoderMode(int32_t axis, uint32_t mode, uint32_t multiple,
                                              uint32_t reserved, uint32_t direction) {
    (void)reserved;  // accepted with any value, never sent
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetEncoderMode,
        .cmd = core::CMD_SetEncoderMode,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetEncoderMode, .support = true,
                  .axisBytes = Bits({core::AB_ENCODER_MODE}), .axisBusy = true},
        .axisBusy = core::AB_ENCODER_MODE};
    ExportCall call(kDecl);
    // mode and direction must be 0 or 1, and multiple must be 1, 2 or 4, so 3 is refused. reserved
    // is not sent, so the words sit at 0, 4 and 8.
    call.Axis(axis)
        .Unsigned(mode, 0, 1)
        .Require(multiple == 1 || multiple == 2 || multiple == 4)
        .Unsigned(direction, 0, 1);
    core::CmdBlock& b = call.block();
    b.SetParamU32(0, mode);
    b.SetParamU32(4, multiple);
    b.SetParamU32(8, direction);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_GetEncoder(int32_t axis, int32_t* count) {
    // Admission only asks for support and names no busy bytes. The count is read signed through
    // ResultI32.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetEncoder,
                                      .cmd = core::CMD_GetEncoder,
                                      .check = Check::Inline,
                                      .admit = {.fun = fun::ADM_GetEncoder, .support = true}};
    ExportCall call(kDecl);
    call.Axis(axis).Out(count);
    return call.Run([&](const core::CmdBlock& b) { *count = b.ResultI32(0); });
}

RAVIK_API int32_t TKX_CALL AXC_SetEncoder(int32_t axis, int32_t count) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetEncoder,
        .cmd = core::CMD_SetEncoder,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetEncoder, .support = true,
                  .axisBytes = Bits({core::AB_ENCODER}), .axisBusy = true},
        .axisBusy = core::AB_ENCODER};
    ExportCall call(kDecl);
    // count has no range check: any int32 is sent signed at offset 0, and AB_ENCODER is the
    // export's own busy byte.
    call.Axis(axis);
    call.block().SetParamI32(0, count);
    return call.Run();
}
