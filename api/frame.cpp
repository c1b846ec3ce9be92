// The export frame: the steps of an export, the result maps and the
// bookkeeping after success.
#include "api/frame.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/convert.h"
#include "core/locks.h"
#include "core/moves.h"
#include "core/retain.h"

namespace tkx::api {

using namespace tkx::core;

namespace {

// Smallest magnitude Velocity accepts: a positive value such as 5e-10 is refused like 0 is.
constexpr double kVelocityEps = 1e-9;

// Gives the check-layer function id that a named check logs under, so that frame messages about
// admission carry the same id. Override and OverrideEx share CHK_Override; None and Inline give 0,
// and AdmissionFun then falls back to another id.
uint32_t CheckFun(Check check) {
    switch (check) {
        case Check::Support: return fun::CHK_Support;
        case Check::InputEnable: return fun::CHK_InputEnable;
        case Check::InputLogic: return fun::CHK_InputLogic;
        case Check::Move: return fun::CHK_Move;
        case Check::LinearMove: return fun::CHK_LinearMove;
        case Check::Stop: return fun::CHK_Stop;
        case Check::GroupStop: return fun::CHK_GroupStop;
        case Check::UpdatePosition: return fun::CHK_UpdatePosition;
        case Check::Override:
        case Check::OverrideEx: return fun::CHK_Override;
        case Check::Backlash: return fun::CHK_Backlash;
        case Check::PitchComp: return fun::CHK_PitchComp;
        case Check::PitchValue: return fun::CHK_PitchValue;
        case Check::Handwheel: return fun::CHK_Handwheel;
        case Check::InputFilter: return fun::CHK_InputFilter;
        case Check::Output: return fun::CHK_Output;
        case Check::Retain: return fun::CHK_Retain;
        case Check::None:
        case Check::Inline: break;
    }
    return 0;
}

// Bit i of mask selects busy byte i, and only the first count bytes are tested. Example: mask
// 0b101 tests bytes 0 and 2 and answers true when either is nonzero.
bool AnyByte(const std::atomic<uint8_t>* bytes, int32_t count, uint32_t mask) {
    for (int32_t i = 0; i < count; ++i)
        if ((mask & (1u << i)) != 0 && bytes[i].load() != 0) return true;
    return false;
}

}  // namespace

// ---- Result maps ---------------------------------------------------------------------

int32_t MapPortalResult(ResultMap map, int32_t portal, uint32_t cmd, uint32_t funId) {
    // Logs the portal value under the export's command code and function id, then turns it into
    // the access-failure result.
    auto report = [&](int32_t value) {
        MCCP_LogCmd(MOD_API, kMsgPortalError, cmd, funId, text::kPortalError, value);
        return kExportAccessFailed;
    };
    // Map A: 0 is success, -1 is logged as an access failure, -2 keeps a result of its own, and
    // -3, -5, -6, -7 and -9 become parameter errors. Any other value, such as -4, becomes a
    // bad-axis result. Map B passes the portal value through, except that -1 is logged. Map C logs
    // every nonzero value as an access failure.
    switch (map) {
        case ResultMap::A:
            switch (portal) {
                case 0: return kExportOk;
                case -1: return report(-1);
                case -2: return kExportPortalMinus2;
                case -3:
                case -5:
                case -6:
                case -7:
                case -9: return kExportBadParameter;
                default: return kExportBadAxis;
            }
        case ResultMap::B:
            return portal == -1 ? report(-1) : portal;
        case ResultMap::C:
            return portal == 0 ? kExportOk : report(portal);
    }
    // Reached only for a map value outside A, B and C.
    return kExportBadAxis;
}

// ---- Steps 1 to 3 ----------------------------------------------------------------------

ExportCall::ExportCall(const ExportDecl& decl) : decl_(decl), axisBusy_(decl.axisBusy) {
    // The block starts zeroed, so any parameter an export does not set reaches the portal as 0.
    std::memset(&block_, 0, sizeof block_);
    // A failure here is recorded, so every later step of the call does nothing, and Execute
    // returns the not-initialised result.
    if (!decl_.skipInit && g_nInitState.load() != kInitDone)
        Fail(kExportNotInit, MOD_API, kMsgNotInit, decl_.fun, "%s", text::kNotInit);
}

// Only the first failure of a call is logged and kept: later calls return the stored result
// without logging, so each export logs at most one frame message.
int32_t ExportCall::Fail(int32_t result, uint32_t module, uint32_t number, uint32_t funId,
                         const char* fmt, ...) {
    if (failed_) return result_;
    va_list args;
    va_start(args, fmt);
    MCCP_LogCmdV(module, number, messageCmd(), funId, fmt, args);
    va_end(args);
    failed_ = true;
    result_ = result;
    return result;
}

void ExportCall::FailParameter(const char* t) {
    Fail(kExportBadParameter, MOD_API, kMsgParameter, decl_.fun, "%s", t);
}

// Each entry valid and new, and on the card of the earlier ones when the
// declaration asks for one card.
bool ExportCall::CheckMembers(const int32_t* axes, int32_t n) {
    // Each entry is compared with all earlier ones, so {3,5,3} fails at the third entry. With
    // sameCard, every entry must be on the card of the first one. On failure members_ may hold
    // some of the entries, but count_ is left unchanged.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = axes[i];
        bool good = IsValidAxis(a);
        for (int32_t j = 0; good && j < i; ++j) good = axes[j] != a;
        if (good && decl_.sameCard && i > 0) good = CardOfAxis(a) == CardOfAxis(axes[0]);
        if (!good) {
            Fail(kExportBadAxis, MOD_API, kMsgParameter, decl_.fun, "%s", text::kAxisNo);
            return false;
        }
        members_[i] = a;
    }
    count_ = n;
    return true;
}

