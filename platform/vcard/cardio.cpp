/*
 * Simulates a card's filter mailbox and input registers on words that live in the card's shared
 * state. FilterMailbox::Attach hooks the request register's write to Request and gives each half
 * an acknowledge and an answer register that ignore driver writes but read through Delayed, which
 * can hold back a new value for some reads. Request decodes the word and then either stores a
 * filter time and raises its acknowledge bit or queues an answer, as the test's FilterControl
 * directs. IoRegisters makes the input words drop driver writes and, on Reset, stores the all-off
 * power-on words.
 */
#include "cardio.h"

namespace tkx::sim {

namespace {
constexpr uint32_t kTimeMask = 0xFFFF;
constexpr uint32_t kCodeShift = 16;
constexpr uint32_t kCodeMask = 0x7F;
constexpr uint32_t kReadRequest = 1u << 23;
constexpr uint32_t kHalfBit = 1u << 24;
constexpr uint32_t kAlarmPairCodes[2] = {42, 43};
}  // namespace

// ---- Filter mailbox ----------------------------------------------------------------------

void FilterMailbox::Attach(Card& card) {
    RegisterBehaviour request;
    request.write = [this](Card& c, uint32_t r, uint32_t v) {
        c.Store(r, v);
        Request(c, v);
    };
    card.Define(ioreg::kFilterRequest, request);
    for (int half = 0; half < 2; ++half) {
        RegisterBehaviour ack;
        ack.read = [this, half](Card&, uint32_t) { return ack_[half].Read(); };
        ack.write = [](Card&, uint32_t, uint32_t) {};  // read-only
        ack.poke = [this, half](Card&, uint32_t, uint32_t v) { ack_[half].Set(v, 0); };
        card.Define(ioreg::kFilterAck[half], ack);
        RegisterBehaviour answer;
        answer.read = [this, half](Card&, uint32_t) { return answer_[half].Read(); };
        answer.write = [](Card&, uint32_t, uint32_t) {};
        answer.poke = [this, half](Card&, uint32_t, uint32_t v) { answer_[half].Set(v, 0); };
        card.Define(ioreg::kFilterAnswer[half], answer);
    }
}

void FilterMailbox::Reset(Card& card) {
    (void)card;
    // These are references into the shared state, so the cleared times and words are what every
    // mapping process sees afterwards.
    times_ = {};
    for (int half = 0; half < 2; ++half) {
        ack_[half] = Delayed{};
        answer_[half] = Delayed{};
    }
}

uint32_t FilterMailbox::Time(int half, uint32_t code) const {
    if (half < 0 || half > 1 || code < kFirstFilterCode || code > kLastFilterCode) return 0;
    return times_[half][code];
}

bool FilterMailbox::HasFilter(const Card& card, int half, uint32_t code) const {
    if (code < kFirstFilterCode || code > kLastFilterCode) return false;
    if (code == kFirstFilterCode) return true;
    if (card.desc().AxisCount() == 0) return false;  // no axis signal inputs
    if (half == 1 && (code == kAlarmPairCodes[0] || code == kAlarmPairCodes[1])) return false;
    return true;
}

void FilterMailbox::Request(Card& card, uint32_t word) {
    const int half = (word & kHalfBit) != 0 ? 1 : 0;
    // Example: word 0x01120064 has bit 24 set, so half 1; (0x0112 & 0x7F) gives code 18; bit 23 is
    // clear, so it is a setting with time 100.
    const uint32_t code = (word >> kCodeShift) & kCodeMask;
    // A code the card has no filter for changes nothing: no acknowledge, no answer.
    if (!HasFilter(card, half, code)) return;
    if ((word & kReadRequest) != 0) {
        const uint32_t answerCode =
            control_.wrongCode ? (code == kFirstFilterCode ? code + 1 : kFirstFilterCode) : code;
        answer_[half].Set(answerCode << kCodeShift | times_[half][code], control_.delayReads);
        return;
    }
    // Codes 17..43 map to bits 0..26; code 18 gives bit 1.
    const uint32_t bit = 1u << (code - kFirstFilterCode);
    if (!control_.refuse) times_[half][code] = static_cast<uint16_t>(word & kTimeMask);
    // The bit is clear while the setting is pending.
    ack_[half].shown &= ~bit;
    // Under refuse, next keeps the bit clear, so the acknowledge never shows it.
    const uint32_t next = control_.refuse ? ack_[half].next & ~bit : ack_[half].next | bit;
    ack_[half].Set(next, control_.delayReads);
}

// ---- Input registers --------------------------------------------------------------------------

void IoRegisters::Attach(Card& card) {
    RegisterBehaviour input;
    input.write = [](Card&, uint32_t, uint32_t) {};  // levels come from outside
    card.Define(ioreg::kGeneralInputs, input);
    card.Define(ioreg::AnalogInput(1), input, ioreg::kAnalogChannels);
}

void IoRegisters::Reset(Card& card) {
    card.Store(ioreg::kGeneralInputs, kInputsOff);
    for (uint32_t r : reg::kAxisInputState) card.Store(r, kInputsOff);
    card.Store(ioreg::kOutputs, kOutputsOff);
    card.Store(ioreg::kServoOutputs, kServoOff);
}

}  // namespace tkx::sim
