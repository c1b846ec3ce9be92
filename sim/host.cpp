// The virtual card host: the stand-in driver over the device sockets, the
// journal and fault injection (the control socket's commands: host_control.cpp).
#include "host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devwire.h"
#include "flash.h"
#include "futex.h"
#include "files.h"
#include "platform.h"
#include "journal.h"
#include "spin_mutex.h"

namespace tkx::sim {

using platform::SpinMutex;

namespace {

constexpr uint32_t kBlockSize = 2128;
constexpr uint32_t kLogSize = 4104;
constexpr uint32_t kReplyOffset = 2056;
constexpr uint32_t kProcessIdOffset = 2120;
constexpr uint32_t kMaxParams = 512;

uint32_t GetU32(const unsigned char* b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b + at, 4);
    return v;
}
void PutU32(unsigned char* b, size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }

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

// Sends a reply header and its bytes in one message.
bool SendReply(int fd, const devwire::Reply& rep, const unsigned char* data) {
    iovec iov[2] = {{const_cast<devwire::Reply*>(&rep), sizeof rep},
                    {const_cast<unsigned char*>(data), rep.returned}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = rep.returned > 0 ? 2 : 1;
    size_t left = sizeof rep + rep.returned;
    while (left > 0) {
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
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

uint32_t PeerPid(int fd) {
#ifdef SO_PEERCRED
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) return static_cast<uint32_t>(cred.pid);
#endif
    return 0;
}

}  // namespace

const char* AccessKindName(AccessKind k) {
    switch (k) {
        case AccessKind::Request: return "request";
        case AccessKind::Read: return "read";
        case AccessKind::Write: return "write";
    }
    return "?";
}

const char* DriverCommandName(uint32_t command) {
    static const char* const kNames[] = {"IOCMD_OPEN",     "GET_BOARD_NUM", "GET_BOARD_INFO",
                                         "IOCMD_READ_REG", "IOCMD_WRITE_REG", "IOCMD_WRITE_MULTI_REG",
                                         "IOCMD_EXIT",     "IOCMD_RESET",   "IOCMD_LOG",
                                         "IOCMD_GET_PROCESS_ID"};
    return command < 10 ? kNames[command] : "?";
}

DriverLogReply DriverLogReply::Of(std::vector<std::string> lines) {
    DriverLogReply r;
    r.lineCount = static_cast<uint32_t>(lines.size());
    r.lines = std::move(lines);
    return r;
}

// ---- Implementation ---------------------------------------------------------------

struct Host::Impl {
    struct Slot {
        std::unique_ptr<Card> card;
        SpinMutex lock;
        std::string device;
        uint32_t indexInModel = 0;  // 1-based
        int listener = -1;
        std::optional<std::array<uint32_t, 3>> pidWords;  // under stateLock
        // The card's registrations, in order (its own lock: every request asks).
        mutable SpinMutex regLock;
        std::vector<Registration> registrations;
        std::atomic<uint32_t> regGeneration{1};  // rises with every change of registrations
    };
    struct Conn {
        int fd = -1;
        int card = -1;  // -1: the control socket
        uint32_t pid = 0;
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<devwire::SlotHeader*> slot{nullptr};  // the shared request slot, once handed over
        // The serving thread's view of the registration (see StillRegistered).
        mutable uint32_t regSeen = 0;
        mutable bool registered = false;
    };
    struct FaultState {
        Fault fault;
        uint32_t seen = 0;
        int32_t acted = 0;
    };
    using Key = std::pair<int, uint32_t>;  // card, pid

    HostOptions options;
    std::string kit;
    std::vector<std::unique_ptr<Slot>> slots;
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<uint64_t> steppedNow{0};

    std::unique_ptr<JournalRing> journal;

    std::mutex hookLock;
    std::shared_ptr<AccessHook> hook;
    std::atomic<bool> hookSet{false};  // requests skip the hook's lock while none is set

    std::mutex stateLock;  // faults, overrides, logs, connections
    std::atomic<size_t> faultCount{0};  // requests skip the fault table while it is empty
    std::map<int, FaultState> faults;
    int nextFault = 1;
    std::map<std::pair<int, uint32_t>, uint32_t> boardCounts;  // (model, pid)
    std::map<Key, std::deque<DriverLogReply>> logs;
    std::atomic<size_t> queuedLogs{0};  // the log fetch skips the table while it is empty
    std::map<Key, int> connections;

    // Serving.
    std::mutex serveLock;
    bool running = false;
    int wake[2] = {-1, -1};
    int controlListener = -1;
    int presence = -1;  // holds <kit>/sim/host.live while serving
    std::thread acceptor;
    std::mutex connLock;
    std::list<std::unique_ptr<Conn>> conns;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopping{false};  // Stop() is ending the connections

    Host* owner = nullptr;

    // ---- clock
    uint64_t Now() const {
        if (!options.wallClock) return steppedNow.load();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - origin)
                                         .count());
    }