// For a single-axis export the portal's target is the axis number itself.
ExportCall& ExportCall::Axis(int32_t axis) {
    if (!ok()) return *this;
    if (!IsValidAxis(axis)) {
        Fail(kExportBadAxis, MOD_API, kMsgParameter, decl_.fun, "%s", text::kAxisNo);
        return *this;
    }
    members_[0] = axis;
    count_ = 1;
    target_ = axis;
    return *this;
}

// The count is tested before the pointer, so a bad count with a null list logs the axis-count
// text. On success the portal target is the count of axes, not an axis number.
ExportCall& ExportCall::Axes(int32_t n, const int32_t* axes) {
    if (!ok()) return *this;
    if (n < kMinListAxes || n > kMaxListAxes) {
        FailParameter(text::kMultiAxisNum);
        return *this;
    }
    if (axes == nullptr) {
        FailParameter(text::kInput);
        return *this;
    }
    if (CheckMembers(axes, n)) target_ = n;
    return *this;
}

// With cardTextNumbers, cardText is a format that takes the bad card number and the current card
// count; otherwise it is printed as plain text.
ExportCall& ExportCall::Card(int32_t card) {
    if (!ok()) return *this;
    if (!IsValidCard(card)) {
        if (decl_.cardTextNumbers)
            Fail(kExportBadParameter, MOD_API, kMsgParameter, decl_.fun, decl_.cardText, card,
                 g_state.cardCount.load());
        else
            Fail(kExportBadParameter, MOD_API, kMsgParameter, decl_.fun, "%s", decl_.cardText);
        return *this;
    }
    card_ = card;
    target_ = card;
    return *this;
}

ExportCall& ExportCall::Group(int32_t group) {
    if (!ok()) return *this;
    if (!IsValidGroup(group)) {
        FailParameter(text::kGroup);
        return *this;
    }
    group_ = group;
    target_ = group;
    // The members are always the command's axes: the admission lock, the
    // checks and the busy bytes cover them. The declaration says only
    // whether a bad member refuses the call; otherwise it is left out.
    int32_t axes[kGroupAxesRoom];
    int32_t n = 0;
    // A count the lookup reports outside 0..kGroupAxesRoom is treated as no members at all.
    MCCP_GetGroupAxes(group, &n, axes, kGroupAxesRoom);
    if (n < 0 || n > kGroupAxesRoom) n = 0;
    // Here a bad or repeated member fails the whole call.
    if (decl_.groupMembers) {
        CheckMembers(axes, n);
        return *this;
    }
    // Here invalid and repeated axes are dropped without a message: a group answering {2,2,4}
    // gives the members {2,4}.
    count_ = 0;
    for (int32_t i = 0; i < n; ++i) {
        bool fresh = IsValidAxis(axes[i]);
        for (int32_t j = 0; fresh && j < count_; ++j) fresh = members_[j] != axes[i];
        if (fresh) members_[count_++] = axes[i];
    }
    return *this;
}

// The value must be finite, not negative, and at least 1e-9.
ExportCall& ExportCall::Velocity(double v, const char* t) {
    return Require(std::isfinite(v) && v >= 0.0 && std::fabs(v) >= kVelocityEps, t);
}

ExportCall& ExportCall::NonNegative(double v, const char* t) {
    return Require(std::isfinite(v) && v >= 0.0, t);
}

