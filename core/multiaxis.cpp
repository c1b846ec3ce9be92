// Multi-axis move handlers and the linear interpolation handlers.
#include "core/multiaxis.h"

#include <cmath>

#include "core/compensation.h"
#include "core/convert.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/moves.h"
#include "core/portal.h"
#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

constexpr double kEps = 1e-9;
constexpr int32_t kLineAxes = kMaxAxesPerCard;  // a block has eight places

// ---- Multi-axis handlers --------------------------------------------------------------

size_t At(size_t base, int32_t i, size_t width) { return base + width * static_cast<size_t>(i); }

// The members of a multi-axis block (target 1..8, checked by the portal).
int32_t MultiCount(const CmdBlock& b) {
    return b.target >= 1 && b.target <= kLineAxes ? b.target : 0;
}

// Runs one single-axis block per member; stops at the first failure.
template <typename Build, typename Handler>
int32_t ForEachMember(const CmdBlock* block, Build build, Handler handler) {
    if (block == nullptr) return kMoveAccessFailed;
    const int32_t n = MultiCount(*block);
    for (int32_t i = 0; i < n; ++i) {
        CmdBlock member = build(*block, i);
        const int32_t r = handler(&member);
        if (r != 0) return r;
    }
    return kMoveOk;
}

// ---- Linear moves ---------------------------------------------------------------------

// What the planning of one axis found; recorded only once every axis is planned.
struct LineAxis {
    double a = 0;          // length of the axis's travel (compensated: with take-up)
    uint32_t count = 0;    // pulses sent
    uint32_t travelCount = 0;  // pulses of the travel, without backlash take-up
    uint8_t moveDir = kMoveForward;
    int32_t statusDir = 0;  // direction of the last motion (status bit 6), 0 unknown
    double lastPosition = 0;        // plain: the counter the move starts from
    uint8_t backlashState = 0;      // plain
    CompensatedMove comp{};         // compensated
};

// Reads the axes and profile of a linear block whose code the front has
// rewritten: list form for CMD_MoveLinear, group form for the group moves.
bool ReadLineMove(const CmdBlock& b, bool fromList, LineMove* out) {
    LineMove& l = *out;
    if (fromList) {
        l.n = MultiCount(b);
        for (int32_t i = 0; i < l.n; ++i) l.axes[i] = b.ParamI32(At(0, i, 4));
        for (int32_t i = 0; i < kLineAxes; ++i) l.position[i] = b.ParamF64(At(32, i, 8));
        l.startVel = b.ParamF64(96);
        l.vel = b.ParamF64(104);
        l.acc = b.ParamF64(112);
        l.dec = b.ParamF64(120);
        l.jerk = b.ParamF64(128);
    } else {
        if (!IsValidGroup(b.target)) return false;
        int32_t n = 0;
        MCCP_GetGroupAxes(b.target, &n, l.axes, kLineAxes);
        l.n = n < 0 ? 0 : (n > kLineAxes ? kLineAxes : n);
        for (int32_t i = 0; i < kLineAxes; ++i) l.position[i] = b.ParamF64(At(0, i, 8));
        l.startVel = MCCP_GetGroupProfile(b.target).startVel;
        l.vel = b.ParamF64(64);
        l.acc = b.ParamF64(72);
        l.dec = b.ParamF64(80);
        l.jerk = b.ParamF64(88);
    }
    l.relative = b.cmd == CMD_MoveLinearRelative;
    return true;
}

// Axes valid and distinct, profile numbers finite.
bool Usable(const LineMove& l) {
    if (l.n < 0 || l.n > kLineAxes) return false;
    for (int32_t i = 0; i < l.n; ++i) {
        if (!IsValidAxis(l.axes[i])) return false;
        for (int32_t j = 0; j < i; ++j)
            if (l.axes[j] == l.axes[i]) return false;
    }
    return std::isfinite(l.startVel) && std::isfinite(l.vel) && std::isfinite(l.acc) &&
           std::isfinite(l.dec) && std::isfinite(l.jerk);
}

// Step 4 of the common part: the direction of the last motion from the
// status; when it cannot be read, that of the previous axis of the list.
int32_t StatusDirectionOr(int32_t axis, int32_t previous) {
    uint32_t status = 0;
    if (DIO_ReadAxisReg(axis, axreg::kStatus, &status) != kDioOk) return previous;
    return comp::StatusDirection(status);
}

