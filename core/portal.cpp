// The command portal: dispatch, handler table, inline leaves, the status word
// and the stop handlers.
#include "core/portal.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/compare.h"
#include "core/compensation.h"
#include "core/convert.h"
#include "core/dio.h"
#include "core/io.h"
#include "core/locks.h"
#include "core/moves.h"
#include "core/multiaxis.h"
#include "core/regmap.h"
#include "core/retain.h"
#include "core/shadow.h"
#include "core/signals.h"
#include "core/state.h"
#include "platform.h"
#include "tkx/quillog.h"

namespace tkx::core {

namespace {

constexpr double kEps = 1e-9;

// Axis parameters of CMD_ReadParameter and CMD_WriteParameter.
constexpr uint32_t kParamMaxVel = 9;
constexpr uint32_t kParamPosition = 18;  // read only
constexpr uint32_t kParamStartVel = 20;

// Bits of the packed status word.
namespace sw {
constexpr uint32_t kErrorStop = 1u << 0;
constexpr uint32_t kStopping = 1u << 2;
constexpr uint32_t kHoming = 1u << 3;
constexpr uint32_t kMotionDone = 1u << 4;
constexpr uint32_t kPointMove = 1u << 5;
constexpr uint32_t kVelocityMove = 1u << 6;
}  // namespace sw

// Any nonzero result of the register layer becomes -1 in a leaf.
bool Ok(int32_t dio) { return dio == kDioOk; }

uint32_t Bit(uint32_t value, uint32_t index) { return (value >> index) & 1u; }

bool Busy(int32_t axis, uint32_t index) { return AxisAct(axis).busy[index].load() != 0; }

// The axis's position on its card, or 0 when its record holds none.
uint32_t PositionOnCard(int32_t axis) {
    const uint32_t k = AxisInCard(axis);
    return k >= 1 && k <= static_cast<uint32_t>(kMaxAxesPerCard) ? k : 0;
}

bool ValidCardOfAxis(int32_t axis) { return IsValidCard(CardOfAxis(axis)); }

// ---- Stops --------------------------------------------------------------------

// Decelerating stop: bit 1 as the read-back, bit 4 inverted. Immediate stop:
// bit 1 inverted. Every other bit 0.
int32_t StopAxis(int32_t axis, bool immediate) {
    if (!IsValidAxis(axis)) return -1;
    // One hold over the stop and the drop, so that no deferred target set by
    // another thread lands between them and runs the stopped axis on. The
    // drop comes after the write, whatever its result.
    AxisLockGuard hold(axis);
    const int32_t r = immediate
                          ? MCCP_RewriteCommandWord(axis, 0, cmdbit::kImmediateStop)
                          : MCCP_RewriteCommandWord(axis, cmdbit::kImmediateStop, cmdbit::kDecelStop);
    MCCP_DropPendingUpdate(axis);
    return r == 0 ? 0 : -1;
}

// Stops every member, also after a member failed, so that no axis is left
// moving because another could not be reached. -1 when any member failed.
int32_t StopMembers(const int32_t* axes, int32_t n, bool immediate) {
    int32_t result = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t r;
        if (immediate) {
            r = StopAxis(axes[i], true);
        } else {
            CmdBlock member = MakeCmdBlock(CMD_Stop, axes[i]);
            r = MCCP_Stop(&member);
        }
        if (r != 0) result = -1;
    }
    return result;
}

// The first n (1..8) member axes of a multi-axis block.
int32_t MultiMembers(const CmdBlock& b, int32_t* axes) {
    const int32_t n = b.target;
    for (int32_t i = 0; i < n; ++i) axes[i] = b.ParamI32(4 * static_cast<size_t>(i));
    return n;
}

int32_t LeafStop(CmdBlock& b) { return MCCP_Stop(&b); }
int32_t LeafImmediateStop(CmdBlock& b) { return MCCP_ImmediateStop(&b); }

int32_t LeafMultiStop(CmdBlock& b) {
    int32_t axes[kMaxAxesPerCard];
    return StopMembers(axes, MultiMembers(b, axes), false);
}

int32_t LeafMultiImmediateStop(CmdBlock& b) {
    int32_t axes[kMaxAxesPerCard];
    return StopMembers(axes, MultiMembers(b, axes), true);
}

int32_t GroupStop(CmdBlock& b, bool immediate) {
    int32_t axes[kGroupAxesRoom];
    int32_t n = 0;
    MCCP_GetGroupAxes(b.target, &n, axes, kGroupAxesRoom);
    return StopMembers(axes, n, immediate);
}
int32_t LeafGroupStop(CmdBlock& b) { return GroupStop(b, false); }
int32_t LeafGroupImmediateStop(CmdBlock& b) { return GroupStop(b, true); }

// ---- Speed, parameters, profiles ------------------------------------------------

int32_t LeafSetOverride(CmdBlock& b) {
    const int32_t axis = b.target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    // A linear move leaves the axis profile as it was: the override of a
    // member refers to the drive speed of its share of the line.
    const uint32_t kind = AxisAct(axis).moveKind.load();
    const bool line = kind == MK_LINEAR_ABSOLUTE || kind == MK_LINEAR_RELATIVE;
    const double base = line ? AxisShd(axis).lineVelocity : AxisCfg(axis).profile.vel;
    const uint32_t steps = MCCP_OverrideSteps(b.ParamF64(0), base, AxisShd(axis).speedUnit);
    return Ok(DIO_WriteAxisReg(axis, axreg::kOverride, steps)) ? 0 : -1;
}

int32_t LeafReadParameter(CmdBlock& b) {
    const int32_t axis = b.target;
    switch (b.ParamU32(0)) {
        case kParamMaxVel: {
            AxisLockGuard hold(axis);
            if (!hold) return -1;
            b.SetResultF64(0, AxisCfg(axis).profile.maxVel);
            return 0;
        }
        case kParamPosition: {
            uint32_t raw = 0;
            if (!Ok(DIO_ReadAxisReg(axis, axreg::kPosition, &raw))) return -1;
            b.SetResultF64(0, static_cast<int32_t>(raw));
            return 0;
        }
        case kParamStartVel: {
            AxisLockGuard hold(axis);
            if (!hold) return -1;
            b.SetResultF64(0, AxisCfg(axis).profile.startVel);
            return 0;
        }
        default:
            return 0;  // no such parameter: nothing answered
    }
}

// A speed that is no number would poison every later profile: refused,
// nothing stored.
int32_t StoreSpeed(int32_t axis, double MotionProfile::*field, double value) {
    if (!std::isfinite(value)) return kPortalBadNumber;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisCfg(axis).profile.*field = value;
    return 0;
}

int32_t LeafWriteParameter(CmdBlock& b) {
    switch (b.ParamU32(0)) {
        case kParamMaxVel:
            return StoreSpeed(b.target, &MotionProfile::maxVel, b.ParamF64(4));
        case kParamStartVel:
            return StoreSpeed(b.target, &MotionProfile::startVel, b.ParamF64(4));
        default:
            return 0;
    }
}

int32_t LeafSetMaxSpeed(CmdBlock& b) {
    return StoreSpeed(b.target, &MotionProfile::maxVel, b.ParamF64(0));
}

void PutProfile(CmdBlock& b, const MotionProfile& p) {
    b.SetResultF64(0, p.startVel);
    b.SetResultF64(8, p.vel);
    b.SetResultF64(16, p.acc);
    b.SetResultF64(24, p.dec);
    b.SetResultF64(32, p.jerk);
}

int32_t LeafReadProfile(CmdBlock& b) {
    AxisLockGuard hold(b.target);
    if (!hold) return -1;
    PutProfile(b, AxisCfg(b.target).profile);
    return 0;
}

int32_t LeafReadVectorProfile(CmdBlock& b) {
    PutProfile(b, MCCP_GetGroupProfile(b.target));
    return 0;
}

// ---- Position, velocity, status ----------------------------------------------

int32_t LeafReadActualPosition(CmdBlock& b) {
    const int32_t axis = b.target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    uint32_t raw = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kPosition, &raw))) return -1;
    b.SetResultF64(0, static_cast<int32_t>(raw) + AxisShd(axis).positionOffset);
    return 0;
}

