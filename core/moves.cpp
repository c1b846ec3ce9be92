// Point, continuous and homing move handlers and their set-up operations.
#include "core/moves.h"

#include <cmath>

#include "core/compensation.h"
#include "core/convert.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

constexpr double kEps = 1e-9;

// Scale selector of the continuous and homing profiles: the multiplier comes
// from the axis's maxVel.
constexpr uint8_t kScaleFromMaxVel = 2;

// ---- Command word ----------------------------------------------------------------
// A set-up writes each bit it names either equal to the same bit of the
// read-back (inert) or as its complement (acting). Bits it does not name keep
// the shadow's value, which the handlers have cleared to 0.
struct WordBits {
    uint32_t equal = 0;
    uint32_t complement = 0;
    void Set(uint32_t bit, bool acting) { (acting ? complement : equal) |= bit; }
};

// Bits every set-up writes equal: immediate stop, bit 3, decelerating stop, bit 20.
constexpr uint32_t kInertBits =
    cmdbit::kImmediateStop | cmdbit::kBit3 | cmdbit::kDecelStop | cmdbit::kBit20;

// The kinds of set-up and the bits they fix, besides the direction (bit 7),
// the S-curve bit of the ramped ones and the home mode bits.
struct SetupKind {
    bool ramp;        // bit 2
    bool continuous;  // bit 5
    bool homing;      // bit 24
};
constexpr SetupKind kPointMove{false, false, false};
constexpr SetupKind kPointRamp{true, false, false};
constexpr SetupKind kVelocityMove{false, true, false};
constexpr SetupKind kVelocityRamp{true, true, false};
constexpr SetupKind kHomeMove{true, true, true};

WordBits BitsOf(const SetupKind& kind, bool sCurve, bool backward) {
    WordBits w;
    w.equal = kInertBits;
    w.Set(cmdbit::kAccelRamp, kind.ramp);
    w.Set(cmdbit::kContinuous, kind.continuous);
    w.Set(cmdbit::kSCurve, sCurve);
    w.Set(cmdbit::kDirection, backward);
    w.Set(cmdbit::kHoming, kind.homing);
    return w;
}

// Home mode bits: mode 0 both equal, 1 bit 22, 2 bit 23, any other both.
void SetHomeModeBits(WordBits& w, uint32_t mode) {
    w.Set(cmdbit::kHomeMode0, mode != 0 && mode != 2);
    w.Set(cmdbit::kHomeMode1, mode != 0 && mode != 1);
}

// Stages the command word from the read-back and marks it dirty.
void StageWord(AxisShadow& s, uint32_t readBack, const WordBits& w) {
    uint32_t& word = s.reg[kCommandIndex];
    const uint32_t named = w.equal | w.complement;
    word = (word & ~named) | (readBack & w.equal) | (~readBack & w.complement);
    s.dirtyMask |= DirtyBit(axreg::kCommand);
}

bool ReadBack(int32_t axis, uint32_t* value) {
    return DIO_ReadAxisReg(axis, axreg::kCommandReadBack, value) == kDioOk;
}

bool IsJerk(double jerk) { return std::fabs(jerk) > kEps; }
bool Backward(const AxisShadow& s) { return s.moveDir == kMoveBackward; }
// Continuous moves: direction 1 forward, any other value backward.
uint8_t VelocityDir(int32_t direction) { return direction == 1 ? kMoveForward : kMoveBackward; }

// ---- Handler steps -----------------------------------------------------------------

// A handler's start: the shadow's dirty mask and command word cleared.
void BeginSetup(AxisShadow& s) {
    s.dirtyMask = 0;
    s.reg[kCommandIndex] = 0;
}

int32_t FlushAndStart(int32_t axis) {
    if (MCCP_FlushAxisRegs(axis) != 0) return kMoveAccessFailed;
    if (MCCP_StartAxis(axis) != 0) return kMoveAccessFailed;
    return kMoveOk;
}

// Steps 7 and 8 of the point moves: set-up by the acceleration, flush, start.
int32_t SetUpAndStart(int32_t axis, uint32_t count, double velocity, double acc, double dec,
                      double jerk) {
    const int32_t r =
        std::fabs(acc) <= kEps
            ? MCCP_PreparePointMove(axis, 0, count, velocity)
            : MCCP_PreparePointRamp(axis, 0, count, AxisCfg(axis).profile.startVel, velocity, acc,
                                    dec, jerk);
    if (r != 0) return kMoveAccessFailed;
    return FlushAndStart(axis);
}

struct PointArgs {
    bool relative;
    double value;  // position or distance
    double velocity, acc, dec, jerk;
};

PointArgs ReadPointArgs(const CmdBlock& b) {
    return PointArgs{b.cmd == CMD_MoveRelative, b.ParamF64(0), b.ParamF64(8),
                     b.ParamF64(16),            b.ParamF64(24), b.ParamF64(32)};
}

