// The shared lock's look at its holder and its queue (ticket_lock.h), on
// words in memory shared with forked children: a stopped holder (a debugger's
// stop, a stopped process whose main thread ended), the stopped mark of an
// earlier hold, the records a queued waiter leaves, a queued waiter's wake
// when its holder dies; and the stat lines it reads (proc_stat.h).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "futex.h"
#include "platform.h"
#include "proc_stat.h"
#include "ticket_lock.h"

using namespace tkx::platform;

namespace {

constexpr TicketPolicy kCardPolicy{50, true};   // as a card's lock waits
constexpr TicketPolicy kMutexPolicy{100, false};  // as the named mutex waits

// The start time and state of a stat line read by hand: the fields after
// the last ')' read one by one with a stream.
bool HandStat(const std::string& path, unsigned long long* start, char* state) {
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 3) *state = field[0];
        if (n == 22) {
            *start = std::stoull(field);
            return true;
        }
    }
    return false;
}

std::string StatPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat"; }

// Lock words in memory shared with children forked later.
class SharedWords {
public:
    SharedWords() {
        void* p = mmap(nullptr, sizeof(TicketWords), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        words_ = p == MAP_FAILED ? nullptr : static_cast<TicketWords*>(p);
    }
    ~SharedWords() {
        if (words_) munmap(words_, sizeof(TicketWords));
    }
    TicketWords& operator*() { return *words_; }

private:
    TicketWords* words_;
};

// A child that takes the lock (in a second thread whose main thread then
// ends, when mainEnds) and keeps it until it is killed; -1 on failure.
pid_t HoldingChild(TicketWords& w, bool mainEnds) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        auto hold = [&w, fds] {
            const char got = TicketLock(w, kMutexPolicy, 2000000, nullptr) == TicketWait::Acquired ? 'y' : 'n';
            (void)!write(fds[1], &got, 1);
            for (;;) pause();
        };
        if (!mainEnds) hold();
        std::thread(hold).detach();
        syscall(SYS_exit, 0);  // the main thread alone ends (pthread_exit would unwind through the test)
    }
    close(fds[1]);
    char got = 0;
    const bool ok = child > 0 && read(fds[0], &got, 1) == 1 && got == 'y';
    close(fds[0]);
    if (!ok && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return ok ? child : -1;
}

void EndChild(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, __WALL);
}

// Waits up to ten seconds until the child's process (or its main thread) is in state.
bool ReachesState(pid_t child, char wanted, bool mainThread) {
    for (int i = 0; i < 10000; ++i) {
        char state = '?';
        unsigned long long start = 0;
        const std::string path = mainThread ? StatPath(child) : "/proc/" + std::to_string(child) + "/stat";
        if (HandStat(path, &start, &state) && state == wanted) return true;
        SleepMs(1);
    }
    return false;
}

}  // namespace

// The start time is field 22 of the stat line, read after the last ')' of
// the command name, which may hold ')' and blanks (checked against a reading
// by hand).
TEST(ProcStat, StartTimeAndStateAreReadAfterTheLastParenthesis) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "a) R 1 2 3 4 (b", 0, 0, 0);
        (void)!write(fds[1], "n", 1);
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    char named = 0;
    ASSERT_EQ(read(fds[0], &named, 1), 1);
    ASSERT_TRUE(ReachesState(child, 'S', true));  // asleep for good
    for (const pid_t pid : {getpid(), child}) {
        SCOPED_TRACE(pid);
        unsigned long long byHand = 0, parsed = 0, own = 0;
        char handState = '?', state = '?';
        ASSERT_TRUE(HandStat(StatPath(pid), &byHand, &handState));
        ASSERT_TRUE(ThreadStat(pid, pid, &parsed, &state));
        EXPECT_EQ(parsed, byHand);
        EXPECT_EQ(state, handState);
        EXPECT_TRUE(state == 'S' || state == 'R') << state;
        if (pid == getpid()) {
            ASSERT_TRUE(OwnStartTime(&own));
            EXPECT_EQ(own, byHand);
        } else {
            ASSERT_TRUE(ProcessStat(pid, &parsed, &state));
            EXPECT_EQ(parsed, byHand);
            EXPECT_EQ(state, 'S');
        }
    }
    EndChild(child);
    close(fds[0]);
    close(fds[1]);
}