int32_t LeafReadActualVelocity(CmdBlock& b) {
    const int32_t axis = b.target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    uint32_t raw = 0, status = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kActualSpeed, &raw))) return -1;
    const double v = static_cast<int32_t>(raw) * AxisShd(axis).speedUnit;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &status))) return -1;
    double out = v;
    if (std::fabs(v) < kEps)
        out = 0.0;
    else if (status & axstat::kNegativeDir)
        out = -v;
    b.SetResultF64(0, out);
    return 0;
}

// A status that cannot be read is a failure (-1), not a word of zeros that
// would read as "moving" or "no input".
int32_t LeafReadStatus(CmdBlock& b) {
    uint32_t s = 0;
    bool unread = false;
    if (MCCP_ReadStatusWord(b.target, &s, &unread) != 0 || unread) return -1;
    b.SetResultWord(0, Bit(s, 6));
    b.SetResultWord(1, 0);
    b.SetResultWord(2, Bit(s, 5));
    b.SetResultWord(3, Bit(s, 0));
    b.SetResultWord(4, Bit(s, 3));
    b.SetResultWord(5, Bit(s, 4));
    b.SetResultWord(6, Bit(s, 2));
    return 0;
}

int32_t LeafReadAxisInfo(CmdBlock& b) {
    const int32_t axis = b.target;
    uint32_t readBack = 0, st = 0;
    DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack);  // read, not used
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &st))) return -1;
    b.SetResultWord(0, Bit(st, 18));
    b.SetResultWord(1, 0);
    b.SetResultWord(2, Bit(st, 23));
    b.SetResultWord(3, AxisAct(axis).homeDone.load());
    b.SetResultWord(4, Bit(st, 21));
    b.SetResultWord(5, Bit(st, 22));
    for (size_t w = 6; w <= 8; ++w) b.SetResultWord(w, 0);
    return 0;
}

int32_t LeafReadCurDir(CmdBlock& b) {
    uint32_t st = 0;
    if (!Ok(DIO_ReadAxisReg(b.target, axreg::kStatus, &st))) return -1;
    int32_t dir = 0;
    if (!(st & axstat::kStopped)) dir = (st & axstat::kNegativeDir) ? -1 : 1;
    b.SetResultI32(0, dir);
    return 0;
}

