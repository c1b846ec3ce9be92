// The stand-in driver's side of a device request, run in the thread that
// makes it: the driver commands on the cards' shared state (cardstate.h),
// under the card's own lock, with the journal, the fault rules and the
// driver-log queue in the same state. The platform layer's device requests
// run it in the requesting process; the card host creates the state and runs
// the same code for requests that come over a device socket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "cardstate.h"

namespace tkx::sim {

class Flash;
class JournalRing;

// Driver commands and I/O control codes.
enum DriverCommand : uint32_t {
    kIoOpen = 0,
    kGetBoardNum = 1,
    kGetBoardInfo = 2,
    kIoReadReg = 3,
    kIoWriteReg = 4,
    kIoWriteMultiReg = 5,
    kIoExit = 6,
    kIoReset = 7,
    kIoLog = 8,
    kIoGetProcessId = 9,
};
constexpr uint32_t kIoctlCommand = 0x222000;
constexpr uint32_t kIoctlLog = 0x222004;
const char* DriverCommandName(uint32_t command);  // "IOCMD_OPEN" ...; "?" otherwise

// ---- Journal ------------------------------------------------------------------

enum class AccessKind : uint8_t { Request, Read, Write };
const char* AccessKindName(AccessKind kind);  // "request", "read", "write"

// One request, or one register access that a request made.
struct JournalEntry {
    uint64_t seq = 0;       // order, from 1; rises across the whole host
    uint32_t pid = 0;       // the requesting process (its socket's peer)
    int card = -1;          // card index
    AccessKind kind = AccessKind::Request;
    uint32_t command = 0;   // driver command of the request (for accesses: of their request)
    uint32_t reg = 0;       // register (accesses; requests: params[1] of 3 and 4, else 0)
    uint32_t value = 0;     // value read or written (requests: the reply word of 0, 1, 3, 8, the
                            // value written by 4; else 0, and 0 when the request failed)
    bool ok = true;         // requests: answered success with the full byte count
    uint64_t blockPid = 0;  // requests over 0x222000: the block's processId field
    uint32_t cardWord = 0;  // requests: params[0] of the block (0 when paramCount is 0)
    uint32_t paramCount = 0;  // requests: the block's paramCount
};

// ---- Hook ---------------------------------------------------------------------

// What the hook sees: a request as it arrives (kind Request, before anything
// is done) and each register access before it is applied.
struct Access {
    uint32_t pid = 0;
    int card = -1;
    AccessKind kind = AccessKind::Request;
    uint32_t command = 0;
    uint32_t reg = 0;
    uint32_t value = 0;  // write value; 0 for reads and requests
};
// Runs on the thread that serves the request's connection, with no host lock
// held: it may block to hold the request (with a bound) while other
// connections are served. It must not call SetHook.
using AccessHook = std::function<void(const Access&)>;

// ---- Faults -------------------------------------------------------------------

struct Fault {
    enum class Action : uint8_t {
        Fail,        // the request fails (status), nothing is done
        ShortReply,  // done, but fewer bytes returned (value = byte count)
        OpenAnswer,  // IOCMD_OPEN answers value (0, or an index too large); no registration
    };
    uint32_t pid = 0;       // 0: every process
    int card = -1;          // -1: every card
    int command = -1;       // driver command 0..9; -1: every command
    int64_t reg = -1;       // register that a 3/4/5 request must touch; -1: any
    uint32_t skip = 0;      // matching requests let through before it acts
    int32_t times = 1;      // how many matching requests it acts on; -1: all
    Action action = Action::Fail;
    uint32_t value = 0;
};

// ---- Driver log ---------------------------------------------------------------

// One reply to IOCMD_LOG: lineCount is sent as given (it may exceed 64 or the
// lines given); each line is copied with at most 64 bytes, zero-padded.
struct DriverLogReply {
    uint32_t lineCount = 0;
    std::vector<std::string> lines;
    static DriverLogReply Of(std::vector<std::string> lines);  // lineCount = lines.size()
};


struct Registration {
    uint32_t pid = 0;
    uint32_t mode = 0;   // init mode of IOCMD_OPEN
    uint32_t index = 0;  // index answered
};

// ---- The shared state -----------------------------------------------------------

// A process's mapping of the cards' shared state and its views of the cards.
class CardSpace {
public:
    struct Options {
        bool wallClock = false;
        size_t journalLimit = size_t{1} << 20;
    };
    // Creates the state of a card set in a memory file sealed at its size
    // (fd(): the host hands it over), every card powered on. productFlash[i]
    // and userFlash[i] back card i's mailboxes. Null with *error on failure.
    static std::shared_ptr<CardSpace> Create(const std::vector<CardSpec>& cards,
                                             const std::vector<std::shared_ptr<Flash>>& productFlash,
                                             const std::vector<std::shared_ptr<Flash>>& userFlash,
                                             const Options& options, std::string* error);
    // Maps the state of a descriptor handed over by the host (the descriptor
    // stays the caller's); null when it holds no card state or is not sealed
    // at its size. One mapping per file and process. A fork waits until no
    // thread maps a state or makes a card's view, so that a child never finds
    // their locks held by a thread it does not have.
    static std::shared_ptr<CardSpace> Map(int fd);
    ~CardSpace();
    CardSpace(const CardSpace&) = delete;
    CardSpace& operator=(const CardSpace&) = delete;

