// Card input/output commands and the filter mailbox.
#include "core/io.h"

#include "core/dio.h"
#include "core/locks.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "platform.h"

namespace tkx::core {

namespace {

constexpr uint32_t kGeneralInputs = 32;
constexpr uint32_t kFirstSignalNumber = 33;   // general input numbers of the first half
constexpr uint32_t kSecondSignalNumber = 65;  // ... and of the second half
constexpr uint32_t kRegisterBits = 32;

// Register bits of the fifth inputs (no enable, no logic, never a general input).
constexpr uint32_t kFifthInputBits = (1u << 4) | (1u << 11) | (1u << 18) | (1u << 25);

// The filter mailbox waits once, then reads the answer at most this often.
constexpr uint32_t kFilterWaitMs = 1;
constexpr int kFilterAnswerReads = 2;

bool Ok(int32_t dio) { return dio == kDioOk; }
uint32_t Bit(uint32_t value, uint32_t index) { return (value >> index) & 1u; }

bool Read(int32_t card, uint32_t reg, uint32_t* value) {
    return Ok(DIO_ReadCardReg(card, reg, value));
}

// The signal registers of a half (0 first, 1 second).
struct HalfRegs {
    uint32_t state, logic, enable;
};
constexpr HalfRegs kHalf[2] = {
    {cardreg::kAxisInputState[0], cardreg::kAxisInputLogic[0], cardreg::kAxisInputEnable[0]},
    {cardreg::kAxisInputState[1], cardreg::kAxisInputLogic[1], cardreg::kAxisInputEnable[1]},
};

// A general input number of the signal registers: its half and register bit.
// Numbers of neither range (only the input/output card passes them) count as
// the second half, modulo the register width.
struct SignalBit {
    uint32_t half;
    uint32_t bit;
};
SignalBit SignalBitOf(uint32_t number) {
    if (number >= kFirstSignalNumber && number < kSecondSignalNumber)
        return {0, number - kFirstSignalNumber};
    return {1, (number - kSecondSignalNumber) % kRegisterBits};
}

// The axis at a position of a card, or 0.
int32_t AxisAt(int32_t card, uint32_t position) {
    const int32_t n = g_state.axisCount.load();
    for (int32_t a = 1; a <= n && a <= kMaxAxes; ++a)
        if (CardOfAxis(a) == card && AxisInCard(a) == position) return a;
    return 0;
}

// Card types whose axes are searched for their status words.
bool HasAxisStatus(uint32_t type) { return AxesOfType(type) > 0; }

// The shadow word of the output register, read from the card first when
// start-up could not read it. Called under the card lock.
bool KnownOutputs(int32_t card, uint32_t** word) {
    CardShadow& s = CardShd(card);
    if (s.outputsUnknown != 0) {
        uint32_t v = 0;
        if (!Read(card, cardreg::kOutputs, &v)) return false;
        s.outputs = v;
        s.outputsUnknown = 0;
    }
    *word = &s.outputs;
    return true;
}

// Changes the output shadow under the card lock and writes it whole: the
// read-modify-write of one card's outputs never interleaves with another.
template <typename Change>
int32_t ChangeOutputs(int32_t card, Change change) {
    CardLockGuard hold(card);
    if (!hold) return -1;
    uint32_t* word = nullptr;
    if (!KnownOutputs(card, &word)) return -1;
    *word = change(*word);
    return Ok(DIO_WriteCardReg(card, cardreg::kOutputs, *word)) ? 0 : -1;
}

// Stores a request in the filter mailbox's shadow and writes it.
int32_t Request(int32_t card, uint32_t word) {
    CardLockGuard hold(card);
    if (!hold) return -1;
    CardShd(card).filterRequest = word;
    return Ok(DIO_WriteCardReg(card, cardreg::kFilterRequest, word)) ? 0 : -1;
}

// A filter read: the request, one wait, the acknowledge word (read and
// discarded), then at most two answers; the one carrying the code gives the
// time.
int32_t ReadFilter(CmdBlock& b, uint32_t code, uint32_t half) {
    const int32_t card = b.target;
    const uint32_t word = (half != 0 ? cardbit::kFilterHalf : 0) | cardbit::kFilterReadRequest |
                          ((code << cardbit::kFilterCodeShift) & cardbit::kFilterCodeMask);
    if (Request(card, word) != 0) return -1;
    platform::SleepMs(kFilterWaitMs);
    uint32_t ack = 0;
    if (!Read(card, cardreg::kFilterAck[half != 0 ? 1 : 0], &ack)) return -1;
    for (int i = 0; i < kFilterAnswerReads; ++i) {
        uint32_t answer = 0;
        if (!Read(card, cardreg::kFilterAnswer[half != 0 ? 1 : 0], &answer)) return -1;
        if (((answer & cardbit::kFilterCodeMask) >> cardbit::kFilterCodeShift) == code) {
            b.SetResultWord(0, answer & cardbit::kFilterTimeMask);
            return 0;
        }
    }
    return -1;
}

}  // namespace

// ---- Filter codes --------------------------------------------------------------------------

uint32_t SpecialFilterCode(uint32_t number) {
    if (number < 1 || number > 64) return kNoFilter;
    const uint32_t m = number > 32 ? number - 32 : number;
    if (m > 28 && number > 32) return kNoFilter;  // the second half has no alarm pair
    if (m == 31) return 42;  // the system alarm pair
    if (m == 32) return 43;
    if (m > 28) return kNoFilter;
    const uint32_t g = (m - 1) / kSignalsPerAxis;
    switch (static_cast<Signal>((m - 1) % kSignalsPerAxis)) {
        case Signal::Origin: return 38 + g;
        case Signal::PosLimit: return 18 + g;
        case Signal::NegLimit: return 22 + g;
        case Signal::Alarm: return 26 + g;
        case Signal::Inp: return 30 + g;
        case Signal::Srdy: return 34 + g;
        case Signal::Fifth: break;
    }
    return kNoFilter;
}

// ---- Special inputs --------------------------------------------------------------------------

int32_t MCCP_ReadSpecialInputs(int32_t card, uint32_t half, uint32_t* word) {
    if (word == nullptr || !IsValidCard(card)) return -1;
    const uint32_t h = half == 1 ? 0 : 1;
    uint32_t sysEnable = 0, sysLogic = 0, sysState = 0;
    if (!Read(card, cardreg::kAxisInputEnable[0], &sysEnable) ||
        !Read(card, cardreg::kAxisInputLogic[0], &sysLogic) ||
        !Read(card, cardreg::kAxisInputState[0], &sysState))
        return -1;
    uint32_t enable = 0, logic = 0, state = 0;
    if (!Read(card, kHalf[h].enable, &enable) || !Read(card, kHalf[h].logic, &logic) ||
        !Read(card, kHalf[h].state, &state))
        return -1;

    uint32_t out = (sysState ^ sysLogic) & sysEnable & cardbit::kSysAlarmBits;
    for (uint32_t g = 0; g < 4; ++g) {
        const uint32_t base = kSignalsPerAxis * g;
        auto at = [base](Signal s) { return base + static_cast<uint32_t>(s); };
        for (Signal s : {Signal::Inp, Signal::Srdy})
            if (Bit(enable, at(s)) != 0) out |= (Bit(state, at(s)) ^ Bit(logic, at(s))) << at(s);

        // A position without an axis has no status word to read: its states stay 0.
        const int32_t axis = HasAxisStatus(CardTypeOf(card)) ? AxisAt(card, 4 * h + g + 1) : 0;
        if (axis == 0) continue;
        uint32_t st = 0;
        if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &st))) return -1;
        struct FromStatus {
            Signal signal;
            uint32_t status;
            bool needsEnable;
        };
        constexpr FromStatus kFromStatus[] = {{Signal::Origin, axstat::kOrigin, true},
                                              {Signal::PosLimit, axstat::kPosLimit, true},
                                              {Signal::NegLimit, axstat::kNegLimit, true},
                                              {Signal::Alarm, axstat::kAlarm, true},
                                              {Signal::Fifth, axstat::kFifthInput, false}};
        for (const FromStatus& f : kFromStatus) {
            const bool enabled = !f.needsEnable || Bit(enable, at(f.signal)) != 0;
            if (enabled && (st & f.status) != 0) out |= 1u << at(f.signal);
        }
    }
    *word = out;
    return 0;
}

