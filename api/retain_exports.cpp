// Retain memory exports: the key-protected and the open user area (channel B)
// and the product area (channel A). The byte-address forms send the caller's
// address, the _ex forms sector * 4096 + word * 4; every address must be a
// multiple of 4. The open byte-address forms reach the open area only
// (0x10000 and up): the protected sectors below it are kept for the key.
#include "api/frame.h"
#include "core/retain.h"

using namespace tkx::api;
namespace core = tkx::core;

namespace {

// Codes printed by the _ex forms in place of the code they send.
constexpr uint32_t kMsgWriteProtectedEx = 0x40250001;
constexpr uint32_t kMsgReadProtectedEx = 0x40260001;
constexpr uint32_t kMsgWriteEx = 0x40220001;
constexpr uint32_t kMsgReadEx = 0x40230001;

// Address ranges.
constexpr uint32_t kProtectedLast = 0xFFC;  // byte-address forms: sector 0
// In sector form the protected area is sectors 0 through 15. The byte form reaches only addresses
// 0 to 0xFFC.
constexpr uint32_t kProtectedSectorLast = 15;
// 0x10000 / 4096 = 16, so the open byte range begins at kOpenSectorFirst.
constexpr uint32_t kOpenFirst = 0x10000;
constexpr uint32_t kOpenLast = 0x3EFFC;
constexpr uint32_t kOpenSectorFirst = 16;
constexpr uint32_t kOpenSectorLast = 255;
// Word index within a sector: 1023 * 4 = 4092 is the last word offset that still fits in 4096
// bytes.
constexpr uint32_t kWordLast = 1023;
// The identification block is five words, so 20 bytes starting at identBlock.
constexpr uint32_t kIdentWords = 5;

// Example: sector 16, word 3 gives 16 * kRetainSectorBytes + 12. The default word 0 gives the
// sector's first byte, which the clear exports send.
constexpr uint32_t SectorAddress(uint32_t sector, uint32_t word = 0) {
    return sector * core::kRetainSectorBytes + word * 4;
}

// A user area as the byte-address and the sector forms reach it.
struct Area {
    // Both pairs are inclusive bounds. first/last are checked by the byte-address forms,
    // sectorFirst/sectorLast by the _ex forms.
    uint32_t first, last;              // byte addresses
    uint32_t sectorFirst, sectorLast;  // sectors
};
constexpr Area kProtectedArea{0, kProtectedLast, 0, kProtectedSectorLast};
constexpr Area kOpenArea{kOpenFirst, kOpenLast, kOpenSectorFirst, kOpenSectorLast};

// 0x10004 passes because its low two bits are clear. 0x10002 fails.
bool Aligned(uint32_t address) { return (address & 3u) == 0; }

// The product words a write may use on the card: from the area's first word
// to 0x404FF0 on types 25 and 57, to 0x1EEFF0 on the other types.
bool ProductWritable(int32_t card, uint32_t address) {
    // The card type picks both the lower bound (the area base) and the upper bound.
    const uint32_t type = core::CardTypeOf(card);
    const core::ProductArea a = core::RTN_ProductArea(type);
    const uint32_t last =
        type == core::kTypeTKXB2 || type == core::kTypeTKXD2 ? 0x404FF0u : 0x1EEFF0u;
    // Both bounds are inclusive. An aligned address from a.base up to the type's limit passes.
    return Aligned(address) && address >= a.base && address <= last;
}

// ... and a read: also the five words of the identification block.
bool ProductReadable(int32_t card, uint32_t address) {
    const core::ProductArea a = core::RTN_ProductArea(core::CardTypeOf(card));
    // Half-open range of 20 bytes: identBlock, +4, +8, +12 and +16 are the five readable words.
    const bool ident = address >= a.identBlock && address < a.identBlock + 4 * kIdentWords;
    // Every writable word is readable, and the identification words are readable in addition,
    // still only when aligned.
    return ProductWritable(card, address) || (Aligned(address) && ident);
}

// Declarations shared by the byte-address forms and their _ex siblings.
constexpr ExportDecl WriteProtectedDecl(uint32_t msgCmd) {
    // Key-protected write: Check::Retain plus the card's protected-write busy byte. msgCmd is 0
    // for the byte form and the _ex message code for the sector form.
    return {.fun = fun::AXC_WriteProtectedRetainValue, .cmd = core::CMD_WriteProtectedRetainValue,
            .check = Check::Retain, .cardBusy = core::CB_PROTECTED_WRITE, .msgCmd = msgCmd,
            .mailbox = true};
}
constexpr ExportDecl ReadProtectedDecl(uint32_t msgCmd) {
    // Reads use an inline check whose admission sets only ioCard, and they name no busy byte.
    return {.fun = fun::AXC_ReadProtectedRetainValue, .cmd = core::CMD_ReadProtectedRetainValue,
            .check = Check::Inline, .admit = {.ioCard = true}, .msgCmd = msgCmd, .mailbox = true};
}
constexpr ExportDecl WriteOpenDecl(uint32_t msgCmd) {
    return {.fun = fun::AXC_WriteRetainValue, .cmd = core::CMD_WriteRetainValue,
            .check = Check::Retain, .cardBusy = core::CB_RETAIN_WRITE, .msgCmd = msgCmd,
            .mailbox = true};
}
constexpr ExportDecl ReadOpenDecl(uint32_t msgCmd) {
    return {.fun = fun::AXC_ReadRetainValue, .cmd = core::CMD_ReadRetainValue,
            .check = Check::Inline, .admit = {.ioCard = true}, .msgCmd = msgCmd, .mailbox = true};
}

// Checks the card, then the byte address or the sector and word that make
// it, and returns the address (a failed check has refused the call).
uint32_t Target(ExportCall& call, const Area& area, int32_t card, bool byAddress, uint32_t a, uint32_t word) {
    // The card is checked first. The byte form then checks the inclusive range and alignment. The
    // sector form checks sector and word and builds the address from them.
    call.Card(card);
    if (byAddress) {
        // Example with kOpenArea: 0x10000 passes, 0x3F000 is above kOpenLast, and 0x10002 fails
        // Aligned.
        call.Unsigned(a, area.first, area.last).Require(Aligned(a));
        return a;
    }
    // Both checks are inclusive: sector 255 with word 1023 is accepted, and word 1024 is refused.
    call.Unsigned(a, area.sectorFirst, area.sectorLast).Unsigned(word, 0, kWordLast);
    return SectorAddress(a, word);
}

// Sends the prepared call; a read stores result word 0 on success.
int32_t Send(ExportCall& call, uint32_t* value = nullptr) {
    // Writes and clears pass no pointer and run without a result handler. Reads get result word 0
    // through the pointer.
    if (value == nullptr) return call.Run();
    return call.Run([value](const core::CmdBlock& b) { *value = b.ResultWord(0); });
}

int32_t WriteProtected(const ExportDecl& decl, int32_t card, bool byAddress, uint32_t a,
                       uint32_t word, uint32_t value, uint32_t key) {
    ExportCall call(decl);
    a = Target(call, kProtectedArea, card, byAddress, a, word);
    // Parameters: address at 0, value at 4, key at 8.
    call.block().SetParamU32(0, a);
    call.block().SetParamU32(4, value);
    call.block().SetParamU32(8, key);
    return Send(call);
}

int32_t ReadProtected(const ExportDecl& decl, int32_t card, bool byAddress, uint32_t a,
                      uint32_t word, uint32_t* value, uint32_t key) {
    ExportCall call(decl);
    a = Target(call, kProtectedArea, card, byAddress, a, word);
    call.Out(value);
    call.block().SetParamU32(0, a);
    // A protected read sends only the address at 0 and the key at 4.
    call.block().SetParamU32(4, key);
    return Send(call, value);
}

int32_t WriteOpen(const ExportDecl& decl, int32_t card, bool byAddress, uint32_t a, uint32_t word,
                  uint32_t value) {
    ExportCall call(decl);
    a = Target(call, kOpenArea, card, byAddress, a, word);
    call.block().SetParamU32(0, a);
    // An open write carries no key: address at 0, value at 4.
    call.block().SetParamU32(4, value);
    return Send(call);
}

int32_t ReadOpen(const ExportDecl& decl, int32_t card, bool byAddress, uint32_t a, uint32_t word,
                 uint32_t* value) {
    ExportCall call(decl);
    a = Target(call, kOpenArea, card, byAddress, a, word);
    call.Out(value);
    // An open read sends only the address.
    call.block().SetParamU32(0, a);
    return Send(call, value);
}

}  // namespace

