// Wire format of a device request between the platform layer and the card
// host. Fixed-width little-endian 32-bit fields, the same for 32-bit and
// 64-bit peers.
//
// Over the socket a request is one message (header and input) and so is its
// reply (header and output). A connection may then hand the host a shared
// request slot (a request of code kAttachSlot carrying a memory file
// descriptor): from then on requests go through the slot, and the socket only
// tells either side that the other is gone.
#pragma once

#include <cstdint>

namespace tkx::devwire {

constexpr uint32_t kMagic = 0x32584B54u;  // "TKX2"
constexpr uint32_t kMaxBuffer = 65536u;
// Set-up request: the descriptor of a shared slot rides along (SCM_RIGHTS).
// Answered with status 0 when the host serves the slot from now on.
constexpr uint32_t kAttachSlot = 0xFFFF0001u;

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
    uint32_t reserved;
};

static_assert(sizeof(Request) == 24 && sizeof(Reply) == 16, "wire headers");

// The shared request slot: this header, then kMaxBuffer bytes of data (input
// in, output back). state is the doorbell (a futex word both sides wait on).
enum SlotState : uint32_t { kSlotIdle = 0, kSlotPosted = 1, kSlotReplied = 2 };
constexpr uint32_t kSlotMagic = 0x534B5854u;  // "TXKS"

struct SlotHeader {
    uint32_t magic;
    uint32_t size;  // bytes of the whole slot
    uint32_t state;
    uint32_t seq;  // of the posted request
    uint32_t code;
    uint32_t inSize;
    uint32_t outSize;
    uint32_t replySeq;  // of the request answered
    uint32_t status;
    uint32_t returned;
    uint32_t hostSleeping;    // the host sleeps on state: wake it when posting
    uint32_t clientSleeping;  // the client sleeps on state: wake it when replying
    uint32_t reserved[4];
};
static_assert(sizeof(SlotHeader) == 64, "slot header");
constexpr uint32_t kSlotSize = sizeof(SlotHeader) + kMaxBuffer;
// The seals a slot's file carries when it is handed over (F_SEAL_SHRINK,
// F_SEAL_GROW, F_SEAL_SEAL): its size stays for good. The host refuses a slot
// without them.
constexpr int kSlotSeals = 0x0002 | 0x0004 | 0x0001;

}  // namespace tkx::devwire
