// The named mutex: shared across processes of both widths, freed when its
// holder dies, exclusive between threads, private to one kit folder; an
// occasional waiter is served beside a holder that comes back at once (it
// queues after a quarter of its bound), queued waiters in their order, and a
// release wakes the sleeper it leaves the mutex to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit_fixture.h"
#include "platform.h"
#include "proc_stat.h"
#include "ticket_lock.h"

using namespace tkx::platform;
using tkx::test::ChildProcess;

namespace {

// Waits (up to a minute: emulated helpers start slowly) until n tickets are
// taken on the mutex.
bool QueuedReaches(MutexHandle m, uint32_t n) {
    for (int i = 0; i < 60000; ++i) {
        if (MutexQueued(m) >= n) return MutexQueued(m) == n;
        SleepMs(1);
    }
    return false;
}

// Takes the mutex in a thread and appends label to the order file.
std::thread QueueThread(MutexHandle m, const std::string& label, std::atomic<int>* acquired) {
    return std::thread([m, label, acquired] {
        if (MutexWait(m, 20000) != WaitResult::Acquired) return;
        FILE* f = std::fopen(KitPath("order").c_str(), "a");
        if (f) {
            std::fprintf(f, "%s\n", label.c_str());
            std::fclose(f);
        }
        acquired->fetch_add(1);
        MutexRelease(m);
    });
}

std::string ReadOrder() {
    std::string all;
    if (FILE* f = std::fopen(KitPath("order").c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, f)) all += line;
        std::fclose(f);
    }
    return all;
}

bool Exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

class MutexTest : public tkx::test::KitTest {};

}  // namespace

TEST_F(MutexTest, HolderInAnotherProcessMakesTimedWaitFailUntilItDies) {
    for (const char* exePath : {TKX_HOLDER_SAME, TKX_HOLDER_OTHER}) {
        const std::string exe = exePath;
        SCOPED_TRACE(exe);
        if (!Exists(exe)) {
            // The other width is built by the full test command; a single-width
            // build has no such helper.
            std::printf("skipping missing holder %s\n", exe.c_str());
            continue;
        }
        ChildProcess holder;
        ASSERT_TRUE(holder.Start(exe, {"mutex", "0"}));
        ASSERT_EQ(holder.Line(), "held\n");
        MutexHandle m = MutexCreate("mutex");
        ASSERT_NE(m, 0);
        EXPECT_EQ(MutexWait(m, 2), WaitResult::Timeout);
        holder.Kill();  // the system frees the lock of a dead holder
        EXPECT_EQ(MutexWait(m, 2000), WaitResult::Acquired);
        EXPECT_TRUE(MutexRelease(m));
        MutexClose(m);
    }
}

TEST_F(MutexTest, ThreadsOfOneProcessExcludeEachOther) {
    MutexHandle a = MutexCreate("mutex");
    MutexHandle b = MutexCreate("mutex");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> entered{0};
    auto worker = [&](MutexHandle h) {
        for (int i = 0; i < 300; ++i) {
            if (MutexWait(h, 1000) != WaitResult::Acquired) continue;
            if (inside.fetch_add(1) != 0) overlap = true;
            entered++;
            std::this_thread::yield();
            inside.fetch_sub(1);
            MutexRelease(h);
        }
    };
    // Two threads on one handle and two on another handle of the same name.
    std::thread t1(worker, a), t2(worker, a), t3(worker, b), t4(worker, b);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_FALSE(overlap);
    EXPECT_GT(entered.load(), 0);
    MutexClose(a);
    MutexClose(b);
}

TEST_F(MutexTest, HeldByOtherThreadGivesTimeoutAfterTheBound) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::thread other([&] {
        uint64_t t0 = MonotonicMs();
        EXPECT_EQ(MutexWait(m, 20), WaitResult::Timeout);
        EXPECT_GE(MonotonicMs() - t0, 19u);
        EXPECT_FALSE(MutexRelease(m));  // only the holder releases
    });
    other.join();
    MutexRelease(m);
    MutexClose(m);
}

TEST_F(MutexTest, TwoKitFoldersDoNotMeet) {
    MutexHandle first = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(first, 2), WaitResult::Acquired);
    {
        tkx::test::TempKit second;  // TKX_HOME now names another folder
        MutexHandle m = MutexCreate("mutex");
        ASSERT_NE(m, 0);
        EXPECT_EQ(MutexWait(m, 2), WaitResult::Acquired);
        MutexRelease(m);
        MutexClose(m);
    }
    MutexRelease(first);
    MutexClose(first);
}

TEST_F(MutexTest, ClosedOrUnknownHandleFailsCleanly) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_NE(m, 0);
    MutexClose(m);
    EXPECT_EQ(MutexWait(m, 2), WaitResult::Failed);
    EXPECT_FALSE(MutexRelease(m));
    EXPECT_EQ(MutexWait(0, 2), WaitResult::Failed);
    MutexClose(m);  // closing twice is harmless
}

TEST_F(MutexTest, HolderReleasesAfterAnotherThreadClosedTheHandle) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::thread closer([&] { MutexClose(m); });  // waits up to a second for the holder
    SleepMs(20);
    EXPECT_TRUE(MutexRelease(m));
    closer.join();
    EXPECT_EQ(MutexWait(m, 2), WaitResult::Failed);
    MutexHandle again = MutexCreate("mutex");  // the lock file is free again
    EXPECT_EQ(MutexWait(again, 2), WaitResult::Acquired);
    MutexRelease(again);
    MutexClose(again);
}

