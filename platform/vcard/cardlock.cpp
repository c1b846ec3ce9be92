// The card's own lock (cardlock.h): the platform layer's shared lock on the
// card's words, with the waits a card request needs.
#include "cardlock.h"

#include "futex.h"

namespace tkx::sim {

namespace {

// A request holds the lock for microseconds: a waiter spins up to 50 us
// before it sleeps; a stopped holder ends the wait.
constexpr platform::TicketPolicy kPolicy{50, true};

}  // namespace

uint64_t MonotonicUs() { return platform::shared::NowUs(); }
uint32_t CurrentPid() { return platform::TicketPid(); }

CardLock LockCard(LockWords& lock, uint64_t timeoutUs) {
    switch (platform::TicketLock(lock, kPolicy, timeoutUs, nullptr)) {
        case platform::TicketWait::Acquired: return CardLock::Held;
        case platform::TicketWait::Stopped: return CardLock::HolderStopped;
        default: return CardLock::Timeout;
    }
}

void UnlockCard(LockWords& lock) { platform::TicketUnlock(lock); }

uint32_t CardLockQueued(const LockWords& lock) { return platform::TicketQueued(const_cast<LockWords&>(lock)); }

}  // namespace tkx::sim
