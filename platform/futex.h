// Words shared between processes through a memory mapping: sequentially
// consistent access and bounded futex waits. The words are 32 bits wide, so a
// 32-bit and a 64-bit process meet on the same layout. Used by the named
// mutex and the shared-memory device requests (and their card host).
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tkx::platform::shared {

inline uint32_t Load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); }
inline void Store(uint32_t& w, uint32_t v) { __atomic_store_n(&w, v, __ATOMIC_SEQ_CST); }
inline bool Cas(uint32_t& w, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(&w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline uint32_t FetchAdd(uint32_t& w, uint32_t v) { return __atomic_fetch_add(&w, v, __ATOMIC_SEQ_CST); }
inline uint32_t Exchange(uint32_t& w, uint32_t v) { return __atomic_exchange_n(&w, v, __ATOMIC_SEQ_CST); }

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

inline uint64_t NowUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Sleeps while w holds expected, at most timeoutUs (a wake, a change of the
// word, a signal or the bound end it). Not a private futex: the word may be
// in memory that another process maps.
inline void FutexWait(uint32_t& w, uint32_t expected, uint64_t timeoutUs) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000u);
    ts.tv_nsec = static_cast<long>((timeoutUs % 1000000u) * 1000u);
    syscall(SYS_futex, &w, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

// Wakes up to count sleepers on w; returns how many it woke.
inline long FutexWake(uint32_t& w, int count = INT_MAX) {
    const long woken = syscall(SYS_futex, &w, FUTEX_WAKE, count, nullptr, nullptr, 0);
    return woken < 0 ? 0 : woken;
}

}  // namespace tkx::platform::shared