// A holder stopped by a debugger (state 't') and a stopped process whose
// main thread has ended (a zombie main thread, its holding thread stopped;
// its state read from the holding thread, or from a live one) are seen as
// stopped: a card's waiter is told so within a second, not at
// the end of its 5 s bound (nor given the lock).
TEST(LockHolder, AStoppedHolderIsSeenAsStopped) {
    for (const int how : {0, 1, 2}) {
        const bool debugger = how == 0;
        SCOPED_TRACE(debugger ? "stopped by a debugger" : how == 1 ? "main thread ended, stopped" : "main thread ended, stopped, thread not recorded");
        SharedWords w;
        const pid_t child = HoldingChild(*w, !debugger);
        ASSERT_GT(child, 0);
        if (how == 2) __atomic_store_n(&(*w).holder, 0, __ATOMIC_SEQ_CST);
        if (debugger) {
            if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) {  // not under an emulator, nor in some containers
                std::printf("skipping the debugger's stop: no ptrace here (%s)\n", std::strerror(errno));
                EndChild(child);
                continue;
            }
            ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child, nullptr, nullptr), 0);
            ASSERT_EQ(waitpid(child, nullptr, __WALL), child);
            ASSERT_TRUE(ReachesState(child, 't', true));
        } else {
            ASSERT_TRUE(ReachesState(child, 'Z', false));
            kill(child, SIGSTOP);
            bool stopped = false;  // its holding thread (the main thread stays a zombie)
            for (int i = 0; i < 10000 && !stopped; ++i) {
                char state = '?';
                stopped = LiveThreadState(child, &state) && state == 'T';
                if (!stopped) SleepMs(1);
            }
            ASSERT_TRUE(stopped);
        }
        const uint64_t t0 = MonotonicMs();
        EXPECT_EQ(TicketLock(*w, kCardPolicy, 5000000, nullptr), TicketWait::Stopped);
        EXPECT_LT(MonotonicMs() - t0, 2500u);
        EndChild(child);
    }
}

// A live hold is kept through many looks at it: a process whose main thread
// has ended (a zombie main thread) while another of its threads holds lives
// on, whether the holding thread is recorded or not (an older kit's holder,
// or a look just after the take); a child forked by a thread that took the
// lock before holds in its own thread (its holder word names that thread,
// not the parent's).
TEST(LockHolder, ALiveHoldIsKept) {
    enum How { kMainEndedRecorded, kMainEndedNotRecorded, kForkedByAnEarlierHolder };
    for (const How how : {kMainEndedRecorded, kMainEndedNotRecorded, kForkedByAnEarlierHolder}) {
        SCOPED_TRACE(how == kMainEndedRecorded ? "main thread ended, its thread recorded"
                     : how == kMainEndedNotRecorded ? "main thread ended, its thread not recorded"
                                                     : "a child forked by a thread that held before");
        SharedWords w;
        if (how == kForkedByAnEarlierHolder) {
            ASSERT_EQ(TicketLock(*w, kMutexPolicy, 0, nullptr), TicketWait::Acquired);
            ASSERT_TRUE(TicketUnlock(*w));
        }
        const pid_t child = HoldingChild(*w, how != kForkedByAnEarlierHolder);
        ASSERT_GT(child, 0);
        if (how != kForkedByAnEarlierHolder) {
            ASSERT_TRUE(ReachesState(child, 'Z', false));
        }
        if (how == kMainEndedNotRecorded) __atomic_store_n(&(*w).holder, 0, __ATOMIC_SEQ_CST);
        EXPECT_EQ(TicketLock(*w, kMutexPolicy, 300000, nullptr), TicketWait::Timeout);
        EndChild(child);
    }
}