int32_t LeafReadAxisStatus(CmdBlock& b) {
    uint32_t st = 0;
    if (!Ok(DIO_ReadAxisReg(b.target, axreg::kStatus, &st))) return -1;
    if (st == axstat::kInvalid) return -1;
    b.SetResultWord(0, st);
    return 0;
}

// ---- Position counter and on-the-fly target ------------------------------------

int32_t LeafSetPosition(CmdBlock& b) {
    const int32_t axis = b.target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const uint32_t selector = b.ParamU32(0);
    const double position = b.ParamF64(4);
    if (AxisCfg(axis).pitchEnabled == 1)
        return MCCP_LeafSetPositionCompensated(axis, selector, position);
    int32_t counter = 0;
    if (!ToI32Checked(position, &counter)) return kPortalBadNumber;  // no counter value
    return Ok(DIO_WriteAxisReg(axis, axreg::kPosition, static_cast<uint32_t>(counter))) ? 0 : -1;
}

// A compensated axis goes to MCCP_UpdateTarget. Plain axis: the target
// (relative to lastPosition in mode 1) goes to register 0x50; the pending
// state changes only once the card has it.
int32_t LeafUpdatePosition(CmdBlock& b) {
    const int32_t axis = b.target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const uint32_t mode = b.ParamU32(0);
    const double position = b.ParamF64(4);
    if (AxisCfg(axis).pitchEnabled == 1) return MCCP_UpdateTarget(&b);

    AxisShadow& s = AxisShd(axis);
    const double target = mode == 1 ? position + s.lastPosition : position;
    int32_t reg = 0;
    if (!ToI32Checked(target, &reg)) return kPortalBadNumber;
    if (!Ok(DIO_WriteAxisReg(axis, axreg::kNewTarget, static_cast<uint32_t>(reg)))) return -1;
    // The target is filed before the flags that hand it to the work thread.
    s.pendingTarget = target;
    if (s.sCurveActive) {
        s.updatePending.store(1);
        g_bPendingUpdate.store(1);
    } else {
        s.updatePending.store(0);
    }
    return 0;
}

// ---- Command-word rewrites and encoder -----------------------------------------

// The single-bit rewrite: copy the bit when `copy`, else invert it.
int32_t RewriteBit(int32_t axis, uint32_t bit, bool copy) {
    const int32_t r = copy ? MCCP_RewriteCommandWord(axis, bit, 0) : MCCP_RewriteCommandWord(axis, 0, bit);
    return r == 0 ? 0 : -1;
}

int32_t LeafSetOutMode(CmdBlock& b) {
    return RewriteBit(b.target, cmdbit::kPulseOutMode, b.ParamU32(0) == 1);
}

int32_t LeafSetDir(CmdBlock& b) {
    return RewriteBit(b.target, cmdbit::kDirection, b.ParamI32(0) == 1);
}

int32_t LeafSetEncoder(CmdBlock& b) {
    return Ok(DIO_WriteAxisReg(b.target, axreg::kEncoder, b.ParamU32(0))) ? 0 : -1;
}

int32_t LeafGetEncoder(CmdBlock& b) {
    uint32_t v = 0;
    if (!Ok(DIO_ReadAxisReg(b.target, axreg::kEncoder, &v))) return -1;
    b.SetResultWord(0, v);
    return 0;
}

// ---- Servo signals ---------------------------------------------------------------

// A set bit of register 0x820 is written for the value 0.
int32_t WriteServoOutput(CmdBlock& b, bool reset) {
    const int32_t axis = b.target;
    const uint32_t k = PositionOnCard(axis);
    if (k == 0 || !ValidCardOfAxis(axis)) return -1;
    const int32_t card = CardOfAxis(axis);
    const uint32_t bit = reset ? cardbit::ResetBit(k) : cardbit::ServoOnBit(k);
    CardLockGuard hold(card);
    if (!hold) return -1;
    uint32_t& word = CardShd(card).servoOutputs;
    if (b.ParamU32(0) != 0)
        word &= ~bit;
    else
        word |= bit;
    return Ok(DIO_WriteCardReg(card, cardreg::kServoOutputs, word)) ? 0 : -1;
}
int32_t LeafWriteAxisRST(CmdBlock& b) { return WriteServoOutput(b, true); }
int32_t LeafWriteAxisSERVEON(CmdBlock& b) { return WriteServoOutput(b, false); }

int32_t ReadServoOutput(CmdBlock& b, bool reset) {
    const int32_t axis = b.target;
    const uint32_t k = PositionOnCard(axis);
    if (k == 0 || !ValidCardOfAxis(axis)) return -1;
    uint32_t word = 0;
    if (!Ok(DIO_ReadCardReg(CardOfAxis(axis), cardreg::kServoOutputs, &word))) return -1;
    const uint32_t bit = reset ? cardbit::ResetBit(k) : cardbit::ServoOnBit(k);
    b.SetResultWord(0, (word & bit) ? 0 : 1);
    return 0;
}
int32_t LeafReadAxisRST(CmdBlock& b) { return ReadServoOutput(b, true); }
int32_t LeafReadAxisSERVEON(CmdBlock& b) { return ReadServoOutput(b, false); }

