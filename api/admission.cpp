// Admission checks and the admission lock.
#include "api/admission.h"

#include <initializer_list>

#include "core/cmdblock.h"
#include "core/dio.h"
#include "core/regmap.h"
#include "core/state.h"

namespace tkx::api {

using namespace tkx::core;

namespace {

// Codes refused on card types 20, 24 and 25.
constexpr uint32_t kRestrictedCodes[] = {
    CMD_TouchProbe,       CMD_AbortTrigger,      CMD_ReadTouchProbeStatus,
    CMD_ComparePulse,     CMD_CompareData,       CMD_CompareLinearPosition,
    CMD_CompareStop,      CMD_ReadCompareStatus, CMD_SetHandwheelMode,
    CMD_SetEncoderMode,   CMD_SetEncoder,        CMD_GetEncoder,
    CMD_EnableAlm,        CMD_SetAlmLogic,       CMD_WriteAxisRST,
    CMD_WriteAxisSERVEON, CMD_ReadAxisINP,       CMD_ReadAxisSRDY,
    CMD_EnableServoInput, CMD_SetServoInputLogic, CMD_GetHandwheelMode,
    CMD_SetCompareOutput,
};

// Only these three card types refuse the codes in kRestrictedCodes. Other types accept every code.
bool RestrictedType(uint32_t type) {
    return type == kTypeTKXA || type == kTypeTKXB || type == kTypeTKXB2;
}

// The axis is not checked here. Every caller validates it first, through MCCP_IsCmdSupported or
// IsValidAxis.
bool AxisByte(int32_t axis, uint32_t index) { return AxisAct(axis).busy[index].load() != 0; }
// An invalid card counts as not busy.
bool CardByte(int32_t card, uint32_t index) {
    return IsValidCard(card) && CardAct(card).busy[index].load() != 0;
}

// Every refusal of the checks is logged under MOD_CHECK with its message number and text, and then
// returns the same kRefused.
int32_t Refuse(uint32_t number, uint32_t code, uint32_t funId, const char* text) {
    MCCP_LogCmd(MOD_CHECK, number, code, funId, "%s", text);
    return kRefused;
}
int32_t Unsupported(uint32_t code, uint32_t funId) {
    return Refuse(kMsgNotSupported, code, funId, text::kNotSupportedAxis);
}
int32_t Conflict(uint32_t code, uint32_t funId) {
    return Refuse(kMsgConflict, code, funId, text::kConflict);
}

// The status register read with the preset 0 of the checks: a failed read
// counts as 0.
uint32_t StatusOrZero(int32_t axis) {
    // Because 0 has bit 0 clear, a failed read makes Stands false, and the axis is treated as
    // moving.
    uint32_t st = 0;
    if (DIO_ReadAxisReg(axis, axreg::kStatus, &st) != kDioOk) st = 0;
    return st;
}

// The axis stands: bit 0 of a status that is not all ones.
bool Stands(uint32_t st) { return st != axstat::kInvalid && (st & axstat::kStopped) != 0; }

// Unsupported, then a conflict when one of the axis's bytes is 1.
int32_t SupportAndAxisBytes(int32_t axis, uint32_t code, uint32_t funId,
                            std::initializer_list<uint32_t> bytes) {
    // Support is tested first, then the bytes in list order. The first set byte refuses.
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, funId);
    for (uint32_t b : bytes)
        if (AxisByte(axis, b)) return Conflict(code, funId);
    return kAdmitted;
}

// Unsupported, then a conflict when the card byte of the axis's half is 1.
int32_t SupportAndHalfByte(int32_t axis, uint32_t code, uint32_t funId, uint32_t lowByte) {
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, funId);
    // The card keeps one byte per axis half for each setting. The byte read is lowByte offset by
    // the half the axis belongs to.
    if (CardByte(CardOfAxis(axis), lowByte + AxisHalf(axis))) return Conflict(code, funId);
    return kAdmitted;
}

