// Digital input/output and signal checks: limit, origin, alarm, in-position
// and servo-ready inputs, the special-input words, general inputs and
// outputs, analog inputs, servo outputs, input filters and the keep flag.
// Physical words read from the card are active low; results carry 1 for on.
#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {

// General input bits and output bytes of a card type; 0 for a type without.
struct Width {
    // The number of general input bits; BitChecks also uses it as the upper bound for output bit
    // numbers.
    uint32_t inputs;
    // The number of output bytes, each written or read by its 1-based index.
    int bytes;
};
// Types not listed, including 0 from a failed type read, get {0, 0}, which callers treat as a
// refusal.
Width WidthOf(uint32_t type) {
    switch (type) {
        case 20: return {12, 2};
        case 22: return {16, 2};
        case 24: return {24, 3};
        case 52: return {16, 2};
        case 56: return {32, 4};
        default: return {0, 0};
    }
}

// Shifting a 32-bit 1 by 32 is undefined, hence the full mask: Mask(12) is 0xFFF and Mask(32) is
// 0xFFFFFFFF.
uint32_t Mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

// The card type as the motion library reports it; 0 when the read fails.
uint32_t TypeOf(int32_t card) {
    uint32_t type = 0;
    AXC_ReadCardType(card, &type);
    return type;
}

// Also capped at kMaxCards, the same cap that Locate applies.
bool CardInRange(int32_t card) { return card >= 1 && card <= g_board_num.get() && card <= kMaxCards; }

// Special-input word 1 as the legacy API reports it: inverted, bits 0-27
// kept, the inverted bits 30 and 31 at bits 28 and 29.
uint32_t ConvertWord1(uint32_t physical) {
    // Physical 0xBFFFFFFE gives on = 0x40000001: bit 0 stays and bit 30 moves to bit 28, for
    // 0x10000001. The inverted bits 28 and 29 are dropped.
    const uint32_t on = ~physical;
    return (on & 0x0FFFFFFFu) | (((on >> 30) & 3u) << 28);
}
// Word 2: inverted, bits 0-27.
uint32_t ConvertWord2(uint32_t physical) { return ~physical & 0x0FFFFFFFu; }

// The special-input number of the first signal (origin) of card-local axis k.
int32_t GroupStart(int32_t k) { return k <= 4 ? 7 * (k - 1) + 1 : 7 * (k - 5) + 33; }

// Reads one special input of an axis (offset 0 origin, 1 and 2 the limits,
// 3 the alarm); false when the read fails.
bool ReadAxisSignal(const AxisPlace& p, int32_t offset, uint32_t* value) {
    *value = 0;
    if (p.card == 0) return false;  // not on any card
    // The input number is the group start plus the offset; for example, the alarm (offset 3) of
    // position 6 is input 43.
    return AXC_ReadDigitalSpecialInput(p.card, GroupStart(p.position) + offset, value) == 0;
}

// check_home and check_alarm.
int32_t CheckOne(int32_t axis, int32_t offset, const char* text) {
    Frame f;
    f.Check(AxisInTables(axis), text);
    if (!f.ok()) return -3;
    uint32_t value = 0;
    // A refused axis and a failed read both give -3; otherwise the library's value is returned as
    // is.
    return ReadAxisSignal(Locate(axis), offset, &value) ? static_cast<int32_t>(value) : -3;
}

// The special-input words of a card: one on 4-axis cards, two on the others.
int32_t ReadWords(int32_t card, int count, uint32_t words[2]) {
    for (int i = 0; i < count; ++i) {
        uint32_t raw = 0;
        // Word i is read as physical status index i + 1 and converted by the rule for that word. A
        // failed read returns -1 and leaves later words unwritten.
        if (AXC_ReadSpecialInputPhysicalStatus(card, i + 1, &raw) != 0) return -1;
        words[i] = i == 0 ? ConvertWord1(raw) : ConvertWord2(raw);
    }
    return 0;
}

