// Per-axis command locks and per-card locks, taken in a fixed order.
#include "core/locks.h"

#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "core/state.h"
#include "platform.h"

namespace tkx::core {

namespace {

using Clock = std::chrono::steady_clock;

// A recursive lock whose wait has a deadline. Built on a mutex and a
// condition variable so that every wait is a plain condition wait.
class BoundedLock {
public:
    bool LockUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_);
        const auto me = std::this_thread::get_id();
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        if (!free_.wait_until(lock, deadline, [this] { return depth_ == 0; })) return false;
        owner_ = me;
        depth_ = 1;
        return true;
    }
    void Unlock() {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (depth_ == 0 || --depth_ > 0) return;
            owner_ = std::thread::id();
        }
        free_.notify_one();
    }
    // In a forked child: a hold of the forking thread (me) stays; another
    // thread's is dropped. The mutex and condition variable are made anew: a
    // thread of the parent may have been inside them at the fork.
    void ResetInChild(std::thread::id me) {
        new (&m_) std::mutex;
        new (&free_) std::condition_variable;
        if (depth_ == 0 || owner_ != me) {
            owner_ = std::thread::id();
            depth_ = 0;
        }
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    std::thread::id owner_;
    uint32_t depth_ = 0;
};

BoundedLock g_axisLocks[kMaxAxes];
BoundedLock g_cardLocks[kMaxCards];

// What the calling thread holds: depth per lock and a mask of held numbers.
thread_local uint16_t t_axisDepth[kMaxAxes];
thread_local uint16_t t_cardDepth[kMaxCards];
thread_local uint32_t t_axisHeld;  // bit a - 1
thread_local uint32_t t_cardHeld;  // bit c - 1

// Highest set bit index, or -1.
int HighestBit(uint32_t m) { return m == 0 ? -1 : 31 - std::countl_zero(m); }

void NoteAxis(int i, bool locked) {
    if (locked) {
        ++t_axisDepth[i];
        t_axisHeld |= 1u << i;
    } else if (--t_axisDepth[i] == 0) {
        t_axisHeld &= ~(1u << i);
    }
}

void NoteCard(int i, bool locked) {
    if (locked) {
        ++t_cardDepth[i];
        t_cardHeld |= 1u << i;
    } else if (--t_cardDepth[i] == 0) {
        t_cardHeld &= ~(1u << i);
    }
}

bool InRange(int32_t n, int32_t max) { return n >= 1 && n <= max; }

}  // namespace

// ---- Axis locks -------------------------------------------------------------

AxisLockGuard::AxisLockGuard(int32_t axis) {
    if (InRange(axis, kMaxAxes)) Lock(1u << (axis - 1), kCommandLockWaitMs);
}

AxisLockGuard::AxisLockGuard(const int32_t* axes, int32_t count, uint32_t waitMs) {
    if (axes == nullptr || count < 1) return;
    uint32_t mask = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!InRange(axes[i], kMaxAxes)) return;
        mask |= 1u << (axes[i] - 1);
    }
    Lock(mask, waitMs);
}

AxisLockGuard::AxisLockGuard(std::initializer_list<int32_t> axes)
    : AxisLockGuard(axes.begin(), static_cast<int32_t>(axes.size())) {}

void AxisLockGuard::Lock(uint32_t mask, uint32_t waitMs) {
    // Axes not yet held must all lie above every axis the thread holds, and no
    // card lock may be held: otherwise two threads could wait on each other.
    // Such a request is refused in every build (the guard owns nothing).
    const uint32_t fresh = mask & ~t_axisHeld;
    if (fresh != 0 && (t_cardHeld != 0 || std::countr_zero(fresh) < HighestBit(t_axisHeld)))
        return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    uint32_t taken = 0;
    for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
        const int i = std::countr_zero(rest);
        if (!g_axisLocks[i].LockUntil(deadline)) {
            for (uint32_t t = taken; t != 0; t &= t - 1) {
                const int j = std::countr_zero(t);
                NoteAxis(j, false);
                g_axisLocks[j].Unlock();
            }
            return;
        }
        NoteAxis(i, true);
        taken |= 1u << i;
    }
    mask_ = mask;
    owns_ = true;
}