TEST_F(MutexTest, NamesThatCouldLeaveTheKitFolderAreRefused) {
    for (const char* bad : {"", "../x", "a/b", ".hidden", "name with blank"}) {
        EXPECT_EQ(MutexCreate(bad), 0) << bad;
    }
}

TEST_F(MutexTest, KitFolderIsPrivate) {
    std::string home = KitHome();
    ASSERT_EQ(home, kit_.path());
    std::string lock = KitPath("lock/x.lock");
    ASSERT_FALSE(lock.empty());
    struct stat st {};
    ASSERT_EQ(stat((home + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MutexTest, QueuedWaitersAreServedInTheirOrderAcrossThreadsAndProcesses) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_NE(m, 0);
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::atomic<int> acquired{0};
    std::string expected;
    uint32_t queued = 0;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<ChildProcess>> procs;
    auto thread = [&](const std::string& label) {
        threads.push_back(QueueThread(m, label, &acquired));
        expected += label + "\n";
        ASSERT_TRUE(QueuedReaches(m, ++queued)) << label;
    };
    auto process = [&](const std::string& exe, const std::string& label) {
        if (!Exists(exe)) {
            std::printf("skipping missing helper %s\n", exe.c_str());
            return;
        }
        procs.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(procs.back()->Start(exe, {"mutex", "queue", label}, false));
        expected += label + "\n";
        ASSERT_TRUE(QueuedReaches(m, ++queued)) << label;
    };
    thread("thread-a");
    process(TKX_HOLDER_SAME, "process-same-width");
    thread("thread-b");
    process(TKX_HOLDER_OTHER, "process-other-width");
    thread("thread-c");
    EXPECT_TRUE(MutexRelease(m));
    for (auto& t : threads) t.join();
    for (auto& p : procs) EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(ReadOrder(), expected);
    EXPECT_EQ(MutexQueued(m), 0u);
    MutexClose(m);
}

TEST_F(MutexTest, HolderThatReleasesAndAsksAgainComesAfterAQueuedWaiter) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::atomic<int> acquired{0};
    std::thread waiter = QueueThread(m, "waiter", &acquired);
    ASSERT_TRUE(QueuedReaches(m, 1));
    // Release and ask again at once: while anyone is queued, the free mutex
    // goes to the queue's head.
    EXPECT_TRUE(MutexRelease(m));
    ASSERT_EQ(MutexWait(m, 20000), WaitResult::Acquired);
    {
        FILE* f = std::fopen(KitPath("order").c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs("holder\n", f);
        std::fclose(f);
    }
    EXPECT_TRUE(MutexRelease(m));
    waiter.join();
    EXPECT_EQ(ReadOrder(), "waiter\nholder\n");
    MutexClose(m);
}

TEST_F(MutexTest, WaiterThatTimesOutDoesNotBlockThoseBehindIt) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    // The waiter that gives up stands first in the queue; another waits behind it.
    std::atomic<WaitResult> first{WaitResult::Failed};
    std::thread giveUp([&] { first = MutexWait(m, 500); });
    ASSERT_TRUE(QueuedReaches(m, 1));
    std::atomic<int> acquired{0};
    std::thread behind = QueueThread(m, "behind", &acquired);
    ASSERT_TRUE(QueuedReaches(m, 2));
    giveUp.join();
    EXPECT_EQ(first.load(), WaitResult::Timeout);
    EXPECT_TRUE(MutexRelease(m));
    behind.join();
    EXPECT_EQ(acquired.load(), 1);
    // A waiter that gave up last in the queue does not block a later one either.
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::thread last([&] { EXPECT_EQ(MutexWait(m, 5), WaitResult::Timeout); });
    last.join();
    EXPECT_TRUE(MutexRelease(m));
    EXPECT_EQ(MutexWait(m, 0), WaitResult::Acquired);
    EXPECT_TRUE(MutexRelease(m));
    EXPECT_EQ(MutexQueued(m), 0u);
    MutexClose(m);
}

TEST_F(MutexTest, KilledWaiterIsPassedOver) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    ChildProcess dead;
    ASSERT_TRUE(dead.Start(TKX_HOLDER_SAME, {"mutex", "queue", "dead"}, false));
    ASSERT_TRUE(QueuedReaches(m, 1));
    dead.Kill();
    std::atomic<int> acquired{0};
    std::thread behind = QueueThread(m, "behind", &acquired);
    // The dead waiter heads the queue; the live one finds it dead and passes
    // it over, at once or at the release.
    SleepMs(20);
    EXPECT_EQ(MutexQueued(m), 1u);
    EXPECT_TRUE(MutexRelease(m));
    behind.join();
    EXPECT_EQ(ReadOrder(), "behind\n");
    MutexClose(m);
}

TEST_F(MutexTest, AnyNameIsItsOwnMutex) {
    MutexHandle a = MutexCreate("mutex");
    MutexHandle b = MutexCreate("mailbox1");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_EQ(MutexWait(a, 2), WaitResult::Acquired);
    std::thread other([&] {
        EXPECT_EQ(MutexWait(b, 2), WaitResult::Acquired);
        EXPECT_EQ(MutexWait(a, 2), WaitResult::Timeout);
        EXPECT_TRUE(MutexRelease(b));
    });
    other.join();
    EXPECT_TRUE(MutexRelease(a));
    MutexClose(a);
    MutexClose(b);
}