// The common checks of checkin_bit, set_geInputLogic, get_geInputLogicStatus
// and outport_bit: card, type width (-1 without a message), bit.
bool BitChecks(Frame& f, int32_t card, int32_t bit, const char* text) {
    // The card is checked before its type is read, so TypeOf only sees cards in range.
    f.Check(CardInRange(card), text);
    if (!f.ok()) return false;
    const Width w = WidthOf(TypeOf(card));
    // A type without general inputs, or a failed type read, ends here with no message.
    if (w.inputs == 0) return false;
    // Bits run from 1 to the type's input count, for example 1 to 24 on type 24.
    f.Check(bit >= 1 && static_cast<uint32_t>(bit) <= w.inputs, text);
    return f.ok();
}

// INP and SRDY: bit 5 or 6 of the axis's group in the inverted word.
int32_t CheckServoInput(int32_t axis, int32_t offset, const char* text, const char* typeText) {
    Frame f;
    f.Check(AxisInTables(axis), text);
    if (!f.ok()) return -1;
    const AxisPlace p = Locate(axis);
    if (p.card == 0) return -1;  // not on any card
    const uint32_t type = TypeOf(p.card);
    f.Check(type == 52 || type == 56, typeText);
    if (!f.ok()) return -1;
    uint32_t raw = 0;
    // Positions 1 to 4 use word 1 and positions 5 to 8 use word 2, in seven-bit groups. For
    // example, position 6 with offset 5 reads bit 7 + 5 = 12 of word 2.
    if (AXC_ReadSpecialInputPhysicalStatus(p.card, p.position <= 4 ? 1 : 2, &raw) != 0) return -1;
    const int32_t shift = 7 * ((p.position - 1) % 4) + offset;
    // The bit is inverted, so a low physical input returns 1.
    return static_cast<int32_t>((~raw >> shift) & 1u);
}

// Reads the output bytes of a card into one word (each byte inverted).
int32_t ReadOutputs(int32_t card, int bytes, uint32_t* word) {
    uint32_t out = 0;
    for (int i = 1; i <= bytes; ++i) {
        uint32_t b = 0;
        if (AXC_ReadOutputByte(card, i, &b) != 0) return -1;
        // Byte i fills bits 8(i − 1) to 8i − 1, inverted: bytes 0xFE, 0xFF and 0x00 give the word
        // 0xFF0001.
        out |= (~b & 0xFFu) << (8 * (i - 1));
    }
    *word = out;
    return 0;
}


}  // namespace

// ---- Locating an axis ----------------------------------------------------------------

namespace tkx::legacy {

AxisPlace Locate(int32_t axis) {
    // Axes are numbered from 1. Zero, negatives and axes beyond every card's count give {0, 0, 0}.
    if (axis < 1) return {0, 0, 0};
    int32_t before = 0;
    const int32_t cards = g_board_num.get();
    for (int32_t c = 1; c <= cards && c <= kMaxCards; ++c) {
        const int32_t n = g_card_axes[c - 1].get();
        // Walks the cards' axis counts in order: with 4 axes on card 1 and 8 on card 2, axis 6
        // gives {2, 2, 5}.
        if (before + n >= axis) return {c, axis - before, before + 1};
        before += n;
    }
    return {0, 0, 0};
}

}  // namespace tkx::legacy

// ---- Signal checks -------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL check_limit(int32_t axis) {
    Frame f;
    f.Check(AxisInTables(axis), "check_limit: Input Parameter error");
    if (!f.ok()) return -3;
    const AxisPlace p = Locate(axis);
    uint32_t first = 0, second = 0;
    // A failed read of either limit gives -3, the same as a refused axis.
    if (!ReadAxisSignal(p, 1, &first) || !ReadAxisSignal(p, 2, &second)) return -3;
    // Returns 2 when both limits are on, 1 for the first only, -1 for the second only, and 0 for
    // neither.
    if (first) return second ? 2 : 1;
    return second ? -1 : 0;
}

