// The stand-in driver's side of a device request (driver.h): the cards'
// shared state and the driver commands on it.
#include "driver.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardlock.h"
#include "flash.h"
#include "futex.h"
#include "journal.h"

namespace tkx::sim {

namespace {

using namespace platform::shared;

// Builds the cards' shared state in a sealed memory file, maps it in other processes, and serves
// each driver request against it. Create lays out a header, one CardState per card and a journal
// ring, prepares every card and sets the header magic last. Map checks such a file and caches one
// CardSpace per file and process, whose Card views are built lazily from flash descriptors.
// ServeRequest parses a request block, journals it, applies the first matching fault rule, checks
// the caller's registration, performs register accesses under the card lock kept by Steps, and
// writes the answer into the caller's buffer.
constexpr uint32_t kBlockSize = 2128;
constexpr uint32_t kLogSize = 4104;
// Parameters fill the bytes from 8 up to 8 + 4 * kMaxParams = 2056, so the reply word sits right
// after the longest parameter list.
constexpr uint32_t kReplyOffset = 2056;
// The caller's process id is an 8-byte field near the end of the request block.
constexpr uint32_t kProcessIdOffset = 2120;
constexpr uint32_t kMaxParams = 512;
constexpr uint32_t kCardMagic = 0x43584B54u;  // "TKXC"
// The seals of the state's memory file: its size is fixed for good.
constexpr int kStateSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// memcpy reads a word at any alignment, in host byte order.
uint32_t GetU32(const unsigned char* b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b + at, 4);
    return v;
}

// The stepped clock is written by another process, so it is read atomically.
uint64_t Load64(const uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); }

// One mapping per state file and process.
std::mutex g_spacesLock;
// Weak pointers let a mapping go once its last user drops it, while Map can still return the live
// one for the same file.
std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<CardSpace>> g_spaces;  // (device, inode)
std::vector<std::shared_ptr<CardSpace>> g_heldForFork;  // the spaces whose view locks a fork holds

}  // namespace

// ---- Names ---------------------------------------------------------------------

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
    // Commands index the table directly; any number from 10 up has no name.
    return command < 10 ? kNames[command] : "?";
}

DriverLogReply DriverLogReply::Of(std::vector<std::string> lines) {
    DriverLogReply r;
    r.lineCount = static_cast<uint32_t>(lines.size());
    r.lines = std::move(lines);
    return r;
}

JournalWords ToWords(const JournalEntry& e) {
    // Copies field by field into the fixed-width words of the shared journal, with the flag as 0
    // or 1.
    JournalWords w{};
    w.seq = e.seq;
    w.blockPid = e.blockPid;
    w.pid = e.pid;
    w.card = e.card;
    w.kind = static_cast<uint32_t>(e.kind);
    w.command = e.command;
    w.reg = e.reg;
    w.value = e.value;
    w.ok = e.ok ? 1u : 0u;
    w.cardWord = e.cardWord;
    w.paramCount = e.paramCount;
    return w;
}

JournalEntry FromWords(const JournalWords& w) {
    JournalEntry e;
    e.seq = w.seq;
    e.blockPid = w.blockPid;
    e.pid = w.pid;
    e.card = w.card;
    e.kind = static_cast<AccessKind>(w.kind);
    e.command = w.command;
    e.reg = w.reg;
    e.value = w.value;
    e.ok = w.ok != 0;
    e.cardWord = w.cardWord;
    e.paramCount = w.paramCount;
    return e;
}

// ---- CardSpace ------------------------------------------------------------------

CardSpace::~CardSpace() {
    // The views and the journal point into the mapping, so they go before it is unmapped, and the
    // descriptor is closed last.
    views_.clear();
    journal_.reset();
    if (base_ != nullptr) munmap(base_, static_cast<size_t>(bytes_));
    if (fd_ >= 0) close(fd_);
}

bool CardSpace::Bind(void* base, uint64_t bytes) {
    base_ = static_cast<unsigned char*>(base);
    bytes_ = bytes;
    // The host header sits at the start of the mapping; the journal cells follow the card records
    // at an offset that depends on the card count.
    host_ = reinterpret_cast<HostState*>(base_);
    cards_ = host_->cardCount;
    views_.resize(cards_);
    journal_ = std::make_unique<JournalRing>(&host_->journalNext, &host_->journalFloor,
                                             reinterpret_cast<JournalCell*>(base_ + JournalOffset(cards_)),
                                             host_->journalCells);
    return true;
}

