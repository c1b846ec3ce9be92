// Input signal configuration handlers and the encoder mode.
#include "core/signals.h"

#include <optional>

#include "core/dio.h"
#include "core/locks.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

constexpr uint32_t Sig(Signal s) { return 1u << static_cast<uint32_t>(s); }

// One member of the family: which register of the card half, which of the
// axis's seven signal bits, and its function identifier.
struct SignalMember {
    uint32_t fun;
    bool logic;            // the logic register, else the enable register
    uint32_t signals;      // bits 0..6 of the axis's group
    bool servoInputLogic;  // also keeps AxisShadow.servoInputLogic
};

constexpr uint32_t kOrg = Sig(Signal::Origin);
constexpr uint32_t kEl = Sig(Signal::PosLimit) | Sig(Signal::NegLimit);
constexpr uint32_t kAlm = Sig(Signal::Alarm);
constexpr uint32_t kServo = Sig(Signal::Inp) | Sig(Signal::Srdy);

// Members differ only in register (logic or enable), signal mask and whether the servo logic flag
// is kept; fun is used only in the log line of a missing axis.
constexpr SignalMember kEnableEl{FunId(MOD_PORTAL, 0x06), false, kEl, false};
constexpr SignalMember kEnableOrg{FunId(MOD_PORTAL, 0x07), false, kOrg, false};
constexpr SignalMember kEnableAlm{FunId(MOD_PORTAL, 0x08), false, kAlm, false};
constexpr SignalMember kSetElLogic{FunId(MOD_PORTAL, 0x09), true, kEl, false};
constexpr SignalMember kSetOrgLogic{FunId(MOD_PORTAL, 0x0a), true, kOrg, false};
constexpr SignalMember kSetAlmLogic{FunId(MOD_PORTAL, 0x0b), true, kAlm, false};
constexpr SignalMember kEnableServoInput{FunId(MOD_PORTAL, 0x5b), false, kServo, false};
constexpr SignalMember kSetServoInputLogic{FunId(MOD_PORTAL, 0x5c), true, kServo, true};

constexpr uint32_t kNoAxisOnCardMsg = 2;

// Returns kSignalOk, kSignalAccessFailed or kSignalNoAxisOnCard; the card register is never read,
// so the card shadow word is the only source of every other axis's bits.
int32_t SetSignalBits(CmdBlock* block, const SignalMember& m) {
    if (block == nullptr || !IsValidAxis(block->target)) return kSignalAccessFailed;
    const int32_t axis = block->target;
    const uint32_t k = AxisInCard(axis);
    // k is the axis's position on its card; a value outside 1..kMaxAxesPerCard is logged and
    // refused before any lock is taken.
    if (k < 1 || k > static_cast<uint32_t>(kMaxAxesPerCard)) {
        MCCP_LogCmd(MOD_PORTAL, kNoAxisOnCardMsg, block->cmd, m.fun, "Not find axis on card");
        return kSignalNoAxisOnCard;
    }
    const int32_t card = CardOfAxis(axis);
    if (!IsValidCard(card)) return kSignalAccessFailed;
    const bool set = block->ParamU32(0) == 1;
    // Four axes share a half, each with kSignalsPerAxis bits: with seven per axis, k = 6 gives (6
    // - 1) % 4 = 1, so the mask is shifted by 7.
    const uint32_t mask = m.signals << (kSignalsPerAxis * ((k - 1) % 4));
    const uint32_t half = CardHalf(k);

    // Axis lock before card lock, as the lock order asks.
    std::optional<AxisLockGuard> axisHold;
    // Only the servo-logic member takes the axis lock; its servoInputLogic is stored even when the
    // card lock or the register write then fails.
    if (m.servoInputLogic) {
        axisHold.emplace(axis);
        if (!*axisHold) return kSignalAccessFailed;
        AxisShd(axis).servoInputLogic = set ? 1 : 0;
    }
    CardLockGuard hold(card);
    if (!hold) return kSignalAccessFailed;
    CardShadow& s = CardShd(card);
    uint32_t& word = m.logic ? s.axisInputLogic[half] : s.axisInputEnable[half];
    // The shadow changes before the write, so after a failed write it is ahead of the card.
    word = set ? (word | mask) : (word & ~mask);
    const uint32_t reg = m.logic ? InputLogicReg(k) : InputEnableReg(k);
    return DIO_WriteCardReg(card, reg, word) == kDioOk ? kSignalOk : kSignalAccessFailed;
}

