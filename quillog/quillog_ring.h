// The logging library's store, shared by its exports (quillog.cpp) and the
// read-back entry points of the kit's tests (quillog_testing.cpp).
#ifndef TKX_QUILLOG_RING_H
#define TKX_QUILLOG_RING_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tkx::quillog {

constexpr uint32_t kMaxText = 255;   // callers format into 256-byte buffers
constexpr uint32_t kRingSize = 256;  // records kept; callers look back at most 10

struct Stored {
    uint8_t level;
    uint32_t module;
    uint32_t number;
    uint32_t length;
    char text[kMaxText + 1];
};

struct Mirror {
    bool ready = false;  // the setting has been read
    FILE* file = nullptr;
    bool ownsFile = false;  // false for stderr
    std::string reported;   // the last reason given on stderr for no mirror
};

struct State {
    std::mutex lock;
    Stored ring[kRingSize];
    uint64_t total = 0;   // records ever stored; record s sits at ring[(s - 1) % kRingSize]
    uint32_t kept = 0;    // records since the last clear still in the ring
    uint16_t motionVersion[4] = {0, 0, 0, 0};
    Mirror mirror;
};

// The process's one store.
State& TheState();
// Reads TKX_LOG and opens the mirror it names. Called with the lock held.
void OpenMirror(Mirror& m);
// The ring slot of the record at LOG_GetLog index, or null. Lock held.
const Stored* ByIndex(const State& s, int32_t index);
// The ring slot of the record with sequence number seq, or null. Lock held.
const Stored* BySeq(const State& s, uint64_t seq);

}  // namespace tkx::quillog

#endif
