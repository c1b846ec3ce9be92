// A process-private lock for short critical sections on the request path
// (a table lookup, a register access of the card host): it spins briefly
// before sleeping on a futex, so two requests that meet cost no context
// switch. std::mutex sleeps at once, which on a busy machine turned every
// collision into two system calls and a wake-up.
#pragma once

#include <cstdint>

#include "futex.h"

namespace tkx::platform {

class SpinMutex {
public:
    SpinMutex() = default;
    SpinMutex(const SpinMutex&) = delete;
    SpinMutex& operator=(const SpinMutex&) = delete;

    void lock() {
        using namespace platform::shared;
        for (int i = 0; i < kSpins; ++i) {
            if (Load(word_) == 0 && Cas(word_, 0, 1)) return;
            CpuRelax();
        }
        // 2: held, and somebody may sleep on it.
        while (Exchange(word_, 2) != 0) FutexWait(word_, 2, kSliceUs);
    }
    bool try_lock() { return shared::Cas(word_, 0, 1); }
    void unlock() {
        if (shared::Exchange(word_, 0) == 2) shared::FutexWake(word_, 1);
    }

private:
    static constexpr int kSpins = 2000;
    static constexpr uint64_t kSliceUs = 100000;  // a sleeper looks again this often
    uint32_t word_ = 0;
};

}  // namespace tkx::platform