// Plans a plain axis: counter, travel, count and backlash. Changes nothing.
int32_t PlanPlain(int32_t axis, const LineMove& l, int32_t i, int32_t previousDir, LineAxis* out) {
    uint32_t raw = 0;
    if (DIO_ReadAxisReg(axis, axreg::kPosition, &raw) != kDioOk) return kMoveAccessFailed;
    const double counter = static_cast<int32_t>(raw);
    const double d = l.relative ? l.position[i] : l.position[i] - counter;
    out->lastPosition = counter;
    out->moveDir = d < -kEps ? kMoveBackward : kMoveForward;
    out->a = std::fabs(d);
    uint32_t count = 0;
    if (!MCCP_PulseCount(d, &count)) return kMoveBadCount;
    out->travelCount = count;
    out->statusDir = StatusDirectionOr(axis, previousDir);
    const AxisShadow& s = AxisShd(axis);
    out->backlashState = s.backlashState;
    if (s.backlashState == 2) {
        out->backlashState = 1;  // the arming move takes up nothing
    } else if (s.backlashState == 1 && out->statusDir != (out->moveDir == kMoveForward ? 1 : -1)) {
        uint32_t total = 0;
        if (!ToU32Checked(count + AxisCfg(axis).backlash, &total) || total > kMaxPointPulses)
            return kMoveBadCount;
        count = total;
    }
    out->count = count;
    return kMoveOk;
}

// Plans an axis of a compensated line with the one compensated planner; the
// pitch compensation only on axes with pitchEnabled 1. Changes nothing but
// lastPosition (the position read).
int32_t PlanCompensated(int32_t axis, const LineMove& l, int32_t i, int32_t previousDir,
                        LineAxis* out) {
    double p = 0.0;
    if (MCCP_ReadActualPosition(axis, &p) != 0) return kMoveAccessFailed;
    out->statusDir = StatusDirectionOr(axis, previousDir);
    const int32_t r = MCCP_PlanCompensatedMove(axis, l.relative, l.position[i], p, out->statusDir,
                                               AxisCfg(axis).pitchEnabled == 1, &out->comp);
    if (r != 0) return r == kHandlerBadCount ? kMoveBadCount : kMoveAccessFailed;
    out->a = out->comp.dist;
    out->count = out->comp.count;
    out->travelCount = out->comp.travelCount;
    out->moveDir = out->comp.moveDir;
    return kMoveOk;
}

// Records what the planning found, and begins each axis's set-up.
void Record(const LineMove& l, const LineAxis* plan, bool compensated) {
    for (int32_t i = 0; i < l.n; ++i) {
        const int32_t axis = l.axes[i];
        AxisShadow& s = AxisShd(axis);
        s.updatePending.store(0);  // the new move replaces any deferred target
        if (compensated) {
            MCCP_ApplyCompensatedMove(axis, plan[i].comp);
        } else {
            s.lastPosition = plan[i].lastPosition;
            s.backlashState = plan[i].backlashState;
        }
        s.moveDir = plan[i].moveDir;
        s.dirtyMask = 0;
        s.reg[kCommandIndex] = 0;
    }
}

// Step 5 of the variants: every axis flushed in list order, then the start
// edges in list order. *started: the axes that got their start edge.
// A line moves all its axes or none: when a start fails, the axes started
// before it, and the failing one (its edge may have reached the card), get
// the immediate stop before the failure is answered.
int32_t FlushThenStart(const LineMove& l, int32_t* started) {
    *started = 0;
    for (int32_t i = 0; i < l.n; ++i)
        if (MCCP_FlushAxisRegs(l.axes[i]) != 0) return kMoveAccessFailed;
    for (int32_t i = 0; i < l.n; ++i) {
        if (MCCP_StartAxis(l.axes[i]) != 0) {
            MCCP_ImmediateStopAxes(l.axes, i + 1);
            return kMoveAccessFailed;
        }
        *started = i + 1;
    }
    return kMoveOk;
}

int32_t StartLine(const LineMove& l, const LineAxis* plan, bool ramped, int32_t* started);

