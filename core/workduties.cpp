// The work thread's duties: deferred target changes, homing completion and
// the supervision of linked groups.
#include "core/workduties.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/cmdblock.h"
#include "core/compensation.h"
#include "core/convert.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/moves.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

constexpr double kEps = 1e-9;
constexpr int32_t kMaxLinkMembers = 8;

// The pass lock: a plain lock with a deadline.
DeadlineLock g_passLock;
std::atomic<int32_t> g_pauses{0};

// Holds the pass lock for a scope when it could be taken.
class PassGuard {
public:
    PassGuard()
        : owns_(g_passLock.LockUntil(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(kWorkPassWaitMs))) {}
    ~PassGuard() {
        if (owns_) g_passLock.Unlock();
    }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;
    explicit operator bool() const { return owns_; }

private:
    bool owns_;
};

// Card register 0x880 of the axis's card: true with *bound when it was read.
bool ReadBinding(int32_t axis, bool* bound) {
    uint32_t wheel = 0;
    if (DIO_ReadCardReg(CardOfAxis(axis), cardreg::kHandwheel, &wheel) != kDioOk) return false;
    *bound = cardbit::HandwheelBinds(wheel, AxisInCard(axis));
    return true;
}

bool ReadStatus(int32_t axis, uint32_t* status) {
    return DIO_ReadAxisReg(axis, axreg::kStatus, status) == kDioOk;
}

// What the examination of an axis found.
enum class Look : uint8_t {
    Failed,   // a register read failed
    Waiting,  // driven by the handwheel, or still moving
    Stopped,  // stands; *status holds its status word
};

Look Examine(int32_t axis, uint32_t* status) {
    bool bound = false;
    if (!ReadBinding(axis, &bound)) return Look::Failed;
    if (bound) return Look::Waiting;
    if (!ReadStatus(axis, status)) return Look::Failed;
    return (*status & axstat::kStopped) ? Look::Stopped : Look::Waiting;
}

int32_t AxisLimit() {
    const int32_t n = g_state.axisCount.load();
    return n < kMaxAxes ? n : kMaxAxes;
}

// ---- Deferred target changes ----------------------------------------------------------

enum class Pending : uint8_t { Done, Keep, Move, Failed };

// The deferred move is a command like an export's: it claims the axis's
// AB_MOVE_ABSOLUTE under the admission lock, and backs off while a move,
// homing, position set-up or handwheel set-up of the axis is in an export.
bool ClaimAxis(int32_t axis) {
    AdmissionGuard guard(1u << (axis - 1), 1u << (CardOfAxis(axis) - 1));
    if (!guard) return false;
    bool held = CardAct(CardOfAxis(axis)).busy[CB_HANDWHEEL].load() != 0;
    for (uint32_t b = AB_SET_POSITION; b <= AB_LINEAR_RELATIVE; ++b)
        held = held || AxisAct(axis).busy[b].load() != 0;
    if (held) return false;
    AxisAct(axis).busy[AB_MOVE_ABSOLUTE].store(1);
    return true;
}

// Looks at one axis with a deferred change, under its command lock.
Pending LookAtPending(int32_t axis) {
    AxisLockGuard hold(axis);
    if (!hold) return Pending::Failed;
    AxisShadow& s = AxisShd(axis);
    if (s.updatePending.load() != 1) return Pending::Done;
    uint32_t status = 0;
    switch (Examine(axis, &status)) {
        case Look::Failed: return Pending::Failed;
        case Look::Waiting: return Pending::Keep;
        case Look::Stopped: break;
    }
    if (status & axstat::kErrorStopDeferred) {
        s.updatePending.store(0);  // an error stop drops the change
        return Pending::Done;
    }
    double p = 0.0;
    if (MCCP_ReadActualPosition(axis, &p) != 0) return Pending::Failed;
    if (std::fabs(p - s.pendingTarget) <= kEps) {
        s.updatePending.store(0);  // already there
        return Pending::Done;
    }
    return Pending::Move;
}

// Moves the axis to its pending target, unless a command of another thread
// took the change away meanwhile (a new move, a homing or a stop drops it).
Pending MoveToPending(int32_t axis) {
    AxisLockGuard hold(axis);
    if (!hold) return Pending::Failed;
    AxisShadow& s = AxisShd(axis);
    if (s.updatePending.load() != 1) return Pending::Done;
    const MotionProfile& p = AxisCfg(axis).profile;
    CmdBlock b = MakeCmdBlock(CMD_MoveAbsolute, axis);
    b.SetParamF64(0, s.pendingTarget + s.positionOffset);
    b.SetParamF64(8, p.vel);
    b.SetParamF64(16, p.acc);
    b.SetParamF64(24, p.dec);
    b.SetParamF64(32, p.jerk);
    const int32_t r = AxisCfg(axis).pitchEnabled == 1 ? MCCP_MoveCompensated(&b) : MCCP_MovePoint(&b);
    if (r != 0) {
        // The move handler dropped the change as every new move does; it
        // stays pending for the next pass.
        s.updatePending.store(1);
        return Pending::Failed;
    }
    s.updatePending.store(0);
    return Pending::Done;
}

Pending ServePending(int32_t axis) {
    Pending r = LookAtPending(axis);
    if (r != Pending::Move) return r;
    if (!ClaimAxis(axis)) return Pending::Keep;
    r = MoveToPending(axis);
    AxisAct(axis).busy[AB_MOVE_ABSOLUTE].store(0);
    return r;
}

bool AnyPending() {
    for (int32_t a = 1; a <= AxisLimit(); ++a)
        if (AxisShd(a).updatePending.load() == 1) return true;
    return false;
}

