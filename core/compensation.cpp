// Pitch and backlash compensation.
#include "core/compensation.h"

#include <cmath>
#include <cstdio>

#include "core/convert.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "tkx/quillog.h"

namespace tkx::core {

namespace {

// Tolerance for the near-zero, near-start and rising checks below.
constexpr double kEps = 1e-9;
constexpr uint32_t kModPortal = 0x1003;
constexpr uint32_t kMsgPitchValue = 3;
// 0x7FFFFFFF in register 0x00 means continuous motion: the largest count is one less.
constexpr int32_t kMaxPulseCount = static_cast<int32_t>(kContinuousPulses) - 1;

void LogPitchValueError(uint32_t cmd) {
    char text[256];
    const int n = std::snprintf(text, sizeof(text),
                                "CMD=0x%x, FUN=0x%x, Pitch compensation value error", cmd,
                                kFunSetAxisLJValue);
    // A negative n from snprintf logs nothing.
    if (n > 0) {
        // snprintf returns the untruncated length, so it is clamped to the buffer minus its
        // terminator: a 300-character message is logged as 255.
        const uint32_t length = static_cast<uint32_t>(n) < sizeof(text) ? static_cast<uint32_t>(n)
                                                                        : sizeof(text) - 1;
        LOG_SetLog(LOG_LEVEL_ERROR, kModPortal, kMsgPitchValue, text, length);
    }
}

// The table value for a position. An unknown position, or a table entry
// that is no number, keeps the value applied so far.
double LookUp(int32_t axis, double position) {
    const double applied = AxisShd(axis).pitchCompApplied;
    // A NaN position returns the applied value here; PitchValue alone would give the first table
    // value for it.
    if (std::isnan(position)) return applied;
    const double v = comp::PitchValue(AxisCfg(axis), position);
    return std::isfinite(v) ? v : applied;
}

}  // namespace

namespace comp {

double PitchValue(double s, double h, int32_t n, const double* pos, double position) {
    // No points or no table gives 0 instead of a table value.
    if (n < 1 || pos == nullptr) return 0.0;
    // Entries past kPitchPoints are never read even when n is larger.
    if (n > kPitchPoints) n = kPitchPoints;
    const double first = pos[0];
    const double last = pos[n - 1];
    // Example with start 0, spacing 10 and values {0, 1, 3}: position -1 gives 0, and position 25
    // lies past the end 20 and gives 3.
    if (position < s - kEps) return first;
    // A spacing that is NaN also fails the test and takes this branch.
    if (n == 1 || !(h > kEps)) return position > s + kEps ? last : first;
    const double e = s + (n - 1) * h;
    if (position > e + kEps) return last;
    const double q = (position - s) / h;
    int32_t i = 0;
    // A quotient that is NaN, outside the 32-bit range or negative yields the first value.
    if (!ToI32Checked(q, &i) || i < 0) return first;  // NaN
    if (i >= n - 1) return last;                      // at the last point
    // Linear interpolation between points i and i+1: the offset past point i times that segment's
    // slope, added to point i's value.
    return (position - s - i * h) * ((pos[i + 1] - pos[i]) / h) + pos[i];
}

int32_t StatusDirection(uint32_t status) { return (status & axstat::kNegativeDir) != 0 ? -1 : 1; }

double BacklashCorrected(double counter, int32_t backlashDir, int32_t d, double backlash) {
    // A direction of 0 matches only backlashDir 0 and then adds the backlash. Example: counter 100
    // and backlash 0.5 give 100.5 when both are -1 and 99.5 when both are +1.
    if (backlashDir != d) return counter;
    if (d != 1) return counter + backlash;
    return counter - backlash;
}

int32_t FirstNonRisingPair(double s, double h, const double* pos) {
    // Scans all 100 entries whatever pitchPoints holds.
    for (int32_t i = 0; i < kPitchPoints - 1; ++i) {
        const double here = s + i * h + pos[i];
        const double next = s + i * h + h + pos[i + 1];
        // Point i's compensated position is its nominal position plus its table value; a NaN
        // comparison also counts as not rising. Start 0, spacing 1 and values 0 and -1 give 0 and
        // 0, so pair 0 is returned.
        if (!(here - next < -kEps)) return i;
    }
    return -1;
}

bool RoundToI32(double v, int32_t* out) {
    // Tiny values go straight to 0 before the half offset is added.
    if (std::fabs(v) <= kEps) {
        *out = 0;
        return true;
    }
    // Half away from zero: 2.5 gives 3, -2.5 gives -3.
    return ToI32Checked(v > 0.0 ? v + 0.5 : v - 0.5, out);
}

}  // namespace comp

int32_t MCCP_ReadStatusDirection(int32_t axis) {
    uint32_t status = 0;
    // 0 on a failed read, distinct from both directions.
    if (DIO_ReadAxisReg(axis, axreg::kStatus, &status) != kDioOk) return 0;
    return comp::StatusDirection(status);
}

int32_t MCCP_PitchCompensate(int32_t axis, double position, double* delta, double* value) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    const double v = LookUp(axis, position);
    if (value != nullptr) *value = v;
    // The delta uses the old applied value before it is overwritten: applied 0.2 and new 0.5 give
    // 0.3.
    if (delta != nullptr) *delta = v - s.pitchCompApplied;
    s.pitchCompApplied = v;
    return 0;
}

