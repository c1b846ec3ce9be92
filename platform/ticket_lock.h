// A fair ticket lock on a caller-given block of shared words, robust to
// waiters that give up and to processes that die: the named mutex keeps it in
// a small file of the kit folder, each virtual card in its shared state.
//
// The words are 32 bits wide (tag and state of a record also change together
// as one 8-byte word), so 32-bit and 64-bit processes meet on one layout:
//   mark      the owner's word (the named mutex: its file's layout mark);
//             the lock never touches it
//   next      the ticket dispenser;  serving  the ticket whose turn it is
//   stallTag, stallSinceMs  a served ticket found without a record, and since
//   records   one per ticket (ring of kTicketRecords): tag (ticket + 1, so
//             zeroed words have no record), state, process id, thread id.
// A ticket is taken only when it fits in the ring, and taking it is claiming
// its record (tag and state in one compare-and-swap naming the taker's pid);
// a waiter that finds no room waits without a ticket. A waiter near its turn
// spins for a while, otherwise it sleeps on its record's state (futex) until
// the release grants it the turn or its bound ends; one that gives up marks
// its record Abandoned and is passed over. Every waiter, with a ticket or
// waiting for room, looks at the record being served every slice: a dead
// process there (holder, taker, or waiter granted after its death) is marked
// Dead and passed over; tickets without a record (an older named-mutex file)
// after a second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tkx::platform {

struct TicketRecord {
    uint32_t tag;    // ticket + 1 of the record's owner
    uint32_t state;  // the owner's futex word
    uint32_t pid;
    uint32_t tid;
};
constexpr uint32_t kTicketRecords = 256;

struct alignas(8) TicketWords {
    uint32_t mark;
    uint32_t next;
    uint32_t serving;
    uint32_t stallTag;
    uint32_t stallSinceMs;  // monotonic ms, wrapping
    uint32_t reserved[11];
    TicketRecord records[kTicketRecords];
};
static_assert(sizeof(TicketRecord) == 16 && sizeof(TicketWords) == 64 + 16 * kTicketRecords &&
                  offsetof(TicketWords, next) == 4 && offsetof(TicketWords, serving) == 8 &&
                  offsetof(TicketWords, stallTag) == 12 && offsetof(TicketWords, stallSinceMs) == 16 &&
                  offsetof(TicketWords, records) == 64 && alignof(TicketWords) == 8,
              "ticket lock layout");

// How a kind of lock waits. Each kind keeps one (the thorough look at a
// holder, which reads /proc, is made at most once a slice per process).
struct TicketPolicy {
    uint64_t sliceUs;  // a sleeping waiter, or one waiting for room, looks at the holder this often
    uint64_t spinUs;   // longest spin near the turn before sleeping
    std::atomic<uint64_t> lastThoroughUs{0};
};

enum class TicketWait { Acquired, Timeout, Cancelled };

// Waits in ticket order until the turn comes, the bound ends (deadlineUs:
// CLOCK_MONOTONIC microseconds) or *cancel (may be null) is set. Acquired:
// *ticket names the turn for TicketUnlock.
TicketWait TicketLock(TicketWords& w, TicketPolicy& policy, uint64_t deadlineUs, const std::atomic<bool>* cancel,
                      uint32_t* ticket);
// Ends the turn of ticket and grants the next waiter.
void TicketUnlock(TicketWords& w, uint32_t ticket);
// Tickets taken and not yet passed on (the holder's included).
uint32_t TicketQueued(TicketWords& w);

// This process's id, kept and made new after a fork.
uint32_t TicketPid();

}  // namespace tkx::platform