    // ---- journal
    uint64_t Record(const JournalEntry& e) { return journal->Append(e); }
    void Finish(uint64_t seq, bool ok, uint32_t value) { journal->Finish(seq, ok, value); }

    void CallHook(const Access& a) {
        if (!hookSet.load(std::memory_order_acquire)) return;
        std::shared_ptr<AccessHook> h;
        {
            std::lock_guard<std::mutex> guard(hookLock);
            h = hook;
        }
        if (h && *h) (*h)(a);
    }

    // ---- registrations
    // Under the card's regLock.
    bool Registered(int card, uint32_t pid) {
        for (const auto& r : slots[card]->registrations) {
            if (r.pid == pid) return true;
        }
        return false;
    }
    void Register(int card, uint32_t pid, uint32_t mode, uint32_t index) {
        auto& list = slots[card]->registrations;
        for (auto& r : list) {
            if (r.pid == pid) {
                r.mode = mode;
                r.index = index;
                return;
            }
        }
        list.push_back(Registration{pid, mode, index});
        slots[card]->regGeneration.fetch_add(1);
    }
    void Unregister(int card, uint32_t pid) {
        auto& list = slots[card]->registrations;
        list.erase(std::remove_if(list.begin(), list.end(), [pid](const Registration& r) { return r.pid == pid; }),
                   list.end());
        slots[card]->regGeneration.fetch_add(1);
    }
    // Whether the connection's process is registered with its card. The
    // answer is kept in the connection until a registration of the card
    // changes, so the requests of many connections do not meet on regLock.
    bool StillRegistered(const Conn& conn) {
        Slot& s = *slots[conn.card];
        if (conn.regSeen != s.regGeneration.load()) {
            std::lock_guard<SpinMutex> guard(s.regLock);
            conn.registered = Registered(conn.card, conn.pid);
            conn.regSeen = s.regGeneration.load();
        }
        return conn.registered;
    }