// A disabled input reads 0 without reading its state.
int32_t ReadServoInput(CmdBlock& b, Signal signal) {
    const int32_t axis = b.target;
    const uint32_t k = PositionOnCard(axis);
    if (k == 0 || !ValidCardOfAxis(axis)) return -1;
    const int32_t card = CardOfAxis(axis);
    const uint32_t j = SignalBitIndex(k, signal);
    uint32_t enable = 0, state = 0;
    if (!Ok(DIO_ReadCardReg(card, InputEnableReg(k), &enable))) return -1;
    if (!Bit(enable, j)) {
        b.SetResultWord(0, 0);
        return 0;
    }
    if (!Ok(DIO_ReadCardReg(card, InputStateReg(k), &state))) return -1;
    uint32_t logic = 0;
    {
        AxisLockGuard hold(axis);
        if (!hold) return -1;
        logic = AxisShd(axis).servoInputLogic & 1u;
    }
    b.SetResultWord(0, Bit(state, j) ^ logic);
    return 0;
}
int32_t LeafReadAxisINP(CmdBlock& b) { return ReadServoInput(b, Signal::Inp); }
int32_t LeafReadAxisSRDY(CmdBlock& b) { return ReadServoInput(b, Signal::Srdy); }

// ---- Card-wide -----------------------------------------------------------------

// Bits 30-31 of the low enable or logic shadow: both set for 1, else clear.
int32_t WriteSysAlarmBits(CmdBlock& b, bool enable) {
    const int32_t card = b.target;
    CardLockGuard hold(card);
    if (!hold) return -1;
    CardShadow& s = CardShd(card);
    uint32_t& word = enable ? s.axisInputEnable[0] : s.axisInputLogic[0];
    if (b.ParamU32(0) == 1)
        word |= cardbit::kSysAlarmBits;
    else
        word &= ~cardbit::kSysAlarmBits;
    const uint32_t reg = enable ? cardreg::kAxisInputEnable[0] : cardreg::kAxisInputLogic[0];
    return Ok(DIO_WriteCardReg(card, reg, word)) ? 0 : -1;
}
int32_t LeafEnableSysAlm(CmdBlock& b) { return WriteSysAlarmBits(b, true); }
int32_t LeafSetSysAlmLogic(CmdBlock& b) { return WriteSysAlarmBits(b, false); }

int32_t LeafCheckSysAlarm(CmdBlock& b) {
    if (AxesOfType(CardTypeOf(b.target)) == 0) return -1;  // the card has no axes
    const int32_t axis = FirstAxisOfCard(b.target);
    if (axis == 0) return -1;
    uint32_t st = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &st))) return -1;
    b.SetResultWord(0, Bit(st, 19));
    return 0;
}

int32_t LeafGetMaxAxe(CmdBlock& b) {
    b.SetResultI32(0, g_state.axisCount.load());
    return 0;
}

int32_t LeafGetBoardNum(CmdBlock& b) {
    b.SetResultI32(0, g_state.cardCount.load());
    return 0;
}

int32_t LeafGetAxis(CmdBlock& b) {
    b.SetResultI32(0, AxesOfType(CardTypeOf(b.target)));
    return 0;
}

int32_t LeafCheckIC(CmdBlock& b) {
    uint32_t v = 0;
    if (!Ok(DIO_ReadCardReg(b.target, cardreg::kIcCheck, &v))) return -1;
    b.SetResultWord(0, v & cardreg::kIcCheckMask);
    return 0;
}

int32_t LeafKeepCardStatus(CmdBlock& b) {
    return Ok(DIO_WriteCardReg(b.target, cardreg::kKeepFlag, b.ParamU32(0))) ? 0 : -1;
}

// ---- Compensation ------------------------------------------------------------------

int32_t LeafSetBacklash(CmdBlock& b) { return MCCP_LeafSetBacklash(b.target, b.ParamF64(0)); }
int32_t LeafStartBacklash(CmdBlock& b) { return MCCP_LeafStartBacklash(b.target); }
int32_t LeafEndBacklash(CmdBlock& b) { return MCCP_LeafEndBacklash(b.target); }
int32_t LeafSetAxisLJ(CmdBlock& b) {
    return MCCP_LeafSetAxisLJ(b.target, b.ParamU32(0), b.ParamF64(4));
}
int32_t LeafSetAxisLJValue(CmdBlock& b) {
    return MCCP_LeafSetAxisLJValue(b.cmd, b.target, b.ParamU32(0), b.ParamF64(4));
}

// ---- Input signal configuration and encoder mode (core/signals.h) -------------------

int32_t LeafEnableEl(CmdBlock& b) { return MCCP_EnableEl(&b); }
int32_t LeafEnableOrg(CmdBlock& b) { return MCCP_EnableOrg(&b); }
int32_t LeafEnableAlm(CmdBlock& b) { return MCCP_EnableAlm(&b); }
int32_t LeafSetElLogic(CmdBlock& b) { return MCCP_SetElLogic(&b); }
int32_t LeafSetOrgLogic(CmdBlock& b) { return MCCP_SetOrgLogic(&b); }
int32_t LeafSetAlmLogic(CmdBlock& b) { return MCCP_SetAlmLogic(&b); }
int32_t LeafEnableServoInput(CmdBlock& b) { return MCCP_EnableServoInput(&b); }
int32_t LeafSetServoInputLogic(CmdBlock& b) { return MCCP_SetServoInputLogic(&b); }
int32_t LeafSetEncoderMode(CmdBlock& b) { return MCCP_SetEncoderMode(&b); }