// A null list, or n of 0 or less, is admitted. Since any set flag returns at once, the flag is 0
// when each axis is asked. A failed read with nothing held therefore admits that axis.
int32_t MoveCheck(const int32_t* axes, int32_t n, uint32_t code, uint32_t funId) {
    if (axes == nullptr) return kAdmitted;
    uint32_t flag = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!MCCP_IsCmdSupported(axes[i], code)) return Unsupported(code, funId);
        MCCP_IsAxisBusy(axes[i], &flag);  // a failed read leaves the flag as it was
        if (flag != 0) return Conflict(code, funId);
    }
    return kAdmitted;
}

// The handwheel test of the stops: a conflict while a handwheel set-up runs
// on the card or the handwheel is bound to the axis; an unreadable handwheel
// register lets the axis pass.
bool HandwheelHolds(int32_t axis) {
    bool bound = false;
    // When the handwheel register cannot be read, the card's handwheel byte is not consulted
    // either.
    if (!ReadHandwheelBinding(axis, &bound)) return false;
    return CardByte(CardOfAxis(axis), CB_HANDWHEEL) || bound;
}

// The order is support, the override byte, then the move kind together with standstill, the
// command read-back, and finally the S-curve bit. The extended form refuses home moves. The basic
// form refuses linear absolute and linear relative moves.
int32_t OverrideCheck(int32_t axis, uint32_t code, bool extended) {
    const uint32_t funId = fun::CHK_Override;
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, funId);
    if (AxisByte(axis, AB_OVERRIDE)) return Conflict(code, funId);
    const bool stands = Stands(StatusOrZero(axis));
    const uint32_t kind = AxisAct(axis).moveKind.load();
    const bool refusedKind =
        extended ? kind == MK_HOME : (kind == MK_LINEAR_ABSOLUTE || kind == MK_LINEAR_RELATIVE);
    if (refusedKind || stands) return Refuse(kMsgConflict, code, funId, text::kLinearOrStandstill);
    uint32_t readBack = 0;
    if (DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack) != kDioOk)
        return Refuse(kMsgConflict, code, funId, text::kReadReg14);
    if (readBack & cmdbit::kSCurve) return Refuse(kMsgConflict, code, funId, text::kSCurveNoChange);
    return kAdmitted;
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------------

bool IsRestrictedCode(uint32_t code) {
    for (uint32_t c : kRestrictedCodes)
        if (c == code) return true;
    return false;
}

// The result is 0 for an invalid axis or card, and also for a restricted card type given a
// restricted code. Everything else gives 1.
int32_t MCCP_IsCmdSupported(int32_t axis, uint32_t code) {
    if (!IsValidAxis(axis) || !IsValidCard(CardOfAxis(axis))) return 0;
    return RestrictedType(CardTypeOf(CardOfAxis(axis))) && IsRestrictedCode(code) ? 0 : 1;
}

// *bound is written only when the read succeeds. On any failure it keeps the caller's value.
bool ReadHandwheelBinding(int32_t axis, bool* bound) {
    if (!IsValidAxis(axis) || bound == nullptr) return false;
    uint32_t wheel = 0;
    if (DIO_ReadCardReg(CardOfAxis(axis), cardreg::kHandwheel, &wheel) != kDioOk) return false;
    *bound = cardbit::HandwheelBinds(wheel, AxisInCard(axis));
    return true;
}

