// Speed limit, parameter and servo exports: the stored maximum and start
// speeds of an axis, its position counter as parameter 18, the in-position
// and servo-ready inputs (their enable, logic and states) and the servo-on and
// reset outputs.
#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/state.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::api;

namespace {

// Axis parameters of AXC_WriteParameter and AXC_ReadParameter.
constexpr uint32_t kParamMaxSpeed = 9;
constexpr uint32_t kParamPosition = 18;  // read only
constexpr uint32_t kParamStartSpeed = 20;

// The servo-input enable or logic of an axis: CHK_InputEnable or
// CHK_InputLogic and the busy byte of the axis's card half; map A.
constexpr ExportDecl ServoInputDecl(uint32_t funId, uint32_t code, bool logic) {
    return ExportDecl{.fun = funId,
                      .cmd = code,
                      .check = logic ? Check::InputLogic : Check::InputEnable,
                      .cardBusy = static_cast<int32_t>(logic ? core::CB_LOGIC_LOW : core::CB_ENABLE_LOW),
                      .cardBusyByHalf = true};
}

int32_t SendServoInput(const ExportDecl& decl, int32_t axis, uint32_t value) {
    ExportCall call(decl);
    call.Axis(axis).Unsigned(value, 0, 1);
    call.block().SetParamU32(0, value);
    return call.Run();
}

// A servo output writer: CHK_InputEnable, CB_SERVO_OUTPUT of the axis's card.
constexpr ExportDecl ServoOutputDecl(uint32_t funId, uint32_t code) {
    return ExportDecl{.fun = funId,
                      .cmd = code,
                      .check = Check::InputEnable,
                      .cardBusy = static_cast<int32_t>(core::CB_SERVO_OUTPUT)};
}

int32_t WriteServoOutput(const ExportDecl& decl, int32_t axis, uint32_t value) {
    ExportCall call(decl);
    call.Axis(axis).Unsigned(value, 0, 1);
    call.block().SetParamU32(0, value);
    return call.Run();
}

// A one-word reader of an axis (result word 0).
int32_t ReadAxisWord(const ExportDecl& decl, int32_t axis, uint32_t* value) {
    ExportCall call(decl);
    call.Axis(axis).Out(value);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

}  // namespace

// ---- Speed limit and parameters ----------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_SetMaxSpeed(int32_t axis, double maxSpeed) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetMaxSpeed, .cmd = core::CMD_SetMaxSpeed};
    ExportCall call(kDecl);
    call.Axis(axis).Velocity(maxSpeed);
    call.block().SetParamF64(0, maxSpeed);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_WriteParameter(int32_t axis, uint32_t param, double value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_WriteParameter,
                                      .cmd = core::CMD_WriteParameter};
    ExportCall call(kDecl);
    // The value may be any number (also negative); one that is no number
    // would poison every later move of the axis.
    call.Axis(axis)
        .Require(param == kParamMaxSpeed || param == kParamStartSpeed)
        .Finite(value);
    call.block().SetParamU32(0, param);
    call.block().SetParamF64(4, value);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ReadParameter(int32_t axis, uint32_t param, double* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadParameter,
                                      .cmd = core::CMD_ReadParameter};
    ExportCall call(kDecl);
    call.Axis(axis)
        .Require(param == kParamMaxSpeed || param == kParamPosition || param == kParamStartSpeed)
        .Out(value);
    call.block().SetParamU32(0, param);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultF64(0); });
}

// ---- Servo inputs: enable and logic ----------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_EnableServoInput(int32_t axis, uint32_t enable) {
    static constexpr ExportDecl kDecl =
        ServoInputDecl(fun::AXC_EnableServoInput, core::CMD_EnableServoInput, false);
    return SendServoInput(kDecl, axis, enable);
}

RAVIK_API int32_t TKX_CALL AXC_SetServoInputLogic(int32_t axis, uint32_t logic) {
    static constexpr ExportDecl kDecl =
        ServoInputDecl(fun::AXC_SetServoInputLogic, core::CMD_SetServoInputLogic, true);
    return SendServoInput(kDecl, axis, logic);
}

// ---- Servo signals -------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_ReadAxisINP(int32_t axis, uint32_t* value) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ReadAxisINP, .cmd = core::CMD_ReadAxisINP, .check = Check::Support};
    return ReadAxisWord(kDecl, axis, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadAxisSRDY(int32_t axis, uint32_t* value) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ReadAxisSRDY, .cmd = core::CMD_ReadAxisSRDY, .check = Check::Support};
    return ReadAxisWord(kDecl, axis, value);
}

RAVIK_API int32_t TKX_CALL AXC_WriteAxisRST(int32_t axis, uint32_t value) {
    static constexpr ExportDecl kDecl = ServoOutputDecl(fun::AXC_WriteAxisRST, core::CMD_WriteAxisRST);
    return WriteServoOutput(kDecl, axis, value);
}

RAVIK_API int32_t TKX_CALL AXC_WriteAxisSERVEON(int32_t axis, uint32_t value) {
    static constexpr ExportDecl kDecl =
        ServoOutputDecl(fun::AXC_WriteAxisSERVEON, core::CMD_WriteAxisSERVEON);
    return WriteServoOutput(kDecl, axis, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadAxisRST(int32_t axis, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadAxisRST, .cmd = core::CMD_ReadAxisRST};
    return ReadAxisWord(kDecl, axis, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadAxisSERVEON(int32_t axis, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadAxisSERVEON,
                                      .cmd = core::CMD_ReadAxisSERVEON};
    return ReadAxisWord(kDecl, axis, value);
}
