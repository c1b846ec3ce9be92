// The card's own lock (cardlock.h): the platform layer's ticket lock on the
// card's words, with the waits a card request needs.
#include "cardlock.h"

#include "futex.h"

namespace tkx::sim {

namespace {

// A request holds the lock for microseconds: a waiter near its turn spins up
// to 200 us; a sleeping one looks at the holder every millisecond, so a
// process that died holding the lock costs the next request about that.
platform::TicketPolicy g_policy{1000, 200};  // slice, spin (microseconds)

}  // namespace

uint64_t MonotonicUs() { return platform::shared::NowUs(); }
uint32_t CurrentPid() { return platform::TicketPid(); }

bool LockCard(LockWords& lock, uint64_t deadlineUs, uint32_t* ticket) {
    return platform::TicketLock(lock, g_policy, deadlineUs, nullptr, ticket) == platform::TicketWait::Acquired;
}

void UnlockCard(LockWords& lock, uint32_t ticket) { platform::TicketUnlock(lock, ticket); }

uint32_t CardLockQueued(const LockWords& lock) { return platform::TicketQueued(const_cast<LockWords&>(lock)); }

}  // namespace tkx::sim
