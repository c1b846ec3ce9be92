// A child forked while threads of its parent are inside the library: its
// AXC_Exit returns at once, whatever locks those threads held at the fork
// (axis command, admission and card locks, busy bytes, the register mutex's
// handle, the log's lock with TKX_LOG set to a file), and it logs; it lets go
// of its copies of the parent's connections and leaves the parent started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "startup_fixture.h"
#include "tkx/quillog.h"

using namespace tkx;

namespace {

constexpr int kChildren = 20;
// A child's AXC_Exit normally takes milliseconds; a lock left held costs it
// at least a second (the register mutex's handle), 30 s (an axis command
// lock) or for ever (the log's lock). Under qemu-user a busy machine made it
// take 570 ms: there the bound is 3 s, and the native builds keep the
// second.
int64_t ExitBoundMs() { return test::RunsEmulated() ? 3000 : 1000; }
constexpr uint32_t kChildLine = 77;  // the child's own line after its AXC_Exit

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The last child then starts the library on its own and commands every
// axis and an output.
// 0 when AXC_Init, a position set on every axis, an output write and AXC_Exit
// all succeed within 10 s (a lock left held would cost 30 s).
int StartsOnItsOwn() {
    const int64_t start = NowMs();
    if (AXC_Init() != 0) return 2;
    for (int32_t axis = 1; axis <= 12; ++axis)
        if (AXC_SetPosition(axis, 0, 1) != 0) return 3;
    if (AXC_WriteDigitalOutput(3, 1, 1) != 0) return 4;
    if (AXC_Exit() != 0) return 5;
    return NowMs() - start < 10000 ? 0 : 6;
}

class ForkedChild : public test::StartedTest {
protected:
    void SetUp() override {
        logPath_ = kit_.file("kit.log");
        setenv("TKX_LOG", logPath_.c_str(), 1);
        ASSERT_EQ(QLT_ReloadMirror(), 1);
        StartedTest::SetUp();
    }
    void TearDown() override {
        StartedTest::TearDown();
        unsetenv("TKX_LOG");
        QLT_ReloadMirror();
    }
    std::string logPath_;
};

// Per child, in memory shared with the children: the milliseconds its
// AXC_Exit took (-1 while it runs) and its result.
struct ChildRecord {
    std::atomic<int64_t> exitMs;
    std::atomic<int32_t> result;
};

TEST_F(ForkedChild, EveryChildForkedWhileThreadsReadWriteAndLogExitsWithinASecond) {
    void* shared = mmap(nullptr, sizeof(ChildRecord) * kChildren, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* records = static_cast<ChildRecord*>(shared);
    for (int i = 0; i < kChildren; ++i) {
        records[i].exitMs = -1;
        records[i].result = 99;
    }

    // Three threads inside the library all the time: one reads axes and
    // inputs, one writes positions and outputs (axis command, admission and
    // card locks, busy bytes, the register mutex), one logs.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, writes{0}, lines{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            double p = 0;
            uint32_t v = 0;
            for (int32_t axis = 1; axis <= 12; ++axis) reads += AXC_ReadActualPosition(axis, &p) == 0;
            reads += AXC_ReadDigitalInput(3, 1, &v) == 0;
        }
    });
    threads.emplace_back([&] {
        for (uint32_t n = 0; !stop; ++n) {
            for (int32_t axis = 1; axis <= 12; ++axis) writes += AXC_SetPosition(axis, 0, n % 100) == 0;
            writes += AXC_WriteDigitalOutput(3, 1 + n % 8, n & 1) == 0;
        }
    });
    threads.emplace_back([&] {
        for (uint32_t n = 0; !stop; ++n) {
            LOG_SetLog(2, 0x7777, n, "parent line", 11);
            ++lines;
        }
    });
    while (reads < 100 || writes < 100 || lines < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // One child at a time, beside the three threads: a child's AXC_Exit is
    // awaited (40 s, beyond a lock's 30 s bound) before the next fork, and
    // one that overran the bound ends the forks.
    // Under qemu-user a forked child of a process with threads cannot start
    // threads (the work thread) reliably: there the last child does not start again.
    const bool restarts = !test::RunsEmulated();
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int64_t start = NowMs();
            const int32_t r = AXC_Exit();
            records[i].result = r;
            records[i].exitMs = NowMs() - start;
            const std::string line = "child " + std::to_string(i) + " exited";
            LOG_SetLog(2, 0x7777, kChildLine, line.c_str(), static_cast<uint32_t>(line.size()));
            _exit(i == kChildren - 1 && restarts ? StartsOnItsOwn() : 0);
        }
        children.push_back(child);
        const int64_t until = NowMs() + 40000;
        while (records[i].exitMs.load() < 0 && NowMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t ms = records[i].exitMs.load();
        if (ms < 0 || ms >= ExitBoundMs()) break;
    }
    stop = true;
    for (auto& t : threads) t.join();

    // Waits for the children to end; one that still runs after 60 s is stuck
    // (on the log's lock, say), and ended.
    const int64_t deadline = NowMs() + 60000;
    int ended = 0;
    for (pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (NowMs() >= deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit status " << status;
        ended += WIFEXITED(status);
    }
    EXPECT_EQ(ended, kChildren);
    int64_t slowest = 0;
    for (int i = 0; i < static_cast<int>(children.size()); ++i) {
        const int64_t ms = records[i].exitMs.load();
        EXPECT_GE(ms, 0) << "child " << i << ": AXC_Exit never returned";
        EXPECT_LT(ms, ExitBoundMs()) << "child " << i;
        EXPECT_EQ(records[i].result.load(), 0) << "child " << i;
        slowest = std::max(slowest, ms);
    }
    std::printf("slowest child AXC_Exit: %lld ms\n", static_cast<long long>(slowest));

    // Each child logged after its AXC_Exit, to the mirror file too.
    std::ifstream log(logPath_);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    for (int i = 0; i < kChildren; ++i)
        EXPECT_NE(text.find("child " + std::to_string(i) + " exited\n"), std::string::npos) << i;
    munmap(shared, sizeof(ChildRecord) * kChildren);

    // The children let go of their copies only: no child detached on this
    // process's connection to the service (the one detach is the restarted
    // child's, on its own), and this process is still started, registered
    // with every card, and attached to the service.
    std::ifstream journal(platform::KitPath("svc/journal"));
    int detaches = 0;
    for (std::string l; std::getline(journal, l);)
        detaches += l.find("command=0x400 paramLength=0 ") != std::string::npos;
    EXPECT_EQ(detaches, restarts ? 1 : 0);
    EXPECT_EQ(AXC_SetPosition(1, 0, 5), 0);
    for (int c = 0; c < host_->CardCount(); ++c) EXPECT_TRUE(host_->IsRegistered(c, pid_)) << c;
    EXPECT_EQ(AXC_Exit(), 0);
}

}  // namespace
