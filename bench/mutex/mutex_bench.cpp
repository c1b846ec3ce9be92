// The register mutex ("mutex" of a private kit folder) as register writes use
// it, with the machine's load average beside each figure:
//
// occasional writer: one write (2 ms bound, a hold of H us) every millisecond
//   beside a writer in another process that writes back to back (the same
//   bound and hold). Prints the occasional writer's refusals per 1,000, its
//   median, 99th-percentile and longest wait, and the busy writer's writes
//   per second and refusals. Goal: at most 1 refusal in 1,000 while the load
//   average is below half the processors.
// hand-over: release to hold of a waiter asleep outside the queue (the
//   mutex held 0.4 ms: past the waiter's spin, before it queues) and of the
//   queue's head asleep (held 5 ms); the median, 99th percentile and longest
//   of the rounds in which the lock words showed the waiter asleep at the
//   release. A release that wakes nobody leaves the sleeper to its next look,
//   up to a millisecond later.
//
//   bench_register_mutex [--seconds S] [--hold-us H] [--load N] [--rounds R]
//
// S seconds of occasional writes (default 10: 10,000 writes), H the hold of
// every write (default 5), N busy processes started as an outside load for
// the whole run (default 0), R hand-over rounds of each kind (default 300).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_kit.h"
#include "futex.h"
#include "platform.h"
#include "ticket_lock.h"

namespace {

using tkx::bench::LoadAverage;

using namespace tkx::platform;
using Clock = std::chrono::steady_clock;

uint64_t SinceUs(Clock::time_point t0) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

void Hold(uint32_t us) {
    const auto until = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < until) {
    }
}

uint64_t Percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counters the busy writer (a forked child) shares with this process.
struct Shared {
    std::atomic<uint32_t> started;
    std::atomic<uint32_t> stop;
    std::atomic<uint64_t> writes;
    std::atomic<uint64_t> refused;
};

[[noreturn]] void BusyWriter(Shared* sh, uint32_t holdUs) {
    MutexHandle m = MutexCreate("mutex");
    if (m == 0) _exit(1);
    sh->started = 1;
    uint64_t writes = 0, refused = 0;
    while (sh->stop.load(std::memory_order_relaxed) == 0) {
        if (MutexWait(m, 2) != WaitResult::Acquired) {
            ++refused;
            continue;
        }
        Hold(holdUs);
        MutexRelease(m);
        ++writes;
    }
    sh->writes = writes;
    sh->refused = refused;
    MutexClose(m);
    _exit(0);
}

void OccasionalWriter(double seconds, uint32_t holdUs) {
    auto* sh = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sh == MAP_FAILED) return;
    new (sh) Shared{};
    const pid_t busy = fork();
    if (busy == 0) BusyWriter(sh, holdUs);
    for (int i = 0; i < 5000 && sh->started == 0; ++i) SleepMs(1);
    MutexHandle m = MutexCreate("mutex");
    SleepMs(20);
    const std::string before = LoadAverage();
    std::vector<uint64_t> us;
    uint64_t refused = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    auto next = t0;
    while (next < end) {
        std::this_thread::sleep_until(next);
        const auto w0 = Clock::now();
        if (MutexWait(m, 2) == WaitResult::Acquired) {
            us.push_back(SinceUs(w0));
            Hold(holdUs);
            MutexRelease(m);
        } else {
            us.push_back(SinceUs(w0));
            ++refused;
        }
        next = std::max(next + std::chrono::milliseconds(1), Clock::now());
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    sh->stop = 1;
    int status = 0;
    waitpid(busy, &status, 0);
    MutexClose(m);
    const double per1000 = us.empty() ? 0.0 : 1000.0 * static_cast<double>(refused) / static_cast<double>(us.size());
    std::printf("occasional writer, one write a ms (2 ms bound, hold %u us) beside a back-to-back writer:\n", holdUs);
    std::printf("  writes %zu, refused %llu (%.2f per 1,000), wait median %llu us, p99 %llu us, longest %llu us\n",
                us.size(), static_cast<unsigned long long>(refused), per1000,
                static_cast<unsigned long long>(Percentile(us, 0.5)),
                static_cast<unsigned long long>(Percentile(us, 0.99)),
                static_cast<unsigned long long>(Percentile(us, 1.0)));
    std::printf("  busy writer: %.0f writes/s, refused %llu; load average %s before, %s after\n",
                static_cast<double>(sh->writes.load()) / took, static_cast<unsigned long long>(sh->refused.load()),
                before.c_str(), LoadAverage().c_str());
    const unsigned cpus = std::thread::hardware_concurrency();
    const bool quiet = std::atof(before.c_str()) < cpus / 2.0 && std::atof(LoadAverage().c_str()) < cpus / 2.0;
    std::printf("  goal <= 1 refused per 1,000 (load below %u): %s\n", cpus / 2,
                !quiet ? "not judged (load too high)" : per1000 <= 1.0 ? "met" : "not met");
    munmap(sh, sizeof(Shared));
}