// The axis counts as held when the card's handwheel byte is set, when any axis byte from
// set-position to linear-relative is set, when the handwheel is bound to it, or when its status
// shows it moving. A handwheel read failure gives -1 and takes precedence over a status read
// error.
int32_t MCCP_IsAxisBusy(int32_t axis, uint32_t* flag) {
    if (flag == nullptr || !IsValidAxis(axis)) return -1;
    bool held = CardByte(CardOfAxis(axis), CB_HANDWHEEL);
    for (uint32_t b = AB_SET_POSITION; b <= AB_LINEAR_RELATIVE; ++b) held = held || AxisByte(axis, b);

    int32_t result = 0;
    bool bound = false;
    if (!ReadHandwheelBinding(axis, &bound))
        result = -1;
    else
        held = held || bound;
    uint32_t st = 0;
    const int32_t r = DIO_ReadAxisReg(axis, axreg::kStatus, &st);
    if (r != kDioOk) {
        if (result == 0) result = r;
    } else if (!(st & axstat::kStopped)) {
        held = true;  // the axis moves
    }
    // The busy bytes decide even when a register could not be read: a
    // command of the family must not pass because the card did not answer.
    if (result == 0)
        *flag = held ? 1 : 0;
    else if (held)
        *flag = 1;
    return result;
}

// ---- Checks -----------------------------------------------------------------------

int32_t CHK_Support(int32_t axis, uint32_t code) {
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, fun::CHK_Support);
    return kAdmitted;
}

int32_t CHK_InputEnable(int32_t axis, uint32_t code) {
    return SupportAndHalfByte(axis, code, fun::CHK_InputEnable, CB_ENABLE_LOW);
}

int32_t CHK_InputLogic(int32_t axis, uint32_t code) {
    return SupportAndHalfByte(axis, code, fun::CHK_InputLogic, CB_LOGIC_LOW);
}

// This check and CHK_LinearMove differ only in the function id they log.
int32_t CHK_Move(const int32_t* axes, int32_t n, uint32_t code) {
    return MoveCheck(axes, n, code, fun::CHK_Move);
}

int32_t CHK_LinearMove(const int32_t* axes, int32_t n, uint32_t code) {
    return MoveCheck(axes, n, code, fun::CHK_LinearMove);
}

// Stops ignore the busy bytes. Only support and the handwheel can refuse them.
int32_t CHK_Stop(const int32_t* axes, int32_t n, uint32_t code) {
    if (axes == nullptr) return kAdmitted;
    for (int32_t i = 0; i < n; ++i) {
        if (!MCCP_IsCmdSupported(axes[i], code)) return Unsupported(code, fun::CHK_Stop);
        if (HandwheelHolds(axes[i])) return Conflict(code, fun::CHK_Stop);
    }
    return kAdmitted;
}

int32_t CHK_GroupStop(int32_t group, uint32_t code) {
    int32_t axes[kGroupAxesRoom];
    int32_t n = 0;
    // With n left at 0, the loop is skipped and the group is admitted.
    MCCP_GetGroupAxes(group, &n, axes, kGroupAxesRoom);
    bool stands = false;  // for the first member: does not stand
    for (int32_t i = 0; i < n; ++i) {
        const int32_t axis = axes[i];
        if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, fun::CHK_GroupStop);
        const uint32_t st = StatusOrZero(axis);
        // An all-ones status keeps the previous member's standing value. For the first member it
        // counts as not standing. A moving member must be in a linear move, so a moving axis on a
        // relative single move refuses the group.
        if (st != axstat::kInvalid) stands = (st & axstat::kStopped) != 0;
        const uint32_t kind = AxisAct(axis).moveKind.load();
        if (!stands && kind != MK_LINEAR_ABSOLUTE && kind != MK_LINEAR_RELATIVE)
            return Conflict(code, fun::CHK_GroupStop);
        if (HandwheelHolds(axis)) return Conflict(code, fun::CHK_GroupStop);
    }
    return kAdmitted;
}