int32_t MCCP_ReadSpecialInput(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t word = 0;
    if (MCCP_ReadSpecialInputs(block->target, block->ParamU32(0), &word) != 0) return -1;
    block->SetResultWord(0, word);
    return 0;
}

int32_t MCCP_ReadDigitalSpecialInput(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t n = block->ParamU32(0);
    uint32_t word = 0;
    if (MCCP_ReadSpecialInputs(block->target, n >= 1 && n <= 32 ? 1 : 2, &word) != 0) return -1;
    // Bits 28 and 29 of the word are always 0; 61 to 64 carry nothing.
    uint32_t value = 0;
    if (n >= 1 && n <= 60) value = Bit(word, (n - 1) % kRegisterBits);
    block->SetResultWord(0, value);
    return 0;
}

int32_t MCCP_ReadSpecialInputPhysicalStatus(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t v = 0;
    const uint32_t reg = cardreg::kAxisInputState[block->ParamU32(0) == 1 ? 0 : 1];
    const int32_t r = DIO_ReadCardReg(block->target, reg, &v);
    if (r != kDioOk) return r;
    block->SetResultWord(0, v);
    return 0;
}

int32_t MCCP_ReadInputPhysicalStatus(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t v = 0;
    const int32_t r = DIO_ReadCardReg(block->target, cardreg::kGeneralInputs, &v);
    if (r != kDioOk) return r;
    block->SetResultWord(0, v);
    return 0;
}