    // ---- faults: the first fault that matches and acts, if any.
    std::optional<Fault> TakeFault(uint32_t pid, int card, uint32_t command, const std::vector<uint32_t>& regs) {
        if (faultCount.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::lock_guard<std::mutex> guard(stateLock);
        for (auto& [id, st] : faults) {
            const Fault& f = st.fault;
            if (f.pid != 0 && f.pid != pid) continue;
            if (f.card >= 0 && f.card != card) continue;
            if (f.command >= 0 && static_cast<uint32_t>(f.command) != command) continue;
            if (f.reg >= 0 && std::find(regs.begin(), regs.end(), static_cast<uint32_t>(f.reg)) == regs.end()) {
                continue;
            }
            if (f.times >= 0 && st.acted >= f.times) continue;
            if (st.seen < f.skip) {
                ++st.seen;
                continue;
            }
            ++st.acted;
            return f;
        }
        return std::nullopt;
    }

    // ---- register access inside a request
    bool Touch(uint32_t pid, int card, uint32_t command, AccessKind kind, uint32_t r, uint32_t* value) {
        Access a{pid, card, kind, command, r, kind == AccessKind::Write ? *value : 0};
        CallHook(a);
        Slot& s = *slots[card];
        const uint64_t now = Now();  // read before the lock: it is short, and the clock is slow to read
        std::lock_guard<SpinMutex> guard(s.lock);
        s.card->Advance(now);
        bool ok = kind == AccessKind::Read ? s.card->Read(r, value) : s.card->Write(r, *value);
        if (!ok) return false;
        JournalEntry e;
        e.pid = pid;
        e.card = card;
        e.kind = kind;
        e.command = command;
        e.reg = r;
        e.value = *value;
        Record(e);
        return true;
    }

    // One device request. Returns the status (0 success) and the bytes to return.
    // buf holds the input and has room for kMaxBuffer bytes.
    uint32_t Handle(const Conn& conn, uint32_t code, unsigned char* buf, uint32_t inSize,
                    uint32_t outSize, uint32_t* returned) {
        *returned = 0;
        const int card = conn.card;
        const uint32_t pid = conn.pid;
        uint32_t command = 0, count = 0;
        uint64_t blockPid = 0;
        // Room for every parameter, kept across requests of this thread: a
        // request allocates nothing.
        thread_local std::vector<uint32_t> params;
        thread_local std::vector<uint32_t> regs;
        params.clear();
        regs.clear();
        params.reserve(kMaxParams);
        regs.reserve(kMaxParams);
        if (code == kIoctlCommand) {
            if (inSize < kBlockSize || outSize < kBlockSize) return 1;
            command = GetU32(buf, 0);
            count = GetU32(buf, 4);
            std::memcpy(&blockPid, buf + kProcessIdOffset, 8);
            for (uint32_t i = 0; i < std::min(count, kMaxParams); ++i) params.push_back(GetU32(buf, 8 + 4 * i));
            if (command == kIoLog) return 1;  // the log goes over its own code
        } else if (code == kIoctlLog) {
            if (inSize < 8 || outSize < kLogSize || GetU32(buf, 0) != kIoLog) return 1;
            command = kIoLog;
        } else {
            return 1;
        }

        // Registers the request touches (for faults and the journal).
        if ((command == kIoReadReg || command == kIoWriteReg) && params.size() >= 2) regs.push_back(params[1]);
        if (command == kIoWriteMultiReg) {
            for (size_t i = 1; i + 1 < params.size(); i += 2) regs.push_back(params[i]);
        }

        Access arrival{pid, card, AccessKind::Request, command, regs.empty() ? 0u : regs[0], 0};
        CallHook(arrival);

        JournalEntry e;
        e.pid = pid;
        e.card = card;
        e.kind = AccessKind::Request;
        e.command = command;
        e.reg = (command == kIoReadReg || command == kIoWriteReg) && !regs.empty() ? regs[0] : 0;
        e.blockPid = blockPid;
        e.cardWord = params.empty() ? 0 : params[0];
        e.paramCount = count;
        const uint64_t seq = Record(e);

        std::optional<Fault> fault = TakeFault(pid, card, command, regs);
        if (fault && fault->action == Fault::Action::Fail) {
            Finish(seq, false, 0);
            return 1;
        }
        if (fault && fault->action == Fault::Action::OpenAnswer && command != kIoOpen) fault.reset();

        bool allowedUnregistered = command == kIoOpen || command == kIoExit || command == kIoLog;
        if (!allowedUnregistered && !StillRegistered(conn)) {
            Finish(seq, false, 0);
            return 1;
        }

        uint32_t replyWord = 0;
        bool ok = true;
        Slot& slot = *slots[card];
        switch (command) {
            case kIoOpen: {
                uint32_t mode = params.empty() ? 0 : params[0];
                if (fault && fault->action == Fault::Action::OpenAnswer) {
                    replyWord = fault->value;
                } else {
                    replyWord = slot.indexInModel;
                    std::lock_guard<SpinMutex> guard(slot.regLock);
                    Register(card, pid, mode, replyWord);
                }
                PutU32(buf, kReplyOffset, replyWord);
                break;
            }
            case kGetBoardNum: {
                const Model m = slot.card->desc().model;
                uint32_t n = 0;
                for (const auto& s : slots) n += s->card->desc().model == m ? 1u : 0u;
                std::lock_guard<std::mutex> guard(stateLock);
                auto it = boardCounts.find({static_cast<int>(m), pid});
                if (it == boardCounts.end()) it = boardCounts.find({static_cast<int>(m), 0u});
                if (it != boardCounts.end()) n = it->second;
                replyWord = n;
                PutU32(buf, kReplyOffset, n);
                break;
            }
            case kGetBoardInfo: {
                CardInfo info = slot.card->Info();
                std::memcpy(buf + kReplyOffset, &info, sizeof info);
                break;
            }
            case kIoReadReg: {
                uint32_t v = 0;
                ok = params.size() >= 2 && Touch(pid, card, command, AccessKind::Read, params[1], &v);
                replyWord = v;
                if (ok) PutU32(buf, kReplyOffset, v);
                break;
            }
            case kIoWriteReg: {
                uint32_t v = params.size() >= 3 ? params[2] : 0;
                ok = params.size() >= 3 && Touch(pid, card, command, AccessKind::Write, params[1], &v);
                break;
            }
            case kIoWriteMultiReg: {
                // Pairs in order after the card word; a lone trailing word is ignored.
                // Every register is checked before the first is written.
                if (count > kMaxParams) {
                    ok = false;
                    break;
                }
                for (uint32_t r : regs) ok = ok && Card::ValidRegister(r);
                for (size_t i = 1; ok && i + 1 < params.size(); i += 2) {
                    uint32_t v = params[i + 1];
                    ok = Touch(pid, card, command, AccessKind::Write, params[i], &v);
                }
                break;
            }
            case kIoExit: {
                std::lock_guard<SpinMutex> guard(slot.regLock);
                Unregister(card, pid);
                break;
            }
            case kIoReset: {
                {
                    std::lock_guard<SpinMutex> guard(slot.regLock);
                    uint32_t mode = 0;
                    for (const auto& r : slot.registrations) {
                        if (r.pid == pid) mode = r.mode;
                    }
                    ok = mode == 1024;  // only a client opened in mode 1024 may reset
                }
                if (ok) {
                    std::lock_guard<SpinMutex> guard(slot.lock);
                    slot.card->Reset();
                }
                break;
            }
            case kIoLog: {
                DriverLogReply reply;
                if (queuedLogs.load(std::memory_order_acquire) > 0) {  // else no lock on this path
                    std::lock_guard<std::mutex> guard(stateLock);
                    for (uint32_t who : {pid, 0u}) {
                        auto it = logs.find({card, who});
                        if (it != logs.end() && !it->second.empty()) {
                            reply = std::move(it->second.front());
                            it->second.pop_front();
                            queuedLogs.fetch_sub(1);
                            break;
                        }
                    }
                }
                std::memset(buf + 4, 0, kLogSize - 4);
                PutU32(buf, 4, reply.lineCount);
                for (size_t i = 0; i < reply.lines.size() && i < 64; ++i) {
                    std::memcpy(buf + 8 + 64 * i, reply.lines[i].data(), std::min<size_t>(64, reply.lines[i].size()));
                }
                replyWord = reply.lineCount;
                break;
            }
            case kIoGetProcessId: {
                std::array<uint32_t, 3> words{};
                std::optional<std::array<uint32_t, 3>> set;
                {
                    std::lock_guard<std::mutex> guard(stateLock);
                    set = slot.pidWords;
                }
                std::lock_guard<SpinMutex> guard(slot.regLock);
                if (set) {
                    words = *set;
                } else {
                    const auto& list = slot.registrations;
                    for (size_t i = 0; i < 3 && i < list.size(); ++i) words[i] = list[i].pid;
                }
                for (int i = 0; i < 3; ++i) PutU32(buf, 8 + 4 * i, words[i]);
                break;
            }
            default:
                ok = false;
                break;
        }
        if (!ok) {
            Finish(seq, false, 0);
            return 1;
        }
        *returned = outSize;
        if (fault && fault->action == Fault::Action::ShortReply) {
            *returned = std::min(fault->value, outSize);
        }
        Finish(seq, *returned == outSize, replyWord);
        return 0;
    }

    // ---- connections
    // Requests over the socket, one message each way, until the client hands
    // over a shared request slot (then ServeSlot) or goes.
    void ServeDevice(Conn* conn) {
        std::vector<unsigned char> buf(devwire::kMaxBuffer);  // once per connection
        while (true) {
            devwire::Request req{};
            int passed = -1;
            if (!RecvHeader(conn->fd, &req, &passed)) break;
            if (req.magic != devwire::kMagic || req.inSize > devwire::kMaxBuffer ||
                req.outSize > devwire::kMaxBuffer) {
                if (passed >= 0) close(passed);
                break;  // not a request of ours: drop the connection
            }
            if (req.code == devwire::kAttachSlot) {
                devwire::SlotHeader* slot = MapSlot(passed);
                devwire::Reply rep{slot ? 0u : 1u, 0, req.seq, 0};
                if (!SendReply(conn->fd, rep, nullptr)) {
                    if (slot) munmap(slot, devwire::kSlotSize);
                    break;
                }
                if (slot) {
                    conn->slot = slot;
                    ServeSlot(conn, *slot);
                    return;
                }
                continue;
            }
            if (passed >= 0) close(passed);
            std::fill(buf.begin(), buf.begin() + std::max(req.inSize, req.outSize), 0);
            if (!RecvAll(conn->fd, buf.data(), req.inSize)) break;
            uint32_t returned = 0;
            uint32_t status = Handle(*conn, req.code, buf.data(), req.inSize, req.outSize, &returned);
            if (!SendReply(conn->fd, devwire::Reply{status, returned, req.seq, 0}, buf.data())) break;
        }
    }

    // Maps a client's request slot; null when it is not one, or when its
    // file could still change size (it could then shrink under the mapping,
    // and the host's next access would crash it).
    static devwire::SlotHeader* MapSlot(int fd) {
        if (fd < 0) return nullptr;
        struct stat st {};
        void* p = MAP_FAILED;
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals >= 0 && (seals & devwire::kSlotSeals) == devwire::kSlotSeals && fstat(fd, &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(devwire::kSlotSize)) {
            p = mmap(nullptr, devwire::kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        close(fd);
        if (p == MAP_FAILED) return nullptr;
        auto* slot = static_cast<devwire::SlotHeader*>(p);
        if (platform::shared::Load(slot->magic) != devwire::kSlotMagic ||
            platform::shared::Load(slot->size) != devwire::kSlotSize) {
            munmap(p, devwire::kSlotSize);
            return nullptr;
        }
        return slot;
    }

    // Requests through the shared slot: wait for the doorbell (a short spin,
    // then a futex sleep), answer in the slot, ring back. The socket only
    // tells that the client is gone.
    void ServeSlot(Conn* conn, devwire::SlotHeader& h) {
        using namespace platform::shared;
        // A client's next request often follows within a few hundred
        // microseconds (a move is a run of requests); a thread that slept
        // would have to be woken for it, which on a busy machine costs far more.
        constexpr uint64_t kSpinUs = 200;
        constexpr uint64_t kYieldAfterUs = 20;
        constexpr uint64_t kSliceUs = 50000;
        auto* data = reinterpret_cast<unsigned char*>(&h) + sizeof(devwire::SlotHeader);
        while (!stopping.load()) {
            const uint64_t spinStart = platform::shared::NowUs();
            bool gone = false;
            for (unsigned spins = 1;; ++spins) {
                const uint32_t st = Load(h.state);
                if (st == devwire::kSlotPosted) break;
                // The clock is read now and then only: on a virtual machine it
                // costs more than the spin. After the first microseconds the
                // spin yields between looks: others may need the processor.
                if (spins % 64 != 0) {
                    CpuRelax();
                    continue;
                }
                const uint64_t now = platform::shared::NowUs();
                if (now < spinStart + kSpinUs) {
                    if (now >= spinStart + kYieldAfterUs) std::this_thread::yield();
                    continue;
                }
                Store(h.hostSleeping, 1);
                if (Load(h.state) == st && !stopping.load()) FutexWait(h.state, st, kSliceUs);
                Store(h.hostSleeping, 0);
                if (stopping.load()) return;
                if (Load(h.state) == devwire::kSlotPosted) break;
                pollfd p{conn->fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    // Nothing is sent on a slot connection: this is its end.
                    gone = true;
                    break;
                }
            }
            if (gone) return;
            const uint32_t seq = Load(h.seq);
            const uint32_t code = Load(h.code);
            const uint32_t inSize = Load(h.inSize), outSize = Load(h.outSize);
            uint32_t status = 1, returned = 0;
            if (inSize <= devwire::kMaxBuffer && outSize <= devwire::kMaxBuffer) {
                status = Handle(*conn, code, data, inSize, outSize, &returned);
            }
            Store(h.status, status);
            Store(h.returned, returned);
            Store(h.replySeq, seq);
            Store(h.state, devwire::kSlotReplied);
            if (Load(h.clientSleeping) != 0) FutexWake(h.state);
        }
    }

    void ServeControl(Conn* conn) {
        std::string pending;
        char chunk[512];
        while (true) {
            size_t nl;
            while ((nl = pending.find('\n')) == std::string::npos) {
                if (pending.size() > 65536) return;
                ssize_t r = recv(conn->fd, chunk, sizeof chunk, 0);
                if (r == 0) return;
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                pending.append(chunk, static_cast<size_t>(r));
            }
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::string reply = owner->Control(line);
            if (!SendAll(conn->fd, reply.data(), reply.size())) return;
        }
    }

    void RunConn(Conn* conn) {
        try {
            if (conn->card >= 0) {
                ServeDevice(conn);
            } else {
                ServeControl(conn);
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: this connection ends, the host goes on.
        }
        if (conn->card >= 0) {
            std::lock_guard<std::mutex> guard(stateLock);
            int& n = connections[{conn->card, conn->pid}];
            if (--n <= 0) {
                // The process's last connection to the device is gone.
                connections.erase({conn->card, conn->pid});
                std::lock_guard<SpinMutex> reg(slots[conn->card]->regLock);
                Unregister(conn->card, conn->pid);
            }
        }
        {
            std::lock_guard<std::mutex> guard(connLock);
            close(conn->fd);
            conn->fd = -1;
            if (devwire::SlotHeader* slot = conn->slot.exchange(nullptr)) munmap(slot, devwire::kSlotSize);
        }
        conn->done = true;
    }

    void Reap(bool all) {
        std::list<std::unique_ptr<Conn>> finished;
        {
            std::lock_guard<std::mutex> guard(connLock);
            for (auto it = conns.begin(); it != conns.end();) {
                if (all || (*it)->done) {
                    finished.push_back(std::move(*it));
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : finished) {
            if (c->thread.joinable()) c->thread.join();
        }
    }

    void Accept(int listener, int card) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the connection stays pending and poll keeps
            // reporting it, so pause instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        const uint32_t pid = PeerPid(fd);
        bool counted = false;
        Conn* raw = nullptr;
        try {
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->card = card;
            conn->pid = pid;
            raw = conn.get();
            if (card >= 0) {
                std::lock_guard<std::mutex> guard(stateLock);
                ++connections[{card, pid}];
                counted = true;
            }
            {
                std::lock_guard<std::mutex> guard(connLock);
                conns.push_back(std::move(conn));
            }
            try {
                raw->thread = std::thread([this, raw] { RunConn(raw); });
            } catch (const std::system_error&) {
                Reap(false);  // finished connections give their threads back; then once more
                raw->thread = std::thread([this, raw] { RunConn(raw); });
            }
        } catch (const std::exception&) {
            // No thread (or no memory) for this connection: drop it and undo
            // its bookkeeping; the host goes on serving the others.
            if (counted) {
                std::lock_guard<std::mutex> guard(stateLock);
                auto it = connections.find({card, pid});
                if (it != connections.end() && --it->second <= 0) connections.erase(it);
            }
            std::lock_guard<std::mutex> guard(connLock);
            close(fd);
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->get() == raw) {
                    conns.erase(it);
                    break;
                }
            }
        }
    }

    void AcceptLoop() {
        while (true) {
            std::vector<pollfd> fds;
            std::vector<int> cardOf;
            fds.push_back({wake[0], POLLIN, 0});
            cardOf.push_back(-2);
            for (size_t i = 0; i < slots.size(); ++i) {
                fds.push_back({slots[i]->listener, POLLIN, 0});
                cardOf.push_back(static_cast<int>(i));
            }
            if (controlListener >= 0) {
                fds.push_back({controlListener, POLLIN, 0});
                cardOf.push_back(-1);
            }
            int r = poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) Accept(fds[i].fd, cardOf[i]);
            }
            Reap(false);
        }
    }

    std::string ControlPath() const { return kit + "/sim/control"; }

    // Publishes a new generation number <kit>/sim/generation: the card set
    // served in the folder has changed (the host started or stopped).
    void BumpGeneration() {
        const std::string path = kit + "/sim/generation";
        unsigned long long v = 0;
        if (FILE* f = std::fopen(path.c_str(), "re")) {
            if (std::fscanf(f, "%llu", &v) != 1) v = 0;
            std::fclose(f);
        }
        const std::string temp = path + ".new";
        if (FILE* f = std::fopen(temp.c_str(), "we")) {
            std::fprintf(f, "%llu\n", v + 1);
            const bool ok = std::fclose(f) == 0;
            if (ok) rename(temp.c_str(), path.c_str());
        }
    }
};

// ---- Host -------------------------------------------------------------------------

Host::Host(std::vector<CardSpec> cards, HostOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->options = options;
    impl_->journal = std::make_unique<JournalRing>(options.journalLimit);
    impl_->kit = options.kitDir.empty() ? platform::KitHome() : options.kitDir;
    while (impl_->kit.size() > 1 && impl_->kit.back() == '/') impl_->kit.pop_back();
    std::string flashDir;
    if (!impl_->kit.empty()) {
        flashDir = impl_->kit + "/sim/flash";
        // Flash kept in memory only when the folders are not the user's own.
        if (!platform::EnsureKitDir(impl_->kit + "/sim") || !platform::EnsureKitDir(flashDir)) flashDir.clear();
    }
    std::map<std::string, int> seen;
    int perModel[kModelCount] = {};
    for (auto& desc : cards) {
        auto slot = std::make_unique<Impl::Slot>();
        const int m = static_cast<int>(desc.model);
        slot->indexInModel = static_cast<uint32_t>(++perModel[m]);
        slot->device = desc.device.empty() ? "card" + std::to_string(slot->indexInModel) : desc.device;
        // Flash files are named by model and dial (and a count for repeats),
        // so a card keeps its flash when the set is edited around it.
        std::string name = std::string(ModelName(desc.model)) + "-d" + std::to_string(desc.dial);
        int repeat = ++seen[name];
        if (repeat > 1) {
            name += '-';
            name += std::to_string(repeat);
        }
        auto productFlash = std::make_shared<Flash>(flashDir.empty() ? "" : flashDir + "/" + name + ".A.bin");
        auto userFlash = std::make_shared<Flash>(flashDir.empty() ? "" : flashDir + "/" + name + ".B.bin");
        // The product block's word 0 gives the physical type: written when
        // erased, or always when the set names it.
        const uint32_t block = desc.ProductBlock();
        if (desc.physicalType || productFlash->Read(block) == Flash::kErased) {
            productFlash->Store(block, desc.PhysicalType());
        }
        slot->card = std::make_unique<Card>(desc, productFlash, userFlash);
        impl_->slots.push_back(std::move(slot));
    }
}

std::unique_ptr<Host> Host::FromFile(const std::string& path, std::string* error, HostOptions options) {
    std::vector<CardSpec> cards;
    if (!LoadCardSet(path, &cards, error)) return nullptr;
    return std::make_unique<Host>(std::move(cards), std::move(options));
}

Host::~Host() { Stop(); }

bool Host::Start() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.serveLock);
    if (d.running) return true;
    if (d.kit.empty()) return false;
    // Another host serving this folder answers on its control socket.
    int probe = platform::UnixConnect(d.ControlPath());
    if (probe >= 0) {
        close(probe);
        return false;
    }
    // Two cards may not share a socket.
    std::set<std::string> paths;
    for (int i = 0; i < CardCount(); ++i) {
        if (!paths.insert(DevicePath(i)).second) return false;
    }
    auto fail = [&d]() {
        for (auto& s : d.slots) {
            if (s->listener >= 0) close(s->listener);
            s->listener = -1;
        }
        if (d.controlListener >= 0) close(d.controlListener);
        d.controlListener = -1;
        return false;
    };
    for (size_t i = 0; i < d.slots.size(); ++i) {
        std::string dir = d.kit + "/dev";
        if (!platform::EnsureKitDir(dir)) return fail();
        dir += "/";
        dir += ModelInterfaceClass(d.slots[i]->card->desc().model);
        if (!platform::EnsureKitDir(dir)) return fail();
        d.slots[i]->listener = platform::UnixListen(dir + "/" + d.slots[i]->device, 64);
        if (d.slots[i]->listener < 0) return fail();
    }
    if (d.options.control) {
        if (!platform::EnsureKitDir(d.kit + "/sim")) return fail();
        d.controlListener = platform::UnixListen(d.ControlPath(), 16);
        if (d.controlListener < 0) return fail();
    }
    if (pipe2(d.wake, O_CLOEXEC) != 0) return fail();
    d.stopRequested = false;
    d.running = true;
    // The card service of the folder ends when no host holds this mark.
    d.presence = platform::HoldPresence(d.kit + "/sim/host.live");
    d.BumpGeneration();
    d.acceptor = std::thread([&d] { d.AcceptLoop(); });
    return true;
}

