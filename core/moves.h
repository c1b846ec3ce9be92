// Single-axis move handlers: point moves (plain and compensated), continuous
// moves and homing, with the set-up operations that fill an axis's profile
// registers and command word. The multi-axis handlers and the work thread
// call the same functions.
//
// A handler holds the axis's command lock from its first shadow change to its
// start edge, so a stop from another thread acts before or after the whole
// set-up, never inside it. Every move and homing drops a deferred target
// change still pending on its axis: that target belongs to an earlier move.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"
#include "core/portal.h"

namespace tkx::core {

// Handler results.
constexpr int32_t kMoveOk = 0;
constexpr int32_t kMoveAccessFailed = -1;  // a register access failed
constexpr int32_t kMoveBadCount = kHandlerBadCount;  // no pulse count the card can run

// The largest pulse count of a point move: 0x7FFFFFFF in register 0x00 means
// continuous motion.
constexpr uint32_t kMaxPointPulses = 0x7FFFFFFE;

// ---- Handlers (block target: the axis) -------------------------------------------
// CMD_MoveAbsolute / CMD_MoveRelative on an axis without pitch compensation.
int32_t MCCP_MovePoint(CmdBlock* block);
// The same commands on an axis with pitchEnabled 1.
int32_t MCCP_MoveCompensated(CmdBlock* block);
// CMD_MoveVelocity.
int32_t MCCP_MoveVelocity(CmdBlock* block);
// CMD_HomeWithParameter.
int32_t MCCP_Home(CmdBlock* block);
// The portal's handler of CMD_MoveAbsolute and CMD_MoveRelative: the
// compensated move when the axis's pitchEnabled is 1, else the plain one.
int32_t MCCP_MovePointOrCompensated(CmdBlock* block);

// ---- Set-up operations --------------------------------------------------------------
// Each stages registers and the command word in the axis's shadow (nothing is
// flushed or started) and returns 0, or -1 when the read-back (axis register
// 0x38) cannot be read. scaleFromVelocity 1 takes the speed multiplier from
// the velocity, other values from the axis's maxVel. direction 1 is forward.
int32_t MCCP_PreparePointMove(int32_t axis, uint8_t scaleFromVelocity, uint32_t count,
                              double velocity);
int32_t MCCP_PreparePointRamp(int32_t axis, uint8_t scaleFromVelocity, uint32_t count,
                              double startVel, double velocity, double acc, double dec,
                              double jerk);
int32_t MCCP_PrepareVelocityMove(int32_t axis, double velocity, int32_t direction);
int32_t MCCP_PrepareVelocityRamp(int32_t axis, double startVel, double velocity, double acc,
                                 double dec, double jerk, int32_t direction);
// direction -1 searches backward, any other value forward; mode 0..3 (other
// values set both home-mode bits).
int32_t MCCP_PrepareHome(int32_t axis, uint32_t mode, int32_t direction, double startVel,
                         double speed, double acc);

// ---- Pieces shared with the tests and the other handlers ------------------------------
// Drops the axis's deferred target change (updatePending := 0), under the
// axis's command lock. A new move, a homing and a stop of the axis call it.
void MCCP_DropPendingUpdate(int32_t axis);

// The pulse count of a distance: 0 when |distance| <= 1e-9, else |distance|
// rounded half away from zero. False when that is no count a point move can
// run (NaN, or above 0x7FFFFFFE).
bool MCCP_PulseCount(double distance, uint32_t* count);

}  // namespace tkx::core