// ---- Handler table -------------------------------------------------------------

using Handler = int32_t (*)(CmdBlock& block);

struct Route {
    uint32_t code;
    Handler handler;
};

// Handler results the portal answers with another value, by code. They hold
// for the handlers of the move, linear and input-configuration families,
// which add their routes below.
struct ResultChange {
    uint32_t code;
    int32_t from;
    int32_t to;
};
constexpr ResultChange kResultChanges[] = {
    {CMD_MoveAbsolute, -3, -4},       {CMD_MoveRelative, -3, -4},
    {CMD_MultiMove, -3, -4},          {CMD_MoveLinear, -3, -5},
    {CMD_MoveLinearAbsolute, -3, -5}, {CMD_MoveLinearRelative, -3, -5},
    {CMD_EnableEl, -2, -4},           {CMD_EnableOrg, -2, -4},
    {CMD_EnableAlm, -2, -4},          {CMD_SetElLogic, -2, -4},
    {CMD_SetOrgLogic, -2, -4},        {CMD_SetAlmLogic, -2, -4},
    {CMD_EnableServoInput, -2, -4},   {CMD_SetServoInputLogic, -2, -4},
};

// One entry per served code, in any order. A code of the 102 without an entry
// is answered as an unknown code until its family adds the entry here.
constexpr Route kRoutes[] = {
    // Single-axis moves and homing (core/moves.h).
    {CMD_MoveAbsolute, [](CmdBlock& b) { return MCCP_MovePointOrCompensated(&b); }},
    {CMD_MoveRelative, [](CmdBlock& b) { return MCCP_MovePointOrCompensated(&b); }},
    {CMD_MoveVelocity, [](CmdBlock& b) { return MCCP_MoveVelocity(&b); }},
    {CMD_HomeWithParameter, [](CmdBlock& b) { return MCCP_Home(&b); }},
    // Multi-axis moves and linear interpolation (core/multiaxis.h).
    {CMD_MultiMove, [](CmdBlock& b) { return MCCP_MultiMove(&b); }},
    {CMD_MultiVelocity, [](CmdBlock& b) { return MCCP_MultiVelocity(&b); }},
    {CMD_MultiHome, [](CmdBlock& b) { return MCCP_MultiHome(&b); }},
    {CMD_MoveLinear, [](CmdBlock& b) { return MCCP_MoveLinear(&b); }},
    {CMD_MoveLinearAbsolute, [](CmdBlock& b) { return MCCP_MoveLinear(&b); }},
    {CMD_MoveLinearRelative, [](CmdBlock& b) { return MCCP_MoveLinear(&b); }},
    // Stops (handlers) and the multi-axis and group stops.
    {CMD_Stop, LeafStop},
    {CMD_ImmediateStop, LeafImmediateStop},
    {CMD_MultiStop, LeafMultiStop},
    {CMD_MultiImmediateStop, LeafMultiImmediateStop},
    {CMD_GroupStop, LeafGroupStop},
    {CMD_GroupImmediateStop, LeafGroupImmediateStop},
    // Speed, parameters and profiles.
    {CMD_SetOverride, LeafSetOverride},
    {CMD_SetOverride_ex, LeafSetOverride},
    {CMD_ReadParameter, LeafReadParameter},
    {CMD_WriteParameter, LeafWriteParameter},
    {CMD_SetMaxSpeed, LeafSetMaxSpeed},
    {CMD_ReadProfile, LeafReadProfile},
    {CMD_ReadVectorProfile, LeafReadVectorProfile},
    // Position, velocity and status.
    {CMD_ReadActualPosition, LeafReadActualPosition},
    {CMD_ReadActualVelocity, LeafReadActualVelocity},
    {CMD_ReadStatus, LeafReadStatus},
    {CMD_ReadAxisInfo, LeafReadAxisInfo},
    {CMD_ReadCurDir, LeafReadCurDir},
    {CMD_ReadAxisStatus, LeafReadAxisStatus},
    {CMD_SetPosition, LeafSetPosition},
    {CMD_UpdatePosition, LeafUpdatePosition},
    // Command-word rewrites and the encoder counter.
    {CMD_SetOutMode, LeafSetOutMode},
    {CMD_SetDir, LeafSetDir},
    {CMD_SetEncoder, LeafSetEncoder},
    {CMD_GetEncoder, LeafGetEncoder},
    // Servo signals.
    {CMD_WriteAxisRST, LeafWriteAxisRST},
    {CMD_WriteAxisSERVEON, LeafWriteAxisSERVEON},
    {CMD_ReadAxisRST, LeafReadAxisRST},
    {CMD_ReadAxisSERVEON, LeafReadAxisSERVEON},
    {CMD_ReadAxisINP, LeafReadAxisINP},
    {CMD_ReadAxisSRDY, LeafReadAxisSRDY},
    // Card-wide.
    {CMD_EnableSysAlm, LeafEnableSysAlm},
    {CMD_SetSysAlmLogic, LeafSetSysAlmLogic},
    {CMD_CheckSysAlarm, LeafCheckSysAlarm},
    {CMD_GetMaxAxe, LeafGetMaxAxe},
    {CMD_GetBoardNum, LeafGetBoardNum},
    {CMD_GetAxis, LeafGetAxis},
    {CMD_CheckIC, LeafCheckIC},
    {CMD_KeepCardStatus, LeafKeepCardStatus},
    // Compensation.
    {CMD_SetBacklash, LeafSetBacklash},
    {CMD_StartBacklash, LeafStartBacklash},
    {CMD_EndBacklash, LeafEndBacklash},
    {CMD_SetAxisLJ, LeafSetAxisLJ},
    {CMD_SetAxisLJValue, LeafSetAxisLJValue},
    // Input signal configuration and encoder mode.
    {CMD_EnableEl, LeafEnableEl},
    {CMD_EnableOrg, LeafEnableOrg},
    {CMD_EnableAlm, LeafEnableAlm},
    {CMD_SetElLogic, LeafSetElLogic},
    {CMD_SetOrgLogic, LeafSetOrgLogic},
    {CMD_SetAlmLogic, LeafSetAlmLogic},
    {CMD_EnableServoInput, LeafEnableServoInput},
    {CMD_SetServoInputLogic, LeafSetServoInputLogic},
    {CMD_SetEncoderMode, LeafSetEncoderMode},
    // Position compare and touch probe (core/compare.h).
    {CMD_ComparePulse, [](CmdBlock& b) { return MCCP_ComparePulse(&b); }},
    {CMD_CompareData, [](CmdBlock& b) { return MCCP_CompareData(&b); }},
    {CMD_CompareLinearPosition, [](CmdBlock& b) { return MCCP_CompareLinear(&b); }},
    {CMD_CompareStop, [](CmdBlock& b) { return MCCP_CompareStop(&b); }},
    {CMD_ReadCompareStatus, [](CmdBlock& b) { return MCCP_ReadCompareStatus(&b); }},
    {CMD_SetCompareOutput, [](CmdBlock& b) { return MCCP_SetCompareOutput(&b); }},
    {CMD_TouchProbe, [](CmdBlock& b) { return MCCP_TouchProbe(&b); }},
    {CMD_AbortTrigger, [](CmdBlock& b) { return MCCP_AbortTrigger(&b); }},
    {CMD_ReadTouchProbeStatus, [](CmdBlock& b) { return MCCP_ReadTouchProbeStatus(&b); }},
    // Handwheel (core/compare.h).
    {CMD_SetHandwheelMode_ex, [](CmdBlock& b) { return MCCP_SetHandwheelModeEx(&b); }},
    {CMD_SetHandwheelMode, [](CmdBlock& b) { return MCCP_SetHandwheelMode(&b); }},
    {CMD_GetHandwheelMode, [](CmdBlock& b) { return MCCP_GetHandwheelMode(&b); }},
    // Card inputs and outputs, special inputs and filters (core/io.h).
    {CMD_ReadDigitalInput, [](CmdBlock& b) { return MCCP_ReadDigitalInput(&b); }},
    {CMD_WriteDigitalOutput, [](CmdBlock& b) { return MCCP_WriteDigitalOutput(&b); }},
    {CMD_ReadDigitalOutput, [](CmdBlock& b) { return MCCP_ReadDigitalOutput(&b); }},
    {CMD_WriteByte, [](CmdBlock& b) { return MCCP_WriteByte(&b); }},
    {CMD_Reserved30050000, [](CmdBlock& b) { return MCCP_IoReserved(&b); }},
    {CMD_Reserved30060000, [](CmdBlock& b) { return MCCP_IoReserved(&b); }},
    {CMD_ReadAnalogInput, [](CmdBlock& b) { return MCCP_ReadAnalogInput(&b); }},
    {CMD_ReadByte, [](CmdBlock& b) { return MCCP_ReadByte(&b); }},
    {CMD_SetInputLogic, [](CmdBlock& b) { return MCCP_SetInputLogic(&b); }},
    {CMD_ReadOutputByte, [](CmdBlock& b) { return MCCP_ReadOutputByte(&b); }},
    {CMD_ReadSpecialInput, [](CmdBlock& b) { return MCCP_ReadSpecialInput(&b); }},
    {CMD_ReadDigitalSpecialInput, [](CmdBlock& b) { return MCCP_ReadDigitalSpecialInput(&b); }},
    {CMD_SetInputFilter, [](CmdBlock& b) { return MCCP_SetInputFilter(&b); }},
    {CMD_SetSpecialInputFilter, [](CmdBlock& b) { return MCCP_SetSpecialInputFilter(&b); }},
    {CMD_ReadSpecialInputPhysicalStatus,
     [](CmdBlock& b) { return MCCP_ReadSpecialInputPhysicalStatus(&b); }},
    {CMD_ReadInputPhysicalStatus, [](CmdBlock& b) { return MCCP_ReadInputPhysicalStatus(&b); }},
    {CMD_ReadInputFilter, [](CmdBlock& b) { return MCCP_ReadInputFilter(&b); }},
    {CMD_ReadSpecialInputFilter, [](CmdBlock& b) { return MCCP_ReadSpecialInputFilter(&b); }},
    // Retain memory (core/retain.h).
    {CMD_WriteRetainValue, [](CmdBlock& b) { return MCCP_WriteRetainValue(&b); }},
    {CMD_ReadRetainValue, [](CmdBlock& b) { return MCCP_ReadRetainValue(&b); }},
    {CMD_WriteProtectedRetainValue, [](CmdBlock& b) { return MCCP_WriteProtectedRetainValue(&b); }},
    {CMD_ReadProtectedRetainValue, [](CmdBlock& b) { return MCCP_ReadProtectedRetainValue(&b); }},
    {CMD_ClearRetainValue_ex, [](CmdBlock& b) { return MCCP_ClearRetainValue(&b); }},
    {CMD_ClearProtectedRetainlValue_ex, [](CmdBlock& b) { return MCCP_ClearProtectedRetainValue(&b); }},
    {CMD_Product_WriteRetainValue, [](CmdBlock& b) { return MCCP_ProductWriteRetainValue(&b); }},
    {CMD_Product_ReadRetainValue, [](CmdBlock& b) { return MCCP_ProductReadRetainValue(&b); }},
    {CMD_Product_ClearRetainValue, [](CmdBlock& b) { return MCCP_ProductClearRetainValue(&b); }},
};

