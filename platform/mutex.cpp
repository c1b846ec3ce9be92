// The named mutex: the shared lock (ticket_lock.h) in a small shared file.
//
// <kit>/lock/<name>.lock holds the lock's words (TicketWords: 32-bit words
// and 8-byte words at 8-byte offsets, the same layout for 32-bit and
// 64-bit processes), mapped by every process that opens the name; its first
// word marks the layout ("TKM3"), so kits of other layouts never share a
// file: an older kit's file is made new in place only while no other
// process maps it, else refused. The mutex guards one register request
// (microseconds): a waiter spins up to 100 us before it sleeps.
//
// A handle is the index of a slot that is never freed or used again: a wait
// or release finds its slot without a lock or a count, and a wait on a
// handle closed meanwhile still touches only memory that stays valid (a lock
// file, once mapped, stays mapped until the process ends).
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "futex.h"
#include "platform.h"
#include "proc_stat.h"
#include "spin_mutex.h"
#include "ticket_lock.h"

namespace tkx::platform {

namespace {

using namespace shared;

constexpr uint32_t kMagic = 0x334D4B54u;      // "TKM3": the layout of TicketWords and its holder tags
constexpr uint32_t kOldMagics[] = {0x314D4B54u, 0x324D4B54u};  // "TKM1", "TKM2": older kits' locks
constexpr uint32_t kConverting = 0x434D4B54u;  // "TKMC": an older file being made new

constexpr TicketPolicy kPolicy{100, false};

// The holder's word has a cache line of its own: waiters read `closed` all
// the time, and a holder's store beside it would cost every hold a miss.
struct alignas(64) Slot {
    std::atomic<TicketWords*> words{nullptr};  // set once, before the handle is given out
    std::atomic<bool> closed{false};
    alignas(64) std::atomic<std::thread::id> owner{};  // the thread holding the mutex through this handle
};

constexpr size_t kChunkSlots = 4096;
constexpr size_t kChunks = 4096;  // 16 million handles in a process's life
std::atomic<Slot*> g_chunks[kChunks];
size_t g_created = 0;  // slots given out; guarded by g_createLock

SpinMutex g_createLock;  // guards creation and the mappings
std::map<std::pair<dev_t, ino_t>, TicketWords*> g_mappings;  // by the lock file's identity

Slot* FindSlot(MutexHandle h) {
    if (h <= 0) return nullptr;
    const auto index = static_cast<size_t>(h - 1);
    if (index >= kChunkSlots * kChunks) return nullptr;
    Slot* chunk = g_chunks[index / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    Slot* slot = &chunk[index % kChunkSlots];
    return slot->words.load(std::memory_order_acquire) == nullptr ? nullptr : slot;
}

// The mark of a lock file as read from the file (0: none yet).
uint32_t ReadMark(int fd) {
    uint32_t mark = 0;
    return pread(fd, &mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark) ? mark : 0;
}

// Maps the lock file's words, extending a new file (all zeros: a free lock;
// creators racing here all extend it to the same size). Null on failure.
TicketWords* MapWords(int fd, const struct stat& st) {
    void* p = MAP_FAILED;
    if (st.st_size >= static_cast<off_t>(sizeof(TicketWords)) || ftruncate(fd, sizeof(TicketWords)) == 0) {
        p = mmap(nullptr, sizeof(TicketWords), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    return p == MAP_FAILED ? nullptr : static_cast<TicketWords*>(p);
}

bool OldMark(uint32_t mark) {
    return std::find(std::begin(kOldMagics), std::end(kOldMagics), mark) != std::end(kOldMagics);
}

// Marks a new file, or makes an older kit's file (or one left part way
// through a conversion by a converter that died) a free lock of this layout
// in place, but only while no other process maps it: a process of an older
// kit that maps it goes on using it by its own rules, so the file is then
// refused (false) and left as it is. Called holding the file's lock (flock,
// which older kits never take): no other process of this kit converts it
// meanwhile, and one that opens it waits before it maps it. False: a file of
// another layout, or one in use by an older kit.
bool MakeCurrent(TicketWords& w, const struct stat& st) {
    const auto dev = static_cast<unsigned long long>(st.st_dev), ino = static_cast<unsigned long long>(st.st_ino);
    for (int round = 0; round < 100; ++round) {  // each round ends, or finds the mark changed by another process
        const uint32_t mark = Load(w.mark);
        if (mark == kMagic) return true;
        if (mark == 0) {
            Cas(w.mark, 0, kMagic);
            continue;
        }
        if (!OldMark(mark) && mark != kConverting) return false;
        if (FileMappedElsewhere(dev, ino)) return false;
        if (!Cas(w.mark, mark, kConverting)) continue;
        // One that mapped it before the mark changed shows in /proc now.
        if (FileMappedElsewhere(dev, ino)) {
            Cas(w.mark, kConverting, mark);
            return false;
        }
        auto* words = reinterpret_cast<uint32_t*>(&w);
        for (size_t k = 1; k < sizeof(TicketWords) / 4; ++k) Store(words[k], 0);
        Store(w.mark, kMagic);
        return true;
    }
    return false;
}

// Takes the lock file's lock (flock) within two seconds.
bool LockFile(int fd) {
    for (int i = 0; i < 2000; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The process's mapping of a lock file, made on first use; null on failure
// (and for a file of another layout, or of an older kit still in use).
// Called under g_createLock.
TicketWords* MapLockFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = g_mappings.find(key);
    if (known != g_mappings.end()) {
        close(fd);
        return known->second;
    }
    TicketWords* words = nullptr;
    if (ReadMark(fd) == kMagic) {
        words = MapWords(fd, st);  // the usual case: a file of this layout
    } else if (LockFile(fd)) {
        words = MapWords(fd, st);
        if (words != nullptr && !MakeCurrent(*words, st)) {
            munmap(words, sizeof(TicketWords));
            words = nullptr;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);  // the mapping keeps the file
    if (words == nullptr) return nullptr;
    g_mappings[key] = words;
    return words;
}

// A fork waits until no other thread creates a handle, so that a child never
// finds the creation lock held (nor the mappings half changed). In the child
// only the forking thread lives: a hold through a handle by another thread of
// the parent is that thread's, kept in the parent, and the child's slot
// forgets it, so that a close in the child waits for no thread it lacks.
void LockCreationForFork() { g_createLock.lock(); }
void UnlockCreationAfterFork() { g_createLock.unlock(); }
void ChildAfterFork() {
    const std::thread::id me = std::this_thread::get_id();
    for (size_t i = 0; i < g_created; ++i) {
        Slot& slot = g_chunks[i / kChunkSlots].load(std::memory_order_relaxed)[i % kChunkSlots];
        if (slot.owner.load() != me) slot.owner.store(std::thread::id());
    }
    g_createLock.unlock();
}
void WatchForks() {
    static const bool watching = OnFork(LockCreationForFork, UnlockCreationAfterFork, ChildAfterFork);
    (void)watching;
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
    WatchForks();  // not under the creation lock: a fork takes it
    std::lock_guard<SpinMutex> guard(g_createLock);
    if (g_created >= kChunkSlots * kChunks) return 0;
    TicketWords* words = MapLockFile(path);
    if (words == nullptr) return 0;
    const size_t index = g_created++;
    auto& chunk = g_chunks[index / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
    chunk.load(std::memory_order_relaxed)[index % kChunkSlots].words.store(words, std::memory_order_release);
    return static_cast<MutexHandle>(index + 1);
}

// Takes the mutex within the bound: at once when it is free and nobody is
// queued; else spins, sleeps, and after about a millisecond waits in order.
WaitResult MutexWait(MutexHandle mutex, uint32_t timeoutMs) {
    Slot* slot = FindSlot(mutex);
    if (slot == nullptr || slot->closed.load()) return WaitResult::Failed;
    TicketWords& words = *slot->words.load(std::memory_order_relaxed);
    switch (TicketLock(words, kPolicy, static_cast<uint64_t>(timeoutMs) * 1000u, &slot->closed)) {
        case TicketWait::Acquired:
            slot->owner.store(std::this_thread::get_id());
            if (slot->closed.load()) {
                // Closed while it waited: hand it on at once.
                MutexRelease(mutex);
                return WaitResult::Failed;
            }
            return WaitResult::Acquired;
        case TicketWait::Timeout:
        case TicketWait::Stopped: return WaitResult::Timeout;
        case TicketWait::Cancelled: break;
    }
    return WaitResult::Failed;
}

// Only the holding thread can release the mutex; a holder can still release
// it after another thread closed the handle.
bool MutexRelease(MutexHandle mutex) {
    Slot* slot = FindSlot(mutex);
    if (slot == nullptr) return false;
    std::thread::id me = std::this_thread::get_id();
    if (!slot->owner.compare_exchange_strong(me, std::thread::id())) return false;
    // False when the hold was passed over meanwhile (taken for dead or ended):
    // the lock releases only this thread's own hold, never another thread's.
    return TicketUnlock(*slot->words.load(std::memory_order_relaxed));
}

uint32_t MutexQueued(MutexHandle mutex) {
    Slot* slot = FindSlot(mutex);
    return slot == nullptr ? 0 : TicketQueued(*slot->words.load(std::memory_order_relaxed));
}

// Marks the handle closed (later waits fail; waiting threads give up) and
// gives a current holder up to a second to release.
void MutexClose(MutexHandle mutex) {
    Slot* slot = FindSlot(mutex);
    if (slot == nullptr || slot->closed.exchange(true)) return;
    for (int i = 0; i < 10000 && slot->owner.load() != std::thread::id(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace tkx::platform