ExportCall& ExportCall::Finite(double v, const char* t) { return Require(std::isfinite(v), t); }

// The converted counter value is thrown away; only whether v fits the counter's range is kept.
ExportCall& ExportCall::Position(double v, const char* t) {
    int32_t counter = 0;
    return Require(ToI32Checked(v, &counter), t);
}

// A relative distance: no longer than the largest pulse count a move can run.
ExportCall& ExportCall::Distance(double v, const char* t) {
    // Either sign is accepted; only the magnitude is bounded.
    return Require(std::isfinite(v) && std::fabs(v) <= static_cast<double>(kMaxPointPulses), t);
}

ExportCall& ExportCall::Between(double v, double lo, double hi, const char* t) {
    return Require(std::isfinite(v) && v >= lo && v <= hi, t);
}

// Both bounds are inclusive. Signed arguments are cast before this test, so a negative index or
// flag becomes a large unsigned value and is refused.
ExportCall& ExportCall::Unsigned(uint32_t v, uint32_t lo, uint32_t hi, const char* t) {
    return Require(v >= lo && v <= hi, t);
}

// After a failure no further condition is tested or logged, which is why the checks can be chained
// in any order.
ExportCall& ExportCall::Require(bool good, const char* t) {
    if (ok() && !good) FailParameter(t);
    return *this;
}

// A null output pointer is refused with the input text.
ExportCall& ExportCall::Out(const void* p) { return Require(p != nullptr, text::kInput); }

// The mode is kept unchecked; only CHK_UpdatePosition reads it.
ExportCall& ExportCall::Mode(uint32_t mode) {
    mode_ = mode;
    return *this;
}

// An index past the axis busy bytes is ignored, and the declaration's busy byte stays in use.
ExportCall& ExportCall::AxisBusy(uint32_t index) {
    if (index < static_cast<uint32_t>(kAxisBusyCount)) axisBusy_ = static_cast<int32_t>(index);
    return *this;
}

// Replaces the portal target set by Axis, Axes, Card or Group, with no check.
ExportCall& ExportCall::Target(int32_t target) {
    target_ = target;
    return *this;
}

// ---- Steps 4 to 6 ----------------------------------------------------------------------

uint32_t ExportCall::AdmissionFun() const {
    // For Inline, admission messages use admit.fun when it is set, otherwise the export's own id.
    // A named check uses its CHK id, and None uses the export's id.
    if (decl_.check == Check::Inline) return decl_.admit.fun != 0 ? decl_.admit.fun : decl_.fun;
    const uint32_t f = CheckFun(decl_.check);
    return f != 0 ? f : decl_.fun;
}

// Tests each axis in order: I/O card type, card-type support, the axis busy bytes, the card busy
// bytes (joined with the handwheel binding when asked), the declaration's conflict test, and
// finally MCCP_IsAxisBusy. The first failing test of the first failing axis logs the one refusal.
int32_t ExportCall::AdmitInline() {
    const InlineAdmission& a = decl_.admit;
    const uint32_t code = messageCmd();
    const uint32_t f = AdmissionFun();
    auto refuse = [&](uint32_t number, const char* t) {
        MCCP_LogCmd(MOD_CHECK, number, code, f, "%s", t);
        return kRefused;
    };
    // With no member axes, only the card type and the busy bytes of card_ are tested.
    if (count_ == 0) {  // a card export
        if (a.ioCard && (!IsValidCard(card_) || CardTypeOf(card_) == kTypeTKXE))
            return refuse(kMsgNotSupported, text::kNotSupportedCard);
        if (IsValidCard(card_) && AnyByte(CardAct(card_).busy, kCardBusyCount, a.cardBytes))
            return refuse(kMsgConflict, text::kConflict);
        return kAdmitted;
    }
    for (int32_t i = 0; i < count_; ++i) {
        const int32_t axis = members_[i];
        const int32_t card = CardOfAxis(axis);
        if (a.ioCard && (!IsValidCard(card) || CardTypeOf(card) == kTypeTKXE))
            return refuse(kMsgNotSupported, text::kNotSupportedCard);
        if (a.support && !MCCP_IsCmdSupported(axis, code))
            return refuse(kMsgNotSupported, text::kNotSupportedAxis);
        if (AnyByte(AxisAct(axis).busy, kAxisBusyCount, a.axisBytes))
            return refuse(kMsgConflict, text::kConflict);
        const bool cardBusy =
            IsValidCard(card) && AnyByte(CardAct(card).busy, kCardBusyCount, a.cardBytes);
        // With handwheelBound, card register 0x880 is read and tested together with the card busy
        // bytes.
        if (a.handwheelBound) {
            bool bound = false;
            if (ReadHandwheelBinding(axis, &bound) && (cardBusy || bound))
                return refuse(kMsgConflict, text::kConflict);
        } else if (cardBusy) {
            return refuse(kMsgConflict, text::kConflict);
        }
        if (a.conflict != nullptr && a.conflict(axis)) return refuse(kMsgConflict, text::kConflict);
        // MCCP_IsAxisBusy can still set the flag after a failed read when what it could read says
        // the axis is held, so its return value is not needed here.
        if (a.axisBusy) {
            uint32_t flag = 0;
            MCCP_IsAxisBusy(axis, &flag);  // its result is not looked at
            if (flag != 0) return refuse(kMsgConflict, text::kConflict);
        }
    }
    return kAdmitted;
}

