// A lock on a caller-given block of shared words, for holds of microseconds,
// robust to waiters that give up and to processes that die or stop: the named
// mutex keeps it in a small file of the kit folder, each virtual card in its
// shared state.
//
// The owner is one 64-bit word: the holder's process id and the low half of
// its start time (so a process id reused after the holder died is not taken
// for the holder), 0 when free. Beside it the holder records its thread, for
// a hold is judged by the thread that holds it: a process is dead only when
// none of its threads lives (a main thread that ended while others go on
// leaves a zombie main thread but a live process), and a hold whose thread
// has ended (by its own exit, or by another thread's exec) is passed over. A thread that finds the lock free and nobody
// queued takes it with one compare-and-swap, ahead of sleeping waiters; a
// release wakes one sleeper only when one sleeps. A waiter spins briefly,
// then sleeps on a futex (woken, it spins again as long before it sleeps
// again, so a sleeper competes with the spinners on equal terms); after
// a quarter of its bound (at most a millisecond) it joins a ticket
// queue, and while anyone is queued only the queue's head takes the free
// lock, so no waiter starves behind holders that come back at once.
//
// The words are 32 bits wide, but for the owner and holder words and the
// pairs that change together as one 8-byte word (a record's tag and state,
// the stuck head's tag and time), so 32-bit and 64-bit processes meet on one
// layout:
//   mark      the user's word (the named mutex: its file's layout mark);
//             the lock never touches it
//   holds     acquisitions so far (each holder counts its own)
//   owner     pid | start << 32, 0 when free
//   sleepers, wake   waiters asleep outside the queue, and their futex word
//   next      the ticket dispenser;  serving  the queue's head
//   stallTag, stallSinceMs  a head ticket found stuck (without a record, or
//             not taking the free lock), and since: one 8-byte word
//   lookedMs  when a waiter last read a process's state from /proc
//   stoppedPid, stoppedHolds, stoppedMs  a holder last seen stopped, at
//             which hold, and when
//   holder    the holding thread's id and its program's tag (where its stack
//             starts: random for each program a process runs, and read from
//             /proc by other processes of the user, so a process id's earlier
//             program is told from its present one, also after an exec by
//             another thread), set just after the owner word and
//             cleared before it: 0 or the present hold's (0: judged by its
//             process alone)
//   records   one per ticket (ring of kTicketRecords): tag (ticket + 1, so
//             zeroed words have no record), state, process id and start.
// A ticket is taken only when it fits in the ring, and taking it is claiming
// its record (tag and state in one compare-and-swap naming the taker's pid);
// a waiter that finds no room waits without a ticket. Every waiter past its
// spin looks at the owner and at the queue's head every slice: a dead process
// there is passed over (the owner word cleared, the head record marked Dead),
// so is a stopped head, and a head that has not taken the free lock within
// about a second (its waiter was ended by an exec, or cannot run: a live one
// finds its turn lost and queues again); tickets without a record (damaged
// words) after a second, a few hundred at most in one step, so damaged words
// hold no waiter past its bound. A wait never answers Timeout before one thorough look (it
// reads /proc) at the owner and the head, after which it tries once more: a
// waiter preempted past its bound still passes over the dead. An owner or record without a start time is taken for
// another process's when this process reads start times (no process of this
// kit writes one without).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tkx::platform {

struct TicketRecord {
    uint32_t tag;    // ticket + 1 of the record's owner
    uint32_t state;  // the owner's futex word
    uint32_t pid;
    uint32_t start;  // low half of the owner's process start time (0: unknown)
};
constexpr uint32_t kTicketRecords = 256;

struct alignas(8) TicketWords {
    uint32_t mark;
    uint32_t holds;
    uint64_t owner;
    uint32_t sleepers;
    uint32_t wake;
    uint32_t next;
    uint32_t serving;
    uint32_t stallTag;      // with stallSinceMs one 8-byte word
    uint32_t stallSinceMs;  // monotonic ms, wrapping
    uint32_t lookedMs;
    uint32_t stoppedPid;
    uint32_t stoppedHolds;
    uint32_t stoppedMs;
    uint64_t holder;  // the holding thread: its id | its program's tag << 32; 0: not recorded
    TicketRecord records[kTicketRecords];
};
static_assert(sizeof(TicketRecord) == 16 && sizeof(TicketWords) == 64 + 16 * kTicketRecords &&
                  offsetof(TicketWords, holds) == 4 && offsetof(TicketWords, owner) == 8 &&
                  offsetof(TicketWords, sleepers) == 16 && offsetof(TicketWords, wake) == 20 &&
                  offsetof(TicketWords, next) == 24 && offsetof(TicketWords, serving) == 28 &&
                  offsetof(TicketWords, stallTag) == 32 && offsetof(TicketWords, lookedMs) == 40 &&
                  offsetof(TicketWords, stoppedMs) == 52 && offsetof(TicketWords, holder) == 56 &&
                  offsetof(TicketWords, records) == 64 &&
                  alignof(TicketWords) == 8,
              "lock layout");

// How a kind of lock waits.
struct TicketPolicy {
    uint64_t spinUs;       // spin before sleeping
    bool failOnStopped;    // a holder whose process is stopped or traced ends the wait
};

enum class TicketWait { Acquired, Timeout, Cancelled, Stopped };

// Takes the lock, waiting at most timeoutUs (the clock is read only when the
// lock is not free at once) or until *cancel (may be null) is set. Stopped:
// the holder's process is stopped or traced (only with failOnStopped).
TicketWait TicketLock(TicketWords& w, const TicketPolicy& policy, uint64_t timeoutUs,
                      const std::atomic<bool>* cancel);
// Releases the calling thread's hold; false when it does not hold the lock
// (its hold was passed over: taken for dead or ended), and then it changes
// nothing, even when another thread of this process holds it now.
bool TicketUnlock(TicketWords& w);
// How long a waiter with the bound timeoutUs waits before it joins the
// queue: a quarter of the bound, at most a millisecond, so that a waiter
// descheduled once on its way still has most of its bound for the hand-over.
uint64_t TicketQueueAfterUs(uint64_t timeoutUs);
// Waiters in the queue (tickets taken and not yet passed on).
uint32_t TicketQueued(TicketWords& w);
// The process id of the holder, 0 when free.
uint32_t TicketHolder(TicketWords& w);

// This process's id, kept and made new after a fork.
uint32_t TicketPid();

// Tests only: when set, a look calls it between its read of the owner word
// and its read of the holder word, so a test can hand the lock on there.
extern void (*g_ticketLookBetweenReads)(TicketWords& w);

}  // namespace tkx::platform
