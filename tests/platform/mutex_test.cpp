// The named mutex: shared across processes of both widths, freed when its
// holder dies, exclusive between threads, private to one kit folder.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit_fixture.h"
#include "platform.h"

using namespace tkx::platform;

namespace {

// A holder process started with popen-like plumbing: its pid and its stdout.
struct Holder {
    pid_t pid = -1;
    FILE* out = nullptr;

    bool Start(const std::string& exe, const char* ms) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            tkx::test::ExecProgram(exe, {exe, "mutex", ms});
        }
        close(fds[1]);
        out = fdopen(fds[0], "r");
        char line[32] = {};
        return pid > 0 && out && std::fgets(line, sizeof line, out) && std::string(line) == "held\n";
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Holder() {
        Kill();
        if (out) fclose(out);
    }
};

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
        Holder holder;
        ASSERT_TRUE(holder.Start(exe, "0"));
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