SENDRA_API int32_t TKX_CALL check_home(int32_t axis) {
    return CheckOne(axis, 0, "check_home: Input Parameter error");
}

SENDRA_API int32_t TKX_CALL check_alarm(int32_t axis) {
    return CheckOne(axis, 3, "check_alarm: Input Parameter error");
}

SENDRA_API int32_t TKX_CALL check_sfr(int32_t card) {
    Frame f;
    f.Check(CardInRange(card), "check_sfr: Input Parameter error");
    // The type is read only once the card is in range, and type 22 is refused.
    if (f.ok()) f.Check(TypeOf(card) != 22, "check_sfr: cardno error");
    uint32_t words[2] = {0, 0};
    if (!f.ok() || ReadWords(card, 1, words) != 0) return -1;
    // Only word 1 is read; its converted value, up to bit 29, is returned as a signed number.
    return static_cast<int32_t>(words[0]);
}

SENDRA_API int32_t TKX_CALL check_sfr_ex(int32_t card, int32_t* count, uint32_t* words) {
    Frame f;
    f.Check(CardInRange(card) && count && words, "check_sfr_ex: Input Parameter error");
    uint32_t type = 0;
    if (f.ok()) {
        type = TypeOf(card);
        f.Check(type != 22, "check_sfr_ex: cardno error");
    }
    if (!f.ok()) return -1;
    // Types 20 and 52 report one word and every other accepted type two, so words must have room
    // for two.
    const int n = (type == 20 || type == 52) ? 1 : 2;
    uint32_t read[2] = {0, 0};
    if (ReadWords(card, n, read) != 0) return -1;
    for (int i = 0; i < n; ++i) words[i] = read[i];
    *count = n;
    return 0;
}

SENDRA_API int32_t TKX_CALL check_sfr_bit(int32_t card, int32_t bit) {
    Frame f;
    f.Check(CardInRange(card), "check_sfr_bit: Input Parameter error");
    uint32_t type = 0;
    if (f.ok()) {
        type = TypeOf(card);
        f.Check(type != 22, "check_sfr_bit: cardno error");
    }
    if (f.ok()) {
        // Types 24 and 56 have 64 special inputs, and types 20 and 52 have 32. Any other type gets
        // 0, which refuses every bit.
        const int32_t top = (type == 24 || type == 56) ? 64 : (type == 20 || type == 52) ? 32 : 0;
        f.Check(bit >= 1 && bit <= top, "check_sfr_bit, Bitno Parameter error");
    }
    if (!f.ok()) return -1;
    uint32_t words[2] = {0, 0};
    // Bit 40 reads both words and returns bit 7 of word 2; bits up to 32 read word 1 only.
    if (ReadWords(card, bit <= 32 ? 1 : 2, words) != 0) return -1;
    return bit <= 32 ? static_cast<int32_t>((words[0] >> (bit - 1)) & 1u)
                     : static_cast<int32_t>((words[1] >> (bit - 33)) & 1u);
}

SENDRA_API int32_t TKX_CALL checkin_axis_INP(int32_t axis) {
    return CheckServoInput(axis, 5, "check_axis_INP: Input Parameter error",
                           "check_axis_INP: Not support card type");
}

SENDRA_API int32_t TKX_CALL checkin_axis_SRDY(int32_t axis) {
    return CheckServoInput(axis, 6, "check_axis_SRDY: Input Parameter error",
                           "check_axis_SRDY: Not support card type");
}

// ---- Servo outputs and the keep flag -----------------------------------------------------