// The holder word is 0 or the present hold's: a release clears it, and so
// does a look that passes over a dead owner (here the queue's head, a live
// process, keeps the lock from the looker, which only looks).
TEST(LockHolder, TheHolderWordIsThePresentHoldsOrZero) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "a dead owner passed over");
        SharedWords w;
        if (released) {
            ASSERT_EQ(TicketLock(*w, kMutexPolicy, 0, nullptr), TicketWait::Acquired);
            EXPECT_NE(__atomic_load_n(&(*w).holder, __ATOMIC_SEQ_CST), 0u);
            EXPECT_TRUE(TicketUnlock(*w));
        } else {
            const pid_t child = HoldingChild(*w, false);
            ASSERT_GT(child, 0);
            EndChild(child);
            ASSERT_NE(__atomic_load_n(&(*w).holder, __ATOMIC_SEQ_CST), 0u);
            unsigned long long parentStart = 0;
            ASSERT_TRUE(ProcessStat(getppid(), &parentStart, nullptr));
            constexpr uint32_t kWaiting = 1;
            TicketRecord& head = (*w).records[(*w).serving % kTicketRecords];
            head.pid = static_cast<uint32_t>(getppid());
            head.start = static_cast<uint32_t>(parentStart);
            head.state = kWaiting;
            __atomic_store_n(&head.tag, (*w).serving + 1, __ATOMIC_SEQ_CST);
            __atomic_store_n(&(*w).next, (*w).serving + 1, __ATOMIC_SEQ_CST);
            EXPECT_EQ(TicketLock(*w, kMutexPolicy, 5000, nullptr), TicketWait::Timeout);
            EXPECT_EQ(TicketHolder(*w), 0u);
        }
        EXPECT_EQ(__atomic_load_n(&(*w).holder, __ATOMIC_SEQ_CST), 0u);
    }
}

// A look that read a dead owner, while another thread passes that owner over
// and takes the lock, before it reads the holder word: the holder word it
// reads is the new hold's, and the look leaves it (and the hold) alone, so
// the new holder's release frees the lock.
std::atomic<bool> g_handOverArmed{false};
std::atomic<int> g_handOverStep{0};  // 1: the other thread holds; 2: it may release
std::atomic<bool> g_handOverReleased{false};

void HandOverBetweenReads(TicketWords& w) {
    if (!g_handOverArmed.exchange(false)) return;
    std::thread([&w] {
        if (TicketLock(w, kMutexPolicy, 5000000, nullptr) != TicketWait::Acquired) return;
        g_handOverStep = 1;
        while (g_handOverStep.load() != 2) SleepMs(1);
        g_handOverReleased = TicketUnlock(w);
        g_handOverStep = 3;
    }).detach();
    for (int i = 0; i < 5000 && g_handOverStep.load() == 0; ++i) SleepMs(1);
}

TEST(LockHolder, ALookLeavesTheHolderWordOfAHoldTakenAfterItReadTheOwner) {
    SharedWords w;
    const pid_t child = HoldingChild(*w, false);
    ASSERT_GT(child, 0);
    EndChild(child);
    g_handOverStep = 0;
    g_handOverReleased = false;
    g_handOverArmed = true;
    g_ticketLookBetweenReads = HandOverBetweenReads;
    const TicketWait wait = TicketLock(*w, kMutexPolicy, 20000, nullptr);
    g_ticketLookBetweenReads = nullptr;
    ASSERT_EQ(g_handOverStep.load(), 1) << "the other thread did not take the lock";
    EXPECT_EQ(wait, TicketWait::Timeout);
    EXPECT_EQ(TicketHolder(*w), static_cast<uint32_t>(getpid()));
    EXPECT_NE(__atomic_load_n(&(*w).holder, __ATOMIC_SEQ_CST), 0u);
    g_handOverStep = 2;
    for (int i = 0; i < 5000 && g_handOverStep.load() != 3; ++i) SleepMs(1);
    EXPECT_TRUE(g_handOverReleased.load());
    EXPECT_EQ(TicketLock(*w, kMutexPolicy, 0, nullptr), TicketWait::Acquired);
    EXPECT_TRUE(TicketUnlock(*w));
}

// A holder seen stopped, then going on and taking the lock again: the mark
// of the earlier hold fails no wait for the later one.
TEST(LockHolder, TheStoppedMarkBelongsToTheHoldItWasSeenAt) {
    SharedWords w;
    const pid_t child = HoldingChild(*w, false);
    ASSERT_GT(child, 0);
    (*w).stoppedPid = static_cast<uint32_t>(child);
    (*w).stoppedHolds = (*w).holds - 1;
    (*w).stoppedMs = static_cast<uint32_t>(shared::NowUs() / 1000u);  // fresh
    EXPECT_EQ(TicketLock(*w, kCardPolicy, 20000, nullptr), TicketWait::Timeout);
    EndChild(child);
}

