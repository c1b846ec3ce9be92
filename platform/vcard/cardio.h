// The card's digital and analog inputs and its input filter mailbox.
//
// Every physical input word is active low, as on the real cards: a 0 bit is
// an input switched on, a 1 bit one switched off. So are the output words:
// a 0 bit switches an output on. At power-on every input and every output
// is off (all bits 1).
// - General inputs 1..32 (0x814): a test or tkxsim switches them on and off;
//   the register holds the complement. The kit applies their logic (0x80c)
//   itself. Read-only for the driver.
// - Axis input states (0x834, 0x838): the axes' inputs (card.h); the bits
//   no axis owns (30, 31: the system alarm pair) are storage.
// - Analog inputs 1..4 (0x8e0, 0x8e4, 0x8e8, 0x8ec): values a test or tkxsim
//   sets. Read-only for the driver.
// - Outputs (0x81c) and the servo-on/reset word (0x820: servo-on of the axis
//   at position k in bit k - 1, its reset in bit k + 7) are storage; a clear
//   bit is an output switched on.
// - Filter mailbox: a write to the request register 0x868 (bits 0-15 time,
//   16-22 filter code, 23 read request, 24 half) sets a filter and sets its
//   acknowledge bit (code - 17) in 0x86c / 0x870 (half 0 / 1), or puts the
//   answer (code << 16 | time) into 0x898 / 0x89c. A test's FilterControl
//   refuses settings (the bit reads 0, the time is not taken), answers with
//   another filter's code, or delays the acknowledge and the answer by a
//   number of reads of their register.
#pragma once

#include <array>
#include <cstdint>

#include "card.h"

namespace tkx::sim {

namespace ioreg {
constexpr uint32_t kGeneralInputLogic = 0x80c;
constexpr uint32_t kGeneralInputs = 0x814;
constexpr uint32_t kOutputs = 0x81c;
constexpr uint32_t kServoOutputs = 0x820;
constexpr uint32_t kFilterRequest = 0x868;
constexpr uint32_t kFilterAck[2] = {0x86c, 0x870};
constexpr uint32_t kFilterAnswer[2] = {0x898, 0x89c};
constexpr uint32_t kAnalogInputBase = 0x8dc;  // channel c (1..4) at base + 4c
constexpr int kAnalogChannels = 4;
constexpr uint32_t AnalogInput(int channel) { return kAnalogInputBase + 4u * static_cast<uint32_t>(channel); }
}  // namespace ioreg

// Filter codes: 17 the general inputs' filter of a group, 18..43 the filters
// of the axis signal inputs (42, 43 the system alarm pair, first half only).
constexpr uint32_t kFirstFilterCode = 17;
constexpr uint32_t kLastFilterCode = 43;

// How the filter mailbox answers (a test's control).
struct FilterControl {
    bool refuse = false;      // settings are not acknowledged and not taken
    bool wrongCode = false;   // answers carry another filter's code
    uint32_t delayReads = 0;  // acknowledge and answer show after this many reads of their register
};

class FilterMailbox : public CardUnit {
public:
    explicit FilterMailbox(FilterState& state)
        : control_(state.control), times_(state.times), ack_(state.ack), answer_(state.answer) {}
    void Attach(Card& card) override;
    void Reset(Card& card) override;

    void SetControl(const FilterControl& control) {
        control_ = FilterControlWords{control.refuse ? 1u : 0u, control.wrongCode ? 1u : 0u, control.delayReads};
    }
    FilterControl control() const {
        return FilterControl{control_.refuse != 0, control_.wrongCode != 0, control_.delayReads};
    }
    // The time set for a filter (half 0 or 1, code 17..43); 0 never set.
    uint32_t Time(int half, uint32_t code) const;
    // True when the card has that filter: on a card without axes only the
    // general inputs' filter, and the alarm pair only in half 0.
    bool HasFilter(const Card& card, int half, uint32_t code) const;

private:
    void Request(Card& card, uint32_t word);
    // A register whose new value shows only after `delay` more reads of it
    // (cardstate.h).
    using Delayed = FilterDelayed;
    // The mailbox's words in the card's shared state.
    FilterControlWords& control_;
    std::array<std::array<uint16_t, kLastFilterCode + 1>, 2>& times_;
    Delayed (&ack_)[2];
    Delayed (&answer_)[2];
};

// The general and analog input registers (read-only for the driver), and
// the power-on words of every input and output word: all off.
class IoRegisters : public CardUnit {
public:
    void Attach(Card& card) override;
    void Reset(Card& card) override;
};

// The power-on words: every input and output off.
constexpr uint32_t kInputsOff = 0xFFFFFFFFu;   // 0x814, 0x834, 0x838
constexpr uint32_t kOutputsOff = 0xFFFFFFFFu;  // 0x81c
constexpr uint32_t kServoOff = 0x0000FFFFu;    // 0x820: servo-on and reset of axes 1..8

}  // namespace tkx::sim
