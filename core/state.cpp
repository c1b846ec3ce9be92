// The motion library's state block, its reset and the group tables.
#include "core/state.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform.h"

namespace tkx::core {

// The one block that holds all card, axis and group tables; MCCP_ResetState returns it to defaults
// at start-up.
SystemState g_state;
std::atomic<uint32_t> g_nInitState{kInitNone};

namespace {

// Guards interpGroup and linkGroup. A leaf lock: nothing else is taken while
// it is held.
platform::ForkFreeMutex g_groupTableLock;  // a forked child's start-up resets the tables

// Zero-filled profile with only the start and maximum velocity set. Reset and MCCP_GetGroupProfile
// (for a group number out of range) both use it.
MotionProfile DefaultProfile() {
    MotionProfile p{};
    p.startVel = kDefaultStartVel;
    p.maxVel = kDefaultMaxVel;
    return p;
}

// Copies the first min(count, room) members and returns that number. Without
// an array the caller asks for the count alone: nothing is copied and the
// count (at least 0) is returned.
int32_t CopyMembers(int32_t count, const int32_t* from, int32_t* to, int32_t room) {
    // With no array, the count is not limited to room. The getters pass min(count, table room), so
    // the result still never exceeds the table.
    if (to == nullptr) return std::max(count, 0);
    // Clamps the count to 0..room, and a negative room counts as 0. For example, count 20 with
    // room 17 copies 17, and count -3 copies nothing.
    const int32_t n = std::clamp(count, 0, std::max(room, 0));
    if (n > 0) std::memcpy(to, from, sizeof(int32_t) * static_cast<size_t>(n));
    return n;
}

}  // namespace

void AxisActivity::Clear() {
    moveKind.store(MK_NONE);
    compareMode.store(CM_NONE);
    homeDone.store(0);
    linkGroupId.store(0);
    for (auto& b : busy) b.store(0);
}

void CardActivity::Clear() {
    for (auto& b : busy) b.store(0);
}

// Only the group tables are locked here. Every other field is written without a lock, so no other
// thread may touch the block during the reset.
void MCCP_ResetState() {
    g_state.cardCount.store(0);
    g_state.axisCount.store(0);
    g_state.nextLinkGroupId.store(kFirstLinkId);
    std::memset(g_state.cardInfo, 0, sizeof(g_state.cardInfo));
    for (auto& e : g_state.cardEntry) e = CardEntry{};
    for (auto& a : g_state.axisConfig) {
        a = AxisConfig{};
        a.profile = DefaultProfile();
    }
    for (auto& a : g_state.axisActivity) a.Clear();
    for (auto& c : g_state.cardActivity) c.Clear();
    // Group readers and writers go through the locked functions below. Clearing under the same
    // lock keeps a reader from seeing a half-cleared record.
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    for (auto& g : g_state.interpGroup) {
        g = InterpGroup{};
        g.profile = DefaultProfile();
    }
    for (auto& l : g_state.linkGroup) l = LinkGroup{};
}

int32_t MCCP_GetGroupAxes(int32_t group, int32_t* count, int32_t* axes, int32_t room) {
    // A bad group number is not an error: it gives count 0 and result 0. Only a null count fails.
    if (count == nullptr) return -1;
    if (!IsValidGroup(group)) {
        *count = 0;
        return 0;
    }
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    const InterpGroup& g = g_state.interpGroup[group - 1];
    *count = CopyMembers(std::min(g.count, kGroupAxesRoom), g.axes, axes, room);
    return 0;
}

int32_t MCCP_GetLinkAxes(int32_t id, int32_t* count, int32_t* axes, int32_t room) {
    if (count == nullptr) return -1;
    if (id < 1 || id > kLinkGroupCount) {
        *count = 0;
        return 0;
    }
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    const LinkGroup& l = g_state.linkGroup[id - 1];
    *count = CopyMembers(std::min(l.count, kLinkAxesRoom), l.axes, axes, room);
    return 0;
}

int32_t MCCP_SetGroupAxes(int32_t group, int32_t count, const int32_t* axes) {
    if (!IsValidGroup(group) || (count > 0 && axes == nullptr)) return -1;
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    InterpGroup& g = g_state.interpGroup[group - 1];
    // Clears all slots first, so members left from a longer earlier list do not linger past the
    // new count.
    std::memset(g.axes, 0, sizeof(g.axes));
    // A count of 0 or less with a null array is accepted and empties the group.
    g.count = CopyMembers(count, axes, g.axes, kGroupAxesRoom);
    return 0;
}

int32_t MCCP_SetLinkAxes(int32_t id, int32_t count, const int32_t* axes) {
    if (id < 1 || id > kLinkGroupCount || (count > 0 && axes == nullptr)) return -1;
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    LinkGroup& l = g_state.linkGroup[id - 1];
    std::memset(l.axes, 0, sizeof(l.axes));
    l.count = CopyMembers(count, axes, l.axes, kLinkAxesRoom);
    return 0;
}

MotionProfile MCCP_GetGroupProfile(int32_t group) {
    if (!IsValidGroup(group)) return DefaultProfile();
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    return g_state.interpGroup[group - 1].profile;
}

void MCCP_SetGroupProfile(int32_t group, const MotionProfile& profile) {
    if (!IsValidGroup(group)) return;
    std::lock_guard<platform::ForkFreeMutex> hold(g_groupTableLock);
    g_state.interpGroup[group - 1].profile = profile;
}

// With members 0 or less, the counter is left unchanged and the same id is handed out again.
int32_t MCCP_TakeLinkId(int32_t members) {
    int32_t id = g_state.nextLinkGroupId.load();
    for (;;) {
        // A counter outside 100..999 (never reset) starts over at 100.
        int32_t taken = (id >= kFirstLinkId && id < kLinkIdWrap) ? id : kFirstLinkId;
        int32_t next = taken;
        // The counter steps once per member and wraps at 1000 to 100. For example, with 998 and
        // three members, 998 is returned and the counter becomes 101 (999, 100, 101).
        for (int32_t i = 0; i < members; ++i) {
            if (++next >= kLinkIdWrap) next = kFirstLinkId;
        }
        // On failure, compare_exchange_weak loads the current counter into id, and the loop
        // recomputes from it. Concurrent callers therefore never get overlapping ranges.
        if (g_state.nextLinkGroupId.compare_exchange_weak(id, next)) return taken;
    }
}

}  // namespace tkx::core
