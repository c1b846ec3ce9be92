// Pitch (lead-screw) and backlash compensation: the table lookup, the
// backlash correction of read-back positions, the logical position of an
// axis, the arithmetic of compensated point moves and on-the-fly target
// changes, and the compensation leaves of the command portal.
//
// Every operation takes the axis's command lock (recursive: the handlers that
// already hold it may call them). Pure helpers (namespace comp) touch no
// state and no card.
#pragma once

#include <cstdint>

#include "core/portal.h"
#include "core/state.h"

namespace tkx::core {

// Function identifier of the order check of CMD_SetAxisLJValue.
constexpr uint32_t kFunSetAxisLJValue = 0x10030031;
// Portal result of CMD_SetAxisLJValue when the compensated points do not rise.
constexpr int32_t kPitchValueError = -9;

namespace comp {

// The compensation value of a logical position in a pitch table (start s,
// spacing h, points n, values pos): below the first point its value, beyond the
// last point the last value, in between the linear interpolation. Reads only
// the first min(n, 100) entries. No table (n < 1) gives 0; one point, or a
// spacing not above 1e-9, gives the first value at and below the start and
// the last one above it.
double PitchValue(double s, double h, int32_t n, const double* pos, double position);
inline double PitchValue(const AxisConfig& cfg, double position) {
    return PitchValue(cfg.pitchStart, cfg.pitchSpacing, cfg.pitchPoints, cfg.pitchPos, position);
}

// Direction of travel from an axis status word: -1 when bit 6 is set, else +1.
int32_t StatusDirection(uint32_t status);

// The counter corrected for backlash: unchanged when backlashDir differs from
// the direction of travel d; counter + backlash when both are equal and not
// +1; counter - backlash when both are +1.
double BacklashCorrected(double counter, int32_t backlashDir, int32_t d, double backlash);

// Index of the first neighbouring pair i, i+1 (0..98) of the 100-entry table
// whose compensated positions do not rise by more than 1e-9, or -1.
int32_t FirstNonRisingPair(double s, double h, const double* pos);

// Rounds half away from zero into a signed 32-bit value; |v| <= 1e-9 gives 0.
// False (nothing stored) for NaN or a value outside the range.
bool RoundToI32(double v, int32_t* out);

}  // namespace comp

// The plan of one compensated move of an axis: what the point-move handler
// and the compensated linear moves send, and the compensation state the move
// records once it is accepted (MCCP_ApplyCompensatedMove).
struct CompensatedMove {
    double target;    // logical target
    uint8_t moveDir;  // kMoveForward / kMoveBackward: the direction of the pulses sent
    double dist;      // pulses: |target - current + compensation change| + take-up
    uint32_t count;   // dist rounded half away from zero (0 when <= 1e-9)
    uint32_t travelCount;  // the same of the travel alone, without take-up
    // State recorded by MCCP_ApplyCompensatedMove.
    double pitchApplied;
    uint8_t backlashState;
    int8_t backlashDir;
    uint8_t backlashCorrect;
};

// Direction of travel of the axis from its status register: -1 moving
// backward, +1 forward, 0 when the status cannot be read.
int32_t MCCP_ReadStatusDirection(int32_t axis);

// Looks up the compensation value of a logical position: *value := it,
// *delta := its change against pitchCompApplied, and records it as applied.
// A NaN position or a table value that is no number keeps the applied value
// (delta 0). Either output may be null. Returns 0, or -1 for a bad axis.
int32_t MCCP_PitchCompensate(int32_t axis, double position, double* delta, double* value);

// *corrected := the counter position corrected by the backlash for the
// current direction of travel. Returns 0; -1 when the status could not be
// read (then *corrected holds the value for direction 0, as if it had been).
int32_t MCCP_BacklashCompensate(int32_t axis, double counterPosition, double* corrected);

// The logical position of the axis from its counter (backlash-corrected once a
// compensated move took up backlash, minus the applied pitch compensation);
// records it in lastPosition. Returns 0, or -1 when the counter, or the
// status needed for the backlash correction, cannot be read (nothing changed).
int32_t MCCP_ReadActualPosition(int32_t axis, double* position);

// The one planner of compensated moves (the point-move handler, the
// deferred move of the work thread and the compensated linear moves), from
// the logical current position and the direction statusDir of the axis's
// last motion (status bit 6; 0 when unknown, which counts as a change):
// target (`relative`: value is a distance, else a position from which
// positionOffset is subtracted), the change of the pitch compensation (only
// when applyPitch; 0 otherwise), the backlash take-up (arming, backlashDir,
// backlashCorrect) and the pulse count. The direction is that of the pulses
// actually sent: when the change of compensation outweighs the move, the axis
// travels against the move. Changes nothing: the caller records the plan
// with MCCP_ApplyCompensatedMove once it is sure to use it. Returns 0; -1
// for a bad axis; kHandlerBadCount (-3) when the count cannot be a pulse
// count (NaN, or 0x7FFFFFFF pulses and more).
int32_t MCCP_PlanCompensatedMove(int32_t axis, bool relative, double value, double current,
                                 int32_t statusDir, bool applyPitch, CompensatedMove* out);

// Records a plan's compensation state: pitchCompApplied and the backlash
// fields of the axis.
void MCCP_ApplyCompensatedMove(int32_t axis, const CompensatedMove& plan);

// On-the-fly target change of a compensated axis (CMD_UpdatePosition on an
// axis with pitchEnabled 1): mode 1 relative to lastPosition, other values
// absolute (minus positionOffset). Writes register 0x50 with the compensated,
// backlash-corrected target; only after the write succeeded it records the
// compensation as applied, the pending flags and pendingTarget. Returns 0, -1
// when the register write failed, kPortalBadNumber when the target is no
// 32-bit position.
int32_t MCCP_UpdateTargetTo(int32_t axis, uint32_t mode, double position);

// The handler of CMD_UpdatePosition on a compensated axis: the block's u32
// mode at parameter offset 0 and f64 position at 4, for its target axis.
// Results as MCCP_UpdateTargetTo; -1 for a null block.
int32_t MCCP_UpdateTarget(CmdBlock* block);

// ---- Compensation leaves of the command portal -------------------------------
// A number that is NaN or infinite is refused with kPortalBadNumber and
// nothing is stored: it would make every later position or count of the axis
// unusable.
//
// CMD_SetBacklash: backlash := amount. 0.
int32_t MCCP_LeafSetBacklash(int32_t axis, double amount);
// CMD_StartBacklash: backlashState := 2 (armed). 0.
int32_t MCCP_LeafStartBacklash(int32_t axis);
// CMD_EndBacklash: backlashState := 0; on a compensated axis the counter is
// rewritten with its backlash-corrected value and backlashCorrect cleared.
// 0, or -1 when the counter or status read or the write failed;
// kPortalBadNumber when the corrected counter leaves the 32-bit range.
int32_t MCCP_LeafEndBacklash(int32_t axis);
// CMD_SetAxisLJ: pitchEnabled := enable, pitchSpacing := spacing. 0.
int32_t MCCP_LeafSetAxisLJ(int32_t axis, uint32_t enable, double spacing);
// CMD_SetAxisLJValue: pitchPos[index] := value, then the order check of the
// whole table; a non-rising pair logs "Pitch compensation value error" with
// the command code cmd and returns -9 (the value stays stored). An index
// outside 0..99 (or a value that is no number) returns kPortalBadNumber and
// stores nothing.
int32_t MCCP_LeafSetAxisLJValue(uint32_t cmd, int32_t axis, uint32_t index, double value);
// CMD_SetPosition on a compensated axis: selector nonzero sets positionOffset
// to position; selector 0 to position minus the logical position (-1 when that
// cannot be read).
int32_t MCCP_LeafSetPositionCompensated(int32_t axis, uint32_t selector, double position);

}  // namespace tkx::core
