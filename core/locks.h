// Command locks of the card core.
//
// - The admission lock (AdmissionGuard) makes an export's admission check and
//   the setting of its busy bytes one step; the work thread's deferred moves
//   claim their axis under it too.
//
// - An axis command lock is held over every command-word sequence of one axis
//   (read-back, shadows, flush, start; a whole handler from its prepare step
//   to its start), so that a stop from another thread cannot slip between a
//   start's read and its write. Several axes are locked in ascending order.
// - A card lock is held over every read-modify-write of a card shadow and its
//   register write.
// - Order: axis locks (ascending), then card locks (ascending), then the
//   named register mutex (taken inside each register write only).
// - Both are recursive for the thread that holds them, so a handler that holds
//   an axis may call helpers that lock the same axis again.
// - No lock may be held while a retain-memory command waits for the card (it
//   delivers window messages and may be re-entered).
// - In a forked child, where only the forking thread lives, every lock that
//   another thread of the parent held is free (the forking thread keeps its
//   own holds; an admission lock is never held by a thread that forks).
// Every wait is bounded (kCommandLockWaitMs). A guard that could not take its
// locks, or whose request breaks the order, holds nothing and reports
// owns() == false; its caller fails as a card access failure (-1).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>

namespace tkx::core {

constexpr uint32_t kCommandLockWaitMs = 30000;

class AxisLockGuard {
public:
    explicit AxisLockGuard(int32_t axis);
    // Locks a set of axes (any order, duplicates allowed) in ascending order,
    // waiting at most waitMs in all.
    AxisLockGuard(const int32_t* axes, int32_t count, uint32_t waitMs = kCommandLockWaitMs);
    AxisLockGuard(std::initializer_list<int32_t> axes);
    ~AxisLockGuard();
    AxisLockGuard(const AxisLockGuard&) = delete;
    AxisLockGuard& operator=(const AxisLockGuard&) = delete;

    bool owns() const { return owns_; }
    explicit operator bool() const { return owns_; }
    void unlock();  // releases early; the destructor then does nothing

private:
    void Lock(uint32_t mask, uint32_t waitMs);
    uint32_t mask_ = 0;  // bit a - 1 for axis a
    bool owns_ = false;
};

class CardLockGuard {
public:
    explicit CardLockGuard(int32_t card);
    ~CardLockGuard();
    CardLockGuard(const CardLockGuard&) = delete;
    CardLockGuard& operator=(const CardLockGuard&) = delete;

    bool owns() const { return owns_; }
    explicit operator bool() const { return owns_; }
    void unlock();

private:
    int32_t card_ = 0;
    bool owns_ = false;
};

// True when the calling thread holds the command lock of the axis / the card
// lock of the card (for assertions in handlers and tests).
bool HoldsAxisLock(int32_t axis);
bool HoldsCardLock(int32_t card);

// A plain (not recursive) lock whose wait has a deadline: a flag under a
// mutex, waited for on a condition variable, so that every wait is a plain
// condition wait. The admission locks and the work thread's pass lock.
class DeadlineLock {
public:
    bool LockUntil(std::chrono::steady_clock::time_point deadline);
    void Unlock();
    // In a forked child: free, as no thread of the child holds it or waits.
    void ResetInChild();

private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

// Wait bound of the admission lock; a holder only tests and sets bytes and
// reads a few registers.
constexpr uint32_t kAdmissionWaitMs = 30000;

// Holds the admission locks of a set of axes (bit a - 1 for axis a) and cards
// (bit c - 1), taken axes first, each set in ascending order, waiting at most
// waitMs in all. owns() is false when a lock could not be taken within the
// bound (nothing is held then). Not recursive: a thread takes one guard at a
// time.
class AdmissionGuard {
public:
    AdmissionGuard(uint32_t axisMask, uint32_t cardMask, uint32_t waitMs = kAdmissionWaitMs);
    ~AdmissionGuard();
    AdmissionGuard(const AdmissionGuard&) = delete;
    AdmissionGuard& operator=(const AdmissionGuard&) = delete;
    bool owns() const { return owns_; }
    explicit operator bool() const { return owns_; }

private:
    uint32_t axes_ = 0;
    uint32_t cards_ = 0;
    bool owns_ = false;
};

}  // namespace tkx::core
