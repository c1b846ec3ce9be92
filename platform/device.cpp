// Device access: the devices of an interface class are Unix sockets served by
// the card host.
//
// Opening a device connects to its socket and asks for the set-up: the host
// hands over the cards' shared state and the card's flash files, and from
// then on a request runs the card's behaviour in the calling thread, under
// the card's own lock (platform/vcard/driver.h): no round trip, no host thread. The
// set-up connection stays open: it keeps the process's registration (the
// host ends it when the process's last connection closes) and tells the
// client that the host is gone; the serving epoch in the shared state tells
// it that the host stopped.
//
// Where the host declines the set-up, or while a test's hook must see every
// request (the shared state's hook flag), requests go over sockets as one
// message each way, from a small pool of connections per handle so that
// threads are served side by side. Every step (connect, set-up, request, the
// wait for the card's lock) is bounded by TKX_IO_TIMEOUT_MS, read when the
// device is opened; a bound becomes a deadline only when a wait begins, so a
// request that waits for nothing reads no clock for it. A socket request that times out leaves its connection
// open (closing it could end the process's registration) but set aside; once
// the late answer has arrived (recognised by its sequence number and
// dropped), the connection serves again.
//
// A request finds its device in a fixed table of slots (the handle names the
// slot and its generation) and marks it in use in its thread's own record;
// it takes no process-wide lock and changes no count that other threads
// share. A close empties the slot, waits until no thread's record names the
// device (each request ends within its bound) and then ends it: the set-up
// connection closes and with it the process's registration, whatever threads
// used the device before. A forked child keeps only its forking thread's
// record: the parent's other threads are not inside its devices.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "cardlock.h"
#include "device_testing.h"
#include "devwire.h"
#include "driver.h"
#include "futex.h"
#include "journal.h"
#include "platform.h"
#include "spin_mutex.h"

