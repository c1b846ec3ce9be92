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
    Bad,     // a file that cannot be trusted (refused by the kit folder's
             // trust rules, unreadable, malformed, or of another card or card
             // type): left where it is, *why says what is wrong with it
};

// The record's path in the kit folder, as the kit folder is named (nothing
// checked or created).
std::string RewriteRecordPath(uint32_t driverCard);

// The caller holds the card's mailbox lock around each of these. A record is
// loaded only when it is a private file of this user (mode 0600), whole,
// with a matching checksum, of this driver card and card type, of the user
// channel and a sector's address.
bool SaveRewriteRecord(const RewriteRecord& record);
RecordState LoadRewriteRecord(uint32_t driverCard, uint32_t cardType, RewriteRecord* record,
                              std::string* why);
bool RemoveRewriteRecord(uint32_t driverCard);

}  // namespace tkx::core