// ---- Key-protected user area ----------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_WriteProtectedRetainValue(int32_t card, uint32_t address,
                                                         uint32_t value, uint32_t key) {
    static constexpr ExportDecl kDecl = WriteProtectedDecl(0);
    // The byte form has no word index, so 0 is passed and never used.
    return WriteProtected(kDecl, card, true, address, 0, value, key);
}

RAVIK_API int32_t TKX_CALL AXC_ReadProtectedRetainValue(int32_t card, uint32_t address,
                                                        uint32_t* value, uint32_t key) {
    static constexpr ExportDecl kDecl = ReadProtectedDecl(0);
    return ReadProtected(kDecl, card, true, address, 0, value, key);
}

RAVIK_API int32_t TKX_CALL AXC_WriteProtectedRetainValue_ex(int32_t card, uint32_t sector,
                                                            uint32_t word, uint32_t value,
                                                            uint32_t key) {
    static constexpr ExportDecl kDecl = WriteProtectedDecl(kMsgWriteProtectedEx);
    // The sector arrives in the same parameter a that holds the address in the byte form.
    return WriteProtected(kDecl, card, false, sector, word, value, key);
}

RAVIK_API int32_t TKX_CALL AXC_ReadProtectedRetainValue_ex(int32_t card, uint32_t sector,
                                                           uint32_t word, uint32_t* value,
                                                           uint32_t key) {
    static constexpr ExportDecl kDecl = ReadProtectedDecl(kMsgReadProtectedEx);
    return ReadProtected(kDecl, card, false, sector, word, value, key);
}