void AxisLockGuard::unlock() {
    if (!owns_) return;
    // Release in descending order.
    for (int i = kMaxAxes - 1; i >= 0; --i) {
        if (mask_ & (1u << i)) {
            NoteAxis(i, false);
            g_axisLocks[i].Unlock();
        }
    }
    owns_ = false;
    mask_ = 0;
}

AxisLockGuard::~AxisLockGuard() { unlock(); }

bool HoldsAxisLock(int32_t axis) {
    return InRange(axis, kMaxAxes) && (t_axisHeld & (1u << (axis - 1))) != 0;
}

// ---- Card locks -------------------------------------------------------------

CardLockGuard::CardLockGuard(int32_t card) {
    if (!InRange(card, kMaxCards)) return;
    const int i = card - 1;
    const bool held = (t_cardHeld & (1u << i)) != 0;
    if (!held && i < HighestBit(t_cardHeld)) return;  // out of order: refused
    if (!g_cardLocks[i].LockUntil(Clock::now() + std::chrono::milliseconds(kCommandLockWaitMs))) return;
    NoteCard(i, true);
    card_ = card;
    owns_ = true;
}

void CardLockGuard::unlock() {
    if (!owns_) return;
    NoteCard(card_ - 1, false);
    g_cardLocks[card_ - 1].Unlock();
    owns_ = false;
}

CardLockGuard::~CardLockGuard() { unlock(); }

bool HoldsCardLock(int32_t card) {
    return InRange(card, kMaxCards) && (t_cardHeld & (1u << (card - 1))) != 0;
}

// ---- Plain lock with a deadline ----------------------------------------------------

bool DeadlineLock::LockUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    if (!free_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

void DeadlineLock::Unlock() {
    {
        std::lock_guard<std::mutex> lock(m_);
        held_ = false;
    }
    free_.notify_one();
}

void DeadlineLock::ResetInChild() {
    new (&m_) std::mutex;
    new (&free_) std::condition_variable;
    held_ = false;
}

// ---- Admission lock ----------------------------------------------------------------

namespace {

DeadlineLock g_axisAdmission[kMaxAxes];
DeadlineLock g_cardAdmission[kMaxCards];

void UnlockSet(DeadlineLock* locks, uint32_t mask) {
    for (uint32_t m = mask; m != 0; m &= m - 1) locks[std::countr_zero(m)].Unlock();
}

// Locks the set in ascending order by the deadline; false (nothing held) when
// one could not be taken.
bool LockSet(DeadlineLock* locks, uint32_t mask, std::chrono::steady_clock::time_point deadline) {
    uint32_t taken = 0;
    for (uint32_t m = mask; m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (!locks[i].LockUntil(deadline)) {
            UnlockSet(locks, taken);
            return false;
        }
        taken |= 1u << i;
    }
    return true;
}

}  // namespace

AdmissionGuard::AdmissionGuard(uint32_t axisMask, uint32_t cardMask, uint32_t waitMs) {
    static_assert(kMaxAxes == 32 && kMaxCards < 32);
    cardMask &= (1u << kMaxCards) - 1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!LockSet(g_axisAdmission, axisMask, deadline)) return;
    if (!LockSet(g_cardAdmission, cardMask, deadline)) {
        UnlockSet(g_axisAdmission, axisMask);
        return;
    }
    axes_ = axisMask;
    cards_ = cardMask;
    owns_ = true;
}

AdmissionGuard::~AdmissionGuard() {
    if (!owns_) return;
    UnlockSet(g_cardAdmission, cards_);
    UnlockSet(g_axisAdmission, axes_);
}

// ---- A forked child ----------------------------------------------------------------

namespace {

void ResetLocksInChild() {
    const auto me = std::this_thread::get_id();
    for (BoundedLock& l : g_axisLocks) l.ResetInChild(me);
    for (BoundedLock& l : g_cardLocks) l.ResetInChild(me);
    for (DeadlineLock& l : g_axisAdmission) l.ResetInChild();
    for (DeadlineLock& l : g_cardAdmission) l.ResetInChild();
}

[[maybe_unused]] const bool g_watchingForks = platform::OnFork(nullptr, nullptr, ResetLocksInChild);

}  // namespace

}  // namespace tkx::core