struct Slot {
    Handler handler = nullptr;
    int32_t changeFrom = 0;  // 0: no change
    int32_t changeTo = 0;
};

// Routes and result changes by command index; an unknown or repeated code
// stops the compile.
constexpr std::array<Slot, kCmdCount> BuildSlots() {
    std::array<Slot, kCmdCount> slots{};
    for (const Route& r : kRoutes) {
        const int32_t i = CmdIndex(r.code);
        if (i < 0) throw "route of a code that is not among the 102";
        if (slots[i].handler != nullptr) throw "two routes of one code";
        if (r.handler == nullptr) throw "route without a handler";
        slots[i].handler = r.handler;
    }
    for (const ResultChange& c : kResultChanges) {
        const int32_t i = CmdIndex(c.code);
        if (i < 0) throw "result change of a code that is not among the 102";
        if (slots[i].changeFrom != 0 || c.from == 0) throw "bad result change";
        slots[i].changeFrom = c.from;
        slots[i].changeTo = c.to;
    }
    return slots;
}

constexpr std::array<Slot, kCmdCount> kSlots = BuildSlots();

bool TargetValid(CmdTarget kind, int32_t target) {
    switch (kind) {
        case CmdTarget::Axis:
            return IsValidAxis(target);
        case CmdTarget::Count:
            return target >= 1 && target <= kMaxAxesPerCard;
        case CmdTarget::Group:
            return IsValidGroup(target);
        case CmdTarget::Card:
            return IsValidCard(target);
        case CmdTarget::None:
        case CmdTarget::Unread:
            return true;
    }
    return false;
}

}  // namespace

