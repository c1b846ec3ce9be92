// Wire format of a device socket between the platform layer and the card
// host. Fixed-width little-endian 32-bit fields, the same for 32-bit and
// 64-bit peers.
//
// A connection's first request is the set-up (kAttachCard): the host answers
// with the descriptors of the cards' shared state and of the card's flash
// files (SCM_RIGHTS) and the card's index in `reserved`; from then on the
// client runs its requests on that state in its own threads, and the socket
// stays to keep the process's registration and to tell either side that the
// other is gone. A request can also go over the socket as one message
// (header and input) answered by one (header and output): when the host
// declines the set-up, or while a test's hook must see every request.
#pragma once

#include <cstdint>

namespace tkx::devwire {

constexpr uint32_t kMagic = 0x32584B54u;  // "TKX2"
constexpr uint32_t kMaxBuffer = 65536u;
// Set-up request: answered with status 0, the card's index in `reserved` and
// three descriptors (state, product flash, user flash), or a status 1 when
// the host keeps its cards to itself.
constexpr uint32_t kAttachCard = 0xFFFF0002u;

struct Request {
    uint32_t magic;
    uint32_t code;     // I/O control code
    uint32_t inSize;   // bytes of input that follow
    uint32_t outSize;  // room for the reply
    uint32_t seq;      // echoed in the reply
    uint32_t reserved;
};

struct Reply {
    uint32_t status;    // 0 success, else a failure (the request failed)
    uint32_t returned;  // bytes of output that follow, at most outSize
    uint32_t seq;       // the request's
    uint32_t reserved;  // set-up: the card's index in the shared state
};

static_assert(sizeof(Request) == 24 && sizeof(Reply) == 16, "wire headers");

}  // namespace tkx::devwire
