// The lock on shared words (ticket_lock.h).
//
// Taking it: owner 0 -> pid | start << 32 in one compare-and-swap, only while
// nobody is queued (next == serving), or by the queue's head. A waiter spins,
// then sleeps outside the queue on `wake` (counted in `sleepers`), spinning
// again each time it wakes; after a quarter of its bound (at most
// kQueueAfterUs) it takes a ticket and waits on its record. A release clears
// the owner and wakes the queue's head when anyone is queued, else one
// sleeper when one sleeps.
//
// Taking a ticket: while next - serving < kTicketRecords, the record of
// ticket next changes (tag, state) from its older ticket to (next + 1,
// Claimed | pid) in one 64-bit compare-and-swap, then next moves on (any
// taker moves it on past a claimed record). So every ticket ever taken has a
// record naming its process, whatever happens to the taker between two
// instructions. The head that takes the lock frees its record and moves
// serving on; moving serving on is always a compare-and-swap from the ticket
// that ends, so exactly one party passes each ticket on; a record changes
// only by a compare-and-swap that names its ticket, so a late party never
// touches a newer ticket's record.
#include "ticket_lock.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "futex.h"
#include "proc_stat.h"

namespace tkx::platform {

void (*g_ticketLookBetweenReads)(TicketWords& w) = nullptr;

namespace {

using namespace shared;

constexpr uint64_t kSliceUs = 1000;          // a waiter past its spin looks at the owner and the head this often
constexpr uint32_t kSliceMs = 1;             // /proc is read at most once a slice for each lock
constexpr uint64_t kQueueAfterUs = 1000;     // a waiter that waited this long joins the queue, ...
constexpr uint64_t kQueueFraction = 4;       // ... or this fraction of its bound, when sooner
constexpr uint64_t kRoomPollUs = 200;        // a waiter without a ticket looks for room this often
constexpr uint32_t kStuckPassMs = 1000;      // a head ticket stuck (no record, or not taking the free lock) this long is passed over
constexpr uint32_t kUnrecordedStep = kTicketRecords;  // and so many at most in one step
constexpr uint32_t kStoppedFreshMs = 2;      // a holder seen stopped fails waits at once this long
constexpr uint32_t kYieldEvery = 8;          // spin rounds between yields

// kSleeping: a waiting record whose owner sleeps on it (waking it needs a wake).
// kClaimed | pid: a record just taken by process pid, not yet filled in.
enum RecordState : uint32_t {
    kFree = 0,
    kWaiting = 1,
    kSleeping = 2,
    kAbandoned = 3,
    kDead = 4,
    kClaimed = 0x80000000u,
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a record's tag is the low half of its 64-bit word");

// A record's tag and state, read and changed together: the record's first 8
// bytes as one 64-bit word (8-byte aligned: TicketWords is, and records start
// at byte 64).
struct Record {
    uint32_t tag;
    uint32_t state;
};
using RecordWord = uint64_t __attribute__((may_alias));

RecordWord& WordOf(TicketRecord& rec) { return *reinterpret_cast<RecordWord*>(&rec.tag); }
uint64_t Pack(Record r) { return static_cast<uint64_t>(r.state) << 32 | r.tag; }

Record LoadRecord(TicketRecord& rec) {
    const uint64_t w = __atomic_load_n(&WordOf(rec), __ATOMIC_SEQ_CST);
    return Record{static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
}

bool CasRecord(TicketRecord& rec, Record expected, Record desired) {
    uint64_t e = Pack(expected);
    return __atomic_compare_exchange_n(&WordOf(rec), &e, Pack(desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The owner's change of its own record's state (false: someone changed it first).
bool CasState(TicketRecord& rec, uint32_t tag, uint32_t from, uint32_t to) {
    return CasRecord(rec, Record{tag, from}, Record{tag, to});
}

uint64_t LoadOwner(TicketWords& w) { return __atomic_load_n(&w.owner, __ATOMIC_SEQ_CST); }
bool CasOwner(TicketWords& w, uint64_t expected, uint64_t desired) {
    return __atomic_compare_exchange_n(&w.owner, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
uint64_t OwnerWord(uint32_t pid, uint32_t start) { return static_cast<uint64_t>(start) << 32 | pid; }
uint32_t PidOf(uint64_t owner) { return static_cast<uint32_t>(owner); }
uint32_t StartOf(uint64_t owner) { return static_cast<uint32_t>(owner >> 32); }

uint32_t NowMs() { return static_cast<uint32_t>(NowUs() / 1000u); }

uint64_t LoadHolder(TicketWords& w) { return __atomic_load_n(&w.holder, __ATOMIC_SEQ_CST); }
bool CasHolder(TicketWords& w, uint64_t expected, uint64_t desired) {
    return __atomic_compare_exchange_n(&w.holder, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
uint32_t TidOf(uint64_t holder) { return static_cast<uint32_t>(holder); }
uint32_t TagOf(uint64_t holder) { return static_cast<uint32_t>(holder >> 32); }

// This program's tag: changes at each exec, so a hold recorded by an earlier
// program of this process id is told from one of this program. Odd: the low
// half of where the program's stack starts (random for each program), which
// other processes of the user read in /proc/<pid>/task/<tid>/stat, so they
// see a holder's program replaced by an exec of another thread. Even: the
// kernel's random bytes given to each exec, when the stack start is not
// readable (others then cannot compare it).
uint32_t ProgramTag() {
    static const uint32_t tag = [] {
        unsigned long long stack = 0;
        if (OwnStackStart(&stack)) return static_cast<uint32_t>(stack) | 1u;
        uint32_t t = 0;
        if (const auto* bytes = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM))) {
            std::memcpy(&t, bytes, sizeof t);
        }
        t &= ~1u;
        return t != 0 ? t : 2u;  // never 0
    }();
    return tag;
}

// Whether a stack start read from outside shows a program other than the one
// that recorded tag (false when either cannot be compared).
bool OtherProgram(uint32_t tag, unsigned long long stack) {
    return (tag & 1u) != 0 && stack != 0 && (static_cast<uint32_t>(stack) | 1u) != tag;
}

// This process's owner word (pid and start time), made new in a forked child.
std::atomic<uint64_t> g_self{0};
void ForgetSelf() { g_self.store(0, std::memory_order_relaxed); }

uint64_t Self() {
    uint64_t self = g_self.load(std::memory_order_relaxed);
    if (self != 0) return self;
    static const bool watching = pthread_atfork(nullptr, nullptr, ForgetSelf) == 0;
    (void)watching;
    const auto pid = static_cast<uint32_t>(getpid());
    unsigned long long start = 0;
    OwnStartTime(&start);
    self = OwnerWord(pid, static_cast<uint32_t>(start));
    g_self.store(self, std::memory_order_relaxed);
    return self;
}

// The calling thread's holder word: its thread id and the program's tag.
uint64_t HolderWord() {
    thread_local uint32_t pid = 0, tid = 0;  // made new in a forked child
    if (pid != PidOf(Self())) {
        pid = PidOf(Self());
        tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return static_cast<uint64_t>(ProgramTag()) << 32 | tid;
}

bool QueueEmpty(TicketWords& w) { return Load(w.next) == Load(w.serving); }

// After the owner word was taken: counts the hold and records the thread.
void Took(TicketWords& w) {
    __atomic_store_n(&w.holds, __atomic_load_n(&w.holds, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&w.holder, HolderWord(), __ATOMIC_RELEASE);  // after the owner word's compare-and-swap
}

// Takes the free lock when nobody is queued.
bool TryTake(TicketWords& w, uint64_t self) {
    if (LoadOwner(w) != 0 || !QueueEmpty(w) || !CasOwner(w, 0, self)) return false;
    Took(w);
    return true;
}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

enum class Verdict { Alive, Dead, Stopped };

bool Ended(char state) { return state == 'Z' || state == 'X'; }

// Whether a start time written as start is not that of the process started
// at since (or, at own, of this process). 0 is "unknown" only while this
// process cannot read start times either.
bool OtherStart(uint32_t start, uint32_t since) {
    return start != 0 || StartOf(Self()) != 0 ? start != since : false;
}

// What became of process pid (start: the low half of its start time, when
// recorded) and of its thread holder (0: not recorded). Without thorough only
// a process or thread that is gone is seen; thorough reads /proc: a process
// id now used by another process, a holding thread that has ended or whose
// process runs another program now, a process none of whose threads lives,
// a stopped or traced holder (its thread, else a live thread of its process).
Verdict LookAt(uint32_t pid, uint32_t start, bool startRecorded, uint64_t holder, bool thorough) {
    if (pid == 0) return Verdict::Alive;
    const uint64_t self = Self();
    const uint32_t tid = TidOf(holder);
    if (pid == PidOf(self)) {
        // Written by this process, or by an earlier one with this id (a
        // restarted container), or by an earlier program of this process.
        if (startRecorded && OtherStart(start, StartOf(self))) return Verdict::Dead;
        if (tid == 0) return Verdict::Alive;  // taken just now, or not recorded
        if (TagOf(holder) != ProgramTag()) return Verdict::Dead;
    } else if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return Verdict::Dead;
    }
    if (tid != 0 && syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH) {
        return Verdict::Dead;  // the holding thread has ended
    }
    if (!thorough) return Verdict::Alive;
    char state = '?';
    if (pid != PidOf(self)) {  // this process's own line is judged by the thread (tid != 0 here)
        unsigned long long since = 0;
        if (!ProcessStat(static_cast<long>(pid), &since, &state)) return Verdict::Alive;  // not readable here
        if (startRecorded && OtherStart(start, static_cast<uint32_t>(since))) return Verdict::Dead;
    }
    if (tid != 0) {
        // The holding thread (a main thread that ended stays a zombie), and
        // its program: another thread's exec gives the exec'ing thread the
        // main thread's id, and the process then runs another program.
        unsigned long long stack = 0;
        if (!ThreadStat(static_cast<long>(pid), static_cast<long>(tid), nullptr, &state, &stack) || Ended(state)) {
            return Verdict::Dead;
        }
        if (pid != PidOf(self) && OtherProgram(TagOf(holder), stack)) return Verdict::Dead;
    } else if (Ended(state) && !LiveThreadState(static_cast<long>(pid), &state)) {
        return Verdict::Dead;  // no thread of it lives
    }
    return state == 'T' || state == 't' ? Verdict::Stopped : Verdict::Alive;
}

// Whether this waiter may read /proc now: at most once a slice for each lock.
bool LookDue(TicketWords& w, uint32_t nowMs) {
    const uint32_t seen = Load(w.lookedMs);
    return nowMs - seen >= kSliceMs && Cas(w.lookedMs, seen, nowMs);
}

// Moves serving on from ticket cur (which has ended: its owner took the lock,
// gave up or died) and wakes the new head when it sleeps and the lock is
// free, passing over records that gave up or died (and, when
// overUnrecorded, tickets taken without a record). Does nothing when someone
// else already moved serving on.
void PassOn(TicketWords& w, uint32_t cur, bool overUnrecorded = false) {
    for (uint32_t unrecorded = 0;;) {
        const uint32_t n = cur + 1;
        if (!Cas(w.serving, cur, n)) return;
        TicketRecord& rec = w.records[n % kTicketRecords];
        while (true) {
            const Record r = LoadRecord(rec);
            if (r.tag != n + 1) {
                // Not taken yet (its taker finds serving == n), or damaged
                // words: passed over, a bounded number in one step.
                if (!overUnrecorded || static_cast<int32_t>(Load(w.next) - n) <= 0) return;
                if (++unrecorded >= kUnrecordedStep) return;
                break;
            }
            if (r.state == kAbandoned || r.state == kDead) break;  // pass over it too
            if (r.state == kSleeping && LoadOwner(w) == 0) {
                if (!CasRecord(rec, r, Record{r.tag, kWaiting})) continue;
                FutexWake(rec.state);
            }
            return;  // awake, claimed, or the release wakes it
        }
        cur = n;
    }
}

// After the owner word was cleared: wakes the queue's head, or one sleeper.
void WakeAfterRelease(TicketWords& w) {
    const uint32_t s = Load(w.serving);
    if (Load(w.next) != s) {
        TicketRecord& rec = w.records[s % kTicketRecords];
        while (true) {
            const Record r = LoadRecord(rec);
            if (r.tag != s + 1) return;
            if (r.state == kSleeping) {
                if (!CasRecord(rec, r, Record{r.tag, kWaiting})) continue;
                FutexWake(rec.state);
                return;
            }
            if (r.state == kAbandoned || r.state == kDead || r.state == kFree) PassOn(w, s);
            return;  // awake or claimed: it sees the free lock itself
        }
    }
    const uint32_t sleeping = Load(w.sleepers);
    if (sleeping == 0) return;
    FetchAdd(w.wake, 1);
    // Nobody woken: the count is left by sleepers that died, or sleepers on
    // their way, which see the changed word and do not sleep.
    if (FutexWake(w.wake, 1) == 0) Cas(w.sleepers, sleeping, 0);
}

// The dispenser more than the ring ahead of serving (damaged words: a ticket
// is taken only when it fits in the ring) is brought back to the ring's end.
void BoundDispenser(TicketWords& w, uint32_t next, uint32_t serving) {
    if (next - serving > kTicketRecords && static_cast<int32_t>(next - serving) > 0) {
        Cas(w.next, next, serving + kTicketRecords);
    }
}

// The stuck head's tag and since when (ms << 32), read and changed together
// (stallTag is at byte 32, so the pair is one aligned 8-byte word).
using StallWord = uint64_t __attribute__((may_alias));
static_assert(offsetof(TicketWords, stallTag) == 32 && offsetof(TicketWords, stallSinceMs) == 36, "stall word");
StallWord& StallOf(TicketWords& w) { return *reinterpret_cast<StallWord*>(&w.stallTag); }

// Whether head ticket serving was found stuck at least kStuckPassMs ago;
// the first finding starts its clock.
bool StuckLong(TicketWords& w, uint32_t serving) {
    StallWord& stall = StallOf(w);
    uint64_t seen = __atomic_load_n(&stall, __ATOMIC_SEQ_CST);
    const uint32_t nowMs = NowMs();
    if (static_cast<uint32_t>(seen) != serving + 1) {
        __atomic_compare_exchange_n(&stall, &seen, static_cast<uint64_t>(nowMs) << 32 | (serving + 1), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return false;
    }
    return nowMs - static_cast<uint32_t>(seen >> 32) > kStuckPassMs;
}

// Head ticket serving is not stuck (its clock, if started, stops).
void NotStuck(TicketWords& w, uint32_t serving) {
    StallWord& stall = StallOf(w);
    uint64_t seen = __atomic_load_n(&stall, __ATOMIC_SEQ_CST);
    if (static_cast<uint32_t>(seen) == serving + 1) {
        __atomic_compare_exchange_n(&stall, &seen, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
}

// A head ticket without a record (damaged words): passed over after a second.
void CheckUnrecorded(TicketWords& w, uint32_t serving) {
    BoundDispenser(w, Load(w.next), serving);
    if (Load(w.next) == serving || Load(w.serving) != serving) return;
    if (StuckLong(w, serving) && LoadRecord(w.records[serving % kTicketRecords]).tag != serving + 1) {
        PassOn(w, serving, true);
    }
}

// Looks at the queue's head: passes over a record whose process has died or
// is stopped (it could not take the lock), that has ended without being
// passed on, or that has not taken the free lock within about a second (its
// waiter ended by an exec, which leaves its process alive, or unable to run;
// a live waiter then finds its turn lost and queues again).
void CheckHead(TicketWords& w, uint32_t serving, bool thorough) {
    TicketRecord& rec = w.records[serving % kTicketRecords];
    const Record r = LoadRecord(rec);
    if (r.tag != serving + 1) {
        CheckUnrecorded(w, serving);
        return;
    }
    if (r.state == kAbandoned || r.state == kDead || r.state == kFree) {
        PassOn(w, serving);  // ended; whoever ended it passes it on too, and one of us does
        return;
    }
    const bool claimed = (r.state & kClaimed) != 0;
    const uint32_t pid = claimed ? r.state & ~kClaimed : Load(rec.pid);
    const uint32_t start = claimed ? 0 : Load(rec.start);
    if (LookAt(pid, start, !claimed, 0, thorough) == Verdict::Alive) {
        // Only the head takes the free lock while anyone is queued: its
        // clock runs while the lock is found free.
        if (LoadOwner(w) != 0) {
            NotStuck(w, serving);
            return;
        }
        if (!StuckLong(w, serving) || LoadOwner(w) != 0) return;
    }
    if (CasRecord(rec, r, Record{r.tag, kDead})) {
        if (r.state == kSleeping) FutexWake(rec.state);
        PassOn(w, serving);
    }
}

void MarkStopped(TicketWords& w, uint32_t pid, uint32_t holds, uint32_t nowMs) {
    Store(w.stoppedMs, nowMs);
    Store(w.stoppedHolds, holds);
    Store(w.stoppedPid, pid);
}

// Looks at the owner and the queue's head (reading /proc when due, or when
// forced): a dead owner is cleared, a dead or stopped head passed over. True
// when the owner's process is stopped.
bool LookAround(TicketWords& w, bool force) {
    const uint32_t nowMs = NowMs();
    const bool thorough = LookDue(w, nowMs) || force;
    bool stopped = false;
    const uint64_t owner = LoadOwner(w);
    if (g_ticketLookBetweenReads != nullptr) g_ticketLookBetweenReads(w);
    const uint64_t holder = LoadHolder(w);
    if (owner != 0 && LoadOwner(w) == owner) {  // the holder word read within this hold
        const uint32_t holds = Load(w.holds);
        switch (LookAt(PidOf(owner), StartOf(owner), true, holder, thorough)) {
            case Verdict::Dead:
                // The holder word is cleared first: it names the present hold or none.
                if ((holder == 0 || CasHolder(w, holder, 0)) && CasOwner(w, owner, 0)) WakeAfterRelease(w);
                break;
            case Verdict::Stopped:
                MarkStopped(w, PidOf(owner), holds, nowMs);
                stopped = true;
                break;
            case Verdict::Alive:
                if (thorough) Cas(w.stoppedPid, PidOf(owner), 0);
                break;
        }
    }
    const uint32_t s = Load(w.serving);
    if (Load(w.next) != s) CheckHead(w, s, thorough);
    return stopped;
}

// Whether the holder was seen stopped at this very hold: at once while that
// look is fresh, else after a new look (one waiter looks; the others meanwhile
// go by the mark, which a look that finds the holder running clears).
bool HolderStopped(TicketWords& w) {
    const uint64_t owner = LoadOwner(w);
    if (owner == 0 || PidOf(owner) != Load(w.stoppedPid) || Load(w.holds) != Load(w.stoppedHolds)) return false;
    const uint32_t nowMs = NowMs();
    if (nowMs - Load(w.stoppedMs) <= kStoppedFreshMs) return true;
    return !LookDue(w, nowMs) || LookAround(w, true);
}

// Spins until the lock is taken or the spin ends: the lock is looked at every
// 8 pauses, the clock every 64.
bool Spin(TicketWords& w, uint64_t self, uint64_t endUs, const std::atomic<bool>* cancel) {
    for (uint32_t rounds = 1;; ++rounds) {
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 8; ++j) CpuRelax();
            if (TryTake(w, self)) return true;
        }
        if (rounds % kYieldEvery == 0) sched_yield();  // let a preempted holder run
        if (NowUs() >= endUs || Cancelled(cancel)) return false;
    }
}

// Sleeps outside the queue at most us, until a release wakes it.
void SleepUnqueued(TicketWords& w, uint64_t us) {
    FetchAdd(w.sleepers, 1);
    const uint32_t seq = Load(w.wake);
    if (LoadOwner(w) != 0 || !QueueEmpty(w)) FutexWait(w.wake, seq, us);
    // Leave the count, never below 0 (a release may have cleared it).
    for (uint32_t c = Load(w.sleepers); c != 0 && !Cas(w.sleepers, c, c - 1);) c = Load(w.sleepers);
}

enum class Take { Acquired, Timeout, Cancelled, Stopped, Lost };

// Takes the next ticket once it fits in the ring, claiming its record in the
// same step; waits for room without a ticket (looking around meanwhile) until
// the bound. False: no ticket taken.
bool TakeTicket(TicketWords& w, uint64_t deadlineUs, const std::atomic<bool>* cancel, uint32_t* ticket) {
    const uint64_t self = Self();
    uint64_t nextLookUs = 0;
    bool lastLook = false;
    while (true) {
        const uint32_t n = Load(w.next);
        const uint32_t s = Load(w.serving);
        if (static_cast<int32_t>(s - n) > 0) {
            Cas(w.next, n, s);  // damaged words: serving never passes the dispenser
            continue;
        }
        BoundDispenser(w, n, s);
        if (n - s < kTicketRecords) {
            TicketRecord& rec = w.records[n % kTicketRecords];
            const Record r = LoadRecord(rec);
            if (r.tag == n + 1) {
                Cas(w.next, n, n + 1);  // claimed, the dispenser not yet moved on: move it on
                continue;
            }
            // While next is still n, the record holds an older ticket (n fits,
            // so that one has ended) and nobody else has claimed n.
            if (Load(w.next) != n || !CasRecord(rec, r, Record{n + 1, kClaimed | PidOf(self)})) continue;
            Cas(w.next, n, n + 1);
            Store(rec.pid, PidOf(self));
            Store(rec.start, StartOf(self));
            CasState(rec, n + 1, kClaimed | PidOf(self), kWaiting);  // only its owner changes a claimed record
            *ticket = n;
            return true;
        }
        const uint64_t now = NowUs();
        if (Cancelled(cancel)) return false;
        if (now >= deadlineUs) {
            if (lastLook) return false;
            lastLook = true;
            LookAround(w, true);  // one thorough look before the wait ends: it may make room
            continue;
        }
        if (now >= nextLookUs) {
            LookAround(w, false);
            nextLookUs = now + kSliceUs;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadlineUs - now, kRoomPollUs)));
    }
}

// Ends a ticket's wait without the lock; Lost when the record was passed over
// meanwhile (its process taken for dead or stopped).
Take GiveUp(TicketWords& w, TicketRecord& rec, uint32_t t, Take why) {
    if (!CasState(rec, t + 1, kWaiting, kAbandoned)) return Take::Lost;
    if (Load(w.serving) == t) PassOn(w, t);  // the turn reached this ticket: pass it on here
    return why;
}

// One ticket's wait. Lost: the ticket was passed over while its owner still
// waited; the caller may take another.
Take WaitTicket(TicketWords& w, const TicketPolicy& policy, uint64_t deadlineUs, const std::atomic<bool>* cancel) {
    uint32_t t = 0;
    if (!TakeTicket(w, deadlineUs, cancel, &t)) return Cancelled(cancel) ? Take::Cancelled : Take::Timeout;
    const uint64_t self = Self();
    TicketRecord& rec = w.records[t % kTicketRecords];
    const uint32_t tag = t + 1;
    uint64_t nextLookUs = 0, headSinceUs = 0;
    bool lastLook = false;
    while (true) {
        const Record r = LoadRecord(rec);
        if (r.tag != tag || r.state != kWaiting) return Take::Lost;
        const uint32_t s = Load(w.serving);
        if (static_cast<int32_t>(s - t) > 0) return Take::Lost;
        if (s == t && LoadOwner(w) == 0 && CasOwner(w, 0, self)) {
            Took(w);
            CasState(rec, tag, kWaiting, kFree);
            PassOn(w, t);
            return Take::Acquired;
        }
        const uint64_t now = NowUs();
        if (Cancelled(cancel)) return GiveUp(w, rec, t, Take::Cancelled);
        if (now >= deadlineUs) {
            // A thorough look before the wait ends (the waiter may have been
            // preempted past its bound without one), then one more try.
            if (lastLook) return GiveUp(w, rec, t, Take::Timeout);
            lastLook = true;
            if (LookAround(w, true) && policy.failOnStopped) return GiveUp(w, rec, t, Take::Stopped);
            continue;
        }
        if (now >= nextLookUs) {
            nextLookUs = now + kSliceUs;
            if (LookAround(w, false) && policy.failOnStopped) return GiveUp(w, rec, t, Take::Stopped);
            continue;
        }
        if (s == t) {
            // The head spins a little for the release before it sleeps.
            if (headSinceUs == 0) headSinceUs = now;
            if (now - headSinceUs < policy.spinUs) {
                for (int i = 0; i < 64; ++i) CpuRelax();
                continue;
            }
        }
        if (CasState(rec, tag, kWaiting, kSleeping)) {
            if (Load(w.serving) == t && LoadOwner(w) == 0) {
                CasState(rec, tag, kSleeping, kWaiting);  // released just now
                continue;
            }
            FutexWait(rec.state, kSleeping, std::min(deadlineUs, nextLookUs) - now);
            CasState(rec, tag, kSleeping, kWaiting);  // unless woken
        }
    }
}

TicketWait Result(Take take) {
    switch (take) {
        case Take::Acquired: return TicketWait::Acquired;
        case Take::Cancelled: return TicketWait::Cancelled;
        case Take::Stopped: return TicketWait::Stopped;
        default: return TicketWait::Timeout;
    }
}

// The wait of a lock not free at once: spin, sleep outside the queue, then
// wait in the queue.
TicketWait WaitFor(TicketWords& w, const TicketPolicy& policy, uint64_t timeoutUs, const std::atomic<bool>* cancel) {
    const uint64_t self = Self();
    const uint64_t beginUs = NowUs();
    const uint64_t deadlineUs = beginUs + timeoutUs;
    const uint64_t queueAtUs = beginUs + TicketQueueAfterUs(timeoutUs);
    if (policy.failOnStopped && HolderStopped(w)) return TicketWait::Stopped;
    if (Spin(w, self, std::min(deadlineUs, beginUs + policy.spinUs), cancel)) return TicketWait::Acquired;
    uint64_t nextLookUs = 0;
    bool lastLook = false;
    while (true) {
        if (TryTake(w, self)) return TicketWait::Acquired;
        const uint64_t now = NowUs();
        if (Cancelled(cancel)) return TicketWait::Cancelled;
        if (now >= deadlineUs) {
            // Never Timeout without a thorough look at the owner and the
            // queue's head: the spin or a sleep may overrun the bound (a
            // preempted waiter), and only a look passes over the dead. Then
            // one more try.
            if (lastLook) return TicketWait::Timeout;
            lastLook = true;
            if (LookAround(w, true) && policy.failOnStopped) return TicketWait::Stopped;
            continue;
        }
        if (now >= nextLookUs) {
            nextLookUs = now + kSliceUs;
            if (LookAround(w, false) && policy.failOnStopped) return TicketWait::Stopped;
            continue;
        }
        if (now >= queueAtUs) break;
        SleepUnqueued(w, std::min({deadlineUs, queueAtUs, nextLookUs}) - now);
        // Woken by a release (or the sleep ended): compete as the spinners do
        // for a while; trying once and sleeping again would leave a sleeper
        // behind every spinner until it queues.
        const uint64_t woke = NowUs();
        if (Spin(w, self, std::min({deadlineUs, queueAtUs, woke + policy.spinUs}), cancel)) return TicketWait::Acquired;
    }
    while (true) {
        const Take take = WaitTicket(w, policy, deadlineUs, cancel);
        // Given up after its last look: the lock may be free with nobody queued.
        if (take == Take::Timeout && TryTake(w, self)) return TicketWait::Acquired;
        if (take != Take::Lost) return Result(take);
        if (Cancelled(cancel)) return TicketWait::Cancelled;
        if (NowUs() >= deadlineUs) {
            // Passed over as its bound ended: a last look and try, as above.
            if (LookAround(w, true) && policy.failOnStopped) return TicketWait::Stopped;
            return TryTake(w, self) ? TicketWait::Acquired : TicketWait::Timeout;
        }
        if (policy.failOnStopped && HolderStopped(w)) return TicketWait::Stopped;
    }
}

}  // namespace

TicketWait TicketLock(TicketWords& w, const TicketPolicy& policy, uint64_t timeoutUs,
                      const std::atomic<bool>* cancel) {
    if (TryTake(w, Self())) return TicketWait::Acquired;
    return WaitFor(w, policy, timeoutUs, cancel);
}

bool TicketUnlock(TicketWords& w) {
    const uint64_t self = Self();
    if (LoadOwner(w) != self) return false;
    // Only the calling thread's own hold is released: its holder word goes to
    // 0 by a compare-and-swap, then the owner word. A hold passed over
    // meanwhile (its holder word cleared by the look that passed it over, or
    // now another thread's of this process) is left as it is, so the present
    // hold keeps its holder word and its owner.
    if (!CasHolder(w, HolderWord(), 0)) return false;
    if (!CasOwner(w, self, 0)) return false;
    WakeAfterRelease(w);
    return true;
}

uint64_t TicketQueueAfterUs(uint64_t timeoutUs) { return std::min(kQueueAfterUs, timeoutUs / kQueueFraction); }

uint32_t TicketQueued(TicketWords& w) { return Load(w.next) - Load(w.serving); }

uint32_t TicketHolder(TicketWords& w) { return PidOf(LoadOwner(w)); }

uint32_t TicketPid() { return PidOf(Self()); }

}  // namespace tkx::platform
