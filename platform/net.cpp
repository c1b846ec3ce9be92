// POSIX implementation of the loopback TCP sockets.
#include "net.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"

namespace tkx::platform {

namespace {

// Every public function clears a given error slot first, so a caller reading 0 after a failed
// accept knows there was no failure; a null error pointer is simply skipped.
void SetError(int* error, int value) {
    if (error) *error = value;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int Fd(TcpSocket s) { return static_cast<int>(s); }

// Polls fd for events until the deadline; the returned revents, 0 on timeout,
// -1 on failure.
int WaitFor(int fd, short events, uint64_t deadlineMs) {
    // The time left is recomputed on each pass, so a poll cut short by a signal retries without
    // stretching the deadline. A deadline already passed gives poll 0 ms, a single check without
    // waiting. The value is clamped to INT_MAX because poll takes an int of milliseconds.
    while (true) {
        uint64_t now = MonotonicMs();
        uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// These error numbers mean the peer or connection is gone and become NetStatus::Reset; any other
// error becomes Failed.
bool IsReset(int e) { return e == ECONNRESET || e == EPIPE || e == ECONNABORTED || e == ENOTCONN; }

}  // namespace

int NetStartup() { return 0; }
void NetCleanup() {}
int NetErrorNoPort() { return EADDRNOTAVAIL; }

TcpSocket TcpConnect(long port, uint32_t timeoutMs, int* error) {
    SetError(error, 0);
    // Port 0 is refused here, unlike TcpListen, since there is nothing to connect to on it.
    if (port < 1 || port > 65535) {
        SetError(error, NetErrorNoPort());
        return kInvalidSocket;
    }
    // The socket is non-blocking so that connect returns at once and the wait can be bounded by
    // timeoutMs.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(error, errno);
        return kInvalidSocket;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = Loopback(static_cast<uint16_t>(port));
    int e = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        e = errno;
        // An interrupted connect goes on in the background, so it is waited for like EINPROGRESS.
        // Once writable, SO_ERROR gives the outcome, 0 on success; with timeoutMs 0 an unfinished
        // connect ends as ETIMEDOUT.
        if (e == EINPROGRESS || e == EINTR) {
            int r = WaitFor(fd, POLLOUT, MonotonicMs() + timeoutMs);
            if (r == 0) {
                e = ETIMEDOUT;
            } else if (r < 0) {
                e = errno;
            } else {
                socklen_t len = sizeof e;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
            }
        }
    }
    // Any nonzero reason closes the descriptor, so a failed connect leaks nothing.
    if (e != 0) {
        close(fd);
        SetError(error, e);
        return kInvalidSocket;
    }
    return fd;
}

TcpSocket TcpListen(long port, int backlog, int* error) {
    SetError(error, 0);
    if (port < 0 || port > 65535) {
        SetError(error, NetErrorNoPort());
        return kInvalidSocket;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, errno);
        return kInvalidSocket;
    }
    int one = 1;
    // Address reuse lets a port whose earlier connections linger in TIME_WAIT be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        SetError(error, errno);
        close(fd);
        return kInvalidSocket;
    }
    return fd;
}

uint16_t TcpLocalPort(TcpSocket s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

TcpSocket TcpAccept(TcpSocket listener, uint32_t timeoutMs, int* error) {
    SetError(error, 0);
    int r = WaitFor(Fd(listener), POLLIN, MonotonicMs() + timeoutMs);
    if (r == 0) return kInvalidSocket;
    // A poll that succeeded but flags an error or an invalid descriptor reports EBADF.
    if (r < 0 || (r & (POLLERR | POLLNVAL))) {
        SetError(error, r < 0 ? errno : EBADF);
        return kInvalidSocket;
    }
    // The accepted socket stays blocking; the send and receive below stay non-blocking per call
    // through MSG_DONTWAIT.
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // A connection that went away before accept is not a failure.
        SetError(error, (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) ? 0 : errno);
        return kInvalidSocket;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

NetStatus TcpSend(TcpSocket s, const void* data, size_t n, uint64_t deadlineMs, int* error) {
    SetError(error, 0);
    int fd = Fd(s);
    // Discard what is left unread; a closed or reset peer shows here.
    char sink[512];
    while (true) {
        // The drain reads until the socket would block; a read of 0 means the peer closed in
        // order, reported as a reset.
        ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r > 0) continue;
        if (r == 0) {
            SetError(error, ECONNRESET);
            return NetStatus::Reset;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        SetError(error, errno);
        return IsReset(errno) ? NetStatus::Reset : NetStatus::Failed;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a broken pipe into EPIPE, and so into Reset, instead of a SIGPIPE.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                int r = WaitFor(fd, POLLOUT, deadlineMs);
                if (r == 0) {
                    SetError(error, ETIMEDOUT);
                    return NetStatus::Timeout;
                }
                if (r < 0) {
                    SetError(error, errno);
                    return NetStatus::Failed;
                }
                continue;
            }
            SetError(error, e);
            return IsReset(e) ? NetStatus::Reset : NetStatus::Failed;
        }
        // Partial sends advance the pointer: of n = 100000 a send of 65536 leaves 34464 for the
        // next pass.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return NetStatus::Ok;
}

NetStatus TcpRecv(TcpSocket s, void* data, size_t n, uint64_t deadlineMs, int* error,
                  size_t* received) {
    SetError(error, 0);
    if (received) *received = 0;
    int fd = Fd(s);
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        // Pieces accumulate until n is met; *received keeps counting, so after a Timeout or Reset
        // it tells how much arrived.
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            if (received) *received += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            SetError(error, ECONNRESET);
            return NetStatus::Reset;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            int w = WaitFor(fd, POLLIN, deadlineMs);
            if (w == 0) {
                SetError(error, ETIMEDOUT);
                return NetStatus::Timeout;
            }
            if (w < 0) {
                SetError(error, errno);
                return NetStatus::Failed;
            }
            continue;
        }
        SetError(error, e);
        return IsReset(e) ? NetStatus::Reset : NetStatus::Failed;
    }
    return NetStatus::Ok;
}

NetStatus TcpWaitReadable(TcpSocket s, uint32_t timeoutMs) {
    // Any returned event, hangup or error included, gives Ok, so Ok does not promise data; a later
    // receive tells a close apart.
    int r = WaitFor(Fd(s), POLLIN, MonotonicMs() + timeoutMs);
    if (r == 0) return NetStatus::Timeout;
    return r < 0 ? NetStatus::Failed : NetStatus::Ok;
}

void TcpClose(TcpSocket s) {
    // kInvalidSocket and other negative values are skipped.
    if (s >= 0) close(Fd(s));
}

void TcpAbort(TcpSocket s) {
    if (s < 0) return;
    // Linger on with zero time makes close discard unsent data and send a reset to the peer.
    linger l{1, 0};
    setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(Fd(s));
}

uint16_t TcpFindFreePort() {
    std::random_device rd;
    // The seed mixes in the process id, so two processes that draw the same seed still try
    // different ports.
    std::mt19937 gen(rd() ^ static_cast<uint32_t>(getpid()));
    std::uniform_int_distribution<int> dist(24000, 32000);
    // Up to 200 random ports are tried; a successful bind shows that no socket holds the port, and
    // the probe socket is closed before the port is returned.
    for (int i = 0; i < 200; ++i) {
        auto port = static_cast<uint16_t>(dist(gen));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in a = Loopback(port);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace tkx::platform
