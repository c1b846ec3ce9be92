// Retain memory: mailbox operations, the mailbox lock and the retain commands.
#include "core/retain.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "core/dio.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/retain_record.h"
#include "core/state.h"
#include "platform.h"

namespace tkx::core {

namespace {

// Log number (module 0x1003) of a recovery record that is not used.
constexpr uint32_t kMsgRecordNotTrusted = 4;

// Polls made back to back before each further poll waits a millisecond: a
// program ends within a few polls, an erase takes tens of milliseconds.
constexpr int kFastPolls = 32;

// One attempt of a mailbox operation: the card, its mailbox and the time its
// waits must end by.
struct Op {
    int32_t card;
    const cardreg::Mailbox& mb;
    uint64_t deadlineMs;
};

const cardreg::Mailbox& MailboxOf(uint32_t channel) {
    return channel == kChannelProduct ? cardreg::kMailboxA : cardreg::kMailboxB;
}

uint64_t DeadlineFromNow() { return platform::MonotonicMs() + RTN_WaitBoundMs(); }

// Between two polls of a wait: false when the bound is reached; else one
// window message of this thread is delivered (and, after the fast polls, a
// short pause taken).
bool NextPoll(const Op& op, int polls) {
    if (platform::MonotonicMs() >= op.deadlineMs) return false;
    platform::DeliverOneMessage();
    if (polls >= kFastPolls) platform::SleepMs(1);
    return true;
}

int32_t Put(const Op& op, uint32_t reg, uint32_t value) {
    return DIO_WriteCardReg(op.card, reg, value) == kDioOk ? 0 : -1;
}

int32_t Get(const Op& op, uint32_t reg, uint32_t* value) {
    return DIO_ReadCardReg(op.card, reg, value) == kDioOk ? 0 : -1;
}

// Until the mailbox's busy register reads with low byte 0.
int32_t IdleWait(const Op& op) {
    for (int polls = 0;; ++polls) {
        uint32_t busy = 0;
        if (Get(op, op.mb.busy, &busy) != 0) return -1;
        if ((busy & 0xFFu) == 0) return 0;
        if (!NextPoll(op, polls)) return -1;
    }
}

// Idle wait, then the command word, the address (when given) and the start.
int32_t Start(const Op& op, uint32_t opcode, const uint32_t* address = nullptr) {
    if (IdleWait(op) != 0) return -1;
    if (Put(op, op.mb.command, opcode) != 0) return -1;
    if (address != nullptr && Put(op, op.mb.address, *address) != 0) return -1;
    return Put(op, op.mb.start, 1);
}

int32_t ReadStatus(const Op& op, uint32_t* status) {
    if (Start(op, kFlashStatus) != 0 || IdleWait(op) != 0) return -1;
    uint32_t v = 0;
    if (Get(op, op.mb.readData, &v) != 0) return -1;
    *status = v & 0xFFu;
    return 0;
}

// Reads the status until it is `want`.
int32_t StatusUntil(const Op& op, uint32_t want) {
    for (int polls = 0;; ++polls) {
        uint32_t status = 0;
        if (ReadStatus(op, &status) != 0) return -1;
        if (status == want) return 0;
        if (!NextPoll(op, polls)) return -1;
    }
}

int32_t WriteEnable(const Op& op) {
    if (Start(op, kFlashWriteEnable) != 0) return -1;
    return StatusUntil(op, kStatusLatchSet);
}

int32_t EraseSector(const Op& op, uint32_t address) {
    if (WriteEnable(op) != 0) return -1;
    if (Start(op, kFlashEraseSector, &address) != 0 || IdleWait(op) != 0) return -1;
    // Idle status, confirmed by a fresh read of the read-data register.
    for (int polls = 0;; ++polls) {
        uint32_t status = 0, fresh = 0;
        if (ReadStatus(op, &status) != 0) return -1;
        if (status == kStatusIdle) {
            if (Get(op, op.mb.readData, &fresh) != 0) return -1;
            if ((fresh & 0xFFu) == 0) break;
        }
        if (!NextPoll(op, polls)) return -1;
    }
    return StatusUntil(op, kStatusIdle);
}

int32_t WriteWord(const Op& op, uint32_t address, uint32_t value) {
    if (WriteEnable(op) != 0) return -1;
    if (IdleWait(op) != 0) return -1;
    if (Put(op, op.mb.command, kFlashProgram) != 0 || Put(op, op.mb.address, address) != 0 ||
        Put(op, op.mb.writeData, value) != 0 || Put(op, op.mb.start, 1) != 0)
        return -1;
    return StatusUntil(op, kStatusIdle);
}

int32_t ReadWord(const Op& op, uint32_t address, uint32_t* value) {
    if (Start(op, kFlashRead, &address) != 0 || IdleWait(op) != 0) return -1;
    uint32_t v = 0;
    if (Get(op, op.mb.readData, &v) != 0) return -1;
    *value = v;
    return 0;
}

// One step of a command: tried again after a failure, whatever made it fail
// (the card, a register request, the register mutex taken by another writer),
// until it succeeds or the step's bound ends. Every attempt repeats the whole
// operation (a program ANDs the same value again, an erase erases again), so
// it may follow one that failed at any point.
template <typename F>
int32_t Step(int32_t card, uint32_t channel, F&& attempt) {
    const Op op{card, MailboxOf(channel), DeadlineFromNow()};
    for (int i = 0;; ++i) {
        if (attempt(op) == 0) return 0;
        if (platform::MonotonicMs() >= op.deadlineMs) return -1;
        // Later attempts wait longer (up to 10 ms), so that a step waiting out
        // another writer of the register mutex takes few turns in its queue.
        if (i >= kRetainFastRetries) platform::SleepMs(std::min(i - kRetainFastRetries + 1, 10));
    }
}

int32_t StepReadWord(int32_t card, uint32_t channel, uint32_t address, uint32_t* value) {
    return Step(card, channel, [&](const Op& op) { return ReadWord(op, address, value); });
}
int32_t StepWriteWord(int32_t card, uint32_t channel, uint32_t address, uint32_t value) {
    return Step(card, channel, [&](const Op& op) { return WriteWord(op, address, value); });
}
int32_t StepErase(int32_t card, uint32_t channel, uint32_t address) {
    return Step(card, channel, [&](const Op& op) { return EraseSector(op, address); });
}

// ---- Mailbox lock -----------------------------------------------------------------

// Cards whose mailbox the calling thread is inside (bit card - 1).
thread_local uint32_t t_inside = 0;

// The mailbox locks this process has opened, by kit folder and driver card
// number: each is opened once and kept for the life of the process (a handle
// is shared by all threads; starting the library again, in the same or in
// another kit folder, finds or adds its own). Never closed, so a thread still
// inside a command of an earlier start-up keeps a valid handle.
struct OpenLock {
    std::string kit;
    uint32_t driverCard;
    platform::MutexHandle handle;
};
std::mutex g_openLocksGuard;
std::vector<OpenLock> g_openLocks;

platform::MutexHandle MailboxMutex(uint32_t driverCard) {
    const std::string kit = platform::KitHomeName();
    std::lock_guard<std::mutex> guard(g_openLocksGuard);
    for (const OpenLock& l : g_openLocks)
        if (l.driverCard == driverCard && l.kit == kit) return l.handle;
    const platform::MutexHandle h = platform::MutexCreate("retain." + std::to_string(driverCard));
    if (h != 0) g_openLocks.push_back(OpenLock{kit, driverCard, h});
    return h;
}

// The card's mailbox lock, a named mutex of the kit folder named after the
// card's driver number, so that every process addressing the card shares it.
class MailboxHold {
public:
    explicit MailboxHold(int32_t card) : bit_(1u << (card - 1)) {
        if ((t_inside & bit_) != 0) {
            reentered_ = true;
            return;
        }
        handle_ = MailboxMutex(DriverCardOfCard(card));
        if (handle_ == 0) return;
        if (platform::MutexWait(handle_, RTN_LockWaitMs()) != platform::WaitResult::Acquired) return;
        held_ = true;
        t_inside |= bit_;
    }
    ~MailboxHold() {
        if (held_) {
            t_inside &= ~bit_;
            platform::MutexRelease(handle_);
        }
    }
    MailboxHold(const MailboxHold&) = delete;
    MailboxHold& operator=(const MailboxHold&) = delete;