TEST_F(MutexTest, TwoThousandWaitersGivingUpBehindOneHolderKeepTheOrderOfThoseThatStay) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    std::atomic<int> gaveUp{0};
    // A wait of 2 ms joins the queue before it gives up.
    auto giveUps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (MutexWait(m, 2) == WaitResult::Timeout) ++gaveUp;
        }
    };
    // Waiters that stay queue between bursts of waiters that give up.
    std::atomic<int> acquired{0};
    std::vector<std::thread> stayers;
    std::string expected;
    for (int k = 0; k < 8; ++k) {
        giveUps(20);
        const uint32_t before = MutexQueued(m);
        const std::string label = "stayer-" + std::to_string(k);
        stayers.push_back(QueueThread(m, label, &acquired));
        expected += label + "\n";
        ASSERT_TRUE(QueuedReaches(m, before + 1)) << label;
    }
    // The rest give up from four threads at once, most of them finding every
    // record of the ring taken: they wait for room without a ticket.
    std::vector<std::thread> crowd;
    for (int i = 0; i < 4; ++i) crowd.emplace_back(giveUps, (2000 - 8 * 20) / 4);
    for (auto& t : crowd) t.join();
    EXPECT_EQ(gaveUp.load(), 2000);
    EXPECT_LE(MutexQueued(m), 256u);  // every ticket taken has its record
    EXPECT_TRUE(MutexRelease(m));
    for (auto& t : stayers) t.join();
    EXPECT_EQ(acquired.load(), 8);
    EXPECT_EQ(ReadOrder(), expected);
    // The mutex serves on as before.
    EXPECT_EQ(MutexWait(m, 2000), WaitResult::Acquired);
    EXPECT_TRUE(MutexRelease(m));
    EXPECT_EQ(MutexQueued(m), 0u);
    MutexClose(m);
}

namespace {

// A lock file of an older kit (its layout mark "TKM1": a ticket lock).
struct OldLockWords {
    uint32_t magic = 0x314D4B54u;
    uint32_t next = 0;
    uint32_t serving = 0;
    uint32_t rest[13] = {};
    uint32_t slots[256][4] = {};  // tag (ticket + 1), state, pid, tid
};
static_assert(sizeof(OldLockWords) == 64 + 16 * 256);

// The pid of a process that has ended (and been reaped).
uint32_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return static_cast<uint32_t>(pid);
}

template <typename Words>
bool WriteLockFile(const std::string& name, const Words& w) {
    FILE* f = std::fopen(KitPath("lock/" + name + ".lock").c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(&w, sizeof w, 1, f) == 1;
    std::fclose(f);
    return ok;
}

// Waits with short bounds, as register writes do, until it gets the mutex
// (true) or five seconds pass (a busy machine's share of the second after
// which a record-less head is passed over); then waits once with a long
// bound. No wait outlasts its bound by a second (damaged words hold nobody
// past it). A wait brings a dispenser ahead of the ring back to its end: at
// most a ring of tickets is queued after it.
void ExpectTakenOver(MutexHandle m) {
    std::atomic<bool> got{false};
    std::atomic<uint64_t> longestMs{0};
    std::atomic<uint32_t> mostQueued{0};
    std::thread shortWaits([m, &got, &longestMs, &mostQueued] {
        const uint64_t until = MonotonicMs() + 5000;
        while (!got && MonotonicMs() < until) {
            const uint64_t t0 = MonotonicMs();
            got = MutexWait(m, 2) == WaitResult::Acquired;
            longestMs = std::max<uint64_t>(longestMs, MonotonicMs() - t0);
            mostQueued = std::max(mostQueued.load(), MutexQueued(m));
            if (!got) SleepMs(1);
        }
        if (got) MutexRelease(m);
    });
    shortWaits.join();
    EXPECT_TRUE(got.load());
    EXPECT_LE(mostQueued.load(), kTicketRecords);
    EXPECT_LT(longestMs.load(), 1000u);
    EXPECT_EQ(MutexWait(m, 5000), WaitResult::Acquired);
    EXPECT_TRUE(MutexRelease(m));
    EXPECT_EQ(MutexQueued(m), 0u);
}

}  // namespace

