// The shared state of the virtual cards: one memory file, sealed at its size
// (no process can shrink it under the others' mappings), that the card host
// creates and hands over with a device's set-up, and that every process with
// a device of it maps. A device request runs the card's
// behaviour in the requesting thread on this state, under the card's own
// lock (cardlock.h).
//
// Fixed-width words only, no pointers, 8-byte fields at 8-byte offsets: the
// layout is the same for 32-bit and 64-bit processes (the static_asserts
// below hold in both builds), so both drive the same card at once.
//
//   HostState      clock, journal ring's counters, fault rules, board counts,
//                  the hook flag and the serving epoch (the first 64 KB)
//   CardState x n  each card: its lock, description, registrations, driver-log
//                  queue, the state of its units and its 64 KB of registers
//   JournalCell x  the journal ring (journal.h)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "inputs.h"
#include "motion.h"
#include "ticket_lock.h"

namespace tkx::sim {

// ---- The card lock's words (cardlock.h) --------------------------------------

// The platform layer's lock words (ticket_lock.h): the mark word unused.
using LockRecord = platform::TicketRecord;
using LockWords = platform::TicketWords;
constexpr uint32_t kLockRecords = platform::kTicketRecords;
static_assert(sizeof(LockWords) == 64 + 16 * kLockRecords, "lock layout");

// ---- Units -----------------------------------------------------------------------

struct alignas(8) AxisState {
    Motion motion;
    uint64_t lastUs;
    AxisSpec trips;
    uint32_t command;  // command state S
    uint32_t starts, immediateStops, decelStops;
    std::array<uint8_t, kInputCount> inputs;  // levels a test set (1: set)
    uint8_t reserved;
};
static_assert(sizeof(AxisState) == 336, "axis state layout");

struct MailboxFailRule {
    uint32_t skip;
    int32_t times;
    uint32_t seen;
};
constexpr uint32_t kMailboxOpcodes = 0x21;  // opcodes 0..0x20
struct alignas(8) MailboxState {
    uint64_t workingUntil;  // card time the running program or erase ends; 0: idle
    uint64_t programUs, eraseUs;
    uint32_t writeEnabled, held;
    std::array<MailboxFailRule, kMailboxOpcodes> fail;
    std::array<uint32_t, kMailboxOpcodes> starts;
};
static_assert(sizeof(MailboxState) == 560, "mailbox state layout");

// A register whose new value shows only after `readsLeft` more reads of it:
// those reads give the value shown before.
struct FilterDelayed {
    uint32_t shown;
    uint32_t next;
    uint32_t readsLeft;
    uint32_t Read() {
        if (readsLeft == 0) return shown;
        const uint32_t before = shown;
        if (--readsLeft == 0) shown = next;
        return before;
    }
    void Set(uint32_t value, uint32_t delay) {
        next = value;
        readsLeft = delay;
        if (delay == 0) shown = value;
    }
};
struct FilterControlWords {
    uint32_t refuse, wrongCode, delayReads;
};
constexpr uint32_t kFilterCodes = 44;  // codes 0..43 (17..43 used)
struct FilterState {
    FilterControlWords control;
    uint32_t reserved;
    std::array<std::array<uint16_t, kFilterCodes>, 2> times;
    FilterDelayed ack[2];
    FilterDelayed answer[2];
};
static_assert(sizeof(FilterState) == 16 + 176 + 48, "filter state layout");

constexpr uint32_t kCompareEventsKept = 256;
struct CompareEventWords {
    uint32_t index;
    int32_t position;
    uint32_t hasPosition;
};
struct CompareChannelState {
    uint32_t next;   // entry to fire next
    uint32_t fired;  // events since the set-up
    uint32_t head;   // ring of the newest events: oldest at head
    uint32_t count;
    CompareEventWords events[kCompareEventsKept];
};
struct CompareState {
    CompareChannelState ch[2];
};
static_assert(sizeof(CompareState) == 2 * (16 + 12 * kCompareEventsKept), "compare state layout");

// ---- The driver's part of a card --------------------------------------------------

struct RegistrationWords {
    uint32_t pid;
    uint32_t mode;   // init mode of IOCMD_OPEN
    uint32_t index;  // index answered
    uint32_t reserved;
};
constexpr uint32_t kMaxRegistrations = 64;

constexpr uint32_t kLogLines = 64;
constexpr uint32_t kLogLineBytes = 64;
struct LogReplyWords {
    uint32_t pid;        // 0: any process
    uint32_t lineCount;  // sent as given
    uint32_t lines;      // lines given (at most 64)
    uint32_t reserved;
    char text[kLogLines][kLogLineBytes];
};
constexpr uint32_t kLogQueue = 64;  // replies queued per card; beyond it the oldest go

constexpr uint32_t kMaxPresets = 16384;  // one per register word
constexpr uint32_t kDeviceNameBytes = 256;

struct alignas(8) CardState {
    uint32_t magic;
    uint32_t index;         // in the card set
    uint32_t indexInModel;  // 1-based: the IOCMD_OPEN answer
    uint32_t model;
    // The description (CardSpec): type, dial, overrides (flag and value).
    uint32_t type, dial;
    uint32_t hasFirmwareType, firmwareType;
    uint32_t hasPhysicalType, physicalType;
    uint32_t hasIdent, ident;
    uint32_t hasProductBlock, productBlock;
    uint32_t versionA[4], versionB[4];
    uint32_t presetCount;
    uint32_t reserved0[5];
    char device[kDeviceNameBytes];
    AxisSpec specTrips[8];  // the set's trip points (the axes' own are in axes[])