bool ValidAxisBlock(const CmdBlock* block) { return block != nullptr && IsValidAxis(block->target); }

}  // namespace

// ---- Shared pieces -------------------------------------------------------------------

void MCCP_DropPendingUpdate(int32_t axis) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    // Without the lock the flag is still dropped: a stale target must not
    // survive a failed lock.
    AxisShd(axis).updatePending.store(0);
}

bool MCCP_PulseCount(double distance, uint32_t* count) {
    if (count == nullptr || std::isnan(distance)) return false;
    const double a = std::fabs(distance);
    if (a <= kEps) {
        *count = 0;
        return true;
    }
    uint32_t c = 0;
    if (!ToU32Checked(a + 0.5, &c) || c > kMaxPointPulses) return false;
    *count = c;
    return true;
}

// ---- Set-up operations -----------------------------------------------------------------

int32_t MCCP_PreparePointMove(int32_t axis, uint8_t scaleFromVelocity, uint32_t count,
                              double velocity) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    MCCP_SetVelocityProfile(axis, scaleFromVelocity, velocity);
    uint32_t readBack = 0;
    if (!ReadBack(axis, &readBack)) return -1;
    s.Stage(axreg::kPulseCount, count);
    StageWord(s, readBack, BitsOf(kPointMove, false, Backward(s)));
    return 0;
}

int32_t MCCP_PreparePointRamp(int32_t axis, uint8_t scaleFromVelocity, uint32_t count,
                              double startVel, double velocity, double acc, double dec,
                              double jerk) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    uint32_t readBack = 0;
    if (!ReadBack(axis, &readBack)) return -1;
    // The count first: the S-curve profile reads it.
    s.Stage(axreg::kPulseCount, count);
    MCCP_SetMoveProfile(axis, scaleFromVelocity, startVel, velocity, acc, dec, jerk);
    StageWord(s, readBack, BitsOf(kPointRamp, IsJerk(jerk), Backward(s)));
    return 0;
}

int32_t MCCP_PrepareVelocityMove(int32_t axis, double velocity, int32_t direction) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    s.Stage(axreg::kPulseCount, kContinuousPulses);
    MCCP_SetVelocityProfile(axis, 0, velocity);
    uint32_t readBack = 0;
    if (!ReadBack(axis, &readBack)) return -1;
    s.moveDir = VelocityDir(direction);
    StageWord(s, readBack, BitsOf(kVelocityMove, false, Backward(s)));
    return 0;
}

int32_t MCCP_PrepareVelocityRamp(int32_t axis, double startVel, double velocity, double acc,
                                 double dec, double jerk, int32_t direction) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    s.Stage(axreg::kPulseCount, kContinuousPulses);
    MCCP_SetMoveProfile(axis, kScaleFromMaxVel, startVel, velocity, acc, dec, jerk);
    uint32_t readBack = 0;
    if (!ReadBack(axis, &readBack)) return -1;
    s.moveDir = VelocityDir(direction);
    StageWord(s, readBack, BitsOf(kVelocityRamp, IsJerk(jerk), Backward(s)));
    return 0;
}

int32_t MCCP_PrepareHome(int32_t axis, uint32_t mode, int32_t direction, double startVel,
                         double speed, double acc) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    uint32_t readBack = 0;
    if (!ReadBack(axis, &readBack)) return -1;
    s.Stage(axreg::kPulseCount, kContinuousPulses);
    // A trapezoid whose deceleration equals its acceleration.
    MCCP_SetMoveProfile(axis, kScaleFromMaxVel, startVel, speed, acc, acc, 0.0);
    s.moveDir = direction == -1 ? kMoveBackward : kMoveForward;
    WordBits w = BitsOf(kHomeMove, false, Backward(s));
    SetHomeModeBits(w, mode);
    StageWord(s, readBack, w);
    return 0;
}

// ---- Handlers ----------------------------------------------------------------------------

int32_t MCCP_MovePoint(CmdBlock* block) {
    if (!ValidAxisBlock(block)) return kMoveAccessFailed;
    const int32_t axis = block->target;
    const PointArgs a = ReadPointArgs(*block);
    AxisLockGuard hold(axis);
    if (!hold) return kMoveAccessFailed;
    AxisShadow& s = AxisShd(axis);
    s.updatePending.store(0);  // the new move replaces any deferred target

    uint32_t raw = 0;
    if (DIO_ReadAxisReg(axis, axreg::kPosition, &raw) != kDioOk) return kMoveAccessFailed;
    const double counter = static_cast<int32_t>(raw);
    const double distance = a.relative ? a.value : a.value - counter;
    const uint8_t moveDir = distance < -kEps ? kMoveBackward : kMoveForward;
    uint32_t count = 0;
    if (!MCCP_PulseCount(distance, &count)) return kMoveBadCount;
    // Direction of travel: 0 when the status cannot be read, which counts
    // as a change of direction.
    const int32_t d = MCCP_ReadStatusDirection(axis);

    // Backlash: the arming move takes up nothing; a reversal adds it.
    uint8_t state = s.backlashState;
    if (state == 2) {
        state = 1;
    } else if (state == 1 && d != (moveDir == kMoveForward ? 1 : -1)) {
        uint32_t total = 0;
        if (!ToU32Checked(count + AxisCfg(axis).backlash, &total) || total > kMaxPointPulses)
            return kMoveBadCount;
        count = total;
    }

    // Accepted: nothing was written so far.
    s.backlashState = state;
    BeginSetup(s);
    s.lastPosition = counter;
    s.moveDir = moveDir;
    return SetUpAndStart(axis, count, a.velocity, a.acc, a.dec, a.jerk);
}