int32_t RunLine(const LineMove& l, bool compensated, bool ramped) {
    if (!Usable(l)) return kPortalBadNumber;
    if (l.n == 0) return kMoveOk;  // a group without members: nothing moves

    // The axes are held from the first read to the last start edge, so that a
    // stop from another thread acts before or after the whole line.
    AxisLockGuard hold(l.axes, l.n);
    if (!hold) return kMoveAccessFailed;

    LineAxis plan[kLineAxes];
    int32_t previousDir = 0;
    for (int32_t i = 0; i < l.n; ++i) {
        const int32_t r = compensated ? PlanCompensated(l.axes[i], l, i, previousDir, &plan[i])
                                      : PlanPlain(l.axes[i], l, i, previousDir, &plan[i]);
        if (r != 0) return r;
        previousDir = plan[i].statusDir;
    }
    // A compensated axis that does not start applies no new correction.
    double appliedBefore[kLineAxes];
    for (int32_t i = 0; i < l.n; ++i) appliedBefore[i] = AxisShd(l.axes[i]).pitchCompApplied;
    Record(l, plan, compensated);
    int32_t started = 0;
    const int32_t r = StartLine(l, plan, ramped, &started);
    if (r != kMoveOk)
        for (int32_t i = started; i < l.n; ++i) AxisShd(l.axes[i]).pitchCompApplied = appliedBefore[i];
    return r;
}

// Shares, set-up, flush and start of a planned line.
int32_t StartLine(const LineMove& l, const LineAxis* plan, bool ramped, int32_t* started) {
    double sum = 0.0;
    double a[kLineAxes];
    uint32_t count[kLineAxes], travelCount[kLineAxes];
    for (int32_t i = 0; i < l.n; ++i) {
        a[i] = plan[i].a;
        count[i] = plan[i].count;
        travelCount[i] = plan[i].travelCount;
        sum += a[i] * a[i];
    }
    const double length = std::sqrt(sum);
    if (length < kEps) return kMoveOk;  // no travel: nothing is started

    if (!ramped) {
        double vel[kLineAxes];
        line::ConstantShares(l.n, a, travelCount, length, l.vel, vel);
        for (int32_t i = 0; i < l.n; ++i) {
            const int32_t axis = l.axes[i];
            if (MCCP_PreparePointMove(axis, 1, count[i], vel[i]) != 0) return kMoveAccessFailed;
            AxisShd(axis).lineVelocity = vel[i];
        }
    } else {
        line::RampShare share[kLineAxes];
        line::RampShares(l.n, a, length, l.startVel, l.vel, l.acc, l.dec, l.jerk, share);
        for (int32_t i = 0; i < l.n; ++i) {
            const int32_t axis = l.axes[i];
            const line::RampShare& r = share[i];
            if (MCCP_PreparePointRamp(axis, 1, count[i], r.startVel, r.vel, r.acc, r.dec, r.jerk) != 0)
                return kMoveAccessFailed;
            AxisShd(axis).lineVelocity = r.vel;
        }
    }
    return FlushThenStart(l, started);
}

}  // namespace

// ---- The arithmetic of the shares ------------------------------------------------------

namespace line {

void ConstantShares(int32_t n, const double* a, const uint32_t* travelCount, double length,
                    double velocity, double* vel) {
    int32_t shortest = -1;
    for (int32_t i = 0; i < n; ++i) {
        vel[i] = a[i] / length * velocity;
        // An axis that does not travel (a travel below half a pulse, whatever
        // backlash it takes up) takes no part.
        if (travelCount[i] == 0 || !(a[i] > 0.0)) continue;
        if (shortest < 0 || a[i] < a[shortest]) shortest = i;
    }
    if (shortest < 0 || vel[shortest] > kMinLineSpeed) return;
    for (int32_t j = 0; j < n; ++j) vel[j] = a[j] / a[shortest] * kMinLineSpeed;
}

void RampShares(int32_t n, const double* a, double length, double startVel, double velocity,
                double acc, double dec, double jerk, RampShare* out) {
    for (int32_t i = 0; i < n; ++i) {
        const double r = a[i] / length;
        out[i] = RampShare{r * startVel, r * velocity, r * acc, r * dec, r * jerk};
    }
    // The leading time: that of the longest axis, the first of equal ones.
    double time = 0.0;
    double longest = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (i == 0 || a[i] > longest + kEps) {
            longest = a[i];
            MCCP_CalcMoveTime(a[i], out[i].startVel, out[i].vel, out[i].acc, out[i].dec, &time);
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        RampShare& s = out[i];
        if (s.vel < kMinLineSpeed - kEps) {
            s.startVel = kMinLineSpeed;
            s.vel = kMinLineSpeed;
        } else if (s.startVel < kMinLineSpeed - kEps) {
            // Without a leading time (no travel worth one) the start is the minimum.
            s.startVel = time > 0.0 && std::isfinite(time) ? a[i] / time + 0.01 : kMinLineSpeed;
        }
    }
}

}  // namespace line

