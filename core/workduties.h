// The duties of the work thread: one pass applies deferred target changes,
// completes homings and supervises linked groups. The thread's loop (start,
// stop flag, yield) calls MCCP_RunWorkDuties once per pass.
//
// Passes never overlap: the thread's pass and a test's pass
// (MCCP_RunWorkDutiesForTest) take the same lock. While a test holds the
// duties paused (WorkDutiesPause), the thread's passes do nothing, so a test
// runs exactly the passes it asks for.
#pragma once

#include <cstdint>

namespace tkx::core {

// Wait bound of a pass for the pass lock (a pass takes a few register
// accesses per axis that has work, and at most one move per such axis).
constexpr uint32_t kWorkPassWaitMs = 30000;

// One pass of the thread: nothing while paused.
void MCCP_RunWorkDuties();

// One pass for a test, also while paused. False when the pass lock could not
// be taken within the bound.
bool MCCP_RunWorkDutiesForTest();

// Pauses the thread's passes (nested: each pause needs its resume). A pass
// that runs when the pause begins is finished before the pause returns.
void MCCP_PauseWorkDuties();
void MCCP_ResumeWorkDuties();

class WorkDutiesPause {
public:
    WorkDutiesPause() { MCCP_PauseWorkDuties(); }
    ~WorkDutiesPause() { MCCP_ResumeWorkDuties(); }
    WorkDutiesPause(const WorkDutiesPause&) = delete;
    WorkDutiesPause& operator=(const WorkDutiesPause&) = delete;
};

// The three duties, in the order of a pass. Each returns 0, or -1 when a
// register access (or the deferred move) failed; the pass then goes on with
// the next duty and the failed work is tried again on the next pass.
//
// Deferred target changes: an axis with updatePending that stands (and is not
// driven by the handwheel) drops its change after an error stop, settles it
// when it stands within 1e-9 of the target, and otherwise moves to the target
// with the profile of its last move.
int32_t MCCP_ProcessPendingUpdates();
// Homing completion: an axis whose homing stopped with a home-type stop gets
// the home position in its counter, then homeDone 1; any stop clears the
// axis's motion fields and ends the homing.
int32_t MCCP_CompleteHomings();
// Linked groups: an abnormal stop of a member stops the others at once; a
// group whose members all stand, or whose other members were stopped, is
// dissolved (linkGroupId 0).
int32_t MCCP_SuperviseLinkGroups();

}  // namespace tkx::core