    LockWords lock;
    uint64_t nowUs;  // card time

    uint32_t registrationCount;
    uint32_t pidWordsSet;  // IOCMD_GET_PROCESS_ID answers pidWords
    uint32_t pidWords[3];
    uint32_t logHead, logCount;
    uint32_t reserved1;
    RegistrationWords registrations[kMaxRegistrations];
    LogReplyWords logs[kLogQueue];

    AxisState axes[8];
    MailboxState mailbox[2];  // A, B
    FilterState filter;
    CompareState compare;
    uint32_t latchProbes;
    uint32_t reserved2;
    int64_t handwheelMilli;  // carried fraction, thousandths of a pulse

    // Words a test made plain storage (Card::Define with no behaviour), one
    // bit each: every process's view of the card treats them so.
    uint32_t plainWords[16384 / 32];
    uint32_t regs[16384];
    uint32_t presets[kMaxPresets][2];  // register, value
};
static_assert(offsetof(CardState, lock) % 8 == 0 && offsetof(CardState, nowUs) % 8 == 0 &&
                  offsetof(CardState, axes) % 8 == 0 && offsetof(CardState, handwheelMilli) % 8 == 0,
              "card state alignment");
static_assert(sizeof(CardState) == 475928 + 2048, "card state layout");

// ---- The host's part ------------------------------------------------------------------

struct FaultWords {
    uint32_t id;  // 0: free
    uint32_t pid;
    int32_t card;
    int32_t command;
    int64_t reg;
    uint32_t skip;
    int32_t times;
    uint32_t action;
    uint32_t value;
    uint32_t seen;
    int32_t acted;
};
static_assert(sizeof(FaultWords) == 48, "fault layout");
constexpr uint32_t kMaxFaults = 256;

struct BoardCountWords {
    uint32_t used;
    uint32_t model;
    uint32_t pid;
    uint32_t count;
};
constexpr uint32_t kMaxBoardCounts = 64;

// One journal entry (JournalEntry in fixed-width words).
struct JournalWords {
    uint64_t seq;
    uint64_t blockPid;
    uint32_t pid;
    int32_t card;
    uint32_t kind;
    uint32_t command;
    uint32_t reg;
    uint32_t value;
    uint32_t ok;
    uint32_t cardWord;
    uint32_t paramCount;
    uint32_t reserved;
};
static_assert(sizeof(JournalWords) == 56, "journal entry layout");
// stamp: 0 never written, ~0 held by one thread, else the sequence number of
// the entry the cell holds (journal.h).
struct alignas(8) JournalCell {
    uint64_t stamp;
    JournalWords entry;
};
static_assert(sizeof(JournalCell) == 64, "journal cell layout");

constexpr uint32_t kStateMagic = 0x34534B54u;  // "TKS4": this layout (and this lock's holder tags)
constexpr uint32_t kHostStateBytes = 65536;
constexpr uint32_t kCardStride = (sizeof(CardState) + 4095u) & ~4095u;

struct alignas(8) HostState {
    uint32_t magic;
    uint32_t headerBytes;  // kHostStateBytes
    uint32_t cardCount;
    uint32_t cardStride;   // kCardStride
    uint32_t journalCells;  // a power of two
    uint32_t wallClock;     // 1: the clock follows CLOCK_MONOTONIC from originUs
    uint32_t hookSet;       // 1: requests go to the host (its hook sees them)
    uint32_t epoch;         // rises at every start and stop of serving; odd: serving
    uint32_t hostPid;
    uint32_t faultCount;  // rules in use: requests skip the table while 0
    uint32_t nextFaultId;
    uint32_t queuedLogs;  // replies queued on every card: the fetch skips the queue while 0
    uint64_t originUs;    // CLOCK_MONOTONIC µs of the host's construction
    uint64_t steppedNow;  // the stepped clock (µs)
    uint64_t journalNext;   // next sequence number
    uint64_t journalFloor;  // first sequence number after the last Clear
    uint64_t fileBytes;
    LockWords hostLock;  // faults and board counts
    FaultWords faults[kMaxFaults];
    BoardCountWords boardCounts[kMaxBoardCounts];
};
static_assert(sizeof(HostState) <= kHostStateBytes, "host state fits its part");
static_assert(offsetof(HostState, originUs) == 48 && offsetof(HostState, hostLock) == 88, "host state layout");

// Offsets within the file.
constexpr uint64_t CardOffset(uint32_t card) { return kHostStateBytes + uint64_t{card} * kCardStride; }
constexpr uint64_t JournalOffset(uint32_t cards) { return CardOffset(cards); }
constexpr uint64_t StateFileBytes(uint32_t cards, uint32_t journalCells) {
    return JournalOffset(cards) + uint64_t{journalCells} * sizeof(JournalCell);
}

}  // namespace tkx::sim