// ---- Handlers --------------------------------------------------------------------------------

int32_t MCCP_MultiMove(CmdBlock* block) {
    return ForEachMember(
        block,
        [](const CmdBlock& b, int32_t i) {
            const uint32_t code = b.ParamU32(352) != 0 ? CMD_MoveRelative : CMD_MoveAbsolute;
            CmdBlock m = MakeCmdBlock(code, b.ParamI32(At(0, i, 4)));
            m.SetParamF64(0, b.ParamF64(At(32, i, 8)));
            m.SetParamF64(8, b.ParamF64(At(96, i, 8)));
            m.SetParamF64(16, b.ParamF64(At(160, i, 8)));
            m.SetParamF64(24, b.ParamF64(At(224, i, 8)));
            m.SetParamF64(32, b.ParamF64(At(288, i, 8)));
            return m;
        },
        MCCP_MovePointOrCompensated);
}

int32_t MCCP_MultiVelocity(CmdBlock* block) {
    return ForEachMember(
        block,
        [](const CmdBlock& b, int32_t i) {
            CmdBlock m = MakeCmdBlock(CMD_MoveVelocity, b.ParamI32(At(0, i, 4)));
            m.SetParamF64(0, b.ParamF64(At(32, i, 8)));
            m.SetParamF64(8, b.ParamF64(At(96, i, 8)));
            m.SetParamF64(16, b.ParamF64(At(160, i, 8)));
            m.SetParamF64(24, b.ParamF64(At(224, i, 8)));
            m.SetParamI32(32, b.ParamI32(At(288, i, 4)));
            return m;
        },
        MCCP_MoveVelocity);
}

int32_t MCCP_MultiHome(CmdBlock* block) {
    return ForEachMember(
        block,
        [](const CmdBlock& b, int32_t i) {
            CmdBlock m = MakeCmdBlock(CMD_HomeWithParameter, b.ParamI32(At(0, i, 4)));
            m.SetParamF64(0, b.ParamF64(At(32, i, 8)));
            m.SetParamU32(8, b.ParamU32(At(96, i, 4)));
            m.SetParamF64(12, b.ParamF64(At(128, i, 8)));
            m.SetParamF64(20, b.ParamF64(At(192, i, 8)));
            m.SetParamF64(28, b.ParamF64(At(256, i, 8)));
            return m;
        },
        MCCP_Home);
}

int32_t MCCP_MoveLinear(CmdBlock* block) {
    if (block == nullptr) return kMoveAccessFailed;
    const bool fromList = block->cmd == CMD_MoveLinear;
    if (fromList)
        block->cmd = block->ParamU32(136) != 0 ? CMD_MoveLinearRelative : CMD_MoveLinearAbsolute;
    LineMove l;
    if (!ReadLineMove(*block, fromList, &l) || !Usable(l)) return kPortalBadNumber;
    bool compensated = false;
    for (int32_t i = 0; i < l.n; ++i) compensated = compensated || AxisCfg(l.axes[i]).pitchEnabled == 1;
    const bool constant = std::fabs(l.acc) <= kEps;
    if (compensated)
        return constant ? MCCP_LinearConstantCompensated(l) : MCCP_LinearRampCompensated(l);
    return constant ? MCCP_LinearConstant(l) : MCCP_LinearRamp(l);
}

int32_t MCCP_LinearConstant(const LineMove& move) { return RunLine(move, false, false); }
int32_t MCCP_LinearRamp(const LineMove& move) { return RunLine(move, false, true); }
int32_t MCCP_LinearConstantCompensated(const LineMove& move) { return RunLine(move, true, false); }
int32_t MCCP_LinearRampCompensated(const LineMove& move) { return RunLine(move, true, true); }

}  // namespace tkx::core
