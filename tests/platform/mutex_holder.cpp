// A helper process for the named-mutex tests (started in both widths), in the
// kit folder of TKX_HOME:
//   tkx_mutex_holder NAME MS          takes the mutex, writes "held" on stdout,
//                                     keeps it MS milliseconds (0: until killed)
//   tkx_mutex_holder NAME queue LABEL waits for the mutex (up to 20 s), appends
//                                     LABEL to <kit>/order while holding it,
//                                     releases it and ends (0 when it got it)
//   tkx_mutex_holder NAME contend MS  for MS milliseconds waits for the mutex
//                                     2 ms at a time, as a register write does,
//                                     and releases it at once when it gets it;
//                                     then prints "gaveup N acquired M"
//   tkx_mutex_holder NAME hog MS      writes "hogging", then for MS milliseconds
//                                     takes the mutex back to back, holding
//                                     it a few microseconds each time; then
//                                     prints "holds N"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tkx_mutex_holder NAME MS | NAME queue LABEL | NAME contend MS | NAME hog MS\n");
        return 2;
    }
    using namespace tkx::platform;
    MutexHandle m = MutexCreate(argv[1]);
    if (std::string(argv[2]) == "queue") {
        if (argc < 4 || m == 0 || MutexWait(m, 20000) != WaitResult::Acquired) return 1;
        FILE* f = std::fopen(KitPath("order").c_str(), "a");
        if (f) {
            std::fprintf(f, "%s\n", argv[3]);
            std::fclose(f);
        }
        MutexRelease(m);
        MutexClose(m);
        return f ? 0 : 1;
    }
    if (std::string(argv[2]) == "contend") {
        if (argc < 4 || m == 0) return 1;
        const uint64_t end = MonotonicMs() + static_cast<uint64_t>(std::strtol(argv[3], nullptr, 10));
        unsigned gaveUp = 0, acquired = 0;
        while (MonotonicMs() < end) {
            if (MutexWait(m, 2) == WaitResult::Acquired) {
                ++acquired;
                MutexRelease(m);
            } else {
                ++gaveUp;
            }
        }
        std::printf("gaveup %u acquired %u\n", gaveUp, acquired);
        MutexClose(m);
        return 0;
    }
    if (std::string(argv[2]) == "hog") {
        if (argc < 4 || m == 0) return 1;
        std::printf("hogging\n");
        std::fflush(stdout);
        const uint64_t end = MonotonicMs() + static_cast<uint64_t>(std::strtol(argv[3], nullptr, 10));
        unsigned holds = 0;
        while (MonotonicMs() < end) {
            if (MutexWait(m, 1000) != WaitResult::Acquired) continue;
            ++holds;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
            while (std::chrono::steady_clock::now() < until) {
            }
            MutexRelease(m);
        }
        std::printf("holds %u\n", holds);
        MutexClose(m);
        return 0;
    }
    if (m == 0 || MutexWait(m, 5000) != WaitResult::Acquired) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    long ms = std::strtol(argv[2], nullptr, 10);
    if (ms <= 0) {
        for (;;) SleepMs(1000);
    }
    SleepMs(static_cast<uint32_t>(ms));
    MutexRelease(m);
    MutexClose(m);
    return 0;
}