void Host::Stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.serveLock);
    if (!d.running) return;
    char one = 1;
    ssize_t w = write(d.wake[1], &one, 1);
    (void)w;
    d.acceptor.join();
    // Remove the sockets first so that nobody finds the devices any more.
    for (int i = 0; i < CardCount(); ++i) {
        unlink(DevicePath(i).c_str());
        close(d.slots[i]->listener);
        d.slots[i]->listener = -1;
    }
    if (d.controlListener >= 0) {
        unlink(d.ControlPath().c_str());
        close(d.controlListener);
        d.controlListener = -1;
    }
    {
        std::lock_guard<std::mutex> cg(d.connLock);
        d.stopping = true;
        for (auto& c : d.conns) {
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
            if (devwire::SlotHeader* slot = c->slot.load()) platform::shared::FutexWake(slot->state);
        }
    }
    d.Reap(true);
    d.stopping = false;
    d.BumpGeneration();
    platform::ReleasePresence(d.presence);
    d.presence = -1;
    close(d.wake[0]);
    close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
    d.running = false;
}

bool Host::Running() const {
    std::lock_guard<std::mutex> guard(impl_->serveLock);
    return impl_->running;
}

const std::string& Host::kitDir() const { return impl_->kit; }

std::string Host::DevicePath(int card) const {
    if (card < 0 || card >= CardCount()) return std::string();
    const auto& s = *impl_->slots[card];
    return impl_->kit + "/dev/" + ModelInterfaceClass(s.card->desc().model) + "/" + s.device;
}