// Axis checks take the first member, group stop takes group_, and the card checks take card_. An
// unknown check kind is refused.
int32_t ExportCall::Admit() {
    const uint32_t code = messageCmd();
    const int32_t axis = this->axis();
    switch (decl_.check) {
        case Check::None: return kAdmitted;
        case Check::Inline: return AdmitInline();
        case Check::Support: return CHK_Support(axis, code);
        case Check::InputEnable: return CHK_InputEnable(axis, code);
        case Check::InputLogic: return CHK_InputLogic(axis, code);
        case Check::Move: return CHK_Move(members_, count_, code);
        case Check::LinearMove: return CHK_LinearMove(members_, count_, code);
        case Check::Stop: return CHK_Stop(members_, count_, code);
        case Check::GroupStop: return CHK_GroupStop(group_, code);
        case Check::UpdatePosition: return CHK_UpdatePosition(axis, mode_);
        case Check::Override: return CHK_Override(axis);
        case Check::OverrideEx: return CHK_OverrideEx(axis);
        case Check::Backlash: return CHK_Backlash(axis, code);
        case Check::PitchComp: return CHK_PitchComp(axis, code);
        case Check::PitchValue: return CHK_PitchValue(axis, code);
        case Check::Handwheel: return CHK_Handwheel(axis);
        case Check::InputFilter: return CHK_InputFilter(card_);
        case Check::Output: return CHK_Output(card_, code);
        case Check::Retain: return CHK_Retain(card_, code);
    }
    return kRefused;
}

// For each member axis, sets the declared axis byte and, when there is one, its card's byte. With
// cardBusyByHalf the card byte index is shifted by the axis's half, and an index past the card
// bytes is skipped. A card export with no axes sets only card_'s byte.
void ExportCall::SetBusy(uint8_t value) {
    for (int32_t i = 0; i < count_; ++i) {
        const int32_t axis = members_[i];
        if (axisBusy_ >= 0) AxisAct(axis).busy[axisBusy_].store(value);
        if (decl_.cardBusy >= 0 && IsValidCard(CardOfAxis(axis))) {
            const uint32_t index = static_cast<uint32_t>(decl_.cardBusy) +
                                   (decl_.cardBusyByHalf ? AxisHalf(axis) : 0);
            if (index < static_cast<uint32_t>(kCardBusyCount))
                CardAct(CardOfAxis(axis)).busy[index].store(value);
        }
    }
    if (count_ == 0 && card_ != 0 && decl_.cardBusy >= 0 && decl_.cardBusy < kCardBusyCount)
        CardAct(card_).busy[decl_.cardBusy].store(value);
}

