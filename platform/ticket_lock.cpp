// The ticket lock on shared words (ticket_lock.h).
//
// Taking a ticket: while next - serving < kTicketRecords, the record of
// ticket next changes (tag, state) from its older ticket to (next + 1,
// Claimed | pid) in one 64-bit compare-and-swap, then next moves on (any
// taker moves it on past a claimed record). So every ticket ever taken has a
// record naming its process, whatever happens to the taker between two
// instructions. Moving serving on is always a compare-and-swap from the
// ticket that ends, so exactly one party passes each ticket on; a record
// changes only by a compare-and-swap that names its ticket, so a late party
// never touches a newer ticket's record.
#include "ticket_lock.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "futex.h"
#include "proc_stat.h"

namespace tkx::platform {

namespace {

using namespace shared;

constexpr uint64_t kRoomPollUs = 200;           // a waiter without a ticket looks for room this often
constexpr uint32_t kUnrecordedPassMs = 1000;    // tickets without a record are passed over after this
constexpr uint32_t kSpinDepth = 8;              // tickets ahead of a waiter that still spins
constexpr uint32_t kYieldEvery = 8;             // spin rounds (of 64 pauses) between yields

// kSleeping: a waiting record whose owner sleeps on it (the grant must wake it).
// kClaimed | pid: a record just taken by process pid, not yet filled in.
enum RecordState : uint32_t {
    kFree = 0,
    kWaiting = 1,
    kGranted = 2,
    kHolding = 3,
    kAbandoned = 4,
    kDead = 5,
    kSleeping = 6,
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

// The process and thread ids, kept per thread; a fork makes them new.
std::atomic<uint32_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1); }
struct Ids {
    uint32_t forks = ~0u;
    uint32_t pid = 0;
    uint32_t tid = 0;
};
thread_local Ids t_ids;

const Ids& CurrentIds() {
    static const bool watching = pthread_atfork(nullptr, nullptr, CountFork) == 0;
    (void)watching;
    const uint32_t forks = g_forks.load(std::memory_order_relaxed);
    if (t_ids.forks != forks) {
        t_ids = Ids{forks, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(syscall(SYS_gettid))};
    }
    return t_ids;
}

// False only when pid is surely gone: no such process, or a zombie (checked
// only when thorough, since it reads /proc).
bool Alive(uint32_t pid, bool thorough) {
    if (pid == 0 || pid == CurrentIds().pid) return true;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    if (!thorough) return true;
    char state = '?';
    if (!ProcessStat(static_cast<long>(pid), nullptr, &state)) return true;
    return state != 'Z' && state != 'X';
}

// Whether a look at the holder may read /proc (a dead process that nobody has
// reaped yet still answers kill): at most once a slice in each process.
bool ThoroughLookDue(TicketPolicy& policy) {
    const uint64_t now = NowUs();
    uint64_t seen = policy.lastThoroughUs.load(std::memory_order_relaxed);
    return now - seen >= policy.sliceUs &&
           policy.lastThoroughUs.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

// The pid a live record names; 0 for a record that has ended (free, given up,
// dead).
uint32_t OwnerOf(TicketRecord& rec, Record r) {
    if (r.state & kClaimed) return r.state & ~kClaimed;
    if (r.state == kWaiting || r.state == kSleeping || r.state == kGranted || r.state == kHolding) {
        return Load(rec.pid);  // written before the record left Claimed
    }
    return 0;
}

// Moves serving on from ticket cur (which has ended: released, abandoned or
// dead) and grants the next waiting record, passing over records that gave
// up or died (and, when overUnrecorded, tickets taken without a record).
// Does nothing when someone else already moved serving on.
void PassOn(TicketWords& w, uint32_t cur, bool overUnrecorded = false) {
    while (true) {
        const uint32_t n = cur + 1;
        if (!Cas(w.serving, cur, n)) return;
        TicketRecord& rec = w.records[n % kTicketRecords];
        while (true) {
            const Record r = LoadRecord(rec);
            if (r.tag != n + 1) {
                // Not taken yet (its taker finds serving == n), or taken by an
                // older kit without a record.
                if (!overUnrecorded || static_cast<int32_t>(Load(w.next) - n) <= 0) return;
                break;
            }
            if (r.state == kWaiting || r.state == kSleeping) {
                if (CasRecord(rec, r, Record{r.tag, kGranted})) {
                    if (r.state == kSleeping) FutexWake(rec.state);  // a spinning waiter sees the grant itself
                    return;
                }
                continue;  // it took the turn itself, gave up or fell asleep just now
            }
            if (r.state == kAbandoned || r.state == kDead) break;  // pass over it too
            return;  // granted, holding, or claimed: its owner sees serving == n
        }
        cur = n;
    }
}

// Looks at the ticket being served, from any waiter (with a ticket or waiting
// for room): passes over a record whose process has died or that has ended
// without being passed on, and tickets without a record after a second.
void CheckServed(TicketWords& w, TicketPolicy& policy, uint32_t serving) {
    TicketRecord& rec = w.records[serving % kTicketRecords];
    const Record r = LoadRecord(rec);
    if (r.tag != serving + 1) {
        if (Load(w.next) == serving || Load(w.serving) != serving) return;  // a free lock, or moved on
        const auto nowMs = static_cast<uint32_t>(NowUs() / 1000u);
        const uint32_t seen = Load(w.stallTag);
        if (seen != serving + 1) {
            if (Cas(w.stallTag, seen, serving + 1)) Store(w.stallSinceMs, nowMs);
            return;
        }
        if (nowMs - Load(w.stallSinceMs) > kUnrecordedPassMs && LoadRecord(rec).tag != serving + 1) {
            PassOn(w, serving, true);
        }
        return;
    }
    if (r.state == kAbandoned || r.state == kDead || r.state == kFree) {
        PassOn(w, serving);  // ended; whoever ended it passes it on too, and one of us does
        return;
    }
    if (Alive(OwnerOf(rec, r), ThoroughLookDue(policy))) return;
    if (CasRecord(rec, r, Record{r.tag, kDead})) PassOn(w, serving);
}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

enum class Take { Acquired, Timeout, Cancelled, Lost };

// Takes the next ticket once it fits in the ring, claiming its record in the
// same step; waits for room without a ticket (looking at the holder meanwhile)
// until the bound. False: no ticket taken.
bool TakeTicket(TicketWords& w, TicketPolicy& policy, uint64_t deadlineUs, const std::atomic<bool>* cancel,
                uint32_t* ticket) {
    const Ids& ids = CurrentIds();
    uint64_t nextCheckUs = 0;
    while (true) {
        const uint32_t n = Load(w.next);
        const uint32_t s = Load(w.serving);
        if (static_cast<int32_t>(s - n) > 0) {
            Cas(w.next, n, s);  // damaged words: serving never passes the dispenser
            continue;
        }
        if (n - s < kTicketRecords) {
            TicketRecord& rec = w.records[n % kTicketRecords];
            const Record r = LoadRecord(rec);
            if (r.tag == n + 1) {
                Cas(w.next, n, n + 1);  // claimed, the dispenser not yet moved on: move it on
                continue;
            }
            // While next is still n, the record holds an older ticket (n fits,
            // so that one has ended) and nobody else has claimed n.
            if (Load(w.next) != n || !CasRecord(rec, r, Record{n + 1, kClaimed | ids.pid})) continue;
            Cas(w.next, n, n + 1);
            Store(rec.pid, ids.pid);
            Store(rec.tid, ids.tid);
            CasState(rec, n + 1, kClaimed | ids.pid, kWaiting);  // only its owner changes a claimed record
            *ticket = n;
            return true;
        }
        const uint64_t now = NowUs();
        if (now >= deadlineUs || Cancelled(cancel)) return false;
        if (now >= nextCheckUs) {
            CheckServed(w, policy, s);
            nextCheckUs = now + policy.sliceUs;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadlineUs - now, kRoomPollUs)));
    }
}