CardState& CardSpace::state(int card) { return *reinterpret_cast<CardState*>(base_ + CardOffset(static_cast<uint32_t>(card))); }

uint64_t CardSpace::Now(uint64_t* monotonicUs) const {
    // A wallClock of zero selects the stepped clock the host advances; otherwise time is
    // microseconds since originUs, a reading before the origin counts as 0, and *monotonicUs is
    // filled only in this mode.
    if (host_->wallClock == 0) return Load64(host_->steppedNow);
    const uint64_t now = MonotonicUs();
    if (monotonicUs != nullptr) *monotonicUs = now;
    return now > host_->originUs ? now - host_->originUs : 0;
}

CardSpec CardSpace::SpecOf(const CardState& s) {
    CardSpec d;
    // The modulo keeps a stray model word inside the enumeration; optional fields come back only
    // where their has-flags are set.
    d.model = static_cast<Model>(s.model % kModelCount);
    d.type = static_cast<uint8_t>(s.type);
    d.dial = static_cast<uint8_t>(s.dial);
    if (s.hasFirmwareType) d.firmwareType = static_cast<uint8_t>(s.firmwareType);
    if (s.hasPhysicalType) d.physicalType = static_cast<uint8_t>(s.physicalType);
    if (s.hasIdent) d.ident = s.ident;
    if (s.hasProductBlock) d.productBlock = s.productBlock;
    for (int i = 0; i < 4; ++i) {
        d.versionA[i] = s.versionA[i];
        d.versionB[i] = s.versionB[i];
    }
    // The name is bounded by its buffer, so a record without a terminator still gives a finite
    // string; axes and presets are capped like their arrays.
    d.device.assign(s.device, strnlen(s.device, kDeviceNameBytes));
    const int axes = std::min(d.AxisCount(), 8);
    d.axes.assign(s.specTrips, s.specTrips + axes);
    const uint32_t presets = std::min(s.presetCount, kMaxPresets);
    for (uint32_t i = 0; i < presets; ++i) d.presets.emplace_back(s.presets[i][0], s.presets[i][1]);
    return d;
}