TEST_F(MutexTest, LockFileOfAnOlderKitIsMadeNewAndServes) {
    const uint32_t dead = DeadPid();
    constexpr uint32_t kHolding = 3, kClaimedBy = 0x80000000u;
    struct Case {
        const char* what;
        uint32_t next;
        uint32_t tag5, state5, pid5;  // the record of ticket 5, the one being served
    } cases[] = {
        {"a holder that died", 6, 6, kHolding, dead},
        {"a holder that lives on", 6, 6, kHolding, static_cast<uint32_t>(getppid())},
        {"a taker that died before it filled in its record", 6, 6, kClaimedBy | dead, 0},
        {"tickets without records, from a kit that took tickets without room", 5 + 300, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "old" + std::to_string(&c - cases);
        OldLockWords w;
        w.next = c.next;
        w.serving = 5;
        w.slots[5][0] = c.tag5;
        w.slots[5][1] = c.state5;
        w.slots[5][2] = c.pid5;
        ASSERT_TRUE(WriteLockFile(name, w));
        MutexHandle m = MutexCreate(name);
        ASSERT_NE(m, 0);
        EXPECT_EQ(MutexWait(m, 2), WaitResult::Acquired);  // free at once
        EXPECT_TRUE(MutexRelease(m));
        MutexClose(m);
    }
    // A file left part way through its conversion by a converter that died
    // (its mark "TKMC", words half cleared) is converted anew.
    OldLockWords half;
    half.magic = 0x434D4B54u;
    half.next = 9;
    half.serving = 5;
    ASSERT_TRUE(WriteLockFile("converting", half));
    MutexHandle converted = MutexCreate("converting");
    ASSERT_NE(converted, 0);
    EXPECT_EQ(MutexWait(converted, 2), WaitResult::Acquired);
    EXPECT_TRUE(MutexRelease(converted));
    EXPECT_EQ(MutexQueued(converted), 0u);
    MutexClose(converted);
    // A file of a layout this kit does not know is refused.
    OldLockWords other;
    other.magic = 0x12345678u;
    ASSERT_TRUE(WriteLockFile("unknown", other));
    EXPECT_EQ(MutexCreate("unknown"), 0);
}

// A lock file of the previous layout ("TKM2", whose holder tags this kit
// cannot read) is made new in place only while no other process maps it: one
// that maps it (as a process of that kit would) keeps it as it is, and this
// kit refuses it; once that process has ended, the file is made new and
// serves, though its words name a live holder.
TEST_F(MutexTest, APreviousKitsLockFileIsMadeNewOnlyWhenNoOtherProcessMapsIt) {
    unsigned long long parentStart = 0;
    ASSERT_TRUE(ProcessStat(getppid(), &parentStart, nullptr));
    auto w = std::make_unique<TicketWords>();
    std::memset(w.get(), 0, sizeof *w);
    w->mark = 0x324D4B54u;  // "TKM2"
    w->owner = static_cast<uint64_t>(static_cast<uint32_t>(parentStart)) << 32 | static_cast<uint32_t>(getppid());
    ASSERT_TRUE(WriteLockFile("previous", *w));
    const std::string path = KitPath("lock/previous.lock");
    auto mark = [&path] {
        uint32_t m = 0;
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            EXPECT_EQ(pread(fd, &m, sizeof m, 0), static_cast<ssize_t>(sizeof m));
            close(fd);
        }
        return m;
    };
    int mapped[2];
    ASSERT_EQ(pipe(mapped), 0);
    const pid_t user = fork();
    if (user == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(TicketWords), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        (void)!write(mapped[1], p == MAP_FAILED ? "n" : "y", 1);
        for (;;) pause();
    }
    ASSERT_GT(user, 0);
    char got = 0;
    ASSERT_EQ(read(mapped[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');
    EXPECT_EQ(MutexCreate("previous"), 0);
    EXPECT_EQ(mark(), 0x324D4B54u);
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    close(mapped[0]);
    close(mapped[1]);
    MutexHandle m = MutexCreate("previous");
    ASSERT_NE(m, 0);
    EXPECT_EQ(mark(), 0x334D4B54u);  // "TKM3"
    EXPECT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    EXPECT_TRUE(MutexRelease(m));
    MutexClose(m);
}

TEST_F(MutexTest, LockFileLeftBlockedByTheDeadIsTakenOverByAnyWaiter) {
    const uint32_t dead = DeadPid();
    unsigned long long parentStart = 0, ownStart = 0;
    ASSERT_TRUE(ProcessStat(getppid(), &parentStart, nullptr));
    ASSERT_TRUE(OwnStartTime(&ownStart));
    const auto self = static_cast<uint32_t>(getpid()), parent = static_cast<uint32_t>(getppid());
    constexpr uint32_t kWaiting = 1, kClaimedBy = 0x80000000u;
    struct Case {
        const char* what;
        uint32_t ownerPid, ownerStart;
        uint32_t next;
        uint32_t tag5, state5, pid5;  // the record of ticket 5, the queue's head
        uint64_t holder = 0;          // the holding thread's id | its program's tag << 32
        uint32_t start5 = 0;
    } cases[] = {
        {"a holder that died", dead, 0, 5, 0, 0, 0},
        {"a holder whose pid another process uses now", static_cast<uint32_t>(getppid()),
         static_cast<uint32_t>(parentStart) + 1, 5, 0, 0, 0},
        {"a queued waiter that died", 0, 0, 6, 6, kWaiting, dead},
        {"a taker that died before it filled in its record", 0, 0, 6, 6, kClaimedBy | dead, 0},
        {"a taker that died before it moved the dispenser on", 0, 0, 5, 6, kClaimedBy | dead, 0},
        {"tickets without records (damaged words)", 0, 0, 5 + 300, 0, 0, 0},
        {"a dispenser two billion tickets ahead (damaged words)", 0, 0, 5 + 2000000000u, 0, 0, 0},
        {"an earlier process with this process's id (a restarted container)", self,
         static_cast<uint32_t>(ownStart) + 1, 5, 0, 0, 0},
        {"an earlier program of this process (its thread, another program's tag)", self,
         static_cast<uint32_t>(ownStart), 5, 0, 0, 0, uint64_t{2} << 32 | self},
        {"a live process recorded without a start time", parent, 0, 5, 0, 0, 0},
        {"a queued live process recorded without a start time", 0, 0, 6, 6, kWaiting, parent, 0, 0},
        {"a queued earlier process with this process's id", 0, 0, 6, 6, kWaiting, self, 0,
         static_cast<uint32_t>(ownStart) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "left" + std::to_string(&c - cases);
        auto w = std::make_unique<TicketWords>();
        std::memset(w.get(), 0, sizeof *w);
        w->mark = 0x334D4B54u;  // "TKM3"
        w->owner = static_cast<uint64_t>(c.ownerStart) << 32 | c.ownerPid;
        w->next = c.next;
        w->serving = 5;
        w->records[5].tag = c.tag5;
        w->records[5].state = c.state5;
        w->records[5].pid = c.pid5;
        w->records[5].start = c.start5;
        w->holder = c.holder;
        ASSERT_TRUE(WriteLockFile(name, *w));
        MutexHandle m = MutexCreate(name);
        ASSERT_NE(m, 0);
        ExpectTakenOver(m);
        MutexClose(m);
    }
}

// A holder that died and is not reaped yet (a zombie, which still answers
// kill), and one that is a child forked without exec (which inherits the
// parent's handle and must take the mutex under its own pid): the next waiter
// gets the mutex within a few milliseconds.
TEST_F(MutexTest, HolderThatDiedUnreapedOrForkedWithoutExecIsPassedOver) {
    for (const bool reap : {false, true}) {
        SCOPED_TRACE(reap ? "a forked child, reaped" : "a forked child, not reaped yet");
        MutexHandle m = MutexCreate("mutex");
        ASSERT_NE(m, 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            const char got = MutexWait(m, 2000) == WaitResult::Acquired ? 'y' : 'n';
            (void)!write(fds[1], &got, 1);
            _exit(0);  // without releasing
        }
        ASSERT_GT(child, 0);
        close(fds[1]);
        char got = 0;
        ASSERT_EQ(read(fds[0], &got, 1), 1);
        close(fds[0]);
        ASSERT_EQ(got, 'y');
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (reap ? 0 : WNOWAIT)), 0);
        const uint64_t t0 = MonotonicMs();
        EXPECT_EQ(MutexWait(m, 5000), WaitResult::Acquired);
        const uint64_t took = MonotonicMs() - t0;
        std::printf("passed over after %llu ms\n", static_cast<unsigned long long>(took));
        EXPECT_LT(took, 1000u);
        EXPECT_TRUE(MutexRelease(m));
        if (!reap) waitpid(child, nullptr, 0);
        MutexClose(m);
    }
}

namespace {

// Reads /proc/<pid>/comm (the command name), "" when gone.
std::string CommandOf(pid_t pid) {
    std::string name;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, f)) name = line;
        std::fclose(f);
    }
    return name;
}

