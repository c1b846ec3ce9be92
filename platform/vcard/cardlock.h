// The card's own lock: the platform layer's fair ticket lock (ticket_lock.h)
// on the card's shared words (LockWords, cardstate.h), taken by every request
// and every access of the host to the card, in whichever process they run.
//
// A ticket is taken only when it fits in the ring of records; near its turn a
// waiter spins a little (a request holds the lock for microseconds),
// otherwise it sleeps on its record until the release grants it the turn or
// its bound ends. A waiter that gives up is passed over. Every waiter, with a
// ticket or waiting for room, looks at the record being served every
// millisecond: a holder (or a waiter granted the turn) whose process died is
// marked Dead and passed over, so the card stays usable and the next waiter
// gets it within its wait.
#pragma once

#include <cstdint>

#include "cardstate.h"

namespace tkx::sim {

// Waits in ticket order until the turn comes or the bound ends
// (deadlineUs: CLOCK_MONOTONIC microseconds). True when held; *ticket then
// names the turn for UnlockCard.
bool LockCard(LockWords& lock, uint64_t deadlineUs, uint32_t* ticket);
void UnlockCard(LockWords& lock, uint32_t ticket);
// Tickets taken and not yet passed on (the holder's included).
uint32_t CardLockQueued(const LockWords& lock);

// CLOCK_MONOTONIC in microseconds.
uint64_t MonotonicUs();
// This process's id (kept, and made new after a fork).
uint32_t CurrentPid();

// Holds a card's lock for a scope; held() false when the bound ended first.
class CardLockGuard {
public:
    CardLockGuard(LockWords& lock, uint64_t deadlineUs) : lock_(lock) { held_ = LockCard(lock, deadlineUs, &ticket_); }
    ~CardLockGuard() {
        if (held_) UnlockCard(lock_, ticket_);
    }
    CardLockGuard(const CardLockGuard&) = delete;
    CardLockGuard& operator=(const CardLockGuard&) = delete;
    bool held() const { return held_; }

private:
    LockWords& lock_;
    uint32_t ticket_ = 0;
    bool held_ = false;
};

}  // namespace tkx::sim