// A queued waiter's record names its process and start time; when the
// holder dies and nobody else comes, the sleeping waiter looks again within
// its slice and takes the lock (not at the end of its 20 s bound).
TEST(LockHolder, AQueuedWaiterRecordsItselfAndWakesToPassOverADeadHolder) {
    SharedWords w;
    const pid_t child = HoldingChild(*w, false);
    ASSERT_GT(child, 0);
    std::atomic<int> result{-1};
    std::atomic<uint64_t> tookMs{0};
    std::thread waiter([&] {
        const uint64_t t0 = MonotonicMs();
        result = static_cast<int>(TicketLock(*w, kMutexPolicy, 20000000, nullptr));
        tookMs = MonotonicMs() - t0;
        if (result == static_cast<int>(TicketWait::Acquired)) TicketUnlock(*w);
    });
    // Queued and asleep on its record.
    constexpr uint32_t kSleeping = 2;
    const uint32_t head = __atomic_load_n(&(*w).serving, __ATOMIC_SEQ_CST);
    TicketRecord& rec = (*w).records[head % kTicketRecords];
    bool asleep = false;
    for (int i = 0; i < 10000 && !asleep; ++i) {
        asleep = TicketQueued(*w) == 1 && __atomic_load_n(&rec.state, __ATOMIC_SEQ_CST) == kSleeping;
        if (!asleep) SleepMs(1);
    }
    EXPECT_TRUE(asleep);
    unsigned long long start = 0;
    char state = '?';
    ASSERT_TRUE(HandStat(StatPath(getpid()), &start, &state));
    EXPECT_EQ(__atomic_load_n(&rec.tag, __ATOMIC_SEQ_CST), head + 1);
    EXPECT_EQ(__atomic_load_n(&rec.pid, __ATOMIC_SEQ_CST), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(__atomic_load_n(&rec.start, __ATOMIC_SEQ_CST), static_cast<uint32_t>(start));
    const uint64_t killedAt = MonotonicMs();
    EndChild(child);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(TicketWait::Acquired));
    const uint64_t afterKill = MonotonicMs() - killedAt;
    std::printf("took %llu ms, %llu ms after the holder died\n", static_cast<unsigned long long>(tookMs.load()),
                static_cast<unsigned long long>(afterKill));
    EXPECT_LT(afterKill, 5000u);
}

// A wait whose spin outlasts its bound (as a waiter preempted, or whose yield
// gave the processor away, overruns it) and a queued wait that finds the
// looks at /proc taken by others until its bound ends both look thoroughly
// before they answer, and take the lock of a dead owner: an owner word naming
// an ended process, a holder killed and reaped, one killed and not reaped (a
// zombie, seen dead only by reading /proc).
TEST(LockHolder, AWaitLooksThoroughlyAtADeadOwnerBeforeItAnswersTimeout) {
    enum Owner { kEndedPid, kKilledReaped, kKilledUnreaped };
    struct Row {
        const char* what;
        Owner owner;
        bool queued;  // false: a spin policy longer than the bound
    } rows[] = {
        {"owner word of an ended process, spin past the bound", kEndedPid, false},
        {"killed and reaped, spin past the bound", kKilledReaped, false},
        {"killed, not reaped, spin past the bound", kKilledUnreaped, false},
        {"killed, not reaped, queued without a look of its own", kKilledUnreaped, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SharedWords w;
        pid_t child = -1;
        if (row.owner == kEndedPid) {
            child = fork();
            if (child == 0) _exit(0);
            ASSERT_GT(child, 0);
            waitpid(child, nullptr, 0);
            (*w).owner = static_cast<uint32_t>(child);
        } else {
            child = HoldingChild(*w, false);
            ASSERT_GT(child, 0);
            kill(child, SIGKILL);
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info,
                             WEXITED | (row.owner == kKilledUnreaped ? WNOWAIT : 0)), 0);
        }
        // Another waiter reads /proc every millisecond (a stand-in keeps the
        // lock's look mark fresh), so this one's own slices never look thoroughly.
        std::atomic<bool> stop{false}, looking{false};
        std::thread looker;
        if (row.queued) {
            looker = std::thread([&] {
                while (!stop) {
                    __atomic_store_n(&(*w).lookedMs, static_cast<uint32_t>(shared::NowUs() / 1000u), __ATOMIC_SEQ_CST);
                    looking = true;
                }
            });
            while (!looking) std::this_thread::yield();
        }
        const TicketPolicy policy = row.queued ? kMutexPolicy : TicketPolicy{10000000, false};
        EXPECT_EQ(TicketLock(*w, policy, row.queued ? 20000 : 2000, nullptr), TicketWait::Acquired);
        stop = true;
        if (looker.joinable()) looker.join();
        EXPECT_EQ(TicketHolder(*w), static_cast<uint32_t>(getpid()));
        EXPECT_TRUE(TicketUnlock(*w));
        if (row.owner == kKilledUnreaped) waitpid(child, nullptr, 0);
    }
}