// ---- Messages -------------------------------------------------------------------

uint32_t MCCP_LogCmdV(uint32_t module, uint32_t number, uint32_t cmd, uint32_t fun,
                      const char* fmt, va_list args) {
    char text[kMessageBytes];
    const int head = std::snprintf(text, sizeof text, "CMD=0x%x, FUN=0x%x, ", cmd, fun);
    if (head < 0) return 0;
    const size_t used = static_cast<size_t>(head) < sizeof text ? static_cast<size_t>(head)
                                                                 : sizeof text - 1;
    if (fmt != nullptr && used < sizeof text - 1)
        std::vsnprintf(text + used, sizeof text - used, fmt, args);
    const void* end = std::memchr(text, 0, sizeof text);
    const uint32_t length =
        static_cast<uint32_t>(end != nullptr ? static_cast<const char*>(end) - text : sizeof text - 1);
    LOG_SetLog(LOG_LEVEL_ERROR, module, number, text, length);
    return length;
}

uint32_t MCCP_LogCmd(uint32_t module, uint32_t number, uint32_t cmd, uint32_t fun,
                     const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const uint32_t n = MCCP_LogCmdV(module, number, cmd, fun, fmt, args);
    va_end(args);
    return n;
}

// ---- Portal --------------------------------------------------------------------------

bool MCCP_IsCmdServed(uint32_t code) {
    const int32_t i = CmdIndex(code);
    return i >= 0 && kSlots[i].handler != nullptr;
}

int32_t MCCP_CmdPortal(CmdBlock* block) {
    const uint32_t code = block != nullptr ? block->cmd : 0;
    const int32_t i = CmdIndex(code);
    if (block == nullptr || i < 0 || kSlots[i].handler == nullptr) {
        MCCP_LogCmd(MOD_PORTAL, 0, code, kFunCmdPortal, "NonExistent Cmdcode");
        return kPortalUnknownCode;
    }
    if (!TargetValid(kCommands[i].target, block->target)) return kPortalBadNumber;
    return MCCP_ChangeResult(block->cmd, kSlots[i].handler(*block));
}

int32_t MCCP_ChangeResult(uint32_t code, int32_t result) {
    const int32_t i = CmdIndex(code);
    if (i < 0 || kSlots[i].changeFrom == 0 || result != kSlots[i].changeFrom) return result;
    return kSlots[i].changeTo;
}

uint32_t MCCP_OverrideSteps(double percent, double velocity, double speedUnit) {
    // Without a speed unit the division has no value; the card gets its
    // lowest speed, as the original conversion of that quotient gave it.
    if (!(speedUnit > 0.0) || !std::isfinite(speedUnit)) return kMinSpeedSteps;
    const double q = percent / 100.0 * velocity / speedUnit + 0.5;
    if (std::isnan(q)) return kMinSpeedSteps;
    const int64_t n = ToI64Saturated(q);
    if (n >= static_cast<int64_t>(kMinSpeedSteps))
        return n > static_cast<int64_t>(kMaxSpeedSteps) ? kMaxSpeedSteps : static_cast<uint32_t>(n);
    if (n == 0) return 0;
    return kMinSpeedSteps;
}