std::shared_ptr<CardSpace> CardSpace::Create(const std::vector<CardSpec>& cards,
                                             const std::vector<std::shared_ptr<Flash>>& productFlash,
                                             const std::vector<std::shared_ptr<Flash>>& userFlash,
                                             const Options& options, std::string* error) {
    const auto n = static_cast<uint32_t>(cards.size());
    // Before anything is made, the cell count must fit 32 bits, the file must stay within 1 TiB,
    // and its size must fit a size_t.
    const uint64_t cells = JournalRing::SizeFor(options.journalLimit);
    const uint64_t bytes = StateFileBytes(n, static_cast<uint32_t>(cells));
    if (cells > 0xFFFFFFFFu || bytes > (uint64_t{1} << 40) || static_cast<uint64_t>(static_cast<size_t>(bytes)) != bytes) {
        *error = "the card state is too large";
        return nullptr;
    }
    // A memory file with no name in any folder, sealed at its size: no
    // process (the host's own included) can shrink it under the mappings.
    int fd = memfd_create("tkx-cards", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = "cannot create the card state: " + std::string(std::strerror(errno));
        return nullptr;
    }
    void* p = MAP_FAILED;
    // The size is set before sealing, since the seals then forbid growing or shrinking it; mapping
    // follows only if both succeed, and any failure reports errno and closes the descriptor.
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0 && fcntl(fd, F_ADD_SEALS, kStateSeals) == 0) {
        p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
        *error = "cannot make the card state: " + std::string(std::strerror(errno));
        close(fd);
        return nullptr;
    }
    std::shared_ptr<CardSpace> space(new CardSpace);
    space->fd_ = fd;
    auto* h = static_cast<HostState*>(p);
    // The extended file reads as zeros, so every field not set here starts at zero.
    h->headerBytes = kHostStateBytes;
    h->cardCount = n;
    h->cardStride = kCardStride;
    h->journalCells = static_cast<uint32_t>(cells);
    h->wallClock = options.wallClock ? 1u : 0u;
    h->hostPid = CurrentPid();
    h->nextFaultId = 1;
    h->originUs = MonotonicUs();
    h->journalNext = 1;
    h->journalFloor = 1;
    h->fileBytes = bytes;
    space->Bind(p, bytes);
    std::map<std::string, int> seen;
    int perModel[kModelCount] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const CardSpec& d = cards[i];
        CardState& s = space->state(static_cast<int>(i));
        s.index = i;
        // indexInModel counts from 1 within each model in card order: cards of models A, B, A get
        // 1, 1 and 2.
        s.indexInModel = static_cast<uint32_t>(++perModel[static_cast<int>(d.model) % kModelCount]);
        s.model = static_cast<uint32_t>(d.model);
        s.type = d.type;
        s.dial = d.dial;
        s.hasFirmwareType = d.firmwareType.has_value();
        s.firmwareType = d.firmwareType.value_or(0);
        s.hasPhysicalType = d.physicalType.has_value();
        s.physicalType = d.physicalType.value_or(0);
        s.hasIdent = d.ident.has_value();
        s.ident = d.ident.value_or(0);
        s.hasProductBlock = d.productBlock.has_value();
        s.productBlock = d.productBlock.value_or(0);
        for (int k = 0; k < 4; ++k) {
            s.versionA[k] = d.versionA[k];
            s.versionB[k] = d.versionB[k];
        }
        // Copying at most one byte less than the buffer leaves its last byte zero, so the name
        // stays terminated.
        std::strncpy(s.device, d.device.c_str(), kDeviceNameBytes - 1);
        for (size_t k = 0; k < d.axes.size() && k < 8; ++k) s.specTrips[k] = d.axes[k];
        Card::Prepare(s, d);
        s.presetCount = static_cast<uint32_t>(std::min<size_t>(d.presets.size(), kMaxPresets));
        for (uint32_t k = 0; k < s.presetCount; ++k) {
            s.presets[k][0] = d.presets[k].first;
            s.presets[k][1] = d.presets[k].second;
        }
        s.magic = kCardMagic;
        // Each view is built from the record just written and reset as at power-on; at() throws
        // when a flash list is shorter than the cards.
        space->views_[i] = std::make_unique<Card>(SpecOf(s), productFlash.at(i), userFlash.at(i), s);
        space->views_[i]->Reset();  // power on
    }
    // The magic goes in last, after every card has its own magic and view, so Map refuses a state
    // that is still being filled.
    Store(h->magic, kStateMagic);
    return space;
}

void CardSpace::LockForFork() {
    // Registered as the fork prepare handler: takes the global lock, then each live space's view
    // lock, keeping each space alive in g_heldForFork, so no fork happens while another thread
    // holds one of these locks.
    g_spacesLock.lock();
    for (auto& entry : g_spaces) {
        if (auto space = entry.second.lock()) {
            space->viewLock_.lock();
            g_heldForFork.push_back(std::move(space));
        }
    }
}

void CardSpace::UnlockAfterFork() {
    // Runs in both parent and child after fork, releasing the view locks before the global lock
    // that was taken first.
    std::vector<std::shared_ptr<CardSpace>> held;
    held.swap(g_heldForFork);
    for (auto& space : held) space->viewLock_.unlock();
    g_spacesLock.unlock();
}

