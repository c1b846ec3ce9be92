// A legacy application: starts the kit through the legacy API, moves axis 1
// by 500 pulses at the constant speed, waits (bounded) until it stands there
// and closes. The exit code tells which step failed (0: all went well).
// Started by the tests in either width against the test's cards.
#include <chrono>
#include <cstdio>
#include <thread>

#include "tkx/ravik.h"
#include "tkx/sendra.h"

int main() {
    const int32_t axes = auto_set();
    if (axes <= 0) return 10;
    if (init_board() <= 0) return 11;
    if (con_pmove(1, 500.0) != 0) return 12;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double position = 0.0;
    while (position != 500.0) {
        if (AXC_ReadActualPosition(1, &position) != 0) return 13;
        if (std::chrono::steady_clock::now() > deadline) return 14;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("axes %d position %.1f\n", axes, position);
    return exit_set() == 0 ? 0 : 15;
}