int Host::CardCount() const { return static_cast<int>(impl_->slots.size()); }

const CardSpec& Host::Describe(int card) const { return impl_->slots.at(static_cast<size_t>(card))->card->desc(); }

bool Host::WithCard(int card, const std::function<void(Card&)>& f) {
    if (card < 0 || card >= CardCount()) return false;
    auto& s = *impl_->slots[card];
    std::lock_guard<SpinMutex> guard(s.lock);
    s.card->Advance(impl_->Now());
    f(*s.card);
    return true;
}

bool Host::Peek(int card, uint32_t reg, uint32_t* value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Peek(reg, value); });
    return ok;
}

uint32_t Host::Peek(int card, uint32_t reg) {
    uint32_t v = 0;
    return Peek(card, reg, &v) ? v : 0xFFFFFFFFu;
}

bool Host::Poke(int card, uint32_t reg, uint32_t value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Poke(reg, value); });
    return ok;
}

bool Host::Write(int card, uint32_t reg, uint32_t value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Write(reg, value); });
    return ok;
}

bool Host::PresetCommandState(int card, int axis, uint32_t s) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->PresetCommandState(s);
            ok = true;
        }
    });
    return ok;
}

uint32_t Host::CommandState(int card, int axis) {
    uint32_t s = 0;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) s = a->commandState();
    });
    return s;
}