namespace tkx::platform {

namespace {

using namespace shared;

constexpr size_t kMaxConnections = 32;  // per handle; beyond it a request waits for one
constexpr size_t kMaxIdle = 8;
constexpr uint64_t kLookEveryUs = 1000;  // how often a request looks whether the host is still there
constexpr uint32_t kSlotBits = 12;       // devices open at once in a process: 4095
constexpr uint32_t kSlots = 1u << kSlotBits;

struct Conn {
    int fd = -1;
    uint32_t seq = 0;  // of the last request sent
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    uint32_t NextSeq() {
        if (++seq == 0) seq = 1;
        return seq;
    }
};

struct DeviceImpl {
    DeviceHandle handle = kInvalidDevice;
    std::string path;
    uint64_t timeoutMs = 5000;
    SpinMutex lock;
    std::vector<Conn*> idle;     // ready for a request
    std::vector<Conn*> stalled;  // a timed-out request's answer is still due
    size_t total = 0;            // open connections, in use included
    bool closed = false;
    // The card's shared state, once the host handed it over.
    int setupFd = -1;  // the set-up connection: the registration and the host's end
    std::shared_ptr<sim::CardSpace> space;
    sim::Card* view = nullptr;
    int card = -1;
    uint32_t epoch = 0;                 // the host's serving epoch at the set-up
    std::atomic<bool> hostGone{false};  // the set-up connection ended
    std::atomic<uint64_t> lookedUs{0};  // when the connection was last looked at (CLOCK_MONOTONIC µs)
    ~DeviceImpl() {
        for (Conn* c : idle) delete c;
        for (Conn* c : stalled) delete c;
        if (setupFd >= 0) close(setupFd);
    }
};

std::atomic<uint32_t> g_timeoutOverrideMs{0};  // DeviceOverrideTimeout; 0: none

// ---- The handle table ----------------------------------------------------------
//
// Slot i holds the open device whose handle is (generation << kSlotBits) | i.
// Open and close change slots under g_openLock; a request only reads them.
std::atomic<DeviceImpl*> g_slots[kSlots];
std::mutex g_openLock;
uint32_t g_generations[kSlots];  // under g_openLock
uint32_t g_nextSlot = 1;         // under g_openLock; slot 0 stays empty (no handle 0)

// A thread's record of the device its request uses. Records are made once
// per thread, kept in a list that only grows, and taken over by later
// threads once their thread has ended.
struct alignas(64) UseRecord {
    std::atomic<DeviceImpl*> inUse{nullptr};
    std::atomic<bool> taken{true};
    UseRecord* next = nullptr;
};
std::atomic<UseRecord*> g_records{nullptr};
thread_local UseRecord* t_record = nullptr;  // this thread's, once it has one

// In a forked child only the forking thread lives on: the records of the
// parent's other threads are free, and a device one of them was inside
// (copied as it was) is used by nobody, so the child's close ends it at once.
void ForgetOtherThreads() {
    for (UseRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r == t_record) continue;
        r->inUse.store(nullptr);
        r->taken.store(false);
    }
}

// A fork waits until no other thread changes the slots, so a child never
// finds g_openLock held by a thread it does not have.
void LockSlotsForFork() { g_openLock.lock(); }
void UnlockSlotsAfterFork() { g_openLock.unlock(); }
void ChildAfterFork() {
    g_openLock.unlock();
    ForgetOtherThreads();
}
void WatchForks() {
    static const bool watching = pthread_atfork(LockSlotsForFork, UnlockSlotsAfterFork, ChildAfterFork) == 0;
    (void)watching;
}

UseRecord* TakeRecord() {
    WatchForks();
    for (UseRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        bool expected = false;
        if (r->taken.compare_exchange_strong(expected, true)) return r;
    }
    auto* r = new UseRecord;
    r->next = g_records.load(std::memory_order_relaxed);
    while (!g_records.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return r;
}

// What a thread keeps for its requests (one thread-local object, found once
// per request).
struct ThreadPart {
    UseRecord* record = t_record = TakeRecord();
    // The newest CLOCK_MONOTONIC reading (µs) of this thread's requests: the
    // look whether the host is still there is timed by it, so that it costs
    // a request no clock read of its own.
    uint64_t clockUs = 0;
    uint32_t unclocked = 0;  // requests in a row that read no clock
    ThreadPart() = default;
    ThreadPart(const ThreadPart&) = delete;
    ThreadPart& operator=(const ThreadPart&) = delete;
    ~ThreadPart() {
        t_record = nullptr;
        record->inUse.store(nullptr);
        record->taken.store(false);
    }
};

ThreadPart& OwnPart() {
    thread_local ThreadPart t;
    return t;
}

// Whether a thread's request uses dev now.
bool InUse(const DeviceImpl* dev) {
    for (UseRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (r->inUse.load() == dev) return true;
    }
    return false;
}

// The open device of a handle, marked in use by this thread for the life of
// the Use; null for a handle that is not open.
class Use {
public:
    Use(ThreadPart& part, DeviceHandle h) : record_(*part.record) {
        if (h <= 0) return;
        std::atomic<DeviceImpl*>& where = g_slots[static_cast<uint32_t>(h) & (kSlots - 1)];
        DeviceImpl* d = where.load(std::memory_order_acquire);
        if (d == nullptr) return;
        record_.inUse.store(d);  // sequentially consistent: a close that empties the slot next sees it
        if (where.load() != d || d->handle != h) {
            record_.inUse.store(nullptr, std::memory_order_release);
            return;
        }
        dev_ = d;
    }
    ~Use() {
        if (dev_ != nullptr) record_.inUse.store(nullptr, std::memory_order_release);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    DeviceImpl* get() const { return dev_; }

private:
    UseRecord& record_;
    DeviceImpl* dev_ = nullptr;
};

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

// The host writes nothing on the set-up connection after the set-up:
// anything readable there (end of stream above all) means the host is gone.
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

// Asks for the set-up on a new connection: on success dev takes the card's
// shared state. False only when the connection failed; a host that declines
// leaves requests to the socket.
bool AttachCard(DeviceImpl& dev, Conn& c, uint64_t deadlineUs) {
    devwire::Request req{devwire::kMagic, devwire::kAttachCard, 0, 0, c.NextSeq(), 0};
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!SendAllBounded(c.fd, &msg, sizeof req, deadlineUs)) return false;
    // The answer: a header, with up to three descriptors.
    devwire::Reply rep{};
    int fds[3] = {-1, -1, -1};
    int got = 0;
    size_t have = 0;
    while (have < sizeof rep) {
        iovec in{reinterpret_cast<char*>(&rep) + have, sizeof rep - have};
        alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
        msghdr m{};
        m.msg_iov = &in;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t r = recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !PollFor(c.fd, POLLIN, deadlineUs)) break;
            continue;
        }
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            const size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                if (got < 3) {
                    fds[got++] = fd;
                } else {
                    close(fd);
                }
            }
        }
        have += static_cast<size_t>(r);
    }
    const bool ok = have == sizeof rep && rep.seq == req.seq;
    if (ok && rep.status == 0 && got == 3) {
        auto space = sim::CardSpace::Map(fds[0]);
        const int card = static_cast<int>(rep.reserved);
        sim::Card* view = space ? space->View(card, fds[1], fds[2]) : nullptr;
        if (view != nullptr) {
            dev.space = std::move(space);
            dev.view = view;
            dev.card = card;
            dev.epoch = Load(dev.space->host().epoch);
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    return ok;
}

// A new connection for requests over the socket, or null.
Conn* Connect(DeviceImpl& dev, uint64_t deadlineUs, OpenError* error) {
    int fd = ConnectBounded(dev.path, deadlineUs, error);
    if (fd < 0) return nullptr;
    auto* c = new (std::nothrow) Conn;
    if (c == nullptr) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    return c;
}

// Whether a set-aside connection's late answer has come (and is dropped);
// false while it is still due. *gone when the connection is dead.
bool LateAnswerDone(Conn& c, bool* gone) {
    *gone = false;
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
                ready = dev.idle.back();
                dev.idle.pop_back();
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

uint64_t CoarseNowUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Whether the host's end of the set-up connection is still open, looked at
// when a millisecond has passed since the last look (by nowUs): false once
// it has closed.
bool HostThere(DeviceImpl& dev, uint64_t nowUs) {
    uint64_t looked = dev.lookedUs.load(std::memory_order_relaxed);
    if (static_cast<int64_t>(nowUs - looked) < static_cast<int64_t>(kLookEveryUs) ||
        !dev.lookedUs.compare_exchange_strong(looked, nowUs)) {
        return true;
    }
    if (PeerGone(dev.setupFd)) {
        dev.hostGone = true;
        return false;
    }
    return true;
}

// Whether the host still serves the device: it has not stopped since the
// set-up (the epoch), and its end of the set-up connection is open.
bool HostServes(DeviceImpl& dev, uint64_t nowUs) {
    if (dev.hostGone.load(std::memory_order_relaxed)) return false;
    if (Load(dev.space->host().epoch) != dev.epoch) return false;
    return HostThere(dev, nowUs);
}

// A request on the card's shared state, in this thread, in the caller's
// buffer (it changes only on success and only as far as the answer goes, as
// over the socket). The look at the host's end is timed by the clock the
// thread's requests read for the card; after two requests in a row that read
// none, by the coarse clock (a tick late at most).
bool LocalRequest(ThreadPart& part, DeviceImpl& dev, uint32_t code, void* buffer, uint32_t inSize,
                  uint32_t outSize, uint32_t* returned, uint32_t timeoutMs) {
    if (!HostServes(dev, part.clockUs)) return false;
    sim::RequestContext ctx;
    ctx.space = dev.space.get();
    ctx.card = dev.card;
    ctx.view = dev.view;
    ctx.pid = sim::CurrentPid();
    ctx.boundUs = uint64_t{timeoutMs} * 1000u;
    uint64_t clock = 0;
    ctx.clockUs = &clock;
    uint32_t got = 0;
    const bool ok = sim::ServeRequest(ctx, code, static_cast<unsigned char*>(buffer), inSize, outSize, &got) == 0 &&
                    got <= outSize;
    if (clock != 0) {
        part.unclocked = 0;
    } else if (++part.unclocked >= 2) {
        clock = CoarseNowUs();
    }
    if (static_cast<int64_t>(clock - part.clockUs) > 0) part.clockUs = clock;
    // A host found gone now answers no more, this request included.
    if (!HostThere(dev, part.clockUs) || !ok) return false;
    if (returned) *returned = got;
    return true;
}

}  // namespace

void DeviceOverrideTimeout(uint32_t ms) { g_timeoutOverrideMs.store(ms, std::memory_order_relaxed); }

DeviceHandle DeviceOpen(const std::string& path, OpenError* error) {
    WatchForks();
    OpenError dummy;
    if (error == nullptr) error = &dummy;
    *error = OpenError::None;
    auto impl = std::make_unique<DeviceImpl>();
    impl->path = path;
    impl->timeoutMs = static_cast<uint64_t>(SettingInt("IO_TIMEOUT_MS", 5000, 1, 3600000));
    impl->idle.reserve(kMaxConnections);
    impl->stalled.reserve(kMaxConnections);
    const uint64_t deadline = NowUs() + impl->timeoutMs * 1000u;
    Conn* c = Connect(*impl, deadline, error);
    if (c == nullptr) {
        if (*error == OpenError::None) *error = OpenError::Other;
        return kInvalidDevice;
    }
    if (!AttachCard(*impl, *c, deadline)) {
        *error = OpenError::Other;
        delete c;
        return kInvalidDevice;
    }
    if (impl->space) {
        // The set-up connection carries no requests from now on.
        impl->setupFd = c->fd;
        c->fd = -1;
        delete c;
        impl->lookedUs = NowUs();
    } else {
        impl->idle.push_back(c);
        impl->total = 1;
    }
    std::lock_guard<std::mutex> guard(g_openLock);
    for (uint32_t i = 0; i < kSlots - 1; ++i) {
        const uint32_t slot = g_nextSlot;
        g_nextSlot = g_nextSlot + 1 < kSlots ? g_nextSlot + 1 : 1;
        if (g_slots[slot].load(std::memory_order_relaxed) != nullptr) continue;
        // Generations 1 .. 2^19 - 1: a handle stays positive in 32 bits, and
        // a slot's handle comes back only after half a million opens of it.
        g_generations[slot] = g_generations[slot] % ((1u << (31 - kSlotBits)) - 1) + 1;
        impl->handle = static_cast<DeviceHandle>(g_generations[slot]) << kSlotBits | static_cast<DeviceHandle>(slot);
        const DeviceHandle h = impl->handle;
        g_slots[slot].store(impl.release(), std::memory_order_release);
        return h;
    }
    *error = OpenError::Other;  // every slot taken
    return kInvalidDevice;
}

bool DeviceIoControl(DeviceHandle device, uint32_t code, void* buffer, uint32_t inSize,
                     uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    if ((buffer == nullptr && (inSize > 0 || outSize > 0)) || inSize > devwire::kMaxBuffer ||
        outSize > devwire::kMaxBuffer || code == devwire::kAttachCard) {
        return false;
    }
    ThreadPart& part = OwnPart();
    Use use(part, device);
    DeviceImpl* dev = use.get();
    if (dev == nullptr) return false;
    const uint32_t over = g_timeoutOverrideMs.load(std::memory_order_relaxed);
    const uint32_t timeoutMs = over != 0 ? over : static_cast<uint32_t>(dev->timeoutMs);
    if (dev->space) {
        if (Load(dev->space->host().hookSet) == 0) {
            return LocalRequest(part, *dev, code, buffer, inSize, outSize, returned, timeoutMs);
        }
        // A test's hook watches: the host serves the request over a socket.
        if (!HostServes(*dev, NowUs())) return false;
    }
    const uint64_t deadline = NowUs() + uint64_t{timeoutMs} * 1000u;
    Conn* c = TakeConnection(*dev, deadline);
    if (c == nullptr) return false;
    devwire::Reply rep{};
    Outcome o = SocketRequest(*c, code, buffer, inSize, outSize, &rep, deadline);
    ReturnConnection(*dev, c, o);
    if (o != Outcome::Ok || rep.status != 0) return false;
    if (returned) *returned = rep.returned;
    return true;
}

void DeviceClose(DeviceHandle device) {
    DeviceImpl* dev = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_openLock);
        if (device <= 0) return;
        std::atomic<DeviceImpl*>& where = g_slots[static_cast<uint32_t>(device) & (kSlots - 1)];
        dev = where.load();
        if (dev == nullptr || dev->handle != device) return;
        where.store(nullptr);  // sequentially consistent: see Use
    }
    std::vector<Conn*> gone;
    {
        std::lock_guard<SpinMutex> guard(dev->lock);
        dev->closed = true;
        dev->hostGone = true;
        gone.insert(gone.end(), dev->idle.begin(), dev->idle.end());
        gone.insert(gone.end(), dev->stalled.begin(), dev->stalled.end());
        dev->total -= gone.size();
        dev->idle.clear();
        dev->stalled.clear();
    }
    for (Conn* c : gone) delete c;
    // Requests still inside end within their bound; then nothing names the
    // device any more. (One that somehow outlasts it keeps the device: it
    // is left, never freed under a user.)
    const uint64_t over = g_timeoutOverrideMs.load(std::memory_order_relaxed);
    const uint64_t until = NowUs() + (std::max<uint64_t>(dev->timeoutMs, over) + 1000u) * 1000u;
    while (InUse(dev)) {
        if (NowUs() >= until) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    delete dev;
}

bool DeviceHoldCardLockForTest(DeviceHandle device) {
    Use use(OwnPart(), device);
    DeviceImpl* dev = use.get();
    if (dev == nullptr || !dev->space) return false;
    return sim::LockCard(dev->space->state(dev->card).lock, dev->timeoutMs * 1000u) == sim::CardLock::Held;
}

bool DeviceReleaseCardLockForTest(DeviceHandle device) {
    Use use(OwnPart(), device);
    DeviceImpl* dev = use.get();
    if (dev == nullptr || !dev->space) return false;
    sim::UnlockCard(dev->space->state(dev->card).lock);
    return true;
}

bool DeviceClaimJournalCellForTest(DeviceHandle device) {
    Use use(OwnPart(), device);
    DeviceImpl* dev = use.get();
    if (dev == nullptr || !dev->space) return false;
    dev->space->journal().ClaimForTest();
    return true;
}

}  // namespace tkx::platform