    bool reentered() const { return reentered_; }
    bool held() const { return held_; }

private:
    uint32_t bit_;
    platform::MutexHandle handle_ = 0;
    bool held_ = false;
    bool reentered_ = false;
};

// ---- Sector rewrites --------------------------------------------------------------

// Erases the record's sector and programs it from the record's copy (after
// the pause, when asked), then reads it back; a sector that does not read as
// the copy is rewritten once more. 0 once it reads as the copy.
int32_t ProgramSector(int32_t card, const RewriteRecord& r, bool pause) {
    for (int pass = 0; pass < kRetainRewritePasses; ++pass) {
        if (StepErase(card, r.channel, r.base) != 0) return -1;
        if (pause) platform::SleepMs(kRetainWritePauseMs);
        for (uint32_t i = 0; i < kRetainSectorWords; ++i)
            if (StepWriteWord(card, r.channel, r.base + 4 * i, r.words[i]) != 0) return -1;
        bool same = true;
        for (uint32_t i = 0; i < kRetainSectorWords && same; ++i) {
            uint32_t v = 0;
            if (StepReadWord(card, r.channel, r.base + 4 * i, &v) != 0) return -1;
            same = v == r.words[i];
        }
        if (same) return 0;
    }
    return -1;
}

// Finishes a rewrite of the card that a command (of any process) began and
// did not end: 0 when there was none or it is now done; -1 when it could not
// be finished (the record stays for the next command) or the record cannot
// be trusted. Such a record stays (it may hold the only copy of a sector),
// each command of the card that meets it logs its path and why, and the
// card's retain commands fail until it is made trusted again or removed.
int32_t FinishPendingRewrite(int32_t card, uint32_t cmd) {
    const uint32_t driverCard = DriverCardOfCard(card);
    RewriteRecord r;
    std::string why;
    switch (LoadRewriteRecord(driverCard, CardTypeOf(card), &r, &why)) {
        case RecordState::None: return 0;
        case RecordState::Bad:
            MCCP_LogCmd(MOD_PORTAL, kMsgRecordNotTrusted, cmd, kFunCmdPortal,
                        "Retain recovery record %s not used: %s", RewriteRecordPath(driverCard).c_str(),
                        why.c_str());
            return -1;
        case RecordState::Loaded: break;
    }
    if (ProgramSector(card, r, false) != 0) return -1;
    RemoveRewriteRecord(driverCard);
    return 0;
}

// Runs a command on the card's mailbox under its lock, after finishing a
// rewrite left unfinished on the card.
template <typename F>
int32_t Locked(const CmdBlock* block, F&& command) {
    if (block == nullptr || !IsValidCard(block->target)) return kPortalAccessFailed;
    MailboxHold hold(block->target);
    if (hold.reentered()) return kRetainReentered;
    if (!hold.held()) return kPortalAccessFailed;
    if (FinishPendingRewrite(block->target, block->cmd) != 0) return kPortalAccessFailed;
    return command(block->target);
}

bool Aligned(uint32_t address) { return (address & 3u) == 0; }

// A word of the user channel: programmed directly when it reads erased, else
// its sector is read into a copy, the copy with the new word is stored as the
// recovery record, and the sector is erased and programmed back from it. A
// rewrite that fails leaves the record for the next command to finish.
int32_t WriteUserWord(int32_t card, uint32_t address, uint32_t value, bool pause) {
    uint32_t old = 0;
    if (StepReadWord(card, kChannelUser, address, &old) != 0) return -1;
    if (old == kRetainErased) {
        if (pause) platform::SleepMs(kRetainWritePauseMs);
        return StepWriteWord(card, kChannelUser, address, value);
    }
    RewriteRecord r;
    r.driverCard = DriverCardOfCard(card);
    r.cardType = CardTypeOf(card);
    r.channel = kChannelUser;
    r.base = address & ~(kRetainSectorBytes - 1);
    for (uint32_t i = 0; i < kRetainSectorWords; ++i)
        if (StepReadWord(card, kChannelUser, r.base + 4 * i, &r.words[i]) != 0) return -1;
    r.words[(address / 4) % kRetainSectorWords] = value;
    if (!SaveRewriteRecord(r)) return -1;  // nothing erased yet
    if (ProgramSector(card, r, pause) != 0) return -1;
    // The sector is whole; a record that cannot be removed is only finished
    // again (to the same words) by the next command.
    RemoveRewriteRecord(r.driverCard);
    return 0;
}

// 0 when the key equals the stored key word, `mismatch` when it differs, -1
// when the key word cannot be read.
int32_t CheckKey(int32_t card, uint32_t key, int32_t mismatch) {
    uint32_t stored = 0;
    if (StepReadWord(card, kChannelUser, kRetainKeyAddress, &stored) != 0) return -1;
    return stored == key ? 0 : mismatch;
}

int32_t ReadInto(CmdBlock* block, int32_t card, uint32_t channel, uint32_t address) {
    uint32_t v = 0;
    if (StepReadWord(card, channel, address, &v) != 0) return -1;
    block->SetResultWord(0, v);
    return 0;
}

}  // namespace

// ---- Settings and areas ------------------------------------------------------------

uint32_t RTN_WaitBoundMs() {
    return static_cast<uint32_t>(
        platform::SettingInt("RETAIN_WAIT_MS", kRetainWaitMsDefault, 1, 600000));
}

uint32_t RTN_LockWaitMs() {
    return static_cast<uint32_t>(
        platform::SettingInt("RETAIN_LOCK_WAIT_MS", kRetainLockWaitMsDefault, 1, 600000));
}

ProductArea RTN_ProductArea(uint32_t cardType) {
    if (cardType == kTypeTKXB2 || cardType == kTypeTKXD2) return {0x203000, 514, 0xFF8000};
    return {0xF8000, 256, 0x3FF000};
}

bool RTN_InsideMailbox(int32_t card) {
    return card >= 1 && card <= kMaxCards && (t_inside & (1u << (card - 1))) != 0;
}

// ---- The five operations ------------------------------------------------------------

int32_t RTN_ReadStatus(int32_t card, uint32_t channel, uint32_t* status) {
    if (status == nullptr) return -1;
    return ReadStatus(Op{card, MailboxOf(channel), DeadlineFromNow()}, status);
}

int32_t RTN_WriteEnable(int32_t card, uint32_t channel) {
    return WriteEnable(Op{card, MailboxOf(channel), DeadlineFromNow()});
}

int32_t RTN_EraseSector(int32_t card, uint32_t channel, uint32_t address) {
    return EraseSector(Op{card, MailboxOf(channel), DeadlineFromNow()}, address);
}

int32_t RTN_WriteWord(int32_t card, uint32_t channel, uint32_t address, uint32_t value) {
    return WriteWord(Op{card, MailboxOf(channel), DeadlineFromNow()}, address, value);
}

int32_t RTN_ReadWord(int32_t card, uint32_t channel, uint32_t address, uint32_t* value) {
    if (value == nullptr) return -1;
    return ReadWord(Op{card, MailboxOf(channel), DeadlineFromNow()}, address, value);
}

// ---- Retain commands ----------------------------------------------------------------

// Params: address, value.
int32_t MCCP_WriteRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) {
        return WriteUserWord(card, b->ParamU32(0), b->ParamU32(4), true);
    });
}

