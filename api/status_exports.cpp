// Axis status and count exports: readers without admission or busy byte;
// outputs are written only when the portal answered 0.
#include "api/frame.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// Only a word equal to exactly 1 becomes 1. Every other value, 0, 2 or 0xFFFFFFFF alike, becomes
// 0, so each flag byte it fills holds 0 or 1.
uint8_t IsOne(uint32_t word) { return word == 1 ? 1 : 0; }

// The five profile values at result offsets 0, 8, 16, 24, 32.
void PutProfile(const core::CmdBlock& b, double* startVel, double* vel, double* acc, double* dec,
                double* jerk) {
    *startVel = b.ResultF64(0);
    *vel = b.ResultF64(8);
    *acc = b.ResultF64(16);
    *dec = b.ResultF64(24);
    *jerk = b.ResultF64(32);
}

}  // namespace

// No card, axis or output is registered before Run. The lambda yields the first result as a signed
// 32-bit integer instead of storing it through a pointer.
RAVIK_API int32_t TKX_CALL AXC_GetMaxAxe(void) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetMaxAxe, .cmd = core::CMD_GetMaxAxe};
    ExportCall call(kDecl);
    return call.Run([](const core::CmdBlock& b) { return b.ResultI32(0); });
}

// This has the same shape as AXC_GetMaxAxe: no card, axis or output, and the first signed result
// comes back from the lambda.
RAVIK_API int32_t TKX_CALL AXC_GetBoardNum(void) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetBoardNum, .cmd = core::CMD_GetBoardNum};
    ExportCall call(kDecl);
    return call.Run([](const core::CmdBlock& b) { return b.ResultI32(0); });
}

// The count is addressed by card, not by axis. It is read as an unsigned word, unlike the signed
// reads of AXC_GetMaxAxe and AXC_GetBoardNum.
RAVIK_API int32_t TKX_CALL AXC_GetAxis(int32_t card, uint32_t* count) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_GetAxis, .cmd = core::CMD_GetAxis};
    ExportCall call(kDecl);
    call.Card(card).Out(count);
    return call.Run([&](const core::CmdBlock& b) { *count = b.ResultWord(0); });
}

RAVIK_API int32_t TKX_CALL AXC_CheckIC(int32_t card, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_CheckIC, .cmd = core::CMD_CheckIC};
    ExportCall call(kDecl);
    call.Card(card).Out(value);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

// The ResultF64 offset is in bytes, since PutProfile spaces doubles eight apart. Offset 0
// therefore takes the first double of the result.
RAVIK_API int32_t TKX_CALL AXC_ReadActualPosition(int32_t axis, double* position) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadActualPosition,
                                      .cmd = core::CMD_ReadActualPosition};
    ExportCall call(kDecl);
    call.Axis(axis).Out(position);
    return call.Run([&](const core::CmdBlock& b) { *position = b.ResultF64(0); });
}

RAVIK_API int32_t TKX_CALL AXC_ReadActualVelocity(int32_t axis, double* velocity) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadActualVelocity,
                                      .cmd = core::CMD_ReadActualVelocity};
    ExportCall call(kDecl);
    call.Axis(axis).Out(velocity);
    return call.Run([&](const core::CmdBlock& b) { *velocity = b.ResultF64(0); });
}

// The direction comes back as a signed 32-bit value, so a negative answer reaches the caller as a
// negative number.
RAVIK_API int32_t TKX_CALL AXC_ReadCurDir(int32_t axis, int32_t* dir) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadCurDir, .cmd = core::CMD_ReadCurDir};
    ExportCall call(kDecl);
    call.Axis(axis).Out(dir);
    return call.Run([&](const core::CmdBlock& b) { *dir = b.ResultI32(0); });
}

// All five pointers are registered with Out before Run. PutProfile fills them in argument order
// from byte offsets 0, 8, 16, 24 and 32.
RAVIK_API int32_t TKX_CALL AXC_ReadProfile(int32_t axis, double* startVel, double* vel,
                                           double* acc, double* dec, double* jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadProfile, .cmd = core::CMD_ReadProfile};
    ExportCall call(kDecl);
    call.Axis(axis).Out(startVel).Out(vel).Out(acc).Out(dec).Out(jerk);
    return call.Run(
        [&](const core::CmdBlock& b) { PutProfile(b, startVel, vel, acc, dec, jerk); });
}

// This uses the same five-double layout and writer as AXC_ReadProfile, but Group addresses the
// interpolation group instead of one axis.
RAVIK_API int32_t TKX_CALL AXC_ReadVectorProfile(int32_t group, double* startVel, double* vel,
                                                 double* acc, double* dec, double* jerk) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadVectorProfile,
                                      .cmd = core::CMD_ReadVectorProfile};
    ExportCall call(kDecl);
    call.Group(group).Out(startVel).Out(vel).Out(acc).Out(dec).Out(jerk);
    return call.Run(
        [&](const core::CmdBlock& b) { PutProfile(b, startVel, vel, acc, dec, jerk); });
}

// The whole status word is passed through unchanged. AXC_ReadStatus returns the same kind of
// information split into one byte per flag.
RAVIK_API int32_t TKX_CALL AXC_ReadAxisStatus(int32_t axis, uint32_t* status) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadAxisStatus,
                                      .cmd = core::CMD_ReadAxisStatus};
    ExportCall call(kDecl);
    call.Axis(axis).Out(status);
    return call.Run([&](const core::CmdBlock& b) { *status = b.ResultWord(0); });
}

RAVIK_API int32_t TKX_CALL AXC_ReadStatus(int32_t axis, AxisStatusFlags* flags) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadStatus, .cmd = core::CMD_ReadStatus};
    ExportCall call(kDecl);
    call.Axis(axis).Out(flags);
    // The portal places bit k of the status word in these result words.
    return call.Run([&](const core::CmdBlock& b) {
        // Result words 0 to 6 fill the fields in declaration order. Word 1 is still written, into
        // reserved1.
        flags->velocityMoving = IsOne(b.ResultWord(0));
        flags->reserved1 = IsOne(b.ResultWord(1));
        flags->positionMoving = IsOne(b.ResultWord(2));
        flags->errorStop = IsOne(b.ResultWord(3));
        flags->homing = IsOne(b.ResultWord(4));
        flags->motionDone = IsOne(b.ResultWord(5));
        flags->stopping = IsOne(b.ResultWord(6));
    });
}

RAVIK_API int32_t TKX_CALL AXC_ReadAxisInfo(int32_t axis, AxisInfoFlags* info) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadAxisInfo, .cmd = core::CMD_ReadAxisInfo};
    ExportCall call(kDecl);
    call.Axis(axis).Out(info);
    // Bytes 3 and 4 stay as the caller had them.
    return call.Run([&](const core::CmdBlock& b) {
        // The result words do not follow field order. Each of words 0 to 8 is read once, for
        // example word 0 to alarm and word 8 to reserved5[0].
        info->origin = IsOne(b.ResultWord(2));
        info->positiveLimit = IsOne(b.ResultWord(5));
        // The limits are crossed: positiveLimit comes from word 5 and negativeLimit from word 4.
        info->negativeLimit = IsOne(b.ResultWord(4));
        info->reserved5[0] = IsOne(b.ResultWord(8));
        info->reserved5[1] = IsOne(b.ResultWord(1));
        info->reserved5[2] = IsOne(b.ResultWord(7));
        info->reserved5[3] = IsOne(b.ResultWord(6));
        info->homeDone = IsOne(b.ResultWord(3));
        info->alarm = IsOne(b.ResultWord(0));
    });
}
