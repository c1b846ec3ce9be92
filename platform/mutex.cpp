// The named mutex: a fair ticket lock in a small shared file.
//
// <kit>/lock/<name>.lock holds 32-bit words only (the same layout for 32-bit
// and 64-bit processes), mapped by every process that opens the name:
//   next      the ticket dispenser;
//   serving   the ticket whose turn it is;
//   slots     one record per ticket (ring of kSlots): tag (ticket + 1, so a
//             zeroed file has no record), state, process id, thread id.
// A ticket is taken only when it fits in the ring (next - serving < kSlots),
// and taking it is claiming its record: tag and state change together (one
// 64-bit compare-and-swap) from the record's older ticket to (ticket + 1,
// Claimed by this pid), then next moves on (any taker moves it on past a
// claimed record). So every ticket ever taken has a record naming its
// process, whatever happens to the taker between two instructions, and a
// waiter that finds no room waits without a ticket.
// A waiter close to its turn spins for a while, otherwise it sleeps on its
// state word (futex, Waiting -> Sleeping), until the holder's release grants
// it (-> Granted; only a sleeper is woken) or its bound ends; a waiter that
// gives up marks its record Abandoned, and whoever reaches that ticket passes
// over it, so the order of those behind stays intact. Moving serving on is
// always a compare-and-swap from the ticket that ends, so exactly one party
// passes each ticket on; a record changes only by a compare-and-swap that
// names its ticket, so a late party never touches a newer ticket's record.
// Every waiter, with a ticket or waiting for room, looks at the record of the
// ticket being served now and then: a dead process there (holder, taker, or
// waiter granted after its death) is marked Dead and passed over. Tickets
// without a record (left by an older kit, which took tickets without room)
// are passed over after a second.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "futex.h"
#include "platform.h"
#include "spin_mutex.h"