// ---- General inputs ----------------------------------------------------------------------------

int32_t MCCP_ReadDigitalInput(CmdBlock* block) {
    if (block == nullptr) return -1;
    const int32_t card = block->target;
    const uint32_t n = block->ParamU32(0);
    uint32_t state = 0, logic = 0;
    if (n >= 1 && n <= kGeneralInputs) {
        if (!Read(card, cardreg::kGeneralInputs, &state) ||
            !Read(card, cardreg::kGeneralInputLogic, &logic))
            return -1;
        block->SetResultWord(0, Bit(state ^ logic, n - 1));
        return 0;
    }
    const SignalBit sb = SignalBitOf(n);
    if (Bit(kFifthInputBits, sb.bit) != 0) {
        block->SetResultWord(0, 0);
        return 0;
    }
    uint32_t enable = 0;
    if (!Read(card, kHalf[sb.half].enable, &enable)) return -1;
    if (Bit(enable, sb.bit) != 0) {  // enabled as a special input
        block->SetResultWord(0, 0);
        return 0;
    }
    if (!Read(card, kHalf[sb.half].state, &state) || !Read(card, kHalf[sb.half].logic, &logic))
        return -1;
    block->SetResultWord(0, Bit(state ^ logic, sb.bit));
    return 0;
}

int32_t MCCP_ReadByte(CmdBlock* block) {
    if (block == nullptr) return -1;
    const int32_t card = block->target;
    const uint32_t j = block->ParamU32(0);
    uint32_t state = 0, logic = 0, enable = 0;
    if (j >= 1 && j <= 4) {
        if (!Read(card, cardreg::kGeneralInputs, &state) ||
            !Read(card, cardreg::kGeneralInputLogic, &logic))
            return -1;
        block->SetResultWord(0, ((state ^ logic) >> (8 * (j - 1))) & 0xFFu);
        return 0;
    }
    const uint32_t half = j >= 5 && j <= 8 ? 0 : 1;
    const uint32_t shift = 8 * ((half == 0 ? j - 5 : j - 9) % 4);
    if (!Read(card, kHalf[half].state, &state) || !Read(card, kHalf[half].logic, &logic) ||
        !Read(card, kHalf[half].enable, &enable))
        return -1;
    const uint32_t hidden = enable | kFifthInputBits;
    block->SetResultWord(0, (((state ^ logic) & ~hidden) >> shift) & 0xFFu);
    return 0;
}

int32_t MCCP_SetInputLogic(CmdBlock* block) {
    if (block == nullptr) return -1;
    const int32_t card = block->target;
    const uint32_t n = block->ParamU32(0);
    const bool set = block->ParamU32(4) == 1;
    auto change = [set](uint32_t& word, uint32_t bit) {
        if (set)
            word |= 1u << bit;
        else
            word &= ~(1u << bit);
    };
    if (n >= 1 && n <= kGeneralInputs) {
        CardLockGuard hold(card);
        if (!hold) return -1;
        uint32_t& word = CardShd(card).generalInputLogic;
        change(word, n - 1);
        return Ok(DIO_WriteCardReg(card, cardreg::kGeneralInputLogic, word)) ? 0 : -1;
    }
    const SignalBit sb = SignalBitOf(n);
    CardLockGuard hold(card);
    if (!hold) return -1;
    uint32_t enable = 0;
    if (!Read(card, kHalf[sb.half].enable, &enable)) return -1;
    if (Bit(enable, sb.bit) != 0) return 0;  // a special input: its logic is not changed here
    uint32_t& word = CardShd(card).axisInputLogic[sb.half];
    change(word, sb.bit);
    return Ok(DIO_WriteCardReg(card, kHalf[sb.half].logic, word)) ? 0 : -1;
}