SENDRA_API int32_t TKX_CALL outport_bit_RST(int32_t axis, int32_t value) {
    return Forward([&] { return AXC_WriteAxisRST(axis, static_cast<uint32_t>(value)); });
}
SENDRA_API int32_t TKX_CALL outport_bit_SEVERON(int32_t axis, int32_t value) {
    return Forward([&] { return AXC_WriteAxisSERVEON(axis, static_cast<uint32_t>(value)); });
}
SENDRA_API int32_t TKX_CALL read_axis_RST(int32_t axis, uint32_t* value) {
    Frame f;
    f.Check(value != nullptr, "read_axis_RST: Input Parameter error")
        .Call([&] { return AXC_ReadAxisRST(axis, value); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL read_axis_SEVERON(int32_t axis, uint32_t* value) {
    Frame f;
    f.Check(value != nullptr, "read_axis_SEVERON: Input Parameter error")
        .Call([&] { return AXC_ReadAxisSERVEON(axis, value); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL keep_card_status(int32_t card, int32_t value) {
    return Forward([&] { return AXC_KeepCardStatus(card, static_cast<uint32_t>(value)); });
}

// ---- General inputs and outputs -------------------------------------------------------------

SENDRA_API int32_t TKX_CALL checkin_byte(int32_t card) {
    // The type is read first, before the state check; it starts at 0 so a
    // failed read decides on no card type.
    const uint32_t type = TypeOf(card);
    // Type 56 is refused with its own message; checkin_byte_ex makes no such exception.
    if (type == 56) {
        LogMessage(kMsgUnsupportedCard, "unsupported card type!");
        return -1;
    }
    Frame f;
    uint32_t raw = 0;
    f.Call([&] { return AXC_ReadInputPhysicalStatus(card, &raw); });
    const Width w = WidthOf(type);
    if (!f.ok() || w.inputs == 0) return -1;
    // The result is inverted and masked to the type's inputs; for example, type 20 with raw
    // 0xFFFFF0FF returns 0xF00.
    return static_cast<int32_t>(~raw & Mask(w.inputs));
}

SENDRA_API int32_t TKX_CALL checkin_byte_ex(int32_t card, uint32_t* word) {
    Frame f;
    uint32_t raw = 0;
    f.Check(word != nullptr, "checkin_byte_ex: Input Parameter error")
        .Call([&] { return AXC_ReadInputPhysicalStatus(card, &raw); });
    if (!f.ok()) return -1;
    const Width w = WidthOf(TypeOf(card));
    if (w.inputs == 0) return -1;
    *word = ~raw & Mask(w.inputs);
    return 0;
}

SENDRA_API int32_t TKX_CALL checkin_bit(int32_t card, int32_t bit) {
    Frame f;
    if (!BitChecks(f, card, bit, "checkin_bit: Input Parameter error")) return -1;
    uint32_t raw = 0;
    if (AXC_ReadInputPhysicalStatus(card, &raw) != 0) return -1;
    // Bit 1 is the lowest input, and a low physical input returns 1.
    return static_cast<int32_t>((~raw >> (bit - 1)) & 1u);
}

SENDRA_API int32_t TKX_CALL set_geInputLogic(int32_t card, int32_t bit, int32_t logic) {
    Frame f;
    if (!BitChecks(f, card, bit, "set_geInputLogic: Input Parameter error")) return -1;
    f.Call([&] { return AXC_SetInputLogic(card, bit, static_cast<uint32_t>(logic)); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL get_geInputLogicStatus(int32_t card, int32_t bit) {
    Frame f;
    if (!BitChecks(f, card, bit, "get_geInputLogicStatus: Input Parameter error")) return -1;
    uint32_t value = 0;
    f.Call([&] { return AXC_ReadDigitalInput(card, bit, &value); });
    // The library's value is returned as is, without the inversion that checkin_bit applies.
    return f.ok() ? static_cast<int32_t>(value) : -1;
}

SENDRA_API int32_t TKX_CALL outport_bit(int32_t card, int32_t bit, int32_t value) {
    Frame f;
    // Output bit numbers are bounded by the type's input count, the same check as the input
    // exports.
    if (!BitChecks(f, card, bit, "outport_bit: Input Parameter error")) return -1;
    f.Call([&] { return AXC_WriteDigitalOutput(card, bit, static_cast<uint32_t>(value)); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL outport_byte(int32_t card, int32_t value) {
    Frame f;
    f.Check(CardInRange(card), "outport_byte: Input Parameter error");
    if (!f.ok()) return -1;
    const Width w = WidthOf(TypeOf(card));
    if (w.bytes == 0) return -1;
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 1; i <= w.bytes; ++i)
        f.Call([&] { return AXC_WriteByte(card, i, static_cast<int32_t>((v >> (8 * (i - 1))) & 0xFFu)); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL check_outport_status(int32_t card) {
    Frame f;
    f.Check(CardInRange(card), "check_outport_status: Input Parameter error");
    if (!f.ok()) return -1;
    const uint32_t type = TypeOf(card);
    if (type == 56) {
        LogMessage(kMsgUnsupportedCard, "unsupported card type!");
        return -1;
    }
    const Width w = WidthOf(type);
    uint32_t word = 0;
    if (w.bytes == 0 || ReadOutputs(card, w.bytes, &word) != 0) return -1;
    // With type 56 refused, at most three bytes are read, so the word is at most 0xFFFFFF and is
    // never negative once cast.
    return static_cast<int32_t>(word);
}

SENDRA_API int32_t TKX_CALL check_outport_status_ex(int32_t card, uint32_t* word) {
    Frame f;
    f.Check(CardInRange(card) && word, "check_outport_status_ex: Input Parameter error");
    if (!f.ok()) return -1;
    const Width w = WidthOf(TypeOf(card));
    if (w.bytes == 0) return -1;
    // Returns the 0 or -1 from ReadOutputs; *word is left untouched on failure.
    return ReadOutputs(card, w.bytes, word);
}

SENDRA_API int32_t TKX_CALL checkin_ai(int32_t card, int32_t channel, int32_t* value) {
    uint32_t v = 0;
    Frame f;
    f.Check(value != nullptr, "checkin_ai: Input Parameter error")
        .Call([&] { return AXC_ReadAnalogInput(card, channel, &v); });
    // *value is written only when the call succeeds.
    if (f.ok()) *value = static_cast<int32_t>(v);
    return f.Result();
}

// ---- Input filters ------------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL set_input_filter(int32_t card, int32_t group, int32_t time) {
    // Success only when the motion library reads the filter bit back as 1.
    Frame f;
    // The 1 is mapped to 0 and anything else to -1 inside the call, so the Frame sees 0 as
    // success.
    f.Call([&] { return AXC_SetInputFilter(card, group, static_cast<uint32_t>(time)) == 1 ? 0 : -1; });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL set_special_input_filter(int32_t card, int32_t input, int32_t time) {
    Frame f;
    f.Call([&] {
        // Uses the same mapping as set_input_filter: only a 1 from the library counts.
        return AXC_SetSpecialInputFilter(card, static_cast<uint32_t>(input), static_cast<uint32_t>(time)) == 1
                   ? 0
                   : -1;
    });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL read_input_filter(int32_t card, int32_t group, uint32_t* time) {
    Frame f;
    // Only time is checked for null; card and group go to the library unchecked.
    f.Check(time != nullptr, "read_input_filter: Input Parameter error")
        .Call([&] { return AXC_ReadInputFilter(card, group, time); });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL read_special_input_filter(int32_t card, int32_t input, uint32_t* time) {
    Frame f;
    f.Check(time != nullptr, "read_special_input_filter: Input Parameter error")
        .Call([&] { return AXC_ReadSpecialInputFilter(card, input, time); });
    return f.Result();
}

// ---- Exports that do nothing ----------------------------------------------------------------

SENDRA_API int32_t TKX_CALL outport_bit_CL(void) { return 0; }
// These take no arguments and return 0 without calling the motion library.
SENDRA_API int32_t TKX_CALL outport_byte_ex(void) { return 0; }
SENDRA_API int32_t TKX_CALL check_exoutport_status(void) { return 0; }