int32_t CHK_UpdatePosition(int32_t axis, uint32_t mode) {
    constexpr uint32_t code = CMD_UpdatePosition;
    const uint32_t funId = fun::CHK_UpdatePosition;
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, funId);
    if (AxisByte(axis, AB_UPDATE_POSITION)) return Conflict(code, funId);
    // A standing axis gets its own refusal code and log module rather than a conflict.
    if (Stands(StatusOrZero(axis))) {
        MCCP_LogCmd(kModStandstill, kMsgStandstill, code, funId, "%s", text::kStandstill);
        return kStandstillRefusal;
    }
    const uint32_t m = mode & 0xFFu;
    const uint32_t kind = AxisAct(axis).moveKind.load();
    // Only the low byte of mode counts: 0 is admitted for an absolute move and 1 for a relative
    // one. Mode 0x100 thus acts as 0, and every other combination conflicts.
    if ((kind == MK_ABSOLUTE && m == 0) || (kind == MK_RELATIVE && m == 1)) return kAdmitted;
    return Conflict(code, funId);
}

int32_t CHK_Override(int32_t axis) { return OverrideCheck(axis, CMD_SetOverride, false); }

int32_t CHK_OverrideEx(int32_t axis) { return OverrideCheck(axis, CMD_SetOverride_ex, true); }

// Either backlash byte refuses the change.
int32_t CHK_Backlash(int32_t axis, uint32_t code) {
    return SupportAndAxisBytes(axis, code, fun::CHK_Backlash, {AB_BACKLASH, AB_BACKLASH_AUX});
}

int32_t CHK_PitchComp(int32_t axis, uint32_t code) {
    return SupportAndAxisBytes(axis, code, fun::CHK_PitchComp, {AB_PITCH_ENABLE});
}

int32_t CHK_PitchValue(int32_t axis, uint32_t code) {
    return SupportAndAxisBytes(axis, code, fun::CHK_PitchValue, {AB_PITCH_VALUE});
}

// Only busy bytes decide here: the card's handwheel byte, or any axis byte from move-absolute to
// linear-relative. No register is read.
int32_t CHK_Handwheel(int32_t axis) {
    constexpr uint32_t code = CMD_SetHandwheelMode;
    if (!MCCP_IsCmdSupported(axis, code)) return Unsupported(code, fun::CHK_Handwheel);
    bool held = CardByte(CardOfAxis(axis), CB_HANDWHEEL);
    for (uint32_t b = AB_MOVE_ABSOLUTE; b <= AB_LINEAR_RELATIVE; ++b) held = held || AxisByte(axis, b);
    return held ? Conflict(code, fun::CHK_Handwheel) : kAdmitted;
}

// Filtering is a card setting. An invalid card is refused with the card text, not the axis text.
int32_t CHK_InputFilter(int32_t card) {
    constexpr uint32_t code = CMD_SetInputFilter;
    if (!IsValidCard(card))
        return Refuse(kMsgNotSupported, code, fun::CHK_InputFilter, text::kNotSupportedCard);
    return CardByte(card, CB_INPUT_FILTER) ? Conflict(code, fun::CHK_InputFilter) : kAdmitted;
}

int32_t CHK_Output(int32_t card, uint32_t code) {
    if (!IsValidCard(card))
        return Refuse(kMsgNotSupported, code, fun::CHK_Output, text::kNotSupportedCard);
    return CardByte(card, CB_OUTPUT) ? Conflict(code, fun::CHK_Output) : kAdmitted;
}

int32_t CHK_Retain(int32_t card, uint32_t code) {
    // TKXE cards are refused as not supported, in the same way as an invalid card.
    if (!IsValidCard(card) || CardTypeOf(card) == kTypeTKXE)
        return Refuse(kMsgNotSupported, code, fun::CHK_Retain, text::kNotSupportedCard);
    // A protected write, a retain write or a retain clear already running on the card refuses any
    // retain request.
    if (CardByte(card, CB_PROTECTED_WRITE) || CardByte(card, CB_RETAIN_WRITE) ||
        CardByte(card, CB_RETAIN_CLEAR))
        return Conflict(code, fun::CHK_Retain);
    return kAdmitted;
}

// ---- Admission lock ---------------------------------------------------------------

}  // namespace tkx::api
