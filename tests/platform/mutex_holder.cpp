// Holds the named mutex of the kit folder in TKX_HOME: takes it, writes "held"
// on stdout, then keeps it for the given milliseconds (0: until killed).
#include <cstdio>
#include <cstdlib>

#include "platform.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tkx_mutex_holder NAME MS\n");
        return 2;
    }
    using namespace tkx::platform;
    MutexHandle m = MutexCreate(argv[1]);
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