bool Host::SetInput(int card, int axis, Input which, bool level) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->SetInput(which, level);
            a->Settle(c);
            ok = true;
        }
    });
    return ok;
}

bool Host::SetTrips(int card, int axis, const AxisSpec& trips) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->SetTrips(trips);
            a->Settle(c);
            ok = true;
        }
    });
    return ok;
}

bool Host::GetInput(int card, int axis, Input which) {
    bool level = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) level = a->input(which);
    });
    return level;
}

bool Host::SetGeneralInputs(int card, uint32_t mask) { return Poke(card, reg::kGeneralInputs, ~mask); }

bool Host::SetSystemAlarmInputs(int card, uint32_t levels) {
    constexpr uint32_t kPairShift = 30;
    constexpr uint32_t kPair = 0x3u << kPairShift;
    return WithCard(card, [&](Card& c) {
        const uint32_t r = reg::kAxisInputState[0];
        c.Poke(r, (c.Stored(r) & ~kPair) | ((~levels & 0x3u) << kPairShift));  // active low
    });
}

uint32_t Host::FlashRead(int card, char channel, uint32_t address) {
    uint32_t v = Flash::kErased;
    WithCard(card, [&](Card& c) {
        v = (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).flash().Read(address);
    });
    return v;
}

bool Host::FlashStore(int card, char channel, uint32_t address, uint32_t value) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).flash().Store(address, value);
    });
}