RAVIK_API int32_t TKX_CALL AXC_ClearProtectedRetainlValue_ex(int32_t card, uint32_t sector,
                                                             uint32_t key) {
    static constexpr ExportDecl kDecl{
        .fun = fun::AXC_ClearRetainValue_ex, .cmd = core::CMD_ClearProtectedRetainlValue_ex,
        .check = Check::Retain, .cardBusy = core::CB_RETAIN_CLEAR, .mailbox = true};
    ExportCall call(kDecl);
    // Only protected sectors 0 to 15 may be cleared. The block gets the sector's first byte
    // address and the key.
    call.Card(card).Unsigned(sector, 0, kProtectedSectorLast);
    call.block().SetParamU32(0, SectorAddress(sector));
    call.block().SetParamU32(4, key);
    return Send(call);
}

// ---- Open user area --------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL AXC_WriteRetainValue(int32_t card, uint32_t address, uint32_t value) {
    static constexpr ExportDecl kDecl = WriteOpenDecl(0);
    return WriteOpen(kDecl, card, true, address, 0, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadRetainValue(int32_t card, uint32_t address, uint32_t* value) {
    static constexpr ExportDecl kDecl = ReadOpenDecl(0);
    return ReadOpen(kDecl, card, true, address, 0, value);
}

RAVIK_API int32_t TKX_CALL AXC_WriteRetainValue_ex(int32_t card, uint32_t sector, uint32_t word,
                                                   uint32_t value) {
    static constexpr ExportDecl kDecl = WriteOpenDecl(kMsgWriteEx);
    return WriteOpen(kDecl, card, false, sector, word, value);
}

RAVIK_API int32_t TKX_CALL AXC_ReadRetainValue_ex(int32_t card, uint32_t sector, uint32_t word,
                                                  uint32_t* value) {
    static constexpr ExportDecl kDecl = ReadOpenDecl(kMsgReadEx);
    return ReadOpen(kDecl, card, false, sector, word, value);
}

RAVIK_API int32_t TKX_CALL AXC_ClearRetainValue_ex(int32_t card, uint32_t sector) {
    static constexpr ExportDecl kDecl{.fun = fun::AXC_ClearRetainValue_ex,
                                      .cmd = core::CMD_ClearRetainValue_ex,
                                      .check = Check::Retain,
                                      .cardBusy = core::CB_RETAIN_CLEAR,
                                      .mailbox = true};
    ExportCall call(kDecl);
    // Only open sectors 16 to 255 may be cleared, and no key is sent.
    call.Card(card).Unsigned(sector, kOpenSectorFirst, kOpenSectorLast);
    call.block().SetParamU32(0, SectorAddress(sector));
    return Send(call);
}

// ---- Product area -----------------------------------------------------------------------

RAVIK_API int32_t TKX_CALL Product_WriteRetainValue(int32_t card, uint32_t address, uint32_t value) {
    // The product declarations name no check kind or busy byte. The only checks are the card and
    // the address predicates.
    static constexpr ExportDecl kDecl{.fun = fun::Product_WriteRetainValue,
                                      .cmd = core::CMD_Product_WriteRetainValue,
                                      .mailbox = true};
    ExportCall call(kDecl);
    // The address must be aligned, at least the area base, and at most the type's limit.
    call.Card(card).RequireThat([&] { return ProductWritable(card, address); });
    call.block().SetParamU32(0, address);
    call.block().SetParamU32(4, value);
    return Send(call);
}

RAVIK_API int32_t TKX_CALL Product_ReadRetainValue(int32_t card, uint32_t address, uint32_t* value) {
    static constexpr ExportDecl kDecl{.fun = fun::Product_ReadRetainValue,
                                      .cmd = core::CMD_Product_ReadRetainValue,
                                      .mailbox = true};
    ExportCall call(kDecl);
    // A read also accepts the five identification words.
    call.Card(card).RequireThat([&] { return ProductReadable(card, address); }).Out(value);
    call.block().SetParamU32(0, address);
    return Send(call, value);
}

RAVIK_API int32_t TKX_CALL Product_ClearRetainValue(int32_t card) {
    static constexpr ExportDecl kDecl{.fun = fun::Product_ClearRetainValue,
                                      .cmd = core::CMD_Product_ClearRetainValue,
                                      .mailbox = true};
    ExportCall call(kDecl);
    // The clear sends only the card, with no address or other parameter.
    call.Card(card);
    return Send(call);
}