// A queue's head of a live process keeps its turn while it may still take the
// free lock: one claimed and not yet filled in, and one waiting. One that has
// not taken the free lock within about a second is passed over (its waiter
// ended by an exec, or unable to run; a live waiter then queues again).
TEST(LockHolder, ALiveHeadKeepsItsTurnForAboutASecondOfAFreeLock) {
    constexpr uint32_t kWaiting = 1, kDead = 4, kClaimed = 0x80000000u;
    unsigned long long parentStart = 0;
    ASSERT_TRUE(ProcessStat(getppid(), &parentStart, nullptr));
    const auto parent = static_cast<uint32_t>(getppid());
    for (const bool claimed : {true, false}) {
        SCOPED_TRACE(claimed ? "claimed, its record not filled in" : "waiting");
        SharedWords w;
        TicketRecord& head = (*w).records[0];
        head.pid = claimed ? 0 : parent;
        head.start = claimed ? 0 : static_cast<uint32_t>(parentStart);
        head.state = claimed ? kClaimed | parent : kWaiting;
        head.tag = 1;
        (*w).next = 1;
        EXPECT_EQ(TicketLock(*w, kMutexPolicy, 100000, nullptr), TicketWait::Timeout);
        EXPECT_EQ(__atomic_load_n(&(*w).serving, __ATOMIC_SEQ_CST), 0u);  // its turn kept
        const uint64_t t0 = MonotonicMs();
        EXPECT_EQ(TicketLock(*w, kMutexPolicy, 5000000, nullptr), TicketWait::Acquired);
        std::printf("passed over after %llu ms more\n", static_cast<unsigned long long>(MonotonicMs() - t0));
        EXPECT_EQ(__atomic_load_n(&head.state, __ATOMIC_SEQ_CST), kDead);
        EXPECT_TRUE(TicketUnlock(*w));
    }
}

// A live waiter whose turn was passed over (its record marked Dead, serving
// moved on, as a look at a stuck head does) takes no lock that is held: it
// queues again with a new ticket and takes the lock after the release.
TEST(LockHolder, AWaiterWhoseTurnWasPassedOverQueuesAgain) {
    constexpr uint32_t kDead = 4;
    SharedWords w;
    ASSERT_EQ(TicketLock(*w, kMutexPolicy, 0, nullptr), TicketWait::Acquired);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = static_cast<int>(TicketLock(*w, kMutexPolicy, 10000000, nullptr));
        if (result == static_cast<int>(TicketWait::Acquired)) TicketUnlock(*w);
    });
    TicketRecord& first = (*w).records[0];
    bool queued = false;
    for (int i = 0; i < 10000 && !queued; ++i) {
        queued = TicketQueued(*w) == 1 && __atomic_load_n(&first.tag, __ATOMIC_SEQ_CST) == 1u &&
                 __atomic_load_n(&first.state, __ATOMIC_SEQ_CST) < 3;  // waiting or asleep
        if (!queued) SleepMs(1);
    }
    ASSERT_TRUE(queued);
    __atomic_store_n(&first.state, kDead, __ATOMIC_SEQ_CST);
    __atomic_store_n(&(*w).serving, 1u, __ATOMIC_SEQ_CST);
    shared::FutexWake(first.state);
    bool again = false;
    for (int i = 0; i < 10000 && !again; ++i) {
        again = __atomic_load_n(&(*w).records[1].tag, __ATOMIC_SEQ_CST) == 2u && TicketQueued(*w) == 1;
        if (!again) SleepMs(1);
    }
    EXPECT_TRUE(again);
    SleepMs(50);
    EXPECT_EQ(result.load(), -1);  // still waiting: the lock is held
    EXPECT_EQ(TicketHolder(*w), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(TicketUnlock(*w));
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(TicketWait::Acquired));
}