bool Host::HoldFlashBusy(int card, char channel, bool on) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).HoldBusy(on);
    });
}

bool Host::FailFlashStep(int card, char channel, uint32_t opcode, uint32_t skip, int32_t times) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).FailStep(opcode, skip, times);
    });
}

uint64_t Host::NowUs() const { return impl_->Now(); }

void Host::StepClock(uint64_t us) {
    if (impl_->options.wallClock) return;
    // Saturating add: a wrapped clock would stand still or run backwards.
    uint64_t now = impl_->steppedNow.load();
    while (!impl_->steppedNow.compare_exchange_weak(now, now > UINT64_MAX - us ? UINT64_MAX : now + us)) {
    }
    for (int i = 0; i < CardCount(); ++i) WithCard(i, [](Card&) {});
}

std::vector<JournalEntry> Host::Journal() const {
    return impl_->journal->Collect([](const JournalEntry&) { return true; });
}

void Host::ClearJournal() {
    impl_->journal->Clear();
}

std::vector<JournalEntry> Host::Accesses(AccessKind kind, uint32_t pid, int card) const {
    return impl_->journal->Collect([&](const JournalEntry& e) {
        return e.kind == kind && (pid == 0 || e.pid == pid) && (card < 0 || e.card == card);
    });
}

std::vector<JournalEntry> Host::Requests(uint32_t command, uint32_t pid) const {
    return impl_->journal->Collect([&](const JournalEntry& e) {
        return e.kind == AccessKind::Request && e.command == command && (pid == 0 || e.pid == pid);
    });
}