// One ticket's wait. Lost: the ticket was passed over while its owner still
// waited (its process taken for dead); the caller may take another.
Take WaitTicket(TicketWords& w, TicketPolicy& policy, uint64_t deadlineUs, const std::atomic<bool>* cancel,
                uint32_t* ticket) {
    uint32_t t = 0;
    if (!TakeTicket(w, policy, deadlineUs, cancel, &t)) return Cancelled(cancel) ? Take::Cancelled : Take::Timeout;
    TicketRecord& rec = w.records[t % kTicketRecords];
    const uint32_t tag = t + 1;

    uint32_t rounds = 0;
    const uint64_t spinEndUs = NowUs() + policy.spinUs;
    uint64_t nextCheckUs = 0;
    while (true) {
        const Record r = LoadRecord(rec);
        if (r.tag != tag) return Take::Lost;
        if (r.state == kGranted || r.state == kHolding) break;
        const uint32_t s = Load(w.serving);
        if (s == t) {
            if (CasState(rec, tag, kWaiting, kHolding)) break;
            continue;  // granted just now, or marked dead by a confused peer (serving moves on)
        }
        if (static_cast<int32_t>(s - t) > 0) return Take::Lost;
        const uint64_t now = NowUs();
        const bool cancelled = Cancelled(cancel);
        if (now >= deadlineUs || cancelled) {
            if (CasState(rec, tag, kWaiting, kAbandoned)) {
                // When the turn reached this ticket unseen, pass it on here.
                if (Load(w.serving) == t) PassOn(w, t);
                return cancelled ? Take::Cancelled : Take::Timeout;
            }
            continue;  // granted at the last moment: it is ours
        }
        if (now < spinEndUs && t - s <= kSpinDepth) {
            for (int i = 0; i < 64; ++i) CpuRelax();  // the clock is read once per 64 pauses
            if (++rounds % kYieldEvery == 0) sched_yield();  // let a preempted holder run
            continue;
        }
        if (now >= nextCheckUs) {
            CheckServed(w, policy, s);
            nextCheckUs = now + policy.sliceUs;
        }
        if (CasState(rec, tag, kWaiting, kSleeping)) {
            FutexWait(rec.state, kSleeping, std::min(deadlineUs - now, policy.sliceUs));
            CasState(rec, tag, kSleeping, kWaiting);  // unless granted meanwhile
        }
    }
    CasState(rec, tag, kGranted, kHolding);
    *ticket = t;
    return Take::Acquired;
}

}  // namespace

TicketWait TicketLock(TicketWords& w, TicketPolicy& policy, uint64_t deadlineUs, const std::atomic<bool>* cancel,
                      uint32_t* ticket) {
    while (true) {
        switch (WaitTicket(w, policy, deadlineUs, cancel, ticket)) {
            case Take::Acquired: return TicketWait::Acquired;
            case Take::Timeout: return TicketWait::Timeout;
            case Take::Cancelled: return TicketWait::Cancelled;
            case Take::Lost:
                if (NowUs() >= deadlineUs) return TicketWait::Timeout;
                break;  // take a new ticket
        }
    }
}

void TicketUnlock(TicketWords& w, uint32_t ticket) {
    CasState(w.records[ticket % kTicketRecords], ticket + 1, kHolding, kFree);
    PassOn(w, ticket);
}

uint32_t TicketQueued(TicketWords& w) { return Load(w.next) - Load(w.serving); }

uint32_t TicketPid() { return CurrentIds().pid; }

}  // namespace tkx::platform
