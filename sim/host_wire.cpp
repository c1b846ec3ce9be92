// The card host's side of a device socket and of the control socket: whole
// messages in and out (host_wire.h).
#include "host_wire.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace tkx::sim::hostwire {

// Reads exactly n bytes; false at end of stream or on an error. Stop() ends a
// blocked read by shutting the socket down.
bool RecvAll(int fd, void* data, size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads a request header; a descriptor passed along with it lands in *passed
// (-1: none).
bool RecvHeader(int fd, devwire::Request* req, int* passed) {
    *passed = -1;
    auto* p = reinterpret_cast<unsigned char*>(req);
    size_t n = sizeof *req;
    while (n > 0) {
        iovec iov{p, n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int fdIn = -1;
                std::memcpy(&fdIn, CMSG_DATA(cm), sizeof fdIn);
                if (*passed >= 0) close(*passed);
                *passed = fdIn;
            }
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends a reply header and its bytes in one message; descriptors (up to 3)
// ride along with it.
bool SendReply(int fd, const devwire::Reply& rep, const unsigned char* data, const int* fds, int nfds) {
    iovec iov[2] = {{const_cast<devwire::Reply*>(&rep), sizeof rep},
                    {const_cast<unsigned char*>(data), rep.returned}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = rep.returned > 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(static_cast<size_t>(nfds) * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(static_cast<size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(cm), fds, static_cast<size_t>(nfds) * sizeof(int));
    }
    size_t left = sizeof rep + rep.returned;
    while (left > 0) {
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        msg.msg_control = nullptr;  // the descriptors ride with the first byte only
        msg.msg_controllen = 0;
        left -= static_cast<size_t>(r);
        size_t skip = static_cast<size_t>(r);
        while (skip > 0 && msg.msg_iovlen > 0) {
            if (skip >= msg.msg_iov[0].iov_len) {
                skip -= msg.msg_iov[0].iov_len;
                ++msg.msg_iov;
                --msg.msg_iovlen;
            } else {
                msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
                msg.msg_iov[0].iov_len -= skip;
                skip = 0;
            }
        }
    }
    return true;
}

bool SendAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

Peer PeerOf(int fd) {
    Peer peer;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        peer.pid = static_cast<uint32_t>(cred.pid);
        peer.ownUser = cred.uid == geteuid();
    }
    return peer;
}

}  // namespace tkx::sim::hostwire