int32_t MCCP_BacklashCompensate(int32_t axis, double counterPosition, double* corrected) {
    if (!IsValidAxis(axis) || corrected == nullptr) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    uint32_t status = 0;
    // A failed read still fills *corrected, using direction 0, and then reports -1.
    const bool read = DIO_ReadAxisReg(axis, axreg::kStatus, &status) == kDioOk;
    const int32_t d = read ? comp::StatusDirection(status) : 0;
    *corrected = comp::BacklashCorrected(counterPosition, AxisShd(axis).backlashDir, d,
                                         AxisCfg(axis).backlash);
    return read ? 0 : -1;
}

int32_t MCCP_ReadActualPosition(int32_t axis, double* position) {
    if (!IsValidAxis(axis) || position == nullptr) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    uint32_t raw = 0;
    if (DIO_ReadAxisReg(axis, axreg::kPosition, &raw) != kDioOk) return -1;
    AxisShadow& s = AxisShd(axis);
    // Example: raw 1000 with backlash 0.5, taken up forward and moving forward, gives 999.5; an
    // applied pitch of 0.3 then gives 999.2.
    double p = static_cast<int32_t>(raw);
    if (s.backlashCorrect == 1) {
        // Without the direction of travel the correction is unknown: a position
        // off by one backlash must not pass for the axis's position.
        double corrected = p;
        if (MCCP_BacklashCompensate(axis, p, &corrected) != 0) return -1;
        p = corrected;
    }
    if (AxisCfg(axis).pitchEnabled == 1) p = p - s.pitchCompApplied;
    // lastPosition is set only once every read has succeeded; relative target changes start from
    // it.
    s.lastPosition = p;
    *position = p;
    return 0;
}