std::shared_ptr<CardSpace> CardSpace::Map(int fd) {
    // The atfork handlers are installed once, on the first Map in the process.
    static const bool watching = pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork) == 0;
    (void)watching;
    struct stat st {};
    // Only a state sealed at its size: one a peer could shrink would end
    // this process with SIGBUS at its next access.
    const int seals = fd < 0 ? -1 : fcntl(fd, F_GET_SEALS);
    // Besides the seals, a file is mapped only when it is regular, owned by this effective user
    // and at least a header long.
    if (fd < 0 || seals < 0 || (seals & kStateSeals) != kStateSeals || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_size < static_cast<off_t>(kHostStateBytes)) {
        return nullptr;
    }
    const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::lock_guard<std::mutex> guard(g_spacesLock);
    auto known = g_spaces.find(key);
    if (known != g_spaces.end()) {
        // A file this process has already mapped, keyed by device and inode, returns the same
        // space.
        if (auto s = known->second.lock()) return s;
    }
    const auto bytes = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(static_cast<size_t>(bytes)) != bytes) return nullptr;  // beyond a 32-bit space
    void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* h = static_cast<HostState*>(p);
    const uint32_t cells = h->journalCells;
    // The header must match this layout: the magic, header size and card stride, a recorded size
    // equal to the file's, a power-of-two journal of at least 2 cells, and a size that agrees with
    // the card count and cells.
    if (Load(h->magic) != kStateMagic || h->headerBytes != kHostStateBytes || h->cardStride != kCardStride ||
        h->fileBytes != bytes || cells < 2 || (cells & (cells - 1)) != 0 ||
        StateFileBytes(h->cardCount, cells) != bytes) {
        munmap(p, static_cast<size_t>(bytes));
        return nullptr;
    }
    std::shared_ptr<CardSpace> space(new CardSpace);
    space->Bind(p, bytes);
    for (int i = 0; i < space->cardCount(); ++i) {
        // A card without its magic rejects the whole state; the space's destructor then unmaps it.
        if (space->state(i).magic != kCardMagic) return nullptr;
    }
    // Only a fully checked space is cached.
    g_spaces[key] = space;
    return space;
}

Card* CardSpace::View(int card, int productFlashFd, int userFlashFd) {
    if (card < 0 || card >= cardCount()) return nullptr;
    std::lock_guard<std::mutex> guard(viewLock_);
    auto& v = views_[static_cast<size_t>(card)];
    // Without a view yet, one is built from the shared record and both flash descriptors; if
    // either descriptor is negative, null is returned and nothing is built.
    if (!v) {
        if (productFlashFd < 0 || userFlashFd < 0) return nullptr;
        CardState& s = state(card);
        v = std::make_unique<Card>(SpecOf(s), Flash::OfDescriptor(productFlashFd), Flash::OfDescriptor(userFlashFd), s);
    }
    return v.get();
}

Card* CardSpace::View(int card) {
    // Returns only a view already built, never making one.
    if (card < 0 || card >= cardCount()) return nullptr;
    std::lock_guard<std::mutex> guard(viewLock_);
    return views_[static_cast<size_t>(card)].get();
}

// ---- Registrations ------------------------------------------------------------

bool IsRegisteredLocked(const CardState& s, uint32_t pid) {
    // The loop stops at the table size even if registrationCount is larger; callers here run it
    // under the card lock through Steps.
    for (uint32_t i = 0; i < s.registrationCount && i < kMaxRegistrations; ++i) {
        if (s.registrations[i].pid == pid) return true;
    }
    return false;
}

void UnregisterLocked(CardState& s, uint32_t pid) {
    uint32_t kept = 0;
    // Keeps the other entries in their order and drops every entry of this pid.
    for (uint32_t i = 0; i < s.registrationCount && i < kMaxRegistrations; ++i) {
        if (s.registrations[i].pid != pid) s.registrations[kept++] = s.registrations[i];
    }
    s.registrationCount = kept;
}