// Waits up to ten seconds for cond.
template <typename Cond>
bool Within10s(Cond cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        SleepMs(1);
    }
    return false;
}

}  // namespace

// A hold is judged by the thread that holds it: the main thread of the
// holding process ended (pthread_exit, a zombie main thread) while another
// thread holds: the hold is kept; the holding thread ended by another
// thread's exec (the process lives on with a new program), or by its own
// end in this process: the hold is passed over.
TEST_F(MutexTest, AHoldIsJudgedByTheThreadThatHoldsIt) {
    enum How { kMainEnds, kMainExecs, kThreadEndsHere, kOtherThreadExecs, kOtherThreadExecsAKitProgram };
    for (const How how : {kMainEnds, kMainExecs, kThreadEndsHere, kOtherThreadExecs, kOtherThreadExecsAKitProgram}) {
        SCOPED_TRACE(how == kMainEnds ? "main thread ended" : how == kMainExecs ? "holder gone by exec"
                     : how == kThreadEndsHere ? "holder thread here ended"
                     : how == kOtherThreadExecs ? "main thread holds, another execs a program"
                                                : "main thread holds, another execs a kit program that takes it");
        MutexHandle m = MutexCreate("mutex");
        ASSERT_NE(m, 0);
        if (how == kThreadEndsHere) {
            std::thread([m] { ASSERT_EQ(MutexWait(m, 2000), WaitResult::Acquired); }).join();
            EXPECT_EQ(MutexWait(m, 5000), WaitResult::Acquired);
            EXPECT_TRUE(MutexRelease(m));
            MutexClose(m);
            continue;
        }
        int toParent[2], toChild[2];
        ASSERT_EQ(pipe2(toParent, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0 && (how == kOtherThreadExecs || how == kOtherThreadExecsAKitProgram)) {
            // The main thread holds; the exec gives the exec'ing thread its id.
            const char got = MutexWait(m, 2000) == WaitResult::Acquired ? 'y' : 'n';
            if (how == kOtherThreadExecs) (void)!write(toParent[1], &got, 1);
            if (got != 'y') _exit(1);
            std::thread([&] {
                if (how == kOtherThreadExecs) {
                    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                } else {
                    dup2(toParent[1], 1);  // it writes "held" (or "failed") to the parent
                    execl(TKX_HOLDER_SAME, "tkx_mutex_holder", "mutex", "0", static_cast<char*>(nullptr));
                    if (errno == ENOEXEC) {  // a 32-bit helper on a kernel that runs it only emulated
                        execlp("qemu-i386", "qemu-i386", TKX_HOLDER_SAME, "mutex", "0", static_cast<char*>(nullptr));
                    }
                }
                _exit(3);
            }).detach();
            for (;;) pause();
        }
        if (child == 0) {
            std::atomic<bool> held{false};
            std::thread holder([&] {
                const char got = MutexWait(m, 2000) == WaitResult::Acquired ? 'y' : 'n';
                (void)!write(toParent[1], &got, 1);
                held = true;  // after the word is sent: an exec closes the pipe
                char go = 0;
                (void)!read(toChild[0], &go, 1);  // until the parent asks
                _exit(got == 'y' && MutexRelease(m) ? 0 : 1);
            });
            holder.detach();
            while (!held) SleepMs(1);
            if (how == kMainExecs) {
                execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                _exit(3);
            }
            syscall(SYS_exit, 0);  // this thread alone ends (pthread_exit would unwind through the test)
        }
        ASSERT_GT(child, 0);
        close(toParent[1]);
        close(toChild[0]);
        if (how == kOtherThreadExecsAKitProgram) {
            // The program the process runs now takes the hold of its predecessor.
            char line[16] = {};
            for (size_t n = 0; n + 1 < sizeof line && read(toParent[0], &line[n], 1) == 1 && line[n] != '\n'; ++n) {
            }
            EXPECT_STREQ(line, "held\n");
            EXPECT_EQ(MutexWait(m, 2), WaitResult::Timeout);  // its hold, not one passed over
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            close(toParent[0]);
            close(toChild[1]);
            MutexClose(m);
            continue;
        }
        char got = 0;
        ASSERT_EQ(read(toParent[0], &got, 1), 1);
        ASSERT_EQ(got, 'y');
        if (how == kMainEnds) {
            ASSERT_TRUE(Within10s([&] {
                char state = '?';
                return ProcessStat(child, nullptr, &state) && state == 'Z';
            }));
            EXPECT_EQ(MutexWait(m, 300), WaitResult::Timeout);  // kept through many looks at it
            (void)!write(toChild[1], "g", 1);
            EXPECT_EQ(MutexWait(m, 5000), WaitResult::Acquired);
            EXPECT_TRUE(MutexRelease(m));
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // its release was its own
        } else {
            ASSERT_TRUE(Within10s([&] { return CommandOf(child) == "sleep\n"; }));
            const uint64_t t0 = MonotonicMs();
            EXPECT_EQ(MutexWait(m, 5000), WaitResult::Acquired);
            std::printf("passed over after %llu ms\n", static_cast<unsigned long long>(MonotonicMs() - t0));
            EXPECT_TRUE(MutexRelease(m));
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(toParent[0]);
        close(toChild[1]);
        MutexClose(m);
    }
}

// A queued waiter ended by an exec of another thread of its process (which
// lives on, with its start time, running another program) leaves its record;
// the queue passes it over within seconds of the release, not at the end of
// that program.
TEST_F(MutexTest, AQueuedWaiterEndedByAnExecIsPassedOver) {
    MutexHandle m = MutexCreate("mutex");
    ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::thread([m] { MutexWait(m, 20000); }).detach();
        char c = 0;
        (void)!read(go[0], &c, 1);  // once it is queued
        execl("/bin/sleep", "sleep", "20", static_cast<char*>(nullptr));
        _exit(3);
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    EXPECT_TRUE(QueuedReaches(m, 1));
    (void)!write(go[1], "x", 1);
    close(go[1]);
    EXPECT_TRUE(Within10s([&] { return CommandOf(child) == "sleep\n"; }));
    EXPECT_EQ(MutexQueued(m), 1u);
    EXPECT_TRUE(MutexRelease(m));
    std::atomic<int> got{-1};
    std::atomic<uint64_t> tookMs{0};
    std::thread fresh([&] {
        const uint64_t t0 = MonotonicMs();
        got = MutexWait(m, 15000) == WaitResult::Acquired ? 1 : 0;
        tookMs = MonotonicMs() - t0;
        if (got == 1) MutexRelease(m);
    });
    fresh.join();
    std::printf("a fresh waiter got it after %llu ms\n", static_cast<unsigned long long>(tookMs.load()));
    EXPECT_EQ(got.load(), 1);
    EXPECT_LT(tookMs.load(), 5000u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    MutexClose(m);
}

// A release after the hold was passed over (its thread taken for ended, the
// mutex taken by another) says so and changes nothing: the present hold, of
// another process or of another thread of this one (through another handle
// or the same), keeps its owner and its holder word.
TEST_F(MutexTest, AReleaseOfAHoldPassedOverAnswersFalseAndLeavesThePresentHold) {
    enum Taker { kOtherProcess, kOtherThreadOtherHandle, kOtherThreadSameHandle };
    for (const Taker taker : {kOtherProcess, kOtherThreadOtherHandle, kOtherThreadSameHandle}) {
        SCOPED_TRACE(taker == kOtherProcess ? "another process" : taker == kOtherThreadOtherHandle ? "another thread, another handle" : "another thread, the same handle");
        MutexHandle m = MutexCreate("mutex");
        MutexHandle other = taker == kOtherThreadOtherHandle ? MutexCreate("mutex") : m;
        ASSERT_EQ(MutexWait(m, 2), WaitResult::Acquired);
        const int fd = open(KitPath("lock/mutex.lock").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        auto word = [fd](size_t offset) {
            uint64_t v = 0;
            EXPECT_EQ(pread(fd, &v, sizeof v, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof v));
            return v;
        };
        auto put = [fd](size_t offset, uint64_t v) {
            ASSERT_EQ(pwrite(fd, &v, sizeof v, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof v));
        };
        // Passed over: the holder word cleared, then the owner word.
        put(offsetof(TicketWords, holder), 0);
        put(offsetof(TicketWords, owner), 0);
        std::thread holder;
        std::atomic<bool> release{false};
        std::atomic<int> released{-1};
        std::atomic<int> took{-1};  // read by the holder thread: lives as long as it
        if (taker == kOtherProcess) {
            put(offsetof(TicketWords, owner), DeadPid());  // damaged words: an owner without a holder word
            put(offsetof(TicketWords, holder), uint64_t{7} << 32 | 7);
        } else {
            holder = std::thread([&] {
                took = MutexWait(other, 2) == WaitResult::Acquired ? 1 : 0;
                while (!release) SleepMs(1);
                if (took == 1) released = MutexRelease(other) ? 1 : 0;
            });
            while (took < 0) SleepMs(1);
            if (took != 1) {
                release = true;
                holder.join();
                FAIL() << "the other thread did not take the free mutex";
            }
        }
        const uint64_t owner = word(offsetof(TicketWords, owner)), holderWord = word(offsetof(TicketWords, holder));
        ASSERT_NE(holderWord, 0u);
        EXPECT_FALSE(MutexRelease(m));
        EXPECT_EQ(word(offsetof(TicketWords, owner)), owner);
        EXPECT_EQ(word(offsetof(TicketWords, holder)), holderWord);
        if (taker != kOtherProcess) {
            std::thread([m] { EXPECT_EQ(MutexWait(m, 2), WaitResult::Timeout); }).join();  // still held
            release = true;
            holder.join();
            EXPECT_EQ(released.load(), 1);  // its own release
            EXPECT_EQ(word(offsetof(TicketWords, holder)), 0u);
        }
        close(fd);
        if (other != m) MutexClose(other);
        MutexClose(m);
        if (taker == kOtherProcess) std::remove(KitPath("lock/mutex.lock").c_str());
    }
}

// The median of a batch of waits (microseconds), printed with the longest.
uint64_t MedianUs(std::vector<uint64_t> us, const char* what) {
    if (us.empty()) return ~0ull;
    std::sort(us.begin(), us.end());
    std::printf("%s: median %llu us, longest %llu us\n", what, static_cast<unsigned long long>(us[us.size() / 2]),
                static_cast<unsigned long long>(us.back()));
    return us[us.size() / 2];
}

uint64_t SinceUs(std::chrono::steady_clock::time_point t0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

// A waiter that waits now and then beside a holder that takes the mutex back
// to back (another thread, another process of either width) is served within
// about a millisecond plus a hold: it joins the queue, which the holder does
// not pass. The machine the tests run on may be busy (and the other width's
// helper may run emulated): no wait is refused within a generous bound, and
// of up to three batches one has its median within 20 ms. (That a queued
// waiter comes first is HolderThatReleasesAndAsksAgainComesAfterAQueuedWaiter.)
TEST_F(MutexTest, AnOccasionalWaiterBesideABackToBackHolderIsServed) {
    for (const char* who : {"thread", TKX_HOLDER_SAME, TKX_HOLDER_OTHER}) {
        SCOPED_TRACE(who);
        const bool thread = std::string(who) == "thread";
        if (!thread && !Exists(who)) {
            std::printf("skipping missing helper %s\n", who);
            continue;
        }
        MutexHandle m = MutexCreate("mutex");
        ASSERT_NE(m, 0);
        std::atomic<bool> stop{false};
        std::thread hogThread;
        ChildProcess hog;
        if (thread) {
            hogThread = std::thread([m, &stop] {
                while (!stop) {
                    if (MutexWait(m, 1000) != WaitResult::Acquired) continue;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    MutexRelease(m);
                }
            });
        } else {
            ASSERT_TRUE(hog.Start(who, {"mutex", "hog", "60000"}));
            ASSERT_EQ(hog.Line(), "hogging\n");
        }
        SleepMs(20);
        int refused = 0;
        uint64_t median = ~0ull;
        for (int batch = 0; batch < 3 && median >= 20000; ++batch) {
            std::vector<uint64_t> us;
            for (int i = 0; i < 50; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                if (MutexWait(m, 500) != WaitResult::Acquired) {
                    ++refused;
                    continue;
                }
                us.push_back(SinceUs(t0));
                MutexRelease(m);
                SleepMs(1);
            }
            median = MedianUs(us, "waits beside the holder");
        }
        stop = true;
        if (thread) hogThread.join();
        hog.Kill();
        EXPECT_EQ(refused, 0);
        EXPECT_LT(median, 20000u);
        MutexClose(m);
    }
}

// A waiter joins the queue after a quarter of its bound (a register write's
// 2 ms: 500 us), so that a waiter descheduled once beside a holder that comes
// back at once still has the rest of its bound for the hand-over. With a
// 1 ms bound a waiter takes a ticket at 250 us, where one that queued after
// a fixed millisecond never would: its bound ends first. The waiter's own
// trace shows it (the ticket dispenser moved on), not another thread's look
// at the clock. A waiter kept off the processor from its short sleep until
// its bound has passed takes no ticket either: such a wait (one that
// overran its bound by half) tells nothing, and a machine that busy (other
// programs on every processor) leaves the check undecided.
TEST_F(MutexTest, AWaiterQueuesAfterAQuarterOfItsBound) {
    // bound -> when a waiter joins the queue (us)
    const std::pair<uint64_t, uint64_t> rows[] = {{2000, 500}, {1000, 250}, {4000, 1000}, {5000000, 1000}, {0, 0}};
    for (const auto& [boundUs, queueUs] : rows) EXPECT_EQ(TicketQueueAfterUs(boundUs), queueUs) << boundUs;
    auto w = std::make_unique<TicketWords>();
    constexpr TicketPolicy kRegisterPolicy{100, false};  // as the named mutex waits
    ASSERT_EQ(TicketLock(*w, kRegisterPolicy, 0, nullptr), TicketWait::Acquired);
    int queued = 0, onTime = 0, tries = 0;
    for (; tries < 200 && queued == 0; ++tries) {
        const uint32_t before = __atomic_load_n(&w->next, __ATOMIC_SEQ_CST);
        std::atomic<TicketWait> result{TicketWait::Acquired};
        std::atomic<uint64_t> tookUs{0};
        std::thread waiter([&] {
            const auto t0 = std::chrono::steady_clock::now();
            result = TicketLock(*w, kRegisterPolicy, 1000, nullptr);
            tookUs = SinceUs(t0);
        });
        waiter.join();
        EXPECT_EQ(result.load(), TicketWait::Timeout);
        if (__atomic_load_n(&w->next, __ATOMIC_SEQ_CST) != before) ++queued;
        if (tookUs.load() <= 1500) ++onTime;
    }
    std::printf("a ticket taken in %d of %d waits, %d of them on time\n", queued, tries, onTime);
    EXPECT_EQ(TicketQueued(*w), 0u);
    EXPECT_TRUE(TicketUnlock(*w));
    if (queued == 0 && onTime < tries / 2) GTEST_SKIP() << "undecided: the waiters were kept off the processor";
    EXPECT_GT(queued, 0);
}

namespace {

// The state of thread tid of this process ('S': asleep), '?' when unknown.
char ThreadState(long tid) {
    char state = '?';
    if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r")) {
        char line[512] = {};
        const size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        const char* close = std::strrchr(line, ')');
        if (n > 0 && close != nullptr && close[1] == ' ') state = close[2];
    }
    return state;
}

}  // namespace

// A release wakes the waiter it leaves the mutex to: one asleep outside the
// queue (counted in the sleepers word, on the wake word) or the queue's head
// asleep on its record. The sleepers here are stand-ins that sleep on those
// words as a waiter does, but up to 5 s where a waiter sleeps at most to its
// next look (a millisecond), so a release that wakes nobody shows as a
// sleep that runs out, not as a few hundred microseconds of a hand-over
// (which bench_register_mutex measures). The lock's own waiters take the
// mutex after such a wake in the queue and mutex tests above.
TEST_F(MutexTest, AReleaseWakesTheWaiterAsleepOutsideTheQueueOrAtItsHead) {
    constexpr uint32_t kWaiting = 1, kSleeping = 2;
    unsigned long long ownStart = 0;
    ASSERT_TRUE(ProcessStat(getpid(), &ownStart, nullptr));
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "the queue's head" : "outside the queue");
        auto w = std::make_unique<TicketWords>();
        std::memset(w.get(), 0, sizeof *w);
        ASSERT_EQ(TicketLock(*w, TicketPolicy{100, false}, 0, nullptr), TicketWait::Acquired);
        uint32_t* word = nullptr;
        uint32_t expected = 0;
        if (queued) {
            TicketRecord& head = w->records[0];  // ticket 0, the head
            head.pid = TicketPid();
            head.start = static_cast<uint32_t>(ownStart);
            head.state = kSleeping;
            head.tag = 1;
            w->next = 1;
            word = &head.state;
            expected = kSleeping;
        } else {
            __atomic_fetch_add(&w->sleepers, 1, __ATOMIC_SEQ_CST);
            word = &w->wake;
            expected = __atomic_load_n(&w->wake, __ATOMIC_SEQ_CST);
        }
        std::atomic<long> tid{0};
        std::atomic<int> slept{-2};  // the futex wait's errno (0: woken)
        std::thread sleeper([&] {
            tid = syscall(SYS_gettid);
            struct timespec fiveSeconds {5, 0};
            const long r = syscall(SYS_futex, word, FUTEX_WAIT, expected, &fiveSeconds, nullptr, 0);
            slept = r == 0 ? 0 : errno;
        });
        while (tid == 0) std::this_thread::yield();
        for (int i = 0; i < 5000 && ThreadState(tid) != 'S'; ++i) SleepMs(1);
        EXPECT_TRUE(TicketUnlock(*w));
        sleeper.join();
        // Woken, or the release changed the word before the stand-in slept.
        EXPECT_TRUE(slept == 0 || slept == EAGAIN) << "futex wait ended with errno " << slept.load();
        if (queued) {
            EXPECT_EQ(__atomic_load_n(word, __ATOMIC_SEQ_CST), kWaiting);
        } else {
            EXPECT_EQ(__atomic_load_n(word, __ATOMIC_SEQ_CST), expected + 1);
        }
        EXPECT_EQ(TicketHolder(*w), 0u);
    }
}

// A mutex held by another thread of the parent at a fork is free in the
// child (that thread does not live on there); the parent's hold goes on.
tkx::platform::ForkFreeMutex g_forkFree;

TEST(ForkFreeMutex, AChildFindsItFreeThoughAParentThreadHeldItAtTheFork) {
    std::atomic<int> step{0};  // 1: held; 2: may release
    std::thread holder([&] {
        std::lock_guard<tkx::platform::ForkFreeMutex> hold(g_forkFree);
        step = 1;
        while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    if (child == 0) {
        const bool free = g_forkFree.try_lock();
        if (free) g_forkFree.unlock();
        _exit(free ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child found it held";
    EXPECT_FALSE(g_forkFree.try_lock());  // still the parent thread's
    step = 2;
    holder.join();
    EXPECT_TRUE(g_forkFree.try_lock());
    g_forkFree.unlock();
}