// Order of the steps: mailbox test, admission lock, check, busy bytes set, portal or local
// function, busy bytes cleared, result mapped.
int32_t ExportCall::Execute(LocalFn local, void* ctx) {
    if (!ok()) return result_;
    // A retain command of this thread is waiting for the card's mailbox
    // further up the stack (a window procedure called back into the library):
    // waiting for it would wait for ourselves.
    if (decl_.mailbox && core::RTN_InsideMailbox(card_))
        return Fail(kExportRefused, MOD_CHECK, kMsgConflict, AdmissionFun(), "%s", text::kConflict);
    // The lock and the check are skipped only when there is neither a check nor a busy byte to
    // set.
    const bool admits = decl_.check != Check::None || SetsBusy();
    if (admits) {
        // The admission lock joins the tests of the busy bytes and the setting
        // of this command's own: every axis of the command and every card
        // concerned, axes first, each in ascending order.
        uint32_t axisMask = 0, cardMask = 0;
        // Axis n sets bit n-1 and card n bit n-1: axes 3 and 5 on card 2 give axisMask 0b10100 and
        // cardMask 0b10.
        for (int32_t i = 0; i < count_; ++i) {
            axisMask |= 1u << (members_[i] - 1);
            const int32_t card = CardOfAxis(members_[i]);
            if (IsValidCard(card)) cardMask |= 1u << (card - 1);
        }
        if (card_ != 0) cardMask |= 1u << (card_ - 1);
        AdmissionGuard guard(axisMask, cardMask);
        // When the guard is not held, no check runs and no busy byte is touched.
        if (!guard)
            return Fail(kExportRefused, MOD_CHECK, kMsgConflict, AdmissionFun(), "%s",
                        text::kConflict);
        // A refusal leaves the busy bytes untouched, since they are set only after admission.
        if (Admit() != kAdmitted) {
            failed_ = true;  // the check has logged its refusal
            result_ = kExportRefused;
            return result_;
        }
        // The bytes are set while the guard is held, and the guard is released when this block
        // ends. The portal call therefore runs without the lock, and the busy bytes keep
        // conflicting commands out in the meantime.
        SetBusy(1);
    }
    block_.cmd = decl_.cmd;
    block_.target = target_;
    // A local function replaces the portal call; the block is still filled in but not sent.
    const int32_t portal = local != nullptr ? local(ctx) : MCCP_CmdPortal(&block_);
    // The busy bytes are cleared whatever the portal or the local function returned.
    if (SetsBusy()) SetBusy(0);
    // For such declarations a bad-number answer becomes a parameter error with the input text and
    // bypasses the result map.
    if (portal == kPortalBadNumber && decl_.badNumberIsParameter) {
        FailParameter(text::kInput);
        return result_;
    }
    const int32_t r = MapPortalResult(decl_.map, portal, messageCmd(), decl_.fun);
    // Only a nonzero portal value marks the call failed, so that a later Fail or Require keeps
    // this result.
    if (portal != 0) {
        failed_ = true;
        result_ = r;
    }
    return r;
}

// ---- Bookkeeping ---------------------------------------------------------------------

void RecordMove(int32_t axis, uint32_t moveKind, double vel, double acc, double dec, double jerk) {
    // When the axis lock cannot be taken the profile is left unchanged, but the move kind is still
    // stored.
    if (!IsValidAxis(axis)) return;
    {
        AxisLockGuard hold(axis);
        if (hold) {
            MotionProfile& p = AxisCfg(axis).profile;
            p.vel = vel;
            p.acc = acc;
            p.dec = dec;
            p.jerk = jerk;
        }
    }
    AxisAct(axis).moveKind.store(moveKind);
}

void RecordMoveKind(int32_t axis, uint32_t moveKind) {
    if (IsValidAxis(axis)) AxisAct(axis).moveKind.store(moveKind);
}

void RecordGroupMove(int32_t group, const int32_t* members, int32_t n, uint32_t moveKind,
                     double vel, double acc, double dec, double jerk) {
    if (!IsValidGroup(group)) return;
    // Read, change, write back: the profile fields other than these four keep their values.
    MotionProfile p = MCCP_GetGroupProfile(group);
    p.vel = vel;
    p.acc = acc;
    p.dec = dec;
    p.jerk = jerk;
    MCCP_SetGroupProfile(group, p);
    // The link record is filed before the ids that publish it.
    MCCP_SetLinkAxes(group, n, members);
    // Invalid member numbers are skipped, and a null list gets only the profile and the link
    // record.
    for (int32_t i = 0; i < n && members != nullptr; ++i) {
        if (!IsValidAxis(members[i])) continue;
        AxisAct(members[i]).moveKind.store(moveKind);
        AxisAct(members[i]).linkGroupId.store(group);
    }
}

// Each call takes a new link id and files the axes under it before publishing the id on each axis.
// An empty or null list takes no id and returns 0.
int32_t RecordLinearMove(const int32_t* members, int32_t n, uint32_t moveKind) {
    if (members == nullptr || n < 1) return 0;
    const int32_t id = MCCP_TakeLinkId(n);
    MCCP_SetLinkAxes(id, n, members);
    for (int32_t i = 0; i < n; ++i) {
        if (!IsValidAxis(members[i])) continue;
        AxisAct(members[i]).moveKind.store(moveKind);
        AxisAct(members[i]).linkGroupId.store(id);
    }
    return id;
}

// An invalid axis records nothing.
void RecordCompareMode(int32_t axis, uint32_t compareMode) {
    if (IsValidAxis(axis)) AxisAct(axis).compareMode.store(compareMode);
}

}  // namespace tkx::api
