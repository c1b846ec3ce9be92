// The card host's side of a device socket and of the control socket: whole
// messages in and out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devwire.h"

namespace tkx::sim::hostwire {

// Reads exactly n bytes; false at end of stream or on an error. Stop() ends a
// blocked read by shutting the socket down.
bool RecvAll(int fd, void* data, size_t n);
// Reads a request header; a descriptor passed along with it lands in *passed
// (-1: none).
bool RecvHeader(int fd, devwire::Request* req, int* passed);
// Sends a reply header and its bytes in one message; descriptors (up to 3)
// ride along with it.
bool SendReply(int fd, const devwire::Reply& rep, const unsigned char* data, const int* fds = nullptr, int nfds = 0);
bool SendAll(int fd, const void* data, size_t n);
// The process at the other end of a Unix socket (0 when unknown) and
// whether it runs as this process's own user (false when unknown): the host
// hands its cards' state and flash only to its own user.
struct Peer {
    uint32_t pid = 0;
    bool ownUser = false;
};
Peer PeerOf(int fd);

}  // namespace tkx::sim::hostwire