namespace tkx::platform {

namespace {

using namespace shared;

constexpr uint32_t kMagic = 0x314D4B54u;  // "TKM1": the layout below
constexpr uint32_t kSlots = 256;
constexpr uint64_t kSliceUs = 10000;          // a sleeping waiter looks at the holder this often
constexpr uint64_t kRoomPollUs = 200;         // a waiter without a ticket looks for room this often
constexpr uint32_t kUnregisteredPassMs = 1000;  // tickets without a record are passed over after this
// A waiter close to its turn spins rather than sleeps: the mutex guards one
// register request (microseconds), and waking a sleeper costs more than that.
constexpr uint32_t kSpinDepth = 8;     // tickets ahead of a waiter that still spins
constexpr uint64_t kSpinUs = 500;      // longest spin before sleeping
constexpr uint32_t kYieldAfter = 512;  // spins between yields of the processor

// kSleeping: a waiting record whose owner sleeps on it (the grant must wake it).
// kClaimed | pid: a record just taken by process pid, not yet filled in.
enum SlotState : uint32_t {
    kFree = 0,
    kWaiting = 1,
    kGranted = 2,
    kHolding = 3,
    kAbandoned = 4,
    kDead = 5,
    kSleeping = 6,
    kClaimed = 0x80000000u,
};

struct Slot {
    uint32_t tag;    // ticket + 1 of the record's owner
    uint32_t state;  // SlotState; the owner's futex word
    uint32_t pid;
    uint32_t tid;
};

struct Shared {
    uint32_t magic;
    uint32_t next;
    uint32_t serving;
    uint32_t stallTag;      // tag of a served ticket found without a record
    uint32_t stallSinceMs;  // since when (monotonic ms, wrapping)
    uint32_t reserved[11];
    Slot slots[kSlots];
};
static_assert(sizeof(Slot) == 16 && sizeof(Shared) == 64 + 16 * kSlots, "shared mutex layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a record's tag is the low half of its 64-bit word");

// A record's tag and state, read and changed together: the slot's first 8
// bytes as one 64-bit word (8-byte aligned: the file is mapped at a page and
// slots start at byte 64).
struct Record {
    uint32_t tag;
    uint32_t state;
};
using RecordWord = uint64_t __attribute__((may_alias));

RecordWord& WordOf(Slot& slot) { return *reinterpret_cast<RecordWord*>(&slot.tag); }
uint64_t Pack(Record r) { return static_cast<uint64_t>(r.state) << 32 | r.tag; }

Record LoadRecord(Slot& slot) {
    const uint64_t w = __atomic_load_n(&WordOf(slot), __ATOMIC_SEQ_CST);
    return Record{static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
}

bool CasRecord(Slot& slot, Record expected, Record desired) {
    uint64_t e = Pack(expected);
    return __atomic_compare_exchange_n(&WordOf(slot), &e, Pack(desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The owner's change of its own record's state (false: someone changed it first).
bool CasState(Slot& slot, uint32_t tag, uint32_t from, uint32_t to) {
    return CasRecord(slot, Record{tag, from}, Record{tag, to});
}

// One mapping of a lock file per process, shared by every handle of the name:
// the words then have one address in the process.
struct Mapping {
    Shared* shared = nullptr;
    int fd = -1;
    ~Mapping() {
        if (shared) munmap(shared, sizeof(Shared));
        if (fd >= 0) close(fd);
    }
};

struct NamedMutexImpl {
    std::shared_ptr<Mapping> mapping;
    Shared* shared = nullptr;
    std::atomic<bool> closed{false};
    // The holder through this handle: its thread and ticket.
    std::atomic<std::thread::id> owner{};
    std::atomic<uint32_t> ticket{0};
};

SpinMutex g_mutexTableLock;  // guards both tables; taken by every wait and release
std::map<MutexHandle, std::shared_ptr<NamedMutexImpl>> g_mutexTable;
std::map<std::string, std::weak_ptr<Mapping>> g_mappings;  // by lock file path
MutexHandle g_nextMutex = 1;

// The process's mapping of a lock file, made on first use; null on failure.
std::shared_ptr<Mapping> MapLockFile(const std::string& path) {
    auto known = g_mappings.find(path);
    if (known != g_mappings.end()) {
        if (auto m = known->second.lock()) return m;
    }
    auto m = std::make_shared<Mapping>();
    m->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m->fd < 0) return nullptr;
    struct stat st {};
    if (fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return nullptr;
    // A new file is all zeros: a free lock. Creators racing here all extend it
    // to the same size.
    if (st.st_size < static_cast<off_t>(sizeof(Shared)) && ftruncate(m->fd, sizeof(Shared)) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m->shared = static_cast<Shared*>(p);
    Cas(m->shared->magic, 0, kMagic);
    if (Load(m->shared->magic) != kMagic) return nullptr;  // a file of another layout
    g_mappings[path] = m;
    return m;
}

std::shared_ptr<NamedMutexImpl> FindMutex(MutexHandle h) {
    std::lock_guard<SpinMutex> guard(g_mutexTableLock);
    auto it = g_mutexTable.find(h);
    return it == g_mutexTable.end() ? nullptr : it->second;
}

bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return name[0] != '.';
}

uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// False only when pid is surely gone: no such process, or a zombie (checked
// only when thorough, since it reads /proc).
bool Alive(uint32_t pid, bool thorough) {
    if (pid == 0 || pid == CurrentProcessId()) return true;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    if (!thorough) return true;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return true;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* paren = std::strrchr(buf, ')');
    return !(paren && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X'));
}

// The pid a live record names; 0 for a record that has ended (free, given up,
// dead).
uint32_t OwnerOf(Slot& slot, Record r) {
    if (r.state & kClaimed) return r.state & ~kClaimed;
    if (r.state == kWaiting || r.state == kSleeping || r.state == kGranted || r.state == kHolding) {
        return Load(slot.pid);  // written before the record left Claimed
    }
    return 0;
}

// Moves serving on from ticket cur (which has ended: released, abandoned or
// dead) and grants the next waiting record, passing over records that gave
// up or died (and, when overUnrecorded, tickets taken without a record).
// Does nothing when someone else already moved serving on.
void PassOn(Shared& sh, uint32_t cur, bool overUnrecorded = false) {
    while (true) {
        const uint32_t n = cur + 1;
        if (!Cas(sh.serving, cur, n)) return;
        Slot& slot = sh.slots[n % kSlots];
        while (true) {
            const Record r = LoadRecord(slot);
            if (r.tag != n + 1) {
                // Not taken yet (its taker finds serving == n), or taken by an
                // older kit without a record.
                if (!overUnrecorded || static_cast<int32_t>(Load(sh.next) - n) <= 0) return;
                break;
            }
            if (r.state == kWaiting || r.state == kSleeping) {
                if (CasRecord(slot, r, Record{r.tag, kGranted})) {
                    if (r.state == kSleeping) FutexWake(slot.state);  // a spinning waiter sees the grant itself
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

// Whether a look at the holder may read /proc (a dead process that nobody has
// reaped yet still answers kill): at most once a slice in each process.
bool ThoroughLookDue() {
    static std::atomic<uint64_t> last{0};
    const uint64_t now = NowUs();
    uint64_t seen = last.load(std::memory_order_relaxed);
    return now - seen >= kSliceUs && last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

// Looks at the ticket being served, from any waiter (with a ticket or waiting
// for room): passes over a record whose process has died or that has ended
// without being passed on, and tickets without a record after a second.
void CheckServed(Shared& sh, uint32_t serving) {
    Slot& slot = sh.slots[serving % kSlots];
    const Record r = LoadRecord(slot);
    if (r.tag != serving + 1) {
        if (Load(sh.next) == serving || Load(sh.serving) != serving) return;  // a free lock, or moved on
        const uint32_t nowMs = static_cast<uint32_t>(NowUs() / 1000u);
        const uint32_t seen = Load(sh.stallTag);
        if (seen != serving + 1) {
            if (Cas(sh.stallTag, seen, serving + 1)) Store(sh.stallSinceMs, nowMs);
            return;
        }
        if (nowMs - Load(sh.stallSinceMs) > kUnregisteredPassMs && LoadRecord(slot).tag != serving + 1) {
            PassOn(sh, serving, true);
        }
        return;
    }
    if (r.state == kAbandoned || r.state == kDead || r.state == kFree) {
        PassOn(sh, serving);  // ended; whoever ended it passes it on too, and one of us does
        return;
    }
    if (Alive(OwnerOf(slot, r), ThoroughLookDue())) return;
    if (CasRecord(slot, r, Record{r.tag, kDead})) PassOn(sh, serving);
}

enum class Take { Acquired, Timeout, Closed, Lost };

// Takes the next ticket once it fits in the ring, claiming its record in the
// same step; waits for room without a ticket (looking at the holder meanwhile)
// until the bound. False: no ticket taken.
bool TakeTicket(NamedMutexImpl& m, uint64_t deadlineUs, uint32_t* ticket) {
    Shared& sh = *m.shared;
    const uint32_t pid = CurrentProcessId();
    uint64_t nextCheckUs = 0;
    while (true) {
        const uint32_t n = Load(sh.next);
        const uint32_t s = Load(sh.serving);
        if (static_cast<int32_t>(s - n) > 0) {
            Cas(sh.next, n, s);  // a damaged file: serving never passes the dispenser
            continue;
        }
        if (n - s < kSlots) {
            Slot& slot = sh.slots[n % kSlots];
            const Record r = LoadRecord(slot);
            if (r.tag == n + 1) {
                Cas(sh.next, n, n + 1);  // claimed, the dispenser not yet moved on: move it on
                continue;
            }
            // While next is still n, the record holds an older ticket (n fits,
            // so that one has ended) and nobody else has claimed n.
            if (Load(sh.next) != n || !CasRecord(slot, r, Record{n + 1, kClaimed | pid})) continue;
            Cas(sh.next, n, n + 1);
            Store(slot.pid, pid);
            Store(slot.tid, ThreadId());
            CasState(slot, n + 1, kClaimed | pid, kWaiting);  // only its owner changes a claimed record
            *ticket = n;
            return true;
        }
        const uint64_t now = NowUs();
        if (now >= deadlineUs || m.closed) return false;
        if (now >= nextCheckUs) {
            CheckServed(sh, s);
            nextCheckUs = now + kSliceUs;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadlineUs - now, kRoomPollUs)));
    }
}

// One ticket's wait. Lost: the ticket was passed over while its owner still
// waited (its process taken for dead); the caller may take another.
Take WaitTicket(NamedMutexImpl& m, uint64_t deadlineUs, uint32_t* ticket) {
    Shared& sh = *m.shared;
    uint32_t t = 0;
    if (!TakeTicket(m, deadlineUs, &t)) return m.closed ? Take::Closed : Take::Timeout;
    Slot& slot = sh.slots[t % kSlots];
    const uint32_t tag = t + 1;

    uint32_t spins = 0;
    const uint64_t spinEndUs = NowUs() + kSpinUs;
    uint64_t nextCheckUs = 0;
    while (true) {
        const Record r = LoadRecord(slot);
        if (r.tag != tag) return Take::Lost;
        if (r.state == kGranted || r.state == kHolding) break;
        const uint32_t s = Load(sh.serving);
        if (s == t) {
            if (CasState(slot, tag, kWaiting, kHolding)) break;
            continue;  // granted just now, or marked dead by a confused peer (serving moves on)
        }
        if (static_cast<int32_t>(s - t) > 0) return Take::Lost;
        const uint64_t now = NowUs();
        if (now >= deadlineUs || m.closed) {
            if (CasState(slot, tag, kWaiting, kAbandoned)) {
                // When the turn reached this ticket unseen, pass it on here.
                if (Load(sh.serving) == t) PassOn(sh, t);
                return m.closed ? Take::Closed : Take::Timeout;
            }
            continue;  // granted at the last moment: it is ours
        }
        if (now < spinEndUs && t - s <= kSpinDepth) {
            for (int i = 0; i < 64; ++i) CpuRelax();  // the clock is read once per 64 spins
            if (++spins % (kYieldAfter / 64) == 0) sched_yield();  // let a preempted holder run
            continue;
        }
        if (now >= nextCheckUs) {
            CheckServed(sh, s);
            nextCheckUs = now + kSliceUs;
        }
        if (CasState(slot, tag, kWaiting, kSleeping)) {
            FutexWait(slot.state, kSleeping, std::min(deadlineUs - now, kSliceUs));
            CasState(slot, tag, kSleeping, kWaiting);  // unless granted meanwhile
        }
    }
    CasState(slot, tag, kGranted, kHolding);
    *ticket = t;
    return Take::Acquired;
}

}  // namespace

MutexHandle MutexCreate(std::string_view name) {
    if (!ValidName(name)) return 0;
    std::string path = KitPath("lock/" + std::string(name) + ".lock");
    if (path.empty()) return 0;
    auto impl = std::make_shared<NamedMutexImpl>();
    std::lock_guard<SpinMutex> guard(g_mutexTableLock);
    impl->mapping = MapLockFile(path);
    if (!impl->mapping) return 0;
    impl->shared = impl->mapping->shared;
    MutexHandle h = g_nextMutex++;
    g_mutexTable[h] = impl;
    return h;
}

// Waits in ticket order until the turn comes or the bound ends; a waiter with
// a ticket sleeps (futex) rather than polls, one waiting for room polls.
WaitResult MutexWait(MutexHandle mutex, uint32_t timeoutMs) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->closed) return WaitResult::Failed;
    const uint64_t deadline = NowUs() + static_cast<uint64_t>(timeoutMs) * 1000u;
    while (true) {
        uint32_t ticket = 0;
        switch (WaitTicket(*impl, deadline, &ticket)) {
            case Take::Acquired:
                impl->ticket = ticket;
                impl->owner = std::this_thread::get_id();
                if (impl->closed) {
                    // Closed while it waited: hand the turn on at once.
                    MutexRelease(mutex);
                    return WaitResult::Failed;
                }
                return WaitResult::Acquired;
            case Take::Timeout: return WaitResult::Timeout;
            case Take::Closed: return WaitResult::Failed;
            case Take::Lost:
                if (NowUs() >= deadline) return WaitResult::Timeout;
                break;  // take a new ticket
        }
    }
}

// Only the holding thread can release the mutex; a holder can still release
// it after another thread closed the handle (the handle stays known, closed).
bool MutexRelease(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->owner.load() != std::this_thread::get_id()) return false;
    const uint32_t t = impl->ticket;
    impl->owner = std::thread::id();
    CasState(impl->shared->slots[t % kSlots], t + 1, kHolding, kFree);
    PassOn(*impl->shared, t);
    if (impl->closed) {
        // The late release of a closed handle: nobody needs the record now.
        std::lock_guard<SpinMutex> guard(g_mutexTableLock);
        g_mutexTable.erase(mutex);
    }
    return true;
}

uint32_t MutexQueued(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl) return 0;
    return Load(impl->shared->next) - Load(impl->shared->serving);
}

// Marks the handle closed (later waits fail; waiting threads give up), gives a
// current holder up to a second to release, then forgets the handle. When a
// holder is still inside, the table keeps the closed record so that its late
// release stays well defined.
void MutexClose(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->closed.exchange(true)) return;
    for (int i = 0; i < 10000 && impl->owner.load() != std::thread::id(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (impl->owner.load() == std::thread::id()) {
        std::lock_guard<SpinMutex> guard(g_mutexTableLock);
        g_mutexTable.erase(mutex);
    }
}

}  // namespace tkx::platform
