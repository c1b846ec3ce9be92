// Device access: the devices of an interface class are Unix sockets served by
// the card host.
//
// A device handle keeps a small pool of connections, so that requests of
// several threads run side by side. Each connection hands the host a shared
// request slot at set-up; a request is then posted in the slot and its answer
// read from it, with a futex doorbell each way (a short spin first). Where
// the slot cannot be made, requests go over the socket as one message each
// way. Every step (connect, set-up, request) is bounded by TKX_IO_TIMEOUT_MS,
// read when the device is opened.
//
// A request that times out leaves its connection open (closing it could end
// the process's registration with the host) but set aside; once the late
// answer has arrived (recognised by its sequence number and dropped), the
// connection serves again.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "devwire.h"
#include "futex.h"
#include "platform.h"
#include "spin_mutex.h"

namespace tkx::platform {

namespace {

using namespace shared;
using devwire::SlotHeader;

constexpr size_t kMaxConnections = 32;  // per handle; beyond it a request waits for one
constexpr size_t kMaxIdle = 8;
constexpr uint64_t kSpinUs = 100;       // spin on the doorbell before sleeping
constexpr uint64_t kYieldAfterUs = 20;  // then the spin yields the processor between looks
constexpr uint64_t kSliceUs = 10000;    // a sleeping request looks at the socket this often

struct Conn {
    int fd = -1;
    SlotHeader* slot = nullptr;  // null: requests over the socket
    uint32_t seq = 0;            // of the last request sent
    ~Conn() {
        if (slot) munmap(slot, devwire::kSlotSize);
        if (fd >= 0) close(fd);
    }
    unsigned char* data() const { return reinterpret_cast<unsigned char*>(slot) + sizeof(SlotHeader); }
    uint32_t NextSeq() {
        if (++seq == 0) seq = 1;
        return seq;
    }
};

struct DeviceImpl {
    std::string path;
    uint64_t timeoutMs = 5000;
    SpinMutex lock;
    std::vector<Conn*> idle;     // ready for a request
    std::vector<Conn*> stalled;  // a timed-out request's answer is still due
    size_t total = 0;            // open connections, in use included
    bool closed = false;
    ~DeviceImpl() {
        for (Conn* c : idle) delete c;
        for (Conn* c : stalled) delete c;
    }
};

SpinMutex g_deviceTableLock;  // taken by every request: see spin_mutex.h
std::atomic<uint32_t> g_timeoutOverrideMs{0};  // DeviceOverrideTimeout; 0: none
std::map<DeviceHandle, std::shared_ptr<DeviceImpl>> g_deviceTable;
DeviceHandle g_nextDevice = 1;

std::shared_ptr<DeviceImpl> FindDevice(DeviceHandle h) {
    std::lock_guard<SpinMutex> guard(g_deviceTableLock);
    auto it = g_deviceTable.find(h);
    return it == g_deviceTable.end() ? nullptr : it->second;
}

uint64_t LeftMs(uint64_t deadlineUs) {
    const uint64_t now = NowUs();
    return now >= deadlineUs ? 0 : (deadlineUs - now + 999) / 1000;
}

bool PollFor(int fd, short events, uint64_t deadlineUs) {
    while (true) {
        const uint64_t left = LeftMs(deadlineUs);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(left, INT_MAX)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// The host writes nothing on a slot connection's socket: anything readable
// there (end of stream above all) means the host is gone.
bool PeerGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Connects within the deadline; a full backlog (a stalled host) is retried
// until then.
int ConnectBounded(const std::string& path, uint64_t deadlineUs, OpenError* error) {
    while (true) {
        int fd = UnixConnect(path, true);
        if (fd >= 0) {
            if (PollFor(fd, POLLOUT, deadlineUs)) {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
                errno = err;
            } else {
                errno = ETIMEDOUT;
            }
            int e = errno;
            close(fd);
            errno = e;
        }
        if (errno != EAGAIN || NowUs() >= deadlineUs) {
            if (error) *error = (errno == EACCES || errno == EPERM) ? OpenError::AccessDenied : OpenError::Other;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SendAllBounded(int fd, msghdr* msg, size_t total, uint64_t deadlineUs) {
    size_t sent = 0;
    while (sent < total) {
        ssize_t r = sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && PollFor(fd, POLLOUT, deadlineUs)) continue;
            return false;
        }
        sent += static_cast<size_t>(r);
        msg->msg_control = nullptr;  // a descriptor rides with the first byte only
        msg->msg_controllen = 0;
        // Skip what was sent in the vector.
        size_t skip = static_cast<size_t>(r);
        while (skip > 0 && msg->msg_iovlen > 0) {
            if (skip >= msg->msg_iov[0].iov_len) {
                skip -= msg->msg_iov[0].iov_len;
                ++msg->msg_iov;
                --msg->msg_iovlen;
            } else {
                msg->msg_iov[0].iov_base = static_cast<char*>(msg->msg_iov[0].iov_base) + skip;
                msg->msg_iov[0].iov_len -= skip;
                skip = 0;
            }
        }
    }
    return true;
}

enum class Outcome { Ok, Failed, Timeout, Gone };

// Reads one reply over the socket into rep and out (room outSize).
Outcome ReadReply(int fd, devwire::Reply* rep, void* out, uint32_t outSize, uint64_t deadlineUs) {
    size_t got = 0;
    size_t want = sizeof *rep;
    while (got < want) {
        iovec iov[2];
        int n = 0;
        if (got < sizeof *rep) {
            iov[n++] = {reinterpret_cast<char*>(rep) + got, sizeof *rep - got};
            if (outSize > 0 && out) iov[n++] = {out, outSize};
        } else {
            iov[n++] = {static_cast<char*>(out) + (got - sizeof *rep), want - got};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t r = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (r == 0) return Outcome::Gone;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return Outcome::Gone;
            if (!PollFor(fd, POLLIN, deadlineUs)) return NowUs() >= deadlineUs ? Outcome::Timeout : Outcome::Gone;
            continue;
        }
        got += static_cast<size_t>(r);
        if (got >= sizeof *rep) {
            if (rep->returned > outSize) return Outcome::Gone;  // not our protocol
            want = sizeof *rep + rep->returned;
            if (got > want) return Outcome::Gone;
        }
    }
    return Outcome::Ok;
}

// One request over the socket: header and input in one message, the reply in
// one read (as a rule).
Outcome SocketRequest(Conn& c, uint32_t code, void* buffer, uint32_t inSize, uint32_t outSize,
                      devwire::Reply* rep, uint64_t deadlineUs) {
    devwire::Request req{devwire::kMagic, code, inSize, outSize, c.NextSeq(), 0};
    iovec iov[2] = {{&req, sizeof req}, {buffer, inSize}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = inSize > 0 ? 2 : 1;
    if (!SendAllBounded(c.fd, &msg, sizeof req + inSize, deadlineUs)) {
        return NowUs() >= deadlineUs ? Outcome::Timeout : Outcome::Gone;
    }
    Outcome o = ReadReply(c.fd, rep, buffer, outSize, deadlineUs);
    if (o == Outcome::Ok && rep->seq != req.seq) return Outcome::Gone;
    return o;
}

// One request through the shared slot.
Outcome SlotRequest(Conn& c, uint32_t code, void* buffer, uint32_t inSize, uint32_t outSize,
                    devwire::Reply* rep, uint64_t deadlineUs) {
    SlotHeader& h = *c.slot;
    const uint32_t seq = c.NextSeq();
    if (inSize > 0) std::memcpy(c.data(), buffer, inSize);
    Store(h.code, code);
    Store(h.inSize, inSize);
    Store(h.outSize, outSize);
    Store(h.seq, seq);
    Store(h.state, devwire::kSlotPosted);
    if (Load(h.hostSleeping) != 0) FutexWake(h.state);

    const uint64_t spinStart = NowUs();
    for (unsigned spins = 1; Load(h.state) != devwire::kSlotReplied; ++spins) {
        if (spins % 64 != 0) {  // the clock is read now and then: it costs more than a spin
            CpuRelax();
            continue;
        }
        const uint64_t now = NowUs();
        if (now < spinStart + kSpinUs) {
            // A wait this long: give the processor up between looks, since
            // with more threads than processors the host thread this request
            // waits for may need it.
            if (now >= spinStart + kYieldAfterUs) std::this_thread::yield();
            CpuRelax();
            continue;
        }
        if (now >= deadlineUs) return Outcome::Timeout;
        Store(h.clientSleeping, 1);
        if (Load(h.state) != devwire::kSlotReplied) {
            FutexWait(h.state, devwire::kSlotPosted, std::min(deadlineUs - now, kSliceUs));
        }
        Store(h.clientSleeping, 0);
        if (Load(h.state) != devwire::kSlotReplied && PeerGone(c.fd)) return Outcome::Gone;
    }
    if (Load(h.replySeq) != seq) return Outcome::Gone;
    rep->status = Load(h.status);
    rep->returned = Load(h.returned);
    rep->seq = seq;
    if (rep->returned > outSize) return Outcome::Gone;
    if (rep->returned > 0) std::memcpy(buffer, c.data(), rep->returned);
    return Outcome::Ok;
}

static_assert(devwire::kSlotSeals == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), "slot seals");

// Offers the host a shared slot. False only when the connection failed; a
// host that declines leaves it a socket connection.
bool AttachSlot(Conn& c, uint64_t deadlineUs) {
    int mfd = memfd_create("tkx-device-slot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mfd < 0) return true;
    void* p = MAP_FAILED;
    // Sealed at its size before it is handed over: the host maps it, and a
    // file that could shrink under the host's mapping would crash the host.
    if (ftruncate(mfd, devwire::kSlotSize) == 0 && fcntl(mfd, F_ADD_SEALS, devwire::kSlotSeals) == 0) {
        p = mmap(nullptr, devwire::kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    }
    if (p == MAP_FAILED) {
        close(mfd);
        return true;
    }
    auto* slot = static_cast<SlotHeader*>(p);
    slot->magic = devwire::kSlotMagic;
    slot->size = devwire::kSlotSize;

    devwire::Request req{devwire::kMagic, devwire::kAttachSlot, 0, 0, c.NextSeq(), 0};
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &mfd, sizeof(int));
    bool ok = SendAllBounded(c.fd, &msg, sizeof req, deadlineUs);
    close(mfd);
    devwire::Reply rep{};
    ok = ok && ReadReply(c.fd, &rep, nullptr, 0, deadlineUs) == Outcome::Ok && rep.seq == req.seq;
    if (ok && rep.status == 0) {
        c.slot = slot;
    } else {
        munmap(p, devwire::kSlotSize);
    }
    return ok;
}

// A new connection with its slot, or null.
Conn* Connect(DeviceImpl& dev, uint64_t deadlineUs, OpenError* error) {
    int fd = ConnectBounded(dev.path, deadlineUs, error);
    if (fd < 0) return nullptr;
    auto* c = new (std::nothrow) Conn;
    if (c == nullptr) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    if (!AttachSlot(*c, deadlineUs)) {
        if (error) *error = OpenError::Other;
        delete c;
        return nullptr;
    }
    return c;
}

// Whether a set-aside connection's late answer has come (and is dropped);
// false while it is still due. *gone when the connection is dead.
bool LateAnswerDone(Conn& c, bool* gone) {
    *gone = false;
    if (c.slot) {
        if (PeerGone(c.fd)) {
            *gone = true;
            return false;
        }
        return Load(c.slot->state) == devwire::kSlotReplied && Load(c.slot->replySeq) == c.seq;
    }
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    // The answer has begun to arrive: read and drop it (it follows at once).
    devwire::Reply rep{};
    unsigned char sink[4096];
    const uint64_t deadline = NowUs() + 100000;
    size_t got = 0;
    while (got < sizeof rep) {
        ssize_t r = recv(c.fd, reinterpret_cast<char*>(&rep) + got, sizeof rep - got, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            *gone = true;
            return false;
        }
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (!PollFor(c.fd, POLLIN, deadline)) {
            *gone = true;
            return false;
        }
    }
    size_t left = rep.returned;
    while (left > 0) {
        ssize_t r = recv(c.fd, sink, std::min(left, sizeof sink), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            *gone = true;
            return false;
        }
        if (r > 0) {
            left -= static_cast<size_t>(r);
        } else if (!PollFor(c.fd, POLLIN, deadline)) {
            *gone = true;
            return false;
        }
    }
    if (rep.seq != c.seq) *gone = true;
    return !*gone;
}

thread_local Conn* t_lastConn = nullptr;  // compared only, never followed

// A connection for one request: an idle one, a set-aside one whose late
// answer has come, or a new one; waits within the deadline while the handle
// has its most connections.
Conn* TakeConnection(DeviceImpl& dev, uint64_t deadlineUs) {
    while (true) {
        std::vector<Conn*> dead;
        Conn* ready = nullptr;
        bool mayConnect = false;
        {
            std::lock_guard<SpinMutex> guard(dev.lock);
            if (dev.closed) return nullptr;
            if (!dev.idle.empty()) {
                // The connection this thread used last, when it is free: its
                // host thread is the one most likely still awake for it.
                auto it = std::find(dev.idle.begin(), dev.idle.end(), t_lastConn);
                if (it == dev.idle.end()) it = dev.idle.end() - 1;
                ready = *it;
                dev.idle.erase(it);
            } else {
                for (size_t i = 0; i < dev.stalled.size() && ready == nullptr;) {
                    bool gone = false;
                    if (LateAnswerDone(*dev.stalled[i], &gone) || gone) {
                        Conn* c = dev.stalled[i];
                        dev.stalled.erase(dev.stalled.begin() + static_cast<std::ptrdiff_t>(i));
                        if (gone) {
                            dead.push_back(c);
                            --dev.total;
                        } else {
                            ready = c;
                        }
                    } else {
                        ++i;
                    }
                }
                if (ready == nullptr && dev.total < kMaxConnections) {
                    ++dev.total;
                    mayConnect = true;
                }
            }
        }
        for (Conn* c : dead) delete c;
        if (ready) return ready;
        if (mayConnect) {
            Conn* c = Connect(dev, deadlineUs, nullptr);
            if (c == nullptr) {
                std::lock_guard<SpinMutex> guard(dev.lock);
                --dev.total;
            }
            return c;
        }
        if (NowUs() >= deadlineUs) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ReturnConnection(DeviceImpl& dev, Conn* c, Outcome o) {
    std::unique_lock<SpinMutex> guard(dev.lock);
    if (o == Outcome::Gone || dev.closed || (o != Outcome::Timeout && dev.idle.size() >= kMaxIdle)) {
        --dev.total;
        guard.unlock();
        delete c;
        return;
    }
    if (o == Outcome::Timeout) {
        dev.stalled.push_back(c);
    } else {
        dev.idle.push_back(c);
    }
}

}  // namespace

void DeviceOverrideTimeout(uint32_t ms) { g_timeoutOverrideMs.store(ms, std::memory_order_relaxed); }

DeviceHandle DeviceOpen(const std::string& path, OpenError* error) {
    OpenError dummy;
    if (error == nullptr) error = &dummy;
    *error = OpenError::None;
    auto impl = std::make_shared<DeviceImpl>();
    impl->path = path;
    impl->timeoutMs = static_cast<uint64_t>(SettingInt("IO_TIMEOUT_MS", 5000, 1, 3600000));
    impl->idle.reserve(kMaxConnections);
    impl->stalled.reserve(kMaxConnections);
    Conn* c = Connect(*impl, NowUs() + impl->timeoutMs * 1000u, error);
    if (c == nullptr) {
        if (*error == OpenError::None) *error = OpenError::Other;
        return kInvalidDevice;
    }
    impl->idle.push_back(c);
    impl->total = 1;
    std::lock_guard<SpinMutex> guard(g_deviceTableLock);
    DeviceHandle h = g_nextDevice++;
    g_deviceTable[h] = impl;
    return h;
}

bool DeviceIoControl(DeviceHandle device, uint32_t code, void* buffer, uint32_t inSize,
                     uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    if ((buffer == nullptr && (inSize > 0 || outSize > 0)) || inSize > devwire::kMaxBuffer ||
        outSize > devwire::kMaxBuffer || code == devwire::kAttachSlot) {
        return false;
    }
    auto dev = FindDevice(device);
    if (!dev) return false;
    const uint32_t over = g_timeoutOverrideMs.load(std::memory_order_relaxed);
    const uint64_t deadline = NowUs() + (over != 0 ? over : dev->timeoutMs) * 1000u;
    Conn* c = TakeConnection(*dev, deadline);
    if (c == nullptr) return false;
    devwire::Reply rep{};
    Outcome o = c->slot ? SlotRequest(*c, code, buffer, inSize, outSize, &rep, deadline)
                        : SocketRequest(*c, code, buffer, inSize, outSize, &rep, deadline);
    t_lastConn = c;
    ReturnConnection(*dev, c, o);
    if (o != Outcome::Ok || rep.status != 0) return false;
    if (returned) *returned = rep.returned;
    return true;
}

void DeviceClose(DeviceHandle device) {
    std::shared_ptr<DeviceImpl> dev;
    {
        std::lock_guard<SpinMutex> guard(g_deviceTableLock);
        auto it = g_deviceTable.find(device);
        if (it == g_deviceTable.end()) return;
        dev = it->second;
        g_deviceTable.erase(it);
    }
    std::vector<Conn*> gone;
    {
        std::lock_guard<SpinMutex> guard(dev->lock);
        dev->closed = true;
        gone.insert(gone.end(), dev->idle.begin(), dev->idle.end());
        gone.insert(gone.end(), dev->stalled.begin(), dev->stalled.end());
        dev->total -= gone.size();
        dev->idle.clear();
        dev->stalled.clear();
    }
    for (Conn* c : gone) delete c;
}

}  // namespace tkx::platform