// ---- Status word ----------------------------------------------------------------------

int32_t MCCP_ReadStatusWord(int32_t axis, uint32_t* status, bool* statusUnread) {
    if (statusUnread != nullptr) *statusUnread = false;
    if (status == nullptr || !IsValidAxis(axis) || !ValidCardOfAxis(axis)) return -1;
    // A move's busy byte is set before its start edge and cleared after it:
    // read before the status, it keeps a move whose start falls between the
    // status read and the byte's clearing from reading as done.
    auto moveBusyNow = [axis] {
        bool busy = false;
        for (uint32_t i = AB_MOVE_ABSOLUTE; i <= AB_LINEAR_RELATIVE; ++i) busy = busy || Busy(axis, i);
        return busy;
    };
    // The work thread has not finished with an axis while a homing waits for
    // its completion (the counter set to the home position) or a deferred
    // target change waits to be moved to: the axis is not done yet. Read
    // before the status too, since the thread clears them after its work.
    auto workPendingNow = [axis] {
        const AxisShadow& sh = AxisShd(axis);
        return sh.homingActive.load() == 1 || sh.updatePending.load() == 1;
    };
    const bool moveBusyBefore = moveBusyNow();
    const bool workPendingBefore = workPendingNow();
    bool unread = false;
    uint32_t readBack = 0, axisStatus = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack))) readBack = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &axisStatus))) {
        axisStatus = 0;
        unread = true;
    }
    const bool moving = !(axisStatus & axstat::kStopped);

    uint32_t s = 0;
    if (axisStatus & axstat::kErrorStopFlags) s |= sw::kErrorStop;
    if (((readBack & (cmdbit::kImmediateStop | cmdbit::kDecelStop)) && moving) ||
        Busy(axis, AB_STOP) || Busy(axis, AB_IMMEDIATE_STOP))
        s |= sw::kStopping;
    if (((readBack & cmdbit::kHoming) && moving) || Busy(axis, AB_HOME)) s |= sw::kHoming;

    uint32_t again = 0;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &again))) {
        again = 0;
        unread = true;
    }
    // A status of all ones stands for bit 24 of the read-back instead.
    const bool stopped = again == axstat::kInvalid ? (readBack & (1u << 24)) != 0
                                                    : (again & axstat::kStopped) != 0;
    if (statusUnread != nullptr) *statusUnread = unread;

    uint32_t wheel = 0;
    if (!Ok(DIO_ReadCardReg(CardOfAxis(axis), cardreg::kHandwheel, &wheel))) return -1;
    const bool bound = cardbit::HandwheelBinds(wheel, AxisInCard(axis));

    const bool moveBusy = moveBusyBefore || moveBusyNow();
    const bool workPending = workPendingBefore || workPendingNow();
    if (stopped && !moveBusy && !workPending && !bound) s |= sw::kMotionDone;
    if ((!(readBack & cmdbit::kContinuous) && moving) || Busy(axis, AB_MOVE_ABSOLUTE) ||
        Busy(axis, AB_MOVE_RELATIVE) || Busy(axis, AB_LINEAR_ABSOLUTE) ||
        Busy(axis, AB_LINEAR_RELATIVE))
        s |= sw::kPointMove;
    if (((readBack & cmdbit::kContinuous) && moving) || Busy(axis, AB_MOVE_VELOCITY))
        s |= sw::kVelocityMove;
    *status = s;
    return 0;
}

// ---- Stop handlers -------------------------------------------------------------------

int32_t MCCP_Stop(CmdBlock* block) {
    return block != nullptr ? StopAxis(block->target, false) : -1;
}

int32_t MCCP_ImmediateStop(CmdBlock* block) {
    return block != nullptr ? StopAxis(block->target, true) : -1;
}

int32_t MCCP_ImmediateStopAxes(const int32_t* axes, int32_t n) {
    if (axes == nullptr || n < 0 || n > kMaxAxesPerCard) return -1;
    const uint64_t deadline =
        platform::MonotonicMs() +
        static_cast<uint64_t>(platform::SettingInt("IO_TIMEOUT_MS", 5000, 1, 3600000));
    // Every member once, in order, so that one refused stop delays no other.
    uint32_t refused = 0;  // bit i: member i not yet stopped
    for (int32_t i = 0; i < n; ++i)
        if (StopAxis(axes[i], true) != 0) refused |= 1u << i;
    // A refused stop meets the contention that failed the start: it is tried
    // again until it lands, the axis's card is gone from the library, or the
    // card's request bound has passed, so that no member runs on alone.
    for (bool first = true; refused != 0; first = false) {
        if (platform::MonotonicMs() >= deadline) break;
        if (!first) platform::SleepMs(1);  // a request that fails at once is not hammered
        for (uint32_t m = refused; m != 0; m &= m - 1) {
            const int i = std::countr_zero(m);
            if (!IsValidAxis(axes[i]) || StopAxis(axes[i], true) == 0) refused &= ~(1u << i);
        }
    }
    return refused == 0 ? 0 : -1;
}

}  // namespace tkx::core