int32_t MCCP_PlanCompensatedMove(int32_t axis, bool relative, double value, double current,
                                 int32_t statusDir, bool applyPitch, CompensatedMove* out) {
    if (!IsValidAxis(axis) || out == nullptr) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const AxisShadow& s = AxisShd(axis);
    const AxisConfig& cfg = AxisCfg(axis);

    // Relative moves add to current; absolute ones take off positionOffset.
    const double target = relative ? current + value : value - s.positionOffset;
    const double diff = target - current;
    // Without applyPitch the change is 0, since the applied value is reused.
    const double pitch = applyPitch ? LookUp(axis, target) : s.pitchCompApplied;
    const double change = pitch - s.pitchCompApplied;

    // The direction of the pulses sent; without pulses, that of the move.
    const double pulses = diff + change;
    // Example: current 10, target 10.1 and a compensation change of -0.3 give pulses -0.2, so the
    // move is sent backward with dist 0.2; only pulses within 1e-9 of zero fall back to the move's
    // own direction.
    const bool backward = std::fabs(pulses) <= kEps ? diff < -kEps : pulses < 0.0;
    const int32_t dir = backward ? -1 : 1;
    double dist = std::fabs(pulses);
    const double travel = dist;

    // Local copies: the shadow stays untouched until MCCP_ApplyCompensatedMove.
    uint8_t state = s.backlashState;
    int8_t backlashDir = s.backlashDir;
    uint8_t correct = s.backlashCorrect;
    if (state == 2) {
        // The arming move takes up nothing; the counter then stands one
        // backlash beyond the axis against its direction.
        state = 1;
        backlashDir = static_cast<int8_t>(-dir);
    } else if (state == 1 && statusDir != dir) {
        dist = dist + cfg.backlash;
        correct = 1;
    }

    int32_t count = 0, travelCount = 0;
    // The upper limit applies to count only; travelCount is checked just for range, and a negative
    // count, as from a negative backlash, is refused too.
    if (!comp::RoundToI32(dist, &count) || count < 0 || count > kMaxPulseCount ||
        !comp::RoundToI32(travel, &travelCount))
        return kHandlerBadCount;

    out->target = target;
    out->moveDir = backward ? kMoveBackward : kMoveForward;
    out->dist = dist;
    out->count = static_cast<uint32_t>(count);
    out->travelCount = static_cast<uint32_t>(travelCount);
    out->pitchApplied = pitch;
    out->backlashState = state;
    out->backlashDir = backlashDir;
    out->backlashCorrect = correct;
    return 0;
}

void MCCP_ApplyCompensatedMove(int32_t axis, const CompensatedMove& plan) {
    if (!IsValidAxis(axis)) return;
    AxisLockGuard hold(axis);
    if (!hold) return;
    AxisShadow& s = AxisShd(axis);
    // The target itself is not recorded here.
    s.pitchCompApplied = plan.pitchApplied;
    s.backlashState = plan.backlashState;
    s.backlashDir = plan.backlashDir;
    s.backlashCorrect = plan.backlashCorrect;
}

int32_t MCCP_UpdateTargetTo(int32_t axis, uint32_t mode, double position) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    const AxisConfig& cfg = AxisCfg(axis);

    // Mode 1 adds to lastPosition: lastPosition 100 and position 5 give target 105.
    const double target = mode == 1 ? position + s.lastPosition : position - s.positionOffset;
    const double pitch = LookUp(axis, target);
    // Example: target 105, pitch 0.2 and backlash 0.5 in state 1 with direction -1 give 104.7,
    // written as 105.
    double h = target + pitch;
    if (s.backlashState == 1) {
        if (s.backlashDir == 1)
            h = h + cfg.backlash;
        else if (s.backlashDir == -1)
            h = h - cfg.backlash;
    }
    int32_t reg = 0;
    if (!comp::RoundToI32(h, &reg)) return kPortalBadNumber;
    if (DIO_WriteAxisReg(axis, axreg::kNewTarget, static_cast<uint32_t>(reg)) != kDioOk) return -1;

    // Recorded only once the card has the new target.
    s.pitchCompApplied = pitch;
    s.pendingTarget = target;
    // With an S-curve running, both the axis flag and the global flag are set; otherwise only the
    // axis flag is cleared and the global flag left as it was.
    if (s.sCurveActive == 1) {
        s.updatePending.store(1);
        g_bPendingUpdate.store(1);
    } else {
        s.updatePending.store(0);
    }
    return 0;
}