int32_t MCCP_MoveCompensated(CmdBlock* block) {
    if (!ValidAxisBlock(block)) return kMoveAccessFailed;
    const int32_t axis = block->target;
    const PointArgs a = ReadPointArgs(*block);
    AxisLockGuard hold(axis);
    if (!hold) return kMoveAccessFailed;
    AxisShadow& s = AxisShd(axis);
    s.updatePending.store(0);  // the new move replaces any deferred target

    double current = 0.0;
    if (MCCP_ReadActualPosition(axis, &current) != 0) return kMoveAccessFailed;
    // Direction of travel: 0 when the status cannot be read, which counts
    // as a change of direction.
    const int32_t d = MCCP_ReadStatusDirection(axis);
    CompensatedMove plan{};
    const int32_t r = MCCP_PlanCompensatedMove(axis, a.relative, a.value, current, d, true, &plan);
    if (r != 0) return r == kHandlerBadCount ? kMoveBadCount : kMoveAccessFailed;

    // Accepted: nothing was written so far.
    const double appliedBefore = s.pitchCompApplied;
    MCCP_ApplyCompensatedMove(axis, plan);
    BeginSetup(s);
    s.moveDir = plan.moveDir;
    const int32_t started = SetUpAndStart(axis, plan.count, a.velocity, a.acc, a.dec, a.jerk);
    // A move that did not start applied no new correction.
    if (started != kMoveOk) s.pitchCompApplied = appliedBefore;
    return started;
}

int32_t MCCP_MovePointOrCompensated(CmdBlock* block) {
    if (!ValidAxisBlock(block)) return kMoveAccessFailed;
    AxisLockGuard hold(block->target);
    if (!hold) return kMoveAccessFailed;
    return AxisCfg(block->target).pitchEnabled == 1 ? MCCP_MoveCompensated(block)
                                                     : MCCP_MovePoint(block);
}

int32_t MCCP_MoveVelocity(CmdBlock* block) {
    if (!ValidAxisBlock(block)) return kMoveAccessFailed;
    const int32_t axis = block->target;
    const double velocity = block->ParamF64(0);
    const double acc = block->ParamF64(8);
    const double dec = block->ParamF64(16);
    const double jerk = block->ParamF64(24);
    const int32_t direction = block->ParamI32(32);
    AxisLockGuard hold(axis);
    if (!hold) return kMoveAccessFailed;
    AxisShadow& s = AxisShd(axis);
    s.updatePending.store(0);
    BeginSetup(s);
    const int32_t r =
        std::fabs(acc) <= kEps
            ? MCCP_PrepareVelocityMove(axis, velocity, direction)
            : MCCP_PrepareVelocityRamp(axis, AxisCfg(axis).profile.startVel, velocity, acc, dec,
                                       jerk, direction);
    if (r != 0) return kMoveAccessFailed;
    return FlushAndStart(axis);
}

int32_t MCCP_Home(CmdBlock* block) {
    if (!ValidAxisBlock(block)) return kMoveAccessFailed;
    const int32_t axis = block->target;
    const double homePos = block->ParamF64(0);
    const uint32_t mode = block->ParamU32(8);
    const double switchVel = block->ParamF64(12);
    const double acc = block->ParamF64(28);
    AxisLockGuard hold(axis);
    if (!hold) return kMoveAccessFailed;
    AxisShadow& s = AxisShd(axis);
    s.updatePending.store(0);
    BeginSetup(s);
    if (MCCP_PrepareHome(axis, mode, switchVel < 0.0 ? -1 : 1, AxisCfg(axis).profile.startVel,
                         std::fabs(switchVel), acc) != 0)
        return kMoveAccessFailed;
    if (FlushAndStart(axis) != kMoveOk) return kMoveAccessFailed;
    // Filed for the work thread, which completes the homing once the axis stands.
    s.homePosition = homePos;
    g_bHomeActive.store(1);
    s.homingActive.store(1);
    return kMoveOk;
}

}  // namespace tkx::core
