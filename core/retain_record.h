// The recovery record of a sector rewrite of retain memory: before a rewrite
// erases a sector, the command stores what the sector must hold afterwards in
// a file of the kit folder (mode 0600, flushed to the disk), and removes it
// once the sector is programmed back and verified. A command that finds a
// record of its card finishes that rewrite first, so a process that dies, or
// a card that fails, in the middle of a rewrite loses no word of the sector.
//
// File <kit>/retain/card<driver card number>.rewrite, little-endian words:
// magic "TKXRWR01", driver card number, card type, channel, sector address,
// the 1024 words, then an FNV-1a checksum of everything before it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tkx::core {

struct RewriteRecord {
    uint32_t driverCard = 0;
    uint32_t cardType = 0;
    uint32_t channel = 0;
    uint32_t base = 0;  // byte address of the sector
    std::array<uint32_t, 1024> words{};
};

enum class RecordState {
    None,    // no record of the card
    Loaded,  // *record holds it
    Bad,     // a file that is not a sound record (refused by the kit folder's
             // trust rules, unreadable, or malformed): left where it is
};

// The caller holds the card's mailbox lock around each of these.
bool SaveRewriteRecord(const RewriteRecord& record);
RecordState LoadRewriteRecord(uint32_t driverCard, RewriteRecord* record);
bool RemoveRewriteRecord(uint32_t driverCard);

}  // namespace tkx::core
