// Retain memory: the serial flash of a card, reached through two mailboxes of
// card registers: the product channel (mailbox A: product data and the card's
// identification block) and the user channel (mailbox B: the key-protected
// sectors 0 to 15, whose last word 0xFFFC holds the key, and the open area).
//
// The five mailbox operations below are sequences of register accesses with
// waits for the card; the retain commands of the portal are built on them.
// Every command runs under the card's mailbox lock, a named mutex shared by
// every thread and process of the kit folder (freed when its holder dies),
// held over the whole command, its waits and the window-message step
// included; while a command waits it is the only lock its thread holds.
// A command of the same thread on the same card's mailbox (a window procedure
// run by the message step calling the library again) is refused instead of
// waiting for itself.
//
// Every wait has a bound (RTN_WaitBoundMs). A failed step is tried again,
// whatever made it fail, within the bound of that step; a sector rewrite
// continues from its 4 KB copy. The copy is stored as a recovery record in the
// kit folder before the erase (core/retain_record.h), so a rewrite cut short
// (the process killed, the card failing past the bound) is finished by the
// next retain command on the card, in any process, before its own work.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"

namespace tkx::core {

// Channels: 1 the product channel, any other value the user channel.
constexpr uint32_t kChannelProduct = 1;
constexpr uint32_t kChannelUser = 2;

// Flash opcodes.
constexpr uint32_t kFlashProgram = 2;
constexpr uint32_t kFlashRead = 3;
constexpr uint32_t kFlashStatus = 5;
constexpr uint32_t kFlashWriteEnable = 6;
constexpr uint32_t kFlashEraseSector = 0x20;
// Status bytes waited for.
constexpr uint32_t kStatusLatchSet = 2;  // after a write enable
constexpr uint32_t kStatusIdle = 0;      // after a program or an erase

constexpr uint32_t kRetainSectorBytes = 4096;
constexpr uint32_t kRetainSectorWords = 1024;
constexpr uint32_t kRetainErased = 0xFFFFFFFFu;
constexpr uint32_t kRetainKeyAddress = 0xFFFC;  // user channel, last word of sector 15

// The product area: 514 sectors from 0x203000 on card types 25 and 57, 256
// sectors from 0xF8000 on every other type; the identification block of five
// words at 0xFF8000 or 0x3FF000.
struct ProductArea {
    uint32_t base;
    uint32_t sectors;
    uint32_t identBlock;
};
ProductArea RTN_ProductArea(uint32_t cardType);

// Portal results of the retain commands (besides 0 and -1).
constexpr int32_t kRetainClearKeyMismatch = -2;   // CMD_ClearProtectedRetainlValue_ex
constexpr int32_t kRetainReentered = -4;          // the thread is inside this card's mailbox
constexpr int32_t kRetainKeyMismatch = -6;        // protected write and read
// An address that is not a multiple of 4: kPortalBadNumber (core/portal.h).

// Waits for the card: TKX_RETAIN_WAIT_MS (default 2000, 1..600000) per step;
// the mailbox lock: TKX_RETAIN_LOCK_WAIT_MS (default 120000, 1..600000). The
// lock's holder may run the longest command, a product-area clear of 514
// sectors: 23 s of erase time alone on the virtual cards, some 36 s on a busy
// machine; 120 s leaves room for that over three times.
constexpr uint32_t kRetainWaitMsDefault = 2000;
constexpr uint32_t kRetainLockWaitMsDefault = 120000;
uint32_t RTN_WaitBoundMs();
uint32_t RTN_LockWaitMs();
// Failed attempts of a step retried at once; later ones after a pause that
// grows by 1 ms per attempt up to 10 ms.
constexpr int kRetainFastRetries = 3;
// Erase-program-verify passes of a sector rewrite before it fails.
constexpr int kRetainRewritePasses = 2;
// The pause of the open user area's writes before programming.
constexpr uint32_t kRetainWritePauseMs = 20;

// The five mailbox operations (card validated by the caller or checked at each
// access). 0, or -1 when a register access failed or a wait hit its bound.
// They take no lock; the commands below hold the mailbox lock around them.
int32_t RTN_ReadStatus(int32_t card, uint32_t channel, uint32_t* status);
int32_t RTN_WriteEnable(int32_t card, uint32_t channel);
int32_t RTN_EraseSector(int32_t card, uint32_t channel, uint32_t address);
int32_t RTN_WriteWord(int32_t card, uint32_t channel, uint32_t address, uint32_t value);
int32_t RTN_ReadWord(int32_t card, uint32_t channel, uint32_t address, uint32_t* value);

// True while the calling thread runs a retain command on the card's mailbox.
bool RTN_InsideMailbox(int32_t card);

// The retain commands of the portal (block target: the card). Results: 0;
// -1 card access failed (also a wait past its bound, the mailbox lock not
// obtained, a product word that does not read back as written, or a recovery
// record of the card that cannot be trusted, logged with its path and why);
// kRetainKeyMismatch / kRetainClearKeyMismatch; kRetainReentered;
// kPortalBadNumber for an address that is not a multiple of 4.
int32_t MCCP_WriteRetainValue(CmdBlock* block);
int32_t MCCP_ReadRetainValue(CmdBlock* block);
int32_t MCCP_WriteProtectedRetainValue(CmdBlock* block);
int32_t MCCP_ReadProtectedRetainValue(CmdBlock* block);
int32_t MCCP_ClearRetainValue(CmdBlock* block);
int32_t MCCP_ClearProtectedRetainValue(CmdBlock* block);
int32_t MCCP_ProductWriteRetainValue(CmdBlock* block);
int32_t MCCP_ProductReadRetainValue(CmdBlock* block);
int32_t MCCP_ProductClearRetainValue(CmdBlock* block);

}  // namespace tkx::core