    HostState& host() { return *host_; }
    int cardCount() const { return static_cast<int>(cards_); }
    CardState& state(int card);
    JournalRing& journal() { return *journal_; }
    int fd() const { return fd_; }

    // The shared clock (µs since the host was made): the stepped clock, or
    // CLOCK_MONOTONIC since the host's origin (*monotonicUs, when given, then
    // holds the reading).
    uint64_t Now(uint64_t* monotonicUs = nullptr) const;

    // The view of a card; its flashes (descriptors of the flash files, or
    // the host's own Flash objects) are bound at the first call. Null for a
    // bad index or a flash that cannot be used.
    Card* View(int card, int productFlashFd, int userFlashFd);
    Card* View(int card);  // made before
    // The description kept in a card's state.
    static CardSpec SpecOf(const CardState& state);

private:
    CardSpace() = default;
    bool Bind(void* base, uint64_t bytes);
    HostState* host_ = nullptr;
    unsigned char* base_ = nullptr;
    uint64_t bytes_ = 0;
    uint32_t cards_ = 0;
    int fd_ = -1;
    std::unique_ptr<JournalRing> journal_;
    static void LockForFork();
    static void UnlockAfterFork();
    std::mutex viewLock_;
    std::vector<std::unique_ptr<Card>> views_;
};

// ---- A request ------------------------------------------------------------------------

struct RequestContext {
    CardSpace* space = nullptr;
    int card = -1;
    Card* view = nullptr;
    uint32_t pid = 0;  // the requesting process
    // The host's hook, or null. With a hook the request takes the card's lock
    // for each of its steps and calls the hook outside it (the hook may block
    // to hold the request); without, the whole request runs under one hold.
    const std::function<void(const Access&)>* hook = nullptr;
    // Bound of each wait for a lock (µs), resolved when the wait begins: a
    // request that waits for nothing reads no clock for it.
    uint64_t boundUs = 0;
    // Set by the request: the CLOCK_MONOTONIC reading (µs) it made for the
    // card's time, 0 when it made none (the caller may time other things by it).
    uint64_t* clockUs = nullptr;
};

// One device request (I/O control code, buffer with the input and room for
// the larger of inSize and outSize). Returns the status (0 success) and the
// bytes to return. The buffer is the answer in place: it changes only on
// success and only below *returned (the input, zero-extended to outSize, with
// the answer's fields written over it), so a caller may pass its own.
uint32_t ServeRequest(const RequestContext& ctx, uint32_t code, unsigned char* buf, uint32_t inSize,
                      uint32_t outSize, uint32_t* returned);

// Registrations of a card, under its lock (the caller holds it).
bool IsRegisteredLocked(const CardState& state, uint32_t pid);
void UnregisterLocked(CardState& state, uint32_t pid);

// Conversions between the journal's entries and their words.
JournalWords ToWords(const JournalEntry& e);
JournalEntry FromWords(const JournalWords& w);

}  // namespace tkx::sim