namespace {

// False when the table is full.
bool RegisterLocked(CardState& s, uint32_t pid, uint32_t mode, uint32_t index) {
    // A pid already registered keeps its slot and gets the new mode and index; a new pid is
    // appended.
    for (uint32_t i = 0; i < s.registrationCount && i < kMaxRegistrations; ++i) {
        RegistrationWords& r = s.registrations[i];
        if (r.pid == pid) {
            r.mode = mode;
            r.index = index;
            return true;
        }
    }
    if (s.registrationCount >= kMaxRegistrations) return false;
    s.registrations[s.registrationCount++] = RegistrationWords{pid, mode, index, 0};
    return true;
}

// The first fault rule that matches and acts, if any: rules in the order
// they were added; each matching rule that still skips counts the request.
std::optional<Fault> TakeFault(HostState& h, uint32_t pid, int card, uint32_t command, const uint32_t* regs,
                               size_t nregs, uint64_t boundUs) {
    // The rule count is read without the lock, so with no rules the host lock is never taken;
    // failing to take it within the bound means no fault.
    if (Load(h.faultCount) == 0) return std::nullopt;
    CardLockGuard guard(h.hostLock, boundUs);
    if (!guard.held()) return std::nullopt;
    FaultWords* order[kMaxFaults];
    size_t count = 0;
    for (auto& f : h.faults) {
        if (f.id != 0) order[count++] = &f;
    }
    // Ids give the order of the rules; slots with id 0 are empty.
    std::sort(order, order + count, [](const FaultWords* a, const FaultWords* b) { return a->id < b->id; });
    for (size_t i = 0; i < count; ++i) {
        FaultWords& f = *order[i];
        // A pid of 0 and negative card, command and register fields match anything; a register
        // rule matches only if the request touches that register.
        if (f.pid != 0 && f.pid != pid) continue;
        if (f.card >= 0 && f.card != card) continue;
        if (f.command >= 0 && static_cast<uint32_t>(f.command) != command) continue;
        if (f.reg >= 0 && std::find(regs, regs + nregs, static_cast<uint32_t>(f.reg)) == regs + nregs) continue;
        if (f.times >= 0 && f.acted >= f.times) continue;
        // A rule with skip 2 and times 1 passes over its first two matches, acts on the third, and
        // never again; a negative times acts without limit.
        if (f.seen < f.skip) {
            ++f.seen;
            continue;
        }
        ++f.acted;
        Fault out;
        out.pid = f.pid;
        out.card = f.card;
        out.command = f.command;
        out.reg = f.reg;
        out.skip = f.skip;
        out.times = f.times;
        out.action = static_cast<Fault::Action>(f.action);
        out.value = f.value;
        return out;
    }
    return std::nullopt;
}

// The card's lock for the steps of a request: held once for the whole
// request, or (with a hook) taken for each step.
class Steps {
public:
    // In whole mode the lock is taken once here, and ok() tells whether it was held within the
    // bound.
    Steps(LockWords& lock, bool whole, uint64_t boundUs) : lock_(lock), whole_(whole), boundUs_(boundUs) {
        if (whole_) ok_ = LockCard(lock_, boundUs_) == CardLock::Held;
    }
    ~Steps() {
        if (whole_ && ok_) UnlockCard(lock_);
    }
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    bool ok() const { return ok_; }
    // Runs f under the lock; false when the lock's bound ended first.
    template <typename F>
    bool Run(F&& f) {
        // In whole mode the lock is already held, so f runs directly.
        if (whole_) {
            f();
            return true;
        }
        if (LockCard(lock_, boundUs_) != CardLock::Held) return false;
        f();
        UnlockCard(lock_);
        return true;
    }

private:
    LockWords& lock_;
    bool whole_;
    uint64_t boundUs_;
    bool ok_ = true;
};

}  // namespace


// ---- A request --------------------------------------------------------------------