// Params: address.
int32_t MCCP_ReadRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) { return ReadInto(b, card, kChannelUser, b->ParamU32(0)); });
}

// Params: address, value, key.
int32_t MCCP_WriteProtectedRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) {
        const int32_t key = CheckKey(card, b->ParamU32(8), kRetainKeyMismatch);
        if (key != 0) return key;
        return WriteUserWord(card, b->ParamU32(0), b->ParamU32(4), false);
    });
}

// Params: address, key.
int32_t MCCP_ReadProtectedRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) {
        const int32_t key = CheckKey(card, b->ParamU32(4), kRetainKeyMismatch);
        if (key != 0) return key;
        return ReadInto(b, card, kChannelUser, b->ParamU32(0));
    });
}

// Params: sector address.
int32_t MCCP_ClearRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) { return StepErase(card, kChannelUser, b->ParamU32(0)); });
}

// Params: sector address, key.
int32_t MCCP_ClearProtectedRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) {
        const int32_t key = CheckKey(card, b->ParamU32(4), kRetainClearKeyMismatch);
        if (key != 0) return key;
        return StepErase(card, kChannelUser, b->ParamU32(0));
    });
}

// Params: address, value. The word is programmed directly and read back: a
// word that was not erased keeps old AND new, which is reported as a failure.
int32_t MCCP_ProductWriteRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) {
        const uint32_t address = b->ParamU32(0), value = b->ParamU32(4);
        if (StepWriteWord(card, kChannelProduct, address, value) != 0) return -1;
        uint32_t back = 0;
        if (StepReadWord(card, kChannelProduct, address, &back) != 0) return -1;
        return back == value ? 0 : -1;
    });
}

// Params: address.
int32_t MCCP_ProductReadRetainValue(CmdBlock* b) {
    if (b != nullptr && !Aligned(b->ParamU32(0))) return kPortalBadNumber;
    return Locked(b, [b](int32_t card) { return ReadInto(b, card, kChannelProduct, b->ParamU32(0)); });
}

// Every sector of the card type's product area, in rising order.
int32_t MCCP_ProductClearRetainValue(CmdBlock* b) {
    return Locked(b, [](int32_t card) {
        const ProductArea area = RTN_ProductArea(CardTypeOf(card));
        for (uint32_t s = 0; s < area.sectors; ++s)
            if (StepErase(card, kChannelProduct, area.base + s * kRetainSectorBytes) != 0) return -1;
        return 0;
    });
}

}  // namespace tkx::core