// The lock words of the mutex, mapped here to see whether the waiter sleeps.
TicketWords* MapWords() {
    const int fd = open(KitPath("lock/mutex.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(TicketWords), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<TicketWords*>(p);
}

constexpr uint32_t kSleepingRecord = 2;  // a queued record whose owner sleeps on it

bool Asleep(TicketWords& w, bool queued) {
    using namespace shared;
    const uint32_t s = Load(w.serving);
    if (!queued) return Load(w.next) == s && Load(w.sleepers) != 0;
    return Load(w.next) != s && Load(w.records[s % kTicketRecords].state) == kSleepingRecord;
}

void HandOver(const char* what, bool queued, uint32_t holdUs, int rounds) {
    MutexHandle m = MutexCreate("mutex");
    TicketWords* w = MapWords();
    if (m == 0 || w == nullptr) return;
    const std::string before = LoadAverage();
    std::vector<uint64_t> us;
    for (int r = 0; r < rounds; ++r) {
        if (MutexWait(m, 1000) != WaitResult::Acquired) continue;
        std::atomic<bool> started{false};
        std::atomic<uint64_t> tookUs{~0ull};
        Clock::time_point releasedAt;
        std::atomic<bool> released{false};
        std::thread waiter([&] {
            started = true;
            if (MutexWait(m, 5000) != WaitResult::Acquired) return;
            if (released) tookUs = SinceUs(releasedAt);
            MutexRelease(m);
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
        const bool asleep = Asleep(*w, queued);
        releasedAt = Clock::now();
        released = true;
        MutexRelease(m);
        waiter.join();
        if (asleep && tookUs != ~0ull) us.push_back(tookUs);
    }
    std::printf("hand-over, release to hold, %s (held %u us): %zu of %d rounds asleep at the release;"
                " median %llu us, p99 %llu us, longest %llu us; load average %s before, %s after\n",
                what, holdUs, us.size(), rounds, static_cast<unsigned long long>(Percentile(us, 0.5)),
                static_cast<unsigned long long>(Percentile(us, 0.99)),
                static_cast<unsigned long long>(Percentile(us, 1.0)), before.c_str(), LoadAverage().c_str());
    munmap(w, sizeof(TicketWords));
    MutexClose(m);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int load = 0, rounds = 300;
    uint32_t holdUs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--load") load = std::atoi(argv[i + 1]);
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--hold-us") holdUs = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: bench_register_mutex [--seconds S] [--hold-us H] [--load N] [--rounds R]\n");
            return 2;
        }
    }
    tkx::bench::BenchKit kit;
    if (!kit.ok() || seconds <= 0 || rounds < 1) return 1;
    std::vector<pid_t> busy;
    for (int i = 0; i < load; ++i) {
        const pid_t p = fork();
        if (p == 0) {
            volatile uint64_t spins = 0;
            for (;;) spins = spins + 1;
        }
        busy.push_back(p);
    }
    std::printf("%u processors, %d busy processes\n", std::thread::hardware_concurrency(), load);
    std::fflush(stdout);
    OccasionalWriter(seconds, holdUs);
    HandOver("a waiter asleep outside the queue", false, 400, rounds);
    HandOver("the queue's head asleep", true, 5000, rounds);
    for (pid_t p : busy) kill(p, SIGKILL);
    for (pid_t p : busy) waitpid(p, nullptr, 0);
    return 0;
}