// ---- Homing ------------------------------------------------------------------------------

// 0 done or nothing to do, -1 a register access failed (the homing stays
// active and the next pass tries again).
int32_t CompleteHoming(int32_t axis) {
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    AxisShadow& s = AxisShd(axis);
    if (s.homingActive.load() != 1) return 0;
    uint32_t status = 0;
    switch (Examine(axis, &status)) {
        case Look::Failed: return -1;
        case Look::Waiting: return 0;
        case Look::Stopped: break;
    }
    const bool homed = (status & axstat::kHomeStopMask) != 0;
    if (homed) {
        // The counter first: homeDone must not claim a position the card lacks.
        const uint32_t counter = static_cast<uint32_t>(ToI32Saturated(s.homePosition));
        if (DIO_WriteAxisReg(axis, axreg::kPosition, counter) != kDioOk) return -1;
    }
    s.positionOffset = 0.0;
    s.pitchCompApplied = 0.0;
    s.lastPosition = 0.0;
    s.pendingTarget = 0.0;
    s.backlashCorrect = 0;
    if (homed) AxisAct(axis).homeDone.store(1);
    s.homingActive.store(0);
    return 0;
}

// ---- Linked groups -------------------------------------------------------------------

bool MemberStands(int32_t m) {
    uint32_t status = 0;
    return IsValidAxis(m) && Examine(m, &status) == Look::Stopped;
}

// Clears the link id of the members and of the axis examined, where it still
// is this group's (a new linked move may have handed out another).
void Dissolve(int32_t id, int32_t axis, const int32_t* members, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (!IsValidAxis(members[i])) continue;
        int32_t expected = id;
        AxisAct(members[i]).linkGroupId.compare_exchange_strong(expected, 0);
    }
    int32_t expected = id;
    AxisAct(axis).linkGroupId.compare_exchange_strong(expected, 0);
}

int32_t SuperviseAxis(int32_t axis) {
    const int32_t id = AxisAct(axis).linkGroupId.load();
    if (id == 0) return 0;
    uint32_t status = 0;
    switch (Examine(axis, &status)) {
        case Look::Failed: return -1;
        case Look::Waiting: return 0;
        case Look::Stopped: break;
    }
    int32_t count = 0;
    int32_t members[kMaxLinkMembers];
    MCCP_GetLinkAxes(id, &count, members, kMaxLinkMembers);
    const int32_t n = count < kMaxLinkMembers ? count : kMaxLinkMembers;

    if (status & axstat::kAbnormalStopMask) {
        // The others stop at once; the group is dissolved only when every one
        // of them was stopped, else the next pass tries again. A member that
        // was stopped leaves the group at once, so a later pass stops only the
        // members whose stop failed, never one the application has restarted.
        bool all = true;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t m = members[i];
            if (m == axis) continue;
            if (!IsValidAxis(m) || AxisAct(m).linkGroupId.load() != id) continue;
            MCCP_DropPendingUpdate(m);
            if (MCCP_RewriteCommandWord(m, 0, cmdbit::kImmediateStop) != 0) {
                all = false;
                continue;
            }
            int32_t expected = id;
            AxisAct(m).linkGroupId.compare_exchange_strong(expected, 0);
        }
        if (all) Dissolve(id, axis, members, n);
        return 0;
    }
    int32_t standing = 1;  // the axis examined
    for (int32_t i = 0; i < n; ++i)
        if (members[i] != axis && MemberStands(members[i])) ++standing;
    if (standing == n) Dissolve(id, axis, members, n);
    return 0;
}

void RunPass() {
    MCCP_ProcessPendingUpdates();
    if (g_bHomeActive.load() != 0) MCCP_CompleteHomings();
    MCCP_SuperviseLinkGroups();
}

}  // namespace

int32_t MCCP_ProcessPendingUpdates() {
    // The flag is cleared before the scan and set again while an axis keeps a
    // change: a change filed during the scan sets it after this clear, so it
    // is never lost.
    if (g_bPendingUpdate.exchange(0) == 0) return 0;
    int32_t result = 0;
    for (int32_t a = 1; a <= AxisLimit(); ++a) {
        if (AxisShd(a).updatePending.load() != 1) continue;
        // A failure ends nothing but this axis's turn: it keeps its change
        // for the next pass, and the other axes are still served.
        if (ServePending(a) == Pending::Failed) result = -1;
    }
    if (AnyPending()) g_bPendingUpdate.store(1);
    return result;
}

int32_t MCCP_CompleteHomings() {
    for (int32_t a = 1; a <= AxisLimit(); ++a) {
        if (AxisShd(a).homingActive.load() != 1) continue;
        if (CompleteHoming(a) != 0) return -1;
    }
    return 0;
}

int32_t MCCP_SuperviseLinkGroups() {
    for (int32_t a = 1; a <= AxisLimit(); ++a)
        if (SuperviseAxis(a) != 0) return -1;
    return 0;
}

void MCCP_RunWorkDuties() {
    if (g_pauses.load() > 0) return;
    PassGuard pass;
    if (!pass || g_pauses.load() > 0) return;
    RunPass();
}

bool MCCP_RunWorkDutiesForTest() {
    PassGuard pass;
    if (!pass) return false;
    RunPass();
    return true;
}

void MCCP_PauseWorkDuties() {
    g_pauses.fetch_add(1);
    // A pass already running finishes before the pause takes hold.
    PassGuard pass;
}

void MCCP_ResumeWorkDuties() {
    if (g_pauses.fetch_sub(1) <= 0) g_pauses.fetch_add(1);  // more resumes than pauses
}

}  // namespace tkx::core