void Host::SetHook(AccessHook hook) {
    std::lock_guard<std::mutex> guard(impl_->hookLock);
    impl_->hook = hook ? std::make_shared<AccessHook>(std::move(hook)) : nullptr;
    impl_->hookSet.store(impl_->hook != nullptr, std::memory_order_release);
}

int Host::AddFault(const Fault& fault) {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    int id = impl_->nextFault++;
    impl_->faults[id] = Impl::FaultState{fault, 0, 0};
    impl_->faultCount = impl_->faults.size();
    return id;
}

bool Host::RemoveFault(int id) {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    const bool found = impl_->faults.erase(id) > 0;
    impl_->faultCount = impl_->faults.size();
    return found;
}

void Host::ClearFaults() {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    impl_->faults.clear();
    impl_->faultCount = 0;
}

void Host::SetBoardCount(Model model, std::optional<uint32_t> count, uint32_t pid) {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    std::pair<int, uint32_t> key{static_cast<int>(model), pid};
    if (count) {
        impl_->boardCounts[key] = *count;
    } else {
        impl_->boardCounts.erase(key);
    }
}

void Host::SetProcessIdWords(int card, std::optional<std::array<uint32_t, 3>> words) {
    if (card < 0 || card >= CardCount()) return;
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    impl_->slots[card]->pidWords = words;
}

void Host::QueueDriverLog(uint32_t pid, int card, DriverLogReply reply) {
    if (card < 0 || card >= CardCount()) return;
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    impl_->logs[{card, pid}].push_back(std::move(reply));
    impl_->queuedLogs.fetch_add(1);
}

std::vector<Registration> Host::Registrations(int card) const {
    if (card < 0 || card >= CardCount()) return {};
    const auto& s = *impl_->slots[static_cast<size_t>(card)];
    std::lock_guard<SpinMutex> guard(s.regLock);
    return s.registrations;
}

bool Host::IsRegistered(int card, uint32_t pid) const {
    for (const auto& r : Registrations(card)) {
        if (r.pid == pid) return true;
    }
    return false;
}

int Host::Connections(int card, uint32_t pid) const {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    auto it = impl_->connections.find({card, pid});
    return it == impl_->connections.end() ? 0 : it->second;
}

bool Host::StopRequested() const { return impl_->stopRequested.load(); }
void Host::RequestStop() { impl_->stopRequested = true; }
bool Host::WallClock() const { return impl_->options.wallClock; }
const std::string& Host::DeviceName(int card) const { return impl_->slots.at(static_cast<size_t>(card))->device; }

}  // namespace tkx::sim
