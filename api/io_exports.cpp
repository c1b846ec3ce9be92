// Digital and analog input/output exports and input filter exports: general
// inputs by bit and byte and their logic, the outputs, the analog inputs, the
// special inputs (effective and raw), and the filters of the general and
// special inputs.
#include "api/frame.h"
#include "core/cmdblock.h"
#include "core/dio.h"
#include "core/io.h"
#include "core/regmap.h"
#include "core/state.h"
#include "platform.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::api;

namespace {

// Messages handed to the checks below when a number or a time is refused. kBitno differs from
// kBitNo only in case and is used by the special digital input reader.
constexpr const char* kByteNo = "ByteNo Parameter error";
constexpr const char* kBitNo = "BitNo Parameter error";
constexpr const char* kBitno = "Bitno Parameter error";
constexpr const char* kTime = "Time Parameter error";
// Printf-style format that AXC_ReadAnalogInput fills with a type code when the card's type has no
// analog channels.
constexpr const char* kNotSupportedType = "Not supported card type:%x ";

// Inclusive upper bound of a filter time in both filter setters: 65000 passes, 65001 is refused
// with kTime.
constexpr uint32_t kMaxFilterTime = 65000;
// Value passed to platform::SleepMs by ReadAcknowledge before it reads the acknowledge register.
constexpr uint32_t kAckWaitMs = 1;

// Card types by the ranges their numbers take.
enum class Range : uint8_t {
    Four,   // 20, 52: one signal half
    Eight,  // 24, 25, 56, 57: two signal halves
    Other,  // 22 and unknown codes: not checked by the input/output readers
};

// Classifies a card by the axis count core::AxesOfType gives for its type. A count of 4 or 8 maps
// to its own range; any other count, including 0, maps to Other.
Range RangeOf(int32_t card) {
    switch (core::AxesOfType(core::CardTypeOf(card))) {
        case 4: return Range::Four;
        case 8: return Range::Eight;
        default: return Range::Other;
    }
}

// Inclusive at both ends: In(1, 1, 4) and In(4, 1, 4) hold, while In(0, 1, 4) and In(5, 1, 4) do
// not.
bool In(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// A type-dependent range: four-axis types up to `four`, eight-axis types up to
// `eight`, other types anything.
bool InTypeRange(int32_t card, int32_t v, int32_t four, int32_t eight) {
    // Example with four=8 and eight=12, as AXC_ReadByte passes them: byte 9 fits an eight-axis
    // card but not a four-axis card. A card of the Other range accepts any number, even 0 or a
    // negative one, and that number is sent on to the card.
    switch (RangeOf(card)) {
        case Range::Four: return In(v, 1, four);
        case Range::Eight: return In(v, 1, eight);
        case Range::Other: return true;
    }
    // Reached only when the switch gets a value outside the three enumerators.
    return false;
}

// A one-word reader of a card: one number sent, result word 0 out.
int32_t ReadCardWord(ExportCall& call, int32_t number, uint32_t* value) {
    // Out registers the result pointer with the call. The number is placed as a signed word at
    // offset 0, and the callback copies result word 0 of the answered block into *value.
    call.Out(value);
    call.block().SetParamI32(0, number);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

// ---- Filters ----------------------------------------------------------------------------

// General inputs a card's filter group numbers cover, and where the second
// group begins (0: one group). Unknown types have at most the 32 inputs of
// the register; the input/output card has 16.
struct GeneralInputs {
    // Highest accepted filter number; both general filter exports accept numbers 1..count.
    int32_t count;
    // First input number that belongs to group 1; 0 puts every number in group 0.
    int32_t secondGroupFrom;
};
// Example: a TKXB card has 24 inputs split at 13, so inputs 1..12 are in group 0 and 13..24 in
// group 1. A TKXA card has 12 inputs in a single group.
GeneralInputs GeneralInputsOf(int32_t card) {
    switch (core::CardTypeOf(card)) {
        case core::kTypeTKXA: return {12, 0};
        case core::kTypeTKXE:
        case core::kTypeTKXC: return {16, 0};
        case core::kTypeTKXB:
        case core::kTypeTKXB2: return {24, 13};
        case core::kTypeTKXD:
        case core::kTypeTKXD2: return {32, 17};
        default: return {32, 0};
    }
}

// Gives the filter group that is sent to the card and that also selects the acknowledge half. On a
// TKXD card, input 16 gives 0 and input 17 gives 1; on single-group types every number gives 0.
// Callers use it only after the number passed its check.
uint32_t GroupOf(int32_t card, int32_t number) {
    const GeneralInputs g = GeneralInputsOf(card);
    return g.secondGroupFrom != 0 && number >= g.secondGroupFrom ? 1 : 0;
}

// The special input numbers a card's filters take: the four-axis types 1..32,
// the eight-axis types 1..60, other codes 1..64 (whose numbers without a
// filter are refused later), the input/output card none (no special inputs).
bool SpecialFilterNumberFits(int32_t card, int32_t n) {
    // The input/output card is refused before the range switch, whatever axis count its type
    // reports.
    if (core::CardTypeOf(card) == core::kTypeTKXE) return false;
    switch (RangeOf(card)) {
        case Range::Four: return In(n, 1, 32);
        case Range::Eight: return In(n, 1, 60);
        case Range::Other: return In(n, 1, 64);
    }
    return false;
}

// A setter's answer: after a command the card took, one wait, then the
// acknowledge bit of the filter from the acknowledge word of its half.
int32_t ReadAcknowledge(const ExportCall& call, uint32_t half, uint32_t bit, uint32_t funId) {
    platform::SleepMs(kAckWaitMs);
    uint32_t ack = 0;
    // half indexes kFilterAck directly, so callers must pass 0 or 1: either the general filter
    // group or SpecialFilterHalf of the number.
    const int32_t r = core::DIO_ReadCardReg(call.card(), core::cardreg::kFilterAck[half], &ack);
    // A failed register read is logged under the call's message command and yields
    // kExportAccessFailed instead of an acknowledge value.
    if (r != core::kDioOk) {
        core::MCCP_LogCmd(core::MOD_API, kMsgPortalError, call.messageCmd(), funId,
                          "DIO_ReadCardReg return error:%d", r);
        return kExportAccessFailed;
    }
    // Gives 0 or 1. For example, with ack 0x5, bit 2 gives 1 and bit 1 gives 0.
    return static_cast<int32_t>((ack >> bit) & 1u);
}

}  // namespace

// ---- Digital inputs --------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_ReadByte(int32_t card, int32_t byteNo, uint32_t* value) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ReadByte, .cmd = core::CMD_ReadByte, .cardText = text::kCard};
    ExportCall call(kDecl);
    // Bytes 1..8 on four-axis types and 1..12 on eight-axis types; any number on other types.
    call.Card(card).RequireThat([&] { return InTypeRange(card, byteNo, 8, 12); }, kByteNo);
    return ReadCardWord(call, byteNo, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadDigitalInput(int32_t card, int32_t bitNo, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadDigitalInput,
                                      .cmd = core::CMD_ReadDigitalInput,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // Bits 1..64 on four-axis types and 1..96 on eight-axis types, which is eight bits for each
    // byte the byte reader accepts (8×8, 12×8).
    call.Card(card).RequireThat([&] { return InTypeRange(card, bitNo, 64, 96); }, kBitNo);
    return ReadCardWord(call, bitNo, value);
}

RAVIK_API int32_t TKX_CALL AXC_SetInputLogic(int32_t card, int32_t bitNo, uint32_t logic) {
    // Unlike the readers, this setter carries an admission entry and marks the card busy with
    // CB_INPUT_LOGIC, the same byte that its admission lists in cardBytes.
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_SetInputLogic,
        .cmd = core::CMD_SetInputLogic,
        .check = Check::Inline,
        .admit = {.fun = fun::ADM_SetInputLogic, .cardBytes = Bits({core::CB_INPUT_LOGIC})},
        .cardBusy = static_cast<int32_t>(core::CB_INPUT_LOGIC),
        .cardText = text::kCard};
    ExportCall call(kDecl);
    // The bit range is 1..96 for every card type rather than the reader's type-dependent range,
    // and logic must be 0 or 1.
    call.Card(card).Require(In(bitNo, 1, 96)).Unsigned(logic, 0, 1);
    // Bit number as a signed word at offset 0, followed by the logic as an unsigned word at offset
    // 4.
    call.block().SetParamI32(0, bitNo);
    call.block().SetParamU32(4, logic);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ReadInputPhysicalStatus(int32_t card, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadInputPhysicalStatus,
                                      .cmd = core::CMD_ReadInputPhysicalStatus,
                                      .map = ResultMap::C,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // No number is sent; the whole physical input word comes back as result word 0.
    call.Card(card).Out(value);
    return call.Run([&](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

// ---- Digital outputs -------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_WriteDigitalOutput(int32_t card, int32_t bitNo, uint32_t value) {
    // Shares the output check and the CB_OUTPUT busy mark with AXC_WriteByte.
    static constexpr ExportDecl kDecl{.fun = fun::AXC_WriteDigitalOutput,
                                      .cmd = core::CMD_WriteDigitalOutput,
                                      .check = Check::Output,
                                      .cardBusy = static_cast<int32_t>(core::CB_OUTPUT),
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // Output bits 1..32 on every card type, each set to 0 or 1. The bit goes at offset 0 and the
    // value at offset 4.
    call.Card(card).Require(In(bitNo, 1, 32)).Unsigned(value, 0, 1);
    call.block().SetParamI32(0, bitNo);
    call.block().SetParamU32(4, value);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_WriteByte(int32_t card, int32_t byteNo, int32_t value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_WriteByte,
                                      .cmd = core::CMD_WriteByte,
                                      .check = Check::Output,
                                      .cardBusy = static_cast<int32_t>(core::CB_OUTPUT),
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // A value above 255 would switch outputs of the other bytes.
    call.Card(card).Require(In(byteNo, 1, 4)).Require(In(value, 0, 255));
    // Four bytes of eight bits cover the same 32 outputs that the bit writer accepts. The byte
    // goes at offset 0 and the value, as a signed word, at offset 4.
    call.block().SetParamI32(0, byteNo);
    call.block().SetParamI32(4, value);
    return call.Run();
}

RAVIK_API int32_t TKX_CALL AXC_ReadDigitalOutput(int32_t card, int32_t bitNo, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadDigitalOutput,
                                      .cmd = core::CMD_ReadDigitalOutput,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // The read-back ranges match the writers: bits 1..32 here, bytes 1..4 in the byte reader.
    call.Card(card).Require(In(bitNo, 1, 32), kBitNo);
    return ReadCardWord(call, bitNo, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadOutputByte(int32_t card, int32_t byteNo, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadOutputByte,
                                      .cmd = core::CMD_ReadOutputByte,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    call.Card(card).Require(In(byteNo, 1, 4), kByteNo);
    return ReadCardWord(call, byteNo, value);
}

// ---- Analog inputs ---------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_ReadAnalogInput(int32_t card, int32_t channel, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadAnalogInput,
                                      .cmd = core::CMD_ReadAnalogInput,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    call.Card(card);
    // The type is examined only once the card itself has been accepted. If Card refused the card,
    // the channel goes unchecked here and the code falls through to ReadCardWord with the call no
    // longer ok.
    if (call.ok()) {
        const uint32_t type = core::CardTypeOf(card);
        int32_t channels = 0;
        // TKXA has channels 1..2, and TKXB and TKXB2 have 1..4. Every other type keeps 0 and is
        // refused.
        if (type == core::kTypeTKXA) channels = 2;
        if (type == core::kTypeTKXB || type == core::kTypeTKXB2) channels = 4;
        if (channels == 0) {
            // Printed as the type's code: 57 as 56, an unknown code as 0.
            uint32_t printed = type == core::kTypeTKXD2 ? static_cast<uint32_t>(core::kTypeTKXD) : type;
            // The input/output type is exempt from this line, so it is printed with its own code
            // even if AxesOfType gives 0 for it.
            if (core::AxesOfType(type) == 0 && type != core::kTypeTKXE) printed = 0;
            core::MCCP_LogCmd(core::MOD_API, kMsgParameter, kDecl.cmd, kDecl.fun, kNotSupportedType,
                              printed);
            // Returns straight away, so ReadCardWord is skipped and *value is not written.
            return kExportRefused;
        }
        // Example: channel 3 passes on a TKXB card and is refused on a TKXA card.
        call.Require(In(channel, 1, channels));
    }
    return ReadCardWord(call, channel, value);
}

// ---- Special inputs --------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInput(int32_t card, int32_t half, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadSpecialInput,
                                      .cmd = core::CMD_ReadSpecialInput};
    ExportCall call(kDecl);
    // Half 1..2 on eight-axis types and only 1 on four-axis types, matching the signal halves in
    // the Range comments. Other types send any half.
    call.Card(card).RequireThat([&] { return InTypeRange(card, half, 1, 2); });
    return ReadCardWord(call, half, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadDigitalSpecialInput(int32_t card, int32_t bitNo,
                                                       uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadDigitalSpecialInput,
                                      .cmd = core::CMD_ReadDigitalSpecialInput};
    ExportCall call(kDecl);
    // Special bits 1..32 on four-axis types and 1..64 on eight-axis types, 32 bits per half; a
    // refusal logs kBitno.
    call.Card(card).RequireThat([&] { return InTypeRange(card, bitNo, 32, 64); }, kBitno);
    return ReadCardWord(call, bitNo, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInputPhysicalStatus(int32_t card, int32_t half,
                                                              uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadSpecialInputPhysicalStatus,
                                      .cmd = core::CMD_ReadSpecialInputPhysicalStatus,
                                      .map = ResultMap::C};
    ExportCall call(kDecl);
    // Same half check as the effective special input reader; only the command and the result map
    // differ.
    call.Card(card).RequireThat([&] { return InTypeRange(card, half, 1, 2); });
    return ReadCardWord(call, half, value);
}

// ---- Input filters ---------------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_SetInputFilter(int32_t card, int32_t number, uint32_t time) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetInputFilter,
                                      .cmd = core::CMD_SetInputFilter,
                                      .check = Check::InputFilter,
                                      .cardBusy = static_cast<int32_t>(core::CB_INPUT_FILTER),
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // The number must be 1..count of the card's general inputs, and the time must be
    // 0..kMaxFilterTime.
    call.Card(card)
        .RequireThat([&] { return In(number, 1, GeneralInputsOf(card).count); }, kBitNo)
        .Unsigned(time, 0, kMaxFilterTime, kTime);
    // The group is computed only after all checks pass, so an out-of-range number never selects a
    // group; a refused call fills in 0.
    const uint32_t group = call.ok() ? GroupOf(card, number) : 0;
    // Only the group reaches the card, not the input number. For example, inputs 13 and 24 of a
    // TKXB card set the same filter.
    call.block().SetParamU32(0, group);
    call.block().SetParamU32(4, time);
    // After the command, the acknowledge half is the group itself: group 1 reads kFilterAck[1].
    return call.Run([&](const core::CmdBlock&) {
        return ReadAcknowledge(call, group, 0, kDecl.fun);  // the general filter's bit
    });
}

RAVIK_API int32_t TKX_CALL AXC_SetSpecialInputFilter(int32_t card, uint32_t number, uint32_t time) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_SetSpecialInputFilter,
                                      .cmd = core::CMD_SetSpecialInputFilter,
                                      .check = Check::InputFilter,
                                      .cardBusy = static_cast<int32_t>(core::CB_INPUT_FILTER),
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // Numbers above 64 become 0, which every range in SpecialFilterNumberFits refuses. The
    // unchanged unsigned number is still what gets sent.
    const int32_t n = number <= 64 ? static_cast<int32_t>(number) : 0;
    // The filter code is looked up from the raw unsigned number before any check runs; kNoFilter
    // marks a number that has no filter.
    const uint32_t code = core::SpecialFilterCode(number);
    call.Card(card)
        .RequireThat([&] { return SpecialFilterNumberFits(card, n); }, kBitNo)
        .Unsigned(time, 0, kMaxFilterTime, kTime)
        .Require(code != core::kNoFilter, kBitNo);  // the fifth inputs, 29 and 30
    // The raw number itself goes to the card at offset 0 (no group is derived), and the time goes
    // at offset 4.
    call.block().SetParamU32(0, number);
    call.block().SetParamU32(4, time);
    return call.Run([&](const core::CmdBlock&) {
        // The half comes from SpecialFilterHalf. The bit is the code's distance from
        // kGeneralFilterCode, so a code equal to kGeneralFilterCode would read bit 0, the same bit
        // the general filter setter reads.
        return ReadAcknowledge(call, core::SpecialFilterHalf(number),
                               code - core::kGeneralFilterCode, kDecl.fun);
    });
}

RAVIK_API int32_t TKX_CALL AXC_ReadInputFilter(int32_t card, int32_t number, uint32_t* time) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadInputFilter,
                                      .cmd = core::CMD_ReadInputFilter,
                                      .map = ResultMap::C,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // Same number check and group mapping as the general setter. Because only the group is sent,
    // every input of a group reads back that group's time.
    call.Card(card).RequireThat([&] { return In(number, 1, GeneralInputsOf(card).count); }, kBitNo);
    const uint32_t group = call.ok() ? GroupOf(card, number) : 0;
    call.Out(time);
    call.block().SetParamU32(0, group);
    // The filter time comes back as result word 0.
    return call.Run([&](const core::CmdBlock& b) { *time = b.ResultWord(0); });
}

RAVIK_API int32_t TKX_CALL AXC_ReadSpecialInputFilter(int32_t card, int32_t number,
                                                      uint32_t* time) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ReadSpecialInputFilter,
                                      .cmd = core::CMD_ReadSpecialInputFilter,
                                      .map = ResultMap::C,
                                      .cardText = text::kCard};
    ExportCall call(kDecl);
    // Adds card-specific refusals on top of SpecialFilterNumberFits. On four-axis cards, 29 and 30
    // pass here even though the special setter refuses them. Eight-axis cards refuse them by
    // number, and other codes refuse by filter code.
    auto fits = [&] {
        if (!SpecialFilterNumberFits(card, number)) return false;
        switch (RangeOf(card)) {
            case Range::Four: return true;  // 29 and 30 reach the card with code 0
            case Range::Eight: return number != 29 && number != 30;
            case Range::Other:  // unknown codes: only numbers with a filter
                return core::SpecialFilterCode(static_cast<uint32_t>(number)) != core::kNoFilter;
        }
        return false;
    };
    call.Card(card).RequireThat(fits, kBitNo);
    call.Out(time);
    // The signed number itself is sent at offset 0, not a group or a filter code.
    call.block().SetParamI32(0, number);
    return call.Run([&](const core::CmdBlock& b) { *time = b.ResultWord(0); });
}
