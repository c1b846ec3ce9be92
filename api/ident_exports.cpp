// Identification, keep flag, log and version exports, and the exports that
// do nothing.
#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/logversion.h"
#include "core/state.h"
#include "tkx/quillog.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::api;

namespace {

// Codes printed by the exports that send no command.
constexpr uint32_t kMsgCardType = 0x40210001;
constexpr uint32_t kMsgReadLastLog = 0x400f0001;
constexpr uint32_t kMsgReadLog = 0x400c0001;
constexpr uint32_t kMsgReadVersion = 0x400d0001;

// The highest second byte a VK_SERVICE selector may carry, so service indexes 0 to 3 pass.
constexpr uint32_t kServiceVersionIndexMax = 3;
// Returned when MCCP_ReadVersion answers nonzero; it is the same number as kExportRefused.
constexpr int32_t kVersionSourceFailed = -4;

// What AXC_ReadCardType and AXC_ReadCardFpga answer for a card type: the
// variants report their base model, told apart by the FPGA flag.
struct TypeAnswer {
    uint32_t type;
    uint32_t fpga;
};
// A listed base type answers itself with flag 0, and kTypeTKXB2 and kTypeTKXD2 answer their base
// type with flag 1; any other type answers 0 and 0, still with result 0.
constexpr TypeAnswer AnswerOf(uint32_t type) {
    switch (type) {
        case core::kTypeTKXA:
        case core::kTypeTKXE:
        case core::kTypeTKXB:
        case core::kTypeTKXC:
        case core::kTypeTKXD: return {type, 0};
        case core::kTypeTKXB2: return {core::kTypeTKXB, 1};
        case core::kTypeTKXD2: return {core::kTypeTKXD, 1};
        default: return {0, 0};
    }
}

// Steps 1 and 2 of the two identification exports, then the answer; no card
// access.
int32_t ReadCardAnswer(int32_t card, uint32_t* out, uint32_t TypeAnswer::*field) {
    // Both exports share this declaration, so AXC_ReadCardFpga logs under AXC_ReadCardType's FUN;
    // a card outside 1..cardCount logs "Card Parameter error" and gives -2.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ReadCardType, .cmd = kMsgCardType, .cardText = text::kCard};
    ExportCall call(kDecl);
    call.Card(card).Out(out);
    // Card runs before Out, so a bad card and a null pointer together log only the card message;
    // the pointer is written only after both pass.
    if (!call.ok()) return call.result();
    *out = AnswerOf(core::CardTypeOf(card)).*field;
    return kExportOk;
}

// The caller's declaration decides the initialisation test; AXC_ReadLastLog passes index -1, and
// AXC_ReadLog passes its own index on unchecked.
int32_t ReadLogRecord(ExportCall& call, int32_t module, int32_t index, uint8_t* level,
                      uint32_t* code, char* text, uint32_t* present) {
    call.Require(module == 0).Out(level).Out(code).Out(text).Out(present);
    if (!call.ok()) return call.result();
    // Require has already made module 0, so the literal matches the argument; the record call's
    // answer is ignored.
    core::MCCP_ReadLogRecord(0, index, level, code, text, present);  // always 0
    return kExportOk;
}

}  // namespace

RAVIK_API int32_t TKX_CALL AXC_ReadCardType(int32_t card, uint32_t* type) {
    return ReadCardAnswer(card, type, &TypeAnswer::type);
}

RAVIK_API int32_t TKX_CALL AXC_ReadCardFpga(int32_t card, uint32_t* fpga) {
    return ReadCardAnswer(card, fpga, &TypeAnswer::fpga);
}

// Admission refuses while the card's CB_KEEP_STATUS byte is 1, and Run sets that byte around the
// command, so an overlapping call on the same card gets -4.
RAVIK_API int32_t TKX_CALL AXC_KeepCardStatus(int32_t card, uint32_t value) {
    // Every card type is accepted; the value is not checked.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_KeepCardStatus,
        .cmd = core::CMD_KeepCardStatus,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_KeepCardStatus, .cardBytes = Bits({core::CB_KEEP_STATUS})},
        .cardBusy = core::CB_KEEP_STATUS,
        .cardText = text::kCard};
    ExportCall call(kDecl);
    call.Card(card);
    call.block().SetParamU32(0, value);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ReadLastLog(int32_t module, uint8_t* level, uint32_t* code,
                                           char text[100], uint32_t* present) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadLastLog, .cmd = kMsgReadLastLog};
    // Unlike AXC_ReadLog, this keeps the initialisation test.
    ExportCall call(kDecl);
    return ReadLogRecord(call, module, -1, level, code, text, present);
}

RAVIK_API int32_t TKX_CALL AXC_ReadLog(int32_t module, int32_t index, uint8_t* level,
                                       uint32_t* code, char text[100], uint32_t* present) {
    // No initialisation test: it works before AXC_Init and after AXC_Exit.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ReadLog, .cmd = kMsgReadLog, .skipInit = true};
    ExportCall call(kDecl);
    return ReadLogRecord(call, module, index, level, code, text, present);
}

// There is no frame here: no initialisation test and no log line, and the result is always 0.
RAVIK_API int32_t TKX_CALL AXC_ResetLog(void) {
    LOG_ClearLog();
    return kExportOk;
}

RAVIK_API int32_t TKX_CALL AXC_ReadVersion(uint32_t selector, uint32_t version[4], uint32_t* count) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadVersion, .cmd = kMsgReadVersion};
    ExportCall call(kDecl);
    // The low byte picks the kind and the next byte its card or service index, so selector 0x0203
    // gives kind 3 and second 2; the whole selector goes to MCCP_ReadVersion.
    const uint32_t kind = selector & 0xFF;
    const uint32_t second = (selector >> 8) & 0xFF;
    call.Require(kind >= core::VK_LOG_ENTRY_FIRST && kind <= core::VK_SERVICE);
    if (kind == core::VK_CARD_SYSTEM || kind == core::VK_CARD_VERSION)
        call.RequireThat([&] { return core::IsValidCard(static_cast<int32_t>(second)); });
    if (kind == core::VK_SERVICE) call.Require(second <= kServiceVersionIndexMax);
    call.Out(version).Out(count);
    if (!call.ok()) return call.result();
    const int32_t r = core::MCCP_ReadVersion(selector, version, count);
    // This logs under message number 0 and returns -4 directly, with no result map.
    if (r != 0) {
        core::MCCP_LogCmd(core::MOD_API, kMsgParameter, kMsgReadVersion, fun::AXC_ReadVersion,
                          "ReadVersion error:%d", r);
        return kVersionSourceFailed;
    }
    return kExportOk;
}

// One body for the four exports that do nothing: no argument is read.
namespace {
// Returns 0 with no initialisation test and nothing logged.
int32_t DoNothing() { return kExportOk; }
}  // namespace

RAVIK_API int32_t TKX_CALL AXC_WriteAxisCL(void) { return DoNothing(); }

RAVIK_API int32_t TKX_CALL AXC_LoadConfigurefile(void) { return DoNothing(); }

RAVIK_API int32_t TKX_CALL AXC_ReadAnalogOutput(int32_t, int32_t, int32_t*) { return DoNothing(); }

RAVIK_API int32_t TKX_CALL AXC_WriteAnalogOutput(int32_t, int32_t, int32_t) { return DoNothing(); }
