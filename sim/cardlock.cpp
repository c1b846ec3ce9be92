// The card's own lock (cardlock.h): a ticket lock whose records let waiters
// pass over a turn whose owner gave up or died.
#include "cardlock.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "futex.h"

namespace tkx::sim {

namespace {

using namespace platform::shared;

constexpr uint64_t kSliceUs = 1000;             // a sleeping waiter looks at the holder this often
constexpr uint32_t kUnregisteredPassMs = 1000;  // a ticket nobody registered is passed over after this
constexpr uint32_t kSpinDepth = 8;              // tickets ahead of a waiter that still spins
constexpr uint64_t kSpinUs = 200;               // longest spin before sleeping
constexpr uint32_t kYieldEvery = 8;             // spin rounds (of 64 pauses) between yields

enum RecordState : uint32_t {
    kFree = 0,
    kWaiting = 1,
    kGranted = 2,
    kHolding = 3,
    kAbandoned = 4,
    kDead = 5,
    kSleeping = 6,  // waiting, and its owner sleeps on it (the grant must wake it)
};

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

uint32_t Pid() { return CurrentIds().pid; }
uint32_t Tid() { return CurrentIds().tid; }

// False only when pid is surely gone: no such process, or a zombie (checked
// only when thorough, since it reads /proc).
bool Alive(uint32_t pid, bool thorough) {
    if (pid == 0 || pid == static_cast<uint32_t>(getpid())) return true;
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

// Moves serving on from ticket cur (which has ended) and grants the next
// registered waiter, passing over records that gave up or died. Does nothing
// when someone else already moved serving on.
void PassOn(LockWords& w, uint32_t cur) {
    while (true) {
        const uint32_t n = cur + 1;
        if (!Cas(w.serving, cur, n)) return;
        LockRecord& r = w.records[n % kLockRecords];
        if (Load(r.tag) != n + 1) return;  // not registered yet: its owner sees serving at registration
        while (true) {
            const uint32_t st = Load(r.state);
            if (st == kWaiting || st == kSleeping) {
                if (Cas(r.state, st, kGranted)) {
                    if (st == kSleeping) FutexWake(r.state);
                    return;
                }
                continue;
            }
            if (st == kGranted || st == kHolding) return;
            break;  // abandoned, dead or free: pass over it too
        }
        cur = n;
    }
}

// Looks at the ticket being served: passes over a dead process's record, or
// a ticket left unregistered for too long.
void CheckServed(LockWords& w, uint32_t serving, bool thorough) {
    LockRecord& r = w.records[serving % kLockRecords];
    if (Load(r.tag) != serving + 1) {
        const auto nowMs = static_cast<uint32_t>(NowUs() / 1000u);
        const uint32_t seen = Load(w.stallTag);
        if (seen != serving + 1) {
            if (Cas(w.stallTag, seen, serving + 1)) Store(w.stallSinceMs, nowMs);
            return;
        }
        if (nowMs - Load(w.stallSinceMs) > kUnregisteredPassMs && Load(r.tag) != serving + 1) PassOn(w, serving);
        return;
    }
    const uint32_t st = Load(r.state);
    if (st != kWaiting && st != kSleeping && st != kGranted && st != kHolding) return;
    if (Alive(Load(r.pid), thorough)) return;
    if (Cas(r.state, st, kDead)) PassOn(w, serving);
}

enum class Take { Acquired, Timeout, Lost };

Take WaitTicket(LockWords& w, uint64_t deadlineUs, uint32_t* ticket) {
    const uint32_t t = FetchAdd(w.next, 1);
    // More than kLockRecords tickets ahead of this one: wait for room.
    while (static_cast<int32_t>(t - Load(w.serving)) >= static_cast<int32_t>(kLockRecords)) {
        if (NowUs() >= deadlineUs) return Take::Timeout;  // the ticket is passed over later
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    LockRecord& r = w.records[t % kLockRecords];
    Store(r.pid, Pid());
    Store(r.tid, Tid());
    Store(r.state, kWaiting);
    Store(r.tag, t + 1);

    uint32_t rounds = 0;
    uint64_t spinEndUs = 0;
    uint64_t nextCheckUs = 0;
    bool thorough = false;
    while (true) {
        uint32_t st = Load(r.state);
        if (st == kGranted || st == kHolding) break;
        const uint32_t s = Load(w.serving);
        if (s == t) {
            if (Cas(r.state, kWaiting, kHolding) || Load(r.state) == kGranted) break;
            st = Load(r.state);
            if (st == kHolding) break;
            return Take::Lost;  // marked dead by a confused peer: start over
        }
        if (static_cast<int32_t>(s - t) > 0) {
            Store(r.state, kFree);
            return Take::Lost;
        }
        const uint64_t now = NowUs();
        if (spinEndUs == 0) spinEndUs = now + kSpinUs;
        if (now >= deadlineUs) {
            if (Cas(r.state, kWaiting, kAbandoned)) {
                if (Load(w.serving) == t) PassOn(w, t);
                return Take::Timeout;
            }
            break;  // granted at the last moment: it is ours
        }
        if (now < spinEndUs && t - s <= kSpinDepth) {
            for (int i = 0; i < 64; ++i) CpuRelax();  // the clock is read once per 64 pauses
            if (++rounds % kYieldEvery == 0) sched_yield();  // let a preempted holder run
            continue;
        }
        if (now >= nextCheckUs) {
            CheckServed(w, s, thorough);
            thorough = true;
            nextCheckUs = now + kSliceUs;
        }
        if (Cas(r.state, kWaiting, kSleeping)) {
            FutexWait(r.state, kSleeping, std::min(deadlineUs - now, kSliceUs));
            Cas(r.state, kSleeping, kWaiting);  // unless granted meanwhile
        }
    }
    Store(r.state, kHolding);
    *ticket = t;
    return Take::Acquired;
}

}  // namespace

uint64_t MonotonicUs() { return NowUs(); }
uint32_t CurrentPid() { return Pid(); }

bool LockCard(LockWords& lock, uint64_t deadlineUs, uint32_t* ticket) {
    while (true) {
        switch (WaitTicket(lock, deadlineUs, ticket)) {
            case Take::Acquired: return true;
            case Take::Timeout: return false;
            case Take::Lost:
                if (NowUs() >= deadlineUs) return false;
                break;  // take a new ticket
        }
    }
}

void UnlockCard(LockWords& lock, uint32_t ticket) {
    Store(lock.records[ticket % kLockRecords].state, kFree);
    PassOn(lock, ticket);
}

uint32_t CardLockQueued(const LockWords& lock) {
    return Load(const_cast<LockWords&>(lock).next) - Load(const_cast<LockWords&>(lock).serving);
}

}  // namespace tkx::sim