int32_t MCCP_UpdateTarget(CmdBlock* block) {
    if (block == nullptr) return -1;
    // Mode from parameter offset 0, position from offset 4.
    return MCCP_UpdateTargetTo(block->target, block->ParamU32(0), block->ParamF64(4));
}

int32_t MCCP_LeafSetBacklash(int32_t axis, double amount) {
    if (!IsValidAxis(axis)) return -1;
    // Sign and size are not checked; only non-finite amounts are refused.
    if (!std::isfinite(amount)) return kPortalBadNumber;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisCfg(axis).backlash = amount;
    return 0;
}

int32_t MCCP_LeafStartBacklash(int32_t axis) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    // State 2 is consumed by the next planned move, which turns it into 1.
    AxisShd(axis).backlashState = 2;
    return 0;
}

int32_t MCCP_LeafEndBacklash(int32_t axis) {
    if (!IsValidAxis(axis)) return -1;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    // The state clears before the pitchEnabled check, so on an uncompensated axis this is the only
    // effect.
    s.backlashState = 0;
    if (AxisCfg(axis).pitchEnabled != 1) return 0;

    uint32_t raw = 0;
    if (DIO_ReadAxisReg(axis, axreg::kPosition, &raw) != kDioOk) return -1;
    double corrected = 0.0;
    // Without the direction of travel the corrected counter is unknown.
    if (MCCP_BacklashCompensate(axis, static_cast<int32_t>(raw), &corrected) != 0) return -1;
    int32_t counter = 0;
    // A corrected value outside the 32-bit range is refused before any write.
    if (!ToI32Checked(corrected, &counter)) return kPortalBadNumber;
    if (DIO_WriteAxisReg(axis, axreg::kPosition, static_cast<uint32_t>(counter)) != kDioOk)
        return -1;
    // The counter now holds the corrected position; correcting again would
    // count the backlash twice.
    s.backlashCorrect = 0;
    return 0;
}

int32_t MCCP_LeafSetAxisLJ(int32_t axis, uint32_t enable, double spacing) {
    if (!IsValidAxis(axis)) return -1;
    if (!std::isfinite(spacing)) return kPortalBadNumber;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisConfig& cfg = AxisCfg(axis);
    // Stored as given; the lookups act only when it is exactly 1.
    cfg.pitchEnabled = enable;
    cfg.pitchSpacing = spacing;
    return 0;
}

int32_t MCCP_LeafSetAxisLJValue(uint32_t cmd, int32_t axis, uint32_t index, double value) {
    if (!IsValidAxis(axis)) return -1;
    if (index >= static_cast<uint32_t>(kPitchPoints) || !std::isfinite(value))
        return kPortalBadNumber;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisConfig& cfg = AxisCfg(axis);
    // The value is stored before the check, so a failing order check leaves it in the table.
    cfg.pitchPos[index] = value;
    // The check uses the current start and spacing; MCCP_LeafSetAxisLJ changes the spacing without
    // it.
    if (comp::FirstNonRisingPair(cfg.pitchStart, cfg.pitchSpacing, cfg.pitchPos) >= 0) {
        LogPitchValueError(cmd);
        return kPitchValueError;
    }
    return 0;
}

int32_t MCCP_LeafSetPositionCompensated(int32_t axis, uint32_t selector, double position) {
    if (!IsValidAxis(axis)) return -1;
    if (!std::isfinite(position)) return kPortalBadNumber;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    if (selector != 0) {
        // A nonzero selector takes the position as the offset itself.
        s.positionOffset = position;
        return 0;
    }
    double actual = 0.0;
    // Reads through MCCP_ReadActualPosition, which also updates lastPosition; the recursive axis
    // lock allows the nested call.
    if (MCCP_ReadActualPosition(axis, &actual) != 0) return -1;
    // Position 50 with a logical position of 48 gives offset 2.
    s.positionOffset = position - actual;
    return 0;
}

}  // namespace tkx::core