uint32_t ServeRequest(const RequestContext& ctx, uint32_t code, unsigned char* buf, uint32_t inSize,
                      uint32_t outSize, uint32_t* returned) {
    *returned = 0;
    CardSpace& space = *ctx.space;
    const int card = ctx.card;
    const uint32_t pid = ctx.pid;
    CardState& cs = space.state(card);
    Card& view = *ctx.view;
    HostState& host = space.host();
    JournalRing& journal = space.journal();
    uint32_t command = 0, count = 0;
    uint64_t blockPid = 0;
    uint32_t params[kMaxParams];
    uint32_t regs[kMaxParams];
    size_t nparams = 0, nregs = 0;
    if (code == kIoctlCommand) {
        // Both input and output must cover the whole block; a count above kMaxParams is read only
        // up to kMaxParams words.
        if (inSize < kBlockSize || outSize < kBlockSize) return 1;
        command = GetU32(buf, 0);
        count = GetU32(buf, 4);
        std::memcpy(&blockPid, buf + kProcessIdOffset, 8);
        nparams = std::min(count, kMaxParams);
        for (size_t i = 0; i < nparams; ++i) params[i] = GetU32(buf, 8 + 4 * i);
        if (command == kIoLog) return 1;  // the log goes over its own code
    } else if (code == kIoctlLog) {
        // The log code carries only the command word, which must name the log command, and needs
        // room for the whole log answer.
        if (inSize < 8 || outSize < kLogSize || GetU32(buf, 0) != kIoLog) return 1;
        command = kIoLog;
    } else {
        return 1;
    }

    // Registers the request touches (for faults and the journal).
    if ((command == kIoReadReg || command == kIoWriteReg) && nparams >= 2) regs[nregs++] = params[1];
    // params[0] is the card word, so a single access names its register in params[1] and a
    // multiple write takes (register, value) pairs from params[1] on, at most 255 of them.
    if (command == kIoWriteMultiReg) {
        for (size_t i = 1; i + 1 < nparams; i += 2) regs[nregs++] = params[i];
    }

    auto callHook = [&ctx](const Access& a) {
        if (ctx.hook != nullptr && *ctx.hook) (*ctx.hook)(a);
    };
    // The hook sees the request before any lock is taken.
    callHook(Access{pid, card, AccessKind::Request, command, nregs == 0 ? 0u : regs[0], 0});

    // A log fetch with nothing queued touches nothing of the card.
    const bool needsCard = !(command == kIoLog && Load(host.queuedLogs) == 0);
    // The card's time, for the requests that access its registers; read
    // before the lock: the clock is slow to read on a virtual machine.
    const bool accesses = command == kIoReadReg || command == kIoWriteReg || command == kIoWriteMultiReg;
    uint64_t monotonic = 0;
    // Without a hook the clock is read once for every access of the request; with one, each access
    // reads it after its hook has run.
    const uint64_t now = accesses && ctx.hook == nullptr ? space.Now(&monotonic) : 0;
    if (ctx.clockUs != nullptr) *ctx.clockUs = monotonic;
    // A hook, or a log fetch with nothing queued, keeps the lock off for the whole request: steps
    // then lock one at a time, or never.
    Steps steps(cs.lock, ctx.hook == nullptr && needsCard, ctx.boundUs);
    // A request that cannot get the lock within its bound fails before anything is journaled.
    if (!steps.ok()) return 1;

    JournalEntry e;
    e.pid = pid;
    e.card = card;
    e.kind = AccessKind::Request;
    e.command = command;
    e.reg = (command == kIoReadReg || command == kIoWriteReg) && nregs > 0 ? regs[0] : 0;
    e.blockPid = blockPid;
    e.cardWord = nparams == 0 ? 0 : params[0];
    e.paramCount = count;
    // The request is journaled before faults and registration are checked, so a refused request
    // still shows, finished as failed.
    const uint64_t seq = journal.Append(e);

    std::optional<Fault> fault = TakeFault(host, pid, card, command, regs, nregs, ctx.boundUs);
    if (fault && fault->action == Fault::Action::Fail) {
        journal.Finish(seq, false, 0);
        return 1;
    }
    // An OpenAnswer rule that matched another command is dropped, though TakeFault has already
    // counted it as acted.
    if (fault && fault->action == Fault::Action::OpenAnswer && command != kIoOpen) fault.reset();

    const bool allowedUnregistered = command == kIoOpen || command == kIoExit || command == kIoLog;
    // Only open, exit and a log fetch need no registration; any other request from an unregistered
    // process, or whose lock step times out, fails.
    if (!allowedUnregistered) {
        bool registered = false;
        if (!steps.Run([&] { registered = IsRegisteredLocked(cs, pid); }) || !registered) {
            journal.Finish(seq, false, 0);
            return 1;
        }
    }

    // One register access: the hook first (outside the lock), then the card
    // brought up to the shared clock and the access, journaled.
    auto touch = [&](AccessKind kind, uint32_t r, uint32_t* value) {
        // The hook sees a written value, but 0 for a read.
        callHook(Access{pid, card, kind, command, r, kind == AccessKind::Write ? *value : 0});
        const uint64_t at = ctx.hook != nullptr ? space.Now() : now;
        bool ok = false;
        steps.Run([&] {
            // The card runs up to the access time first; a failed access leaves no journal line
            // and makes touch return false.
            view.Advance(at);
            ok = kind == AccessKind::Read ? view.Read(r, value) : view.Write(r, *value);
            if (!ok) return;
            JournalEntry a;
            a.pid = pid;
            a.card = card;
            a.kind = kind;
            a.command = command;
            a.reg = r;
            a.value = *value;
            journal.Append(a);
        });
        return ok;
    };

    // The answer's fields, written over the buffer once the request has
    // succeeded: up to 60 bytes at one place, and for a log fetch its line
    // count and lines.
    struct {
        uint32_t at = 0;
        uint32_t size = 0;
        unsigned char bytes[sizeof(CardInfo)] = {};
        void Word(uint32_t offset, uint32_t v) {
            at = offset;
            size = 4;
            std::memcpy(bytes, &v, 4);
        }
    } answer;
    static_assert(sizeof(CardInfo) == 60, "the card record is the largest answer field");
    uint32_t lineCount = 0, linesGiven = 0;
    char lineText[kLogLines][kLogLineBytes];

    uint32_t replyWord = 0;
    bool ok = true;
    switch (command) {
        case kIoOpen: {
            const uint32_t mode = nparams == 0 ? 0 : params[0];
            if (fault && fault->action == Fault::Action::OpenAnswer) {
                // An OpenAnswer fault replaces the reply with its value and skips registration.
                replyWord = fault->value;
            } else {
                replyWord = cs.indexInModel;
                bool room = false;
                // The reply is the card's 1-based index among cards of its model; the open fails
                // if the registration table is full.
                ok = steps.Run([&] { room = RegisterLocked(cs, pid, mode, replyWord); }) && room;
            }
            answer.Word(kReplyOffset, replyWord);
            break;
        }
        case kGetBoardNum: {
            uint32_t n = 0;
            // The host's board-count table can override the count: an entry for this pid wins over
            // one for pid 0. With three cards of the model and only a pid-0 entry of 1, the reply
            // is 1.
            for (int i = 0; i < space.cardCount(); ++i) n += space.state(i).model == cs.model ? 1u : 0u;
            CardLockGuard guard(host.hostLock, ctx.boundUs);
            if (!guard.held()) {
                ok = false;
                break;
            }
            const BoardCountWords* any = nullptr;
            const BoardCountWords* mine = nullptr;
            for (const auto& b : host.boardCounts) {
                if (b.used == 0 || b.model != cs.model) continue;
                if (b.pid == pid) mine = &b;
                if (b.pid == 0) any = &b;
            }
            if (mine == nullptr) mine = any;
            if (mine != nullptr) n = mine->count;
            replyWord = n;
            answer.Word(kReplyOffset, n);
            break;
        }
        case kGetBoardInfo: {
            CardInfo info = view.Info();
            answer.at = kReplyOffset;
            answer.size = sizeof info;
            std::memcpy(answer.bytes, &info, sizeof info);
            break;
        }
        case kIoReadReg: {
            uint32_t v = 0;
            ok = nparams >= 2 && touch(AccessKind::Read, params[1], &v);
            replyWord = v;
            answer.Word(kReplyOffset, v);
            break;
        }
        case kIoWriteReg: {
            uint32_t v = nparams >= 3 ? params[2] : 0;
            ok = nparams >= 3 && touch(AccessKind::Write, params[1], &v);
            replyWord = v;  // the request's journal line shows the value written
            break;
        }
        case kIoWriteMultiReg: {
            // Pairs in order after the card word; a lone trailing word is ignored.
            // Every register is checked before the first is written.
            if (count > kMaxParams) {
                ok = false;
                break;
            }
            // An access that fails after the checks stops the loop but leaves the earlier pairs
            // written.
            for (size_t i = 0; i < nregs; ++i) ok = ok && Card::ValidRegister(regs[i]);
            for (size_t i = 1; ok && i + 1 < nparams; i += 2) {
                uint32_t v = params[i + 1];
                ok = touch(AccessKind::Write, params[i], &v);
            }
            break;
        }
        case kIoExit:
            // Exit succeeds whenever the lock is taken, registered or not.
            ok = steps.Run([&] { UnregisterLocked(cs, pid); });
            break;
        case kIoReset:
            ok = steps.Run([&] {
                // The mode comes from this process's registration; an unregistered process gets
                // mode 0 and is refused.
                uint32_t mode = 0;
                for (uint32_t i = 0; i < cs.registrationCount && i < kMaxRegistrations; ++i) {
                    if (cs.registrations[i].pid == pid) mode = cs.registrations[i].mode;
                }
                ok = mode == 1024;  // only a client opened in mode 1024 may reset
                if (ok) view.Reset();
            }) && ok;
            break;
        case kIoLog: {
            if (needsCard) {
                ok = steps.Run([&] {
                    // The first reply queued for this process, else one for any.
                    const uint32_t n = std::min(cs.logCount, kLogQueue);
                    uint32_t found = n;
                    for (uint32_t who : {pid, 0u}) {
                        for (uint32_t i = 0; i < n && found == n; ++i) {
                            if (cs.logs[(cs.logHead + i) % kLogQueue].pid == who) found = i;
                        }
                        if (found < n) break;
                    }
                    // With nothing for this process or for any, the fetch still succeeds with zero
                    // lines.
                    if (found == n) return;
                    const LogReplyWords& r = cs.logs[(cs.logHead + found) % kLogQueue];
                    lineCount = r.lineCount;
                    linesGiven = std::min(r.lines, kLogLines);
                    for (uint32_t i = 0; i < linesGiven; ++i) std::memcpy(lineText[i], r.text[i], kLogLineBytes);
                    // Close the gap: the replies after it move up.
                    for (uint32_t i = found; i + 1 < n; ++i) {
                        cs.logs[(cs.logHead + i) % kLogQueue] = cs.logs[(cs.logHead + i + 1) % kLogQueue];
                    }
                    cs.logCount = n - 1;
                    // Adding the wrapped -1 lowers the host's count of queued replies across all
                    // cards.
                    FetchAdd(host.queuedLogs, static_cast<uint32_t>(-1));
                });
            }
            replyWord = lineCount;
            break;
        }
        case kIoGetProcessId: {
            std::array<uint32_t, 3> words{};
            ok = steps.Run([&] {
                // Words set on the card win; otherwise the first three registered pids, with 0 in
                // empty places.
                if (cs.pidWordsSet != 0) {
                    for (int i = 0; i < 3; ++i) words[i] = cs.pidWords[i];
                } else {
                    for (uint32_t i = 0; i < 3 && i < cs.registrationCount; ++i) words[i] = cs.registrations[i].pid;
                }
            });
            answer.at = 8;
            answer.size = 12;
            std::memcpy(answer.bytes, words.data(), 12);
            break;
        }
        default:
            ok = false;
            break;
    }
    if (!ok) {
        journal.Finish(seq, false, 0);
        return 1;
    }
    *returned = outSize;
    // A ShortReply fault returns fewer bytes: the call still succeeds, but the journal marks the
    // request as not fully answered.
    if (fault && fault->action == Fault::Action::ShortReply) *returned = std::min(fault->value, outSize);
    // The answer in place, as far as it is returned.
    const uint32_t limit = *returned;
    // put copies only the part below the returned length, so a short reply cuts the answer off.
    auto put = [buf, limit](uint32_t at, const void* from, uint32_t size) {
        if (at < limit) std::memcpy(buf + at, from, std::min(size, limit - at));
    };
    // Output bytes beyond the input are zeroed up to the returned length.
    if (limit > inSize) std::memset(buf + inSize, 0, limit - inSize);
    if (command == kIoLog) {
        // The log area after the command word is cleared, then the line count goes at 4 and each
        // line at 8 plus its index times the line size.
        if (limit > 4) std::memset(buf + 4, 0, std::min(kLogSize, limit) - 4);
        put(4, &lineCount, 4);
        for (uint32_t i = 0; i < linesGiven; ++i) put(8 + kLogLineBytes * i, lineText[i], kLogLineBytes);
    } else if (answer.size > 0) {
        put(answer.at, answer.bytes, answer.size);
    }
    // The journal records success only for a full-length reply, together with the reply word.
    journal.Finish(seq, *returned == outSize, replyWord);
    return 0;
}

}  // namespace tkx::sim
