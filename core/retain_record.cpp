// The recovery record of a sector rewrite, kept in the kit folder.
#include "core/retain_record.h"

#include <cstring>
#include <string_view>

#include "core/retain.h"
#include "files.h"
#include "platform.h"

namespace tkx::core {

namespace {

constexpr char kMagic[8] = {'T', 'K', 'X', 'R', 'W', 'R', '0', '1'};
constexpr size_t kHeaderWords = 4;  // driver card, type, channel, sector address
// The record is the 8 magic bytes, the four header words, the 1024 sector words and one checksum
// word: 8 + 4 × 1029 = 4124 bytes, the only size LoadRewriteRecord accepts.
constexpr size_t kRecordBytes = sizeof(kMagic) + 4 * (kHeaderWords + 1024 + 1);

std::string RelativePath(uint32_t driverCard) {
    return "retain/card" + std::to_string(driverCard) + ".rewrite";
}

void PutWord(std::string& out, uint32_t v) {
    // Appends the word low byte first, whatever the host order: 0x01020304 appends 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

uint32_t WordAt(std::string_view in, size_t offset) {
    uint32_t v = 0;
    // Inverse of PutWord; the uint8_t cast keeps a byte above 0x7F from sign-extending into the
    // upper bits where char is signed. Callers keep offset + 4 within the data; LoadRewriteRecord
    // checks the size first.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[offset + i])) << (8 * i);
    return v;
}

uint32_t Fnv1a(std::string_view bytes) {
    uint32_t h = 2166136261u;
    for (char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

}  // namespace

bool SaveRewriteRecord(const RewriteRecord& r) {
    const std::string path = platform::KitPath(RelativePath(r.driverCard));
    if (path.empty()) return false;
    std::string out(kMagic, sizeof(kMagic));
    out.reserve(kRecordBytes);
    for (uint32_t v : {r.driverCard, r.cardType, r.channel, r.base}) PutWord(out, v);
    for (uint32_t v : r.words) PutWord(out, v);
    // The checksum covers everything before it (magic, header and words), so the load recomputes
    // it over the first 4120 bytes.
    PutWord(out, Fnv1a(out));
    // On false, WriteUserWord returns before any erase, so the sector is still intact.
    return platform::WriteFileDurable(path, out, 0600);
}

std::string RewriteRecordPath(uint32_t driverCard) {
    return platform::KitHomeName() + "/" + RelativePath(driverCard);
}

RecordState LoadRewriteRecord(uint32_t driverCard, uint32_t cardType, RewriteRecord* r,
                              std::string* why) {
    // The common case, no record, costs one look at the file.
    if (!platform::FileExists(RewriteRecordPath(driverCard))) return RecordState::None;
    // The folders to it checked (the kit folder's trust rules).
    const std::string path = platform::KitPath(RelativePath(driverCard));
    // An unusable kit path is reported as Bad rather than None, so a record that exists is never
    // quietly skipped; a generic reason stands in when the platform gives none.
    if (path.empty()) {
        const std::string refusal = platform::LastKitRefusal();
        *why = refusal.empty() ? std::string("its folder cannot be used") : refusal;
        return RecordState::Bad;
    }
    std::string in;
    switch (platform::ReadPrivateFileChecked(path, kRecordBytes, &in, why)) {
        // A file gone between the existence check and the read (removed by another process
        // finishing it) counts as no record.
        case platform::PrivateFile::Missing: return RecordState::None;
        case platform::PrivateFile::Refused: return RecordState::Bad;
        case platform::PrivateFile::Read: break;
    }
    auto bad = [why](std::string reason) {
        *why = std::move(reason);
        return RecordState::Bad;
    };
    if (in.size() != kRecordBytes)
        return bad("it is " + std::to_string(in.size()) + " bytes, not " + std::to_string(kRecordBytes));
    if (std::memcmp(in.data(), kMagic, sizeof(kMagic)) != 0) return bad("it is not a rewrite record");
    if (WordAt(in, kRecordBytes - 4) != Fnv1a(std::string_view(in).substr(0, kRecordBytes - 4)))
        return bad("its checksum does not match its content");
    size_t at = sizeof(kMagic);
    r->driverCard = WordAt(in, at);
    r->cardType = WordAt(in, at + 4);
    r->channel = WordAt(in, at + 8);
    r->base = WordAt(in, at + 12);
    at += 4 * kHeaderWords;
    for (uint32_t& v : r->words) {
        v = WordAt(in, at);
        at += 4;
    }
    // A record of another card set that used this kit folder before.
    if (r->driverCard != driverCard) return bad("it names driver card " + std::to_string(r->driverCard));
    if (r->cardType != cardType)
        return bad("it names card type " + std::to_string(r->cardType) + ", the card is of type " +
                   std::to_string(cardType));
    // Only user-channel, sector-aligned records are accepted, as WriteUserWord saves only those:
    // base 0x1000 passes, 0x1004 fails.
    if (r->channel != kChannelUser || (r->base & (kRetainSectorBytes - 1)) != 0)
        return bad("it names no sector of the user area");
    return RecordState::Loaded;
}

bool RemoveRewriteRecord(uint32_t driverCard) {
    const std::string path = platform::KitPath(RelativePath(driverCard));
    // False when the folder is refused or removal fails; the callers ignore it, and the next
    // command then finishes the same rewrite again.
    return !path.empty() && platform::RemoveFileDurable(path);
}

}  // namespace tkx::core
