// A hundred start-ups and shutdowns leave no thread, socket, file descriptor
// or lock behind: counted in this process before and after.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/locks.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/workthread.h"
#include "startup_fixture.h"

using namespace tkx;

namespace {

struct Counts {
    int threads = 0;
    int descriptors = 0;
    int sockets = 0;
    bool operator==(const Counts& o) const {
        return threads == o.threads && descriptors == o.descriptors && sockets == o.sockets;
    }
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{threads " << c.threads << ", descriptors " << c.descriptors << ", sockets "
              << c.sockets << "}";
}

int CountEntries(const char* dir, bool socketsOnly) {
    int n = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (socketsOnly) {
            char target[256] = {};
            const std::string link = std::string(dir) + "/" + e->d_name;
            const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len <= 0 || std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) != 0)
                continue;
        }
        ++n;
    }
    closedir(d);
    return n;
}

// The directory stream itself holds one descriptor while the count runs.
Counts Now() {
    return {CountEntries("/proc/self/task", false), CountEntries("/proc/self/fd", false) - 1,
            CountEntries("/proc/self/fd", true)};
}

// The host ends a connection's serving thread once the client closed it:
// waits (bounded) until the counts are back at the baseline.
Counts SettleTo(const Counts& baseline) {
    const uint64_t deadline = platform::MonotonicMs() + 20000;
    Counts c = Now();
    while (!(c == baseline) && platform::MonotonicMs() < deadline) {
        platform::SleepMs(10);
        c = Now();
    }
    return c;
}

// The counts once they have stopped changing (three equal samples 50 ms
// apart, bounded): a serving thread of the host may still be ending.
Counts StableNow() {
    const uint64_t deadline = platform::MonotonicMs() + 5000;
    Counts last = Now();
    int same = 0;
    while (same < 2 && platform::MonotonicMs() < deadline) {
        platform::SleepMs(50);
        const Counts c = Now();
        same = (c == last) ? same + 1 : 0;
        last = c;
    }
    return last;
}

class StartupCycles : public test::StartupTest {};

TEST_F(StartupCycles, AHundredStartsAndExitsLeaveNothingBehind) {
    // One cycle first: the service is installed and started, and the lazily
    // made parts of the kit exist from then on.
    ASSERT_EQ(AXC_Init(), 0) << StartRecord(seq_);
    ASSERT_EQ(AXC_Exit(), 0);
    for (int c = 0; c < host_->CardCount(); ++c) {
        for (int i = 0; i < 500 && host_->Connections(c, pid_) != 0; ++i) platform::SleepMs(10);
    }
    const Counts baseline = StableNow();

    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        const uint64_t seq = QLT_Sequence();
        ASSERT_EQ(AXC_Init(), 0) << "cycle " << i << ": " << StartRecord(seq);
        ASSERT_TRUE(core::MCCP_WorkThreadRunning());
        ASSERT_EQ(AXC_Exit(), 0) << "cycle " << i;
    }
    EXPECT_EQ(SettleTo(baseline), baseline);
    EXPECT_FALSE(core::MCCP_WorkThreadRunning());
    EXPECT_FALSE(core::MCCP_StartupResourcesOpen());
    for (int c = 0; c < host_->CardCount(); ++c) {
        EXPECT_FALSE(host_->IsRegistered(c, pid_)) << c;
        EXPECT_EQ(host_->Connections(c, pid_), 0) << c;
    }
    // No lock is held: the register mutex is free for anyone, and this thread
    // holds no axis or card lock.
    const platform::MutexHandle m = platform::MutexCreate("mutex");
    ASSERT_NE(m, 0);
    EXPECT_EQ(platform::MutexWait(m, 0), platform::WaitResult::Acquired);
    platform::MutexRelease(m);
    platform::MutexClose(m);
    for (int32_t a = 1; a <= core::kMaxAxes; ++a) EXPECT_FALSE(core::HoldsAxisLock(a)) << a;
    for (int32_t c = 1; c <= core::kMaxCards; ++c) EXPECT_FALSE(core::HoldsCardLock(c)) << c;
}

}  // namespace
