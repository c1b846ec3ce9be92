// The named mutex: a fair ticket lock (ticket_lock.h) in a small shared file.
//
// <kit>/lock/<name>.lock holds the lock's words (TicketWords: 32-bit words
// only, the same layout for 32-bit and 64-bit processes), mapped by every
// process that opens the name; its first word marks the layout. The mutex
// guards one register request (microseconds): a waiter near its turn spins
// up to half a millisecond, and a sleeping one looks at the holder every
// 10 ms.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "futex.h"
#include "platform.h"
#include "spin_mutex.h"
#include "ticket_lock.h"

namespace tkx::platform {

namespace {

using namespace shared;

constexpr uint32_t kMagic = 0x314D4B54u;  // "TKM1": the layout of TicketWords
using Shared = TicketWords;

TicketPolicy g_policy{10000, 500};  // slice, spin (microseconds)

// One mapping of a lock file per process, shared by every handle of the name:
// the words then have one address in the process.
struct Mapping {
    Shared* shared = nullptr;
    int fd = -1;
    ~Mapping() {
        if (shared) munmap(shared, sizeof(Shared));
        if (fd >= 0) close(fd);
    }
};

struct NamedMutexImpl {
    std::shared_ptr<Mapping> mapping;
    Shared* shared = nullptr;
    std::atomic<bool> closed{false};
    // The holder through this handle: its thread and ticket.
    std::atomic<std::thread::id> owner{};
    std::atomic<uint32_t> ticket{0};
};

SpinMutex g_mutexTableLock;  // guards both tables; taken by every wait and release
std::map<MutexHandle, std::shared_ptr<NamedMutexImpl>> g_mutexTable;
std::map<std::string, std::weak_ptr<Mapping>> g_mappings;  // by lock file path
MutexHandle g_nextMutex = 1;

// The process's mapping of a lock file, made on first use; null on failure.
std::shared_ptr<Mapping> MapLockFile(const std::string& path) {
    auto known = g_mappings.find(path);
    if (known != g_mappings.end()) {
        if (auto m = known->second.lock()) return m;
    }
    auto m = std::make_shared<Mapping>();
    m->fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m->fd < 0) return nullptr;
    struct stat st {};
    if (fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return nullptr;
    // A new file is all zeros: a free lock. Creators racing here all extend it
    // to the same size.
    if (st.st_size < static_cast<off_t>(sizeof(Shared)) && ftruncate(m->fd, sizeof(Shared)) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    m->shared = static_cast<Shared*>(p);
    Cas(m->shared->mark, 0, kMagic);
    if (Load(m->shared->mark) != kMagic) return nullptr;  // a file of another layout
    g_mappings[path] = m;
    return m;
}

std::shared_ptr<NamedMutexImpl> FindMutex(MutexHandle h) {
    std::lock_guard<SpinMutex> guard(g_mutexTableLock);
    auto it = g_mutexTable.find(h);
    return it == g_mutexTable.end() ? nullptr : it->second;
}

bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return name[0] != '.';
}

}  // namespace

MutexHandle MutexCreate(std::string_view name) {
    if (!ValidName(name)) return 0;
    std::string path = KitPath("lock/" + std::string(name) + ".lock");
    if (path.empty()) return 0;
    auto impl = std::make_shared<NamedMutexImpl>();
    std::lock_guard<SpinMutex> guard(g_mutexTableLock);
    impl->mapping = MapLockFile(path);
    if (!impl->mapping) return 0;
    impl->shared = impl->mapping->shared;
    MutexHandle h = g_nextMutex++;
    g_mutexTable[h] = impl;
    return h;
}

// Waits in ticket order until the turn comes or the bound ends; a waiter with
// a ticket sleeps (futex) rather than polls, one waiting for room polls.
WaitResult MutexWait(MutexHandle mutex, uint32_t timeoutMs) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->closed) return WaitResult::Failed;
    const uint64_t deadline = NowUs() + static_cast<uint64_t>(timeoutMs) * 1000u;
    uint32_t ticket = 0;
    switch (TicketLock(*impl->shared, g_policy, deadline, &impl->closed, &ticket)) {
        case TicketWait::Acquired:
            impl->ticket = ticket;
            impl->owner = std::this_thread::get_id();
            if (impl->closed) {
                // Closed while it waited: hand the turn on at once.
                MutexRelease(mutex);
                return WaitResult::Failed;
            }
            return WaitResult::Acquired;
        case TicketWait::Timeout: return WaitResult::Timeout;
        case TicketWait::Cancelled: break;
    }
    return WaitResult::Failed;
}

// Only the holding thread can release the mutex; a holder can still release
// it after another thread closed the handle (the handle stays known, closed).
bool MutexRelease(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->owner.load() != std::this_thread::get_id()) return false;
    const uint32_t t = impl->ticket;
    impl->owner = std::thread::id();
    TicketUnlock(*impl->shared, t);
    if (impl->closed) {
        // The late release of a closed handle: nobody needs the record now.
        std::lock_guard<SpinMutex> guard(g_mutexTableLock);
        g_mutexTable.erase(mutex);
    }
    return true;
}

uint32_t MutexQueued(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl) return 0;
    return TicketQueued(*impl->shared);
}

// Marks the handle closed (later waits fail; waiting threads give up), gives a
// current holder up to a second to release, then forgets the handle. When a
// holder is still inside, the table keeps the closed record so that its late
// release stays well defined.
void MutexClose(MutexHandle mutex) {
    auto impl = FindMutex(mutex);
    if (!impl || impl->closed.exchange(true)) return;
    for (int i = 0; i < 10000 && impl->owner.load() != std::thread::id(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (impl->owner.load() == std::thread::id()) {
        std::lock_guard<SpinMutex> guard(g_mutexTableLock);
        g_mutexTable.erase(mutex);
    }
}

}  // namespace tkx::platform
