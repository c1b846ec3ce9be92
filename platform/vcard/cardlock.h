// The card's own lock: the platform layer's shared lock (ticket_lock.h) on the
// card's shared words (LockWords, cardstate.h), taken by every request and
// every access of the host to the card, in whichever process they run.
//
// A request holds it for microseconds. A thread that finds it free takes it
// at once; a waiter spins a little, then sleeps until a release wakes it, and
// after about a millisecond joins a queue served in order, so none starves.
// Every waiter past its spin looks at the holder and the queue's head every
// millisecond: a process that died holding the lock (or queued for it) is
// passed over, so the card stays usable and the next waiter gets it within
// its wait; a holder whose process is stopped or traced (SIGSTOP, Ctrl-Z, a
// debugger) ends the wait at once (HolderStopped), and later waits fail at
// once while it stays stopped, so a stopped client costs the others no wait.
#pragma once

#include <cstdint>

#include "cardstate.h"

namespace tkx::sim {

enum class CardLock { Held, Timeout, HolderStopped };

// Takes the card's lock, waiting at most timeoutUs (the clock is read only
// when it is not free at once).
CardLock LockCard(LockWords& lock, uint64_t timeoutUs);
void UnlockCard(LockWords& lock);
// Waiters queued for it (those that waited about a millisecond and more).
uint32_t CardLockQueued(const LockWords& lock);

// CLOCK_MONOTONIC in microseconds.
uint64_t MonotonicUs();
// This process's id (kept, and made new after a fork).
uint32_t CurrentPid();

// Holds a card's lock for a scope; held() false when it was not taken.
class CardLockGuard {
public:
    CardLockGuard(LockWords& lock, uint64_t timeoutUs) : lock_(lock), result_(LockCard(lock, timeoutUs)) {}
    ~CardLockGuard() {
        if (held()) UnlockCard(lock_);
    }
    CardLockGuard(const CardLockGuard&) = delete;
    CardLockGuard& operator=(const CardLockGuard&) = delete;
    bool held() const { return result_ == CardLock::Held; }
    CardLock result() const { return result_; }

private:
    LockWords& lock_;
    CardLock result_;
};

}  // namespace tkx::sim