// ---- Outputs ----------------------------------------------------------------------------------

int32_t MCCP_WriteDigitalOutput(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t bit = 1u << ((block->ParamU32(0) - 1) % kRegisterBits);
    const bool on = block->ParamU32(4) != 0;
    // A 0 bit switches the output on.
    return ChangeOutputs(block->target, [&](uint32_t w) { return on ? w & ~bit : w | bit; });
}

int32_t MCCP_WriteByte(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t j = block->ParamU32(0);
    const uint32_t v = block->ParamU32(4);
    const uint32_t shift = j >= 1 && j <= 3 ? 8 * (j - 1) : 24;
    const uint32_t mask = 0xFFu << shift;
    // The byte takes v inverted; the exports admit no v above 255.
    return ChangeOutputs(block->target,
                         [&](uint32_t w) { return ((w & ~mask) | (v << shift)) ^ mask; });
}

int32_t MCCP_ReadDigitalOutput(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t v = 0;
    if (!Read(block->target, cardreg::kOutputs, &v)) return -1;
    block->SetResultWord(0, Bit(v, (block->ParamU32(0) - 1) % kRegisterBits));
    return 0;
}

int32_t MCCP_ReadOutputByte(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t v = 0;
    if (!Read(block->target, cardreg::kOutputs, &v)) return -1;
    block->SetResultWord(0, (v >> (8 * ((block->ParamU32(0) - 1) % 4))) & 0xFFu);
    return 0;
}

void MCCP_MarkOutputsUnknown(int32_t card) {
    if (!IsValidCard(card)) return;
    CardLockGuard hold(card);
    if (hold) CardShd(card).outputsUnknown = 1;
}

bool MCCP_OutputsUnknown(int32_t card) {
    if (!IsValidCard(card)) return false;
    CardLockGuard hold(card);
    return hold && CardShd(card).outputsUnknown != 0;
}

// ---- Analog inputs and reserved codes ---------------------------------------------------------------

int32_t MCCP_ReadAnalogInput(CmdBlock* block) {
    if (block == nullptr) return -1;
    uint32_t v = 0;
    if (!Read(block->target, cardreg::AnalogInput(block->ParamU32(0)), &v)) return -1;
    block->SetResultWord(0, v);
    return 0;
}

int32_t MCCP_IoReserved(CmdBlock* block) {
    (void)block;
    return 0;
}

// ---- Filters ----------------------------------------------------------------------------------------

int32_t MCCP_SetInputFilter(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t group = block->ParamU32(0) & 1u;
    const uint32_t time = block->ParamU32(4) & cardbit::kFilterTimeMask;
    return Request(block->target, (group != 0 ? cardbit::kFilterHalf : 0) |
                                      (kGeneralFilterCode << cardbit::kFilterCodeShift) | time);
}

int32_t MCCP_SetSpecialInputFilter(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t n = block->ParamU32(0);
    const uint32_t code = SpecialFilterCode(n);
    if (code == kNoFilter) return 0;  // nothing to set
    const uint32_t time = block->ParamU32(4) & cardbit::kFilterTimeMask;
    return Request(block->target, (SpecialFilterHalf(n) != 0 ? cardbit::kFilterHalf : 0) |
                                      (code << cardbit::kFilterCodeShift) | time);
}

int32_t MCCP_ReadInputFilter(CmdBlock* block) {
    if (block == nullptr) return -1;
    return ReadFilter(*block, kGeneralFilterCode, block->ParamU32(0) & 1u);
}

int32_t MCCP_ReadSpecialInputFilter(CmdBlock* block) {
    if (block == nullptr) return -1;
    const uint32_t n = block->ParamU32(0);
    const uint32_t m = n > 32 ? n - 32 : n;
    // The fifth inputs have no filter: nothing asked, nothing answered.
    if (m >= 1 && m <= 28 && (m - 1) % kSignalsPerAxis == static_cast<uint32_t>(Signal::Fifth))
        return 0;
    return ReadFilter(*block, SpecialFilterCode(n), SpecialFilterHalf(n));
}

}  // namespace tkx::core
