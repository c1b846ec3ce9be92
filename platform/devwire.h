// Wire format of a device request between the platform layer and the card
// host. Fixed-width little-endian fields, the same for 32-bit and 64-bit peers.
#pragma once

#include <cstdint>

namespace tkx::devwire {

constexpr uint32_t kMagic = 0x444B5854u;  // "TKXD"
constexpr uint32_t kMaxBuffer = 65536u;

struct Request {
    uint32_t magic;
    uint32_t code;     // I/O control code
    uint32_t inSize;   // bytes of input that follow
    uint32_t outSize;  // room for the reply
};

struct Reply {
    uint32_t status;    // 0 success, else a failure (the request failed)
    uint32_t returned;  // bytes of output that follow, at most outSize
};

static_assert(sizeof(Request) == 16 && sizeof(Reply) == 8, "wire headers");

}  // namespace tkx::devwire