// The copy and invert masks of the encoder rewrite.
void EncoderMasks(uint32_t mode, uint32_t multiple, uint32_t direction, uint32_t* copy,
                  uint32_t* invert) {
    // Bit 12 is always copied. Mode 1 inverts the encoder-mode bit and puts bits 9 and 10 in
    // neither mask; any other mode copies the encoder-mode bit.
    uint32_t c = cmdbit::kBit12, i = 0;
    constexpr uint32_t kBit9 = 1u << 9, kBit10 = 1u << 10;
    if (mode == 1) {
        i |= cmdbit::kEncoderMode;  // bits 9 and 10 stay 0
    } else {
        c |= cmdbit::kEncoderMode;
        // Multiples 1 and 2 each invert one of bits 9 and 10 and copy the other; any other value,
        // 4 included, copies both.
        if (multiple == 1) {
            c |= kBit10;
            i |= kBit9;
        } else if (multiple == 2) {
            c |= kBit9;
            i |= kBit10;
        } else {
            c |= kBit9 | kBit10;
        }
    }
    // Bit 15 is 0 when the read-back's bit equals the direction, else 1: copied
    // for 0, inverted for 1, and 1 whatever the read-back for any other value.
    if (direction != 1) c |= cmdbit::kEncoderDirection;
    if (direction != 0) i |= cmdbit::kEncoderDirection;
    *copy = c;
    *invert = i;
}

}  // namespace

int32_t MCCP_EnableEl(CmdBlock* b) { return SetSignalBits(b, kEnableEl); }
int32_t MCCP_EnableOrg(CmdBlock* b) { return SetSignalBits(b, kEnableOrg); }
int32_t MCCP_EnableAlm(CmdBlock* b) { return SetSignalBits(b, kEnableAlm); }
int32_t MCCP_SetElLogic(CmdBlock* b) { return SetSignalBits(b, kSetElLogic); }
int32_t MCCP_SetOrgLogic(CmdBlock* b) { return SetSignalBits(b, kSetOrgLogic); }
int32_t MCCP_SetAlmLogic(CmdBlock* b) { return SetSignalBits(b, kSetAlmLogic); }
int32_t MCCP_EnableServoInput(CmdBlock* b) { return SetSignalBits(b, kEnableServoInput); }
int32_t MCCP_SetServoInputLogic(CmdBlock* b) { return SetSignalBits(b, kSetServoInputLogic); }

// Uses the same formula as MCCP_RewriteCommandWord: mode 0, multiple 4 and direction 0 give no
// invert bits, so the word is the read-back kept only in bits 9, 10, 12, 15 and the encoder-mode
// bit.
uint32_t EncoderModeWord(uint32_t readBack, uint32_t mode, uint32_t multiple, uint32_t direction) {
    uint32_t copy = 0, invert = 0;
    EncoderMasks(mode, multiple, direction, &copy, &invert);
    return (readBack & copy) | (~readBack & invert);
}

int32_t MCCP_SetEncoderMode(CmdBlock* block) {
    if (block == nullptr || !IsValidAxis(block->target)) return kSignalAccessFailed;
    uint32_t copy = 0, invert = 0;
    EncoderMasks(block->ParamU32(0), block->ParamU32(4), block->ParamU32(8), &copy, &invert);
    // A read-back bit outside both masks is written as 0, and the rewrite also clears the axis's
    // dirty mask.
    return MCCP_RewriteCommandWord(block->target, copy, invert) == 0 ? kSignalOk : kSignalAccessFailed;
}

}  // namespace tkx::core
