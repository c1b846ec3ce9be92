// Identification (IC value, serial number, versions), the error log with the
// translation of motion-library log codes into legacy error numbers, retain
// storage and raw register access.
#include <cstring>

#include "legacy/legacy.h"

using namespace tkx::legacy;

namespace {


// Bit 25 is ORed into some of the translated numbers below; for example, kBit25 | 36 is 0x2000024.
constexpr uint32_t kBit25 = 0x2000000u;

// Log codes of the motion library that have a legacy number of their own.
struct Translation {
    uint32_t code;
    int32_t number;
};
// Translate searches this table in order. Several codes share one legacy number.
constexpr Translation kTranslations[] = {
    {0x100302, kBit25 | 36}, {0x100402, kBit25 | 30}, {0x10040D, kBit25 | 30},
    {0x100500, kBit25 | 25}, {0x100503, kBit25 | 25}, {0x10050D, kBit25 | 25},
    {0x100502, 6},           {0x100504, 6},           {0x100505, 9},
    {0x100506, 9},           {0x100507, 9},           {0x100508, 9},
    {0x10050A, 9},           {0x10050B, 9},           {0x100509, 12},
    {0x10050C, 7},
};

// A linear search of kTranslations. A code without an entry is returned as its own value, cast to
// signed, so get_err and get_last_err pass unknown codes through.
int32_t Translate(uint32_t code) {
    for (const Translation& t : kTranslations)
        if (t.code == code) return t.number;
    return static_cast<int32_t>(code);
}

// Reads the k-th newest log record; -1 when the read fails.
int32_t ReadRecord(int32_t k, uint32_t* code, uint32_t* present) {
    // Level and text receive the library's output and are then dropped. Code and present are
    // zeroed first, so a failed read leaves both at 0.
    uint8_t level = 0;
    char text[100];
    *code = 0;
    *present = 0;
    // The library gets the index negated. Only a zero result counts as success; any other value
    // becomes -1.
    return AXC_ReadLog(0, -k, &level, code, text, present) == 0 ? 0 : -1;
}

// Writes words 0 to 2 of a version to the three outputs.
int32_t Version(Frame& f, uint32_t selector, int32_t* w0, int32_t* w1, int32_t* w2,
                const char* text) {
    f.Check(w0 && w1 && w2, text);
    // The buffer holds four zeroed words. The count is never looked at, and word 3 never reaches
    // the caller.
    uint32_t words[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    f.Call([&] { return AXC_ReadVersion(selector, words, &count); });
    // A refused check or a failed read returns here, so the three outputs are written only on
    // success.
    if (!f.ok()) return -1;
    *w0 = static_cast<int32_t>(words[0]);
    *w1 = static_cast<int32_t>(words[1]);
    *w2 = static_cast<int32_t>(words[2]);
    return 0;
}

// Only the board count bounds the card here; the io helper of the same name also caps it at
// kMaxCards.
bool CardInRange(int32_t card) { return card >= 1 && card <= g_board_num.get(); }

// Addresses 0 to kLastWord span 16 sectors of 1024 words: 16 × 1024 = 16384 words, the last being
// 0x3FFF.
constexpr uint32_t kWordsPerSector = 1024;
constexpr uint32_t kAreaSectors = 16;
constexpr uint32_t kLastWord = 0x3FFF;

}  // namespace

// ---- Identification -----------------------------------------------------------------

SENDRA_API int32_t TKX_CALL check_IC(int32_t card) {
    uint32_t value = 0;
    Frame f;
    f.Call([&] { return AXC_CheckIC(card, &value); });
    return f.ok() ? static_cast<int32_t>(value) : -1;
}

SENDRA_API int32_t TKX_CALL get_sn(int32_t card, char* text, int32_t size, int32_t* length) {
    Frame f;
    // Thirteen bytes are needed: up to twelve serial characters plus the terminator written after
    // them.
    f.Check(size >= 13, "get_sn: snsize Parameter error")
        .Check(text && length, "get_sn: Input Parameter error");
    uint32_t fpga = 0;
    f.Call([&] { return AXC_ReadCardFpga(card, &fpga); });
    // fpga starts at 0, so a failed read selects the first base. Each of the three words lies 4
    // bytes after the previous one.
    const uint32_t base = fpga == 0 ? 0x3FF004u : 0xFF8004u;
    uint32_t words[3] = {0, 0, 0};
    for (uint32_t i = 0; i < 3; ++i)
        f.Call([&] { return Product_ReadRetainValue(card, base + 4 * i, &words[i]); });
    if (!f.ok()) return -1;
    char serial[13] = {};
    // Bytes are taken low byte first: character i is byte i % 4 of word i / 4, so character 5 is
    // bits 8 to 15 of words[1].
    for (int i = 0; i < 12; ++i) serial[i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
    // The copy stops at the first zero byte within the twelve, and text is terminated right after
    // it. *length is set to 12 in every case.
    const size_t n = strnlen(serial, 12);
    std::memcpy(text, serial, n);
    text[n] = '\0';
    *length = 12;
    return 0;
}

SENDRA_API int32_t TKX_CALL get_lib_ver(int32_t* w0, int32_t* w1, int32_t* w2) {
    Frame f;
    return Version(f, 2, w0, w1, w2, "get_lib_ver: Input Parameter error");
}

SENDRA_API int32_t TKX_CALL get_sys_ver(int32_t* w0, int32_t* w1, int32_t* w2) {
    Frame f;
    // 0x105 is the same selector that get_sys_ver_ex builds for card 1.
    return Version(f, 0x105, w0, w1, w2, "get_sys_ver: Input Parameter error");
}

SENDRA_API int32_t TKX_CALL get_sys_ver_ex(int32_t card, int32_t* w0, int32_t* w1, int32_t* w2) {
    Frame f;
    f.Check(CardInRange(card), "get_sys_ver_ex: Input Parameter error");
    // The selector carries the card's low byte in bits 8 to 15 and 5 in the low byte, so card 2
    // gives 0x205. A refused card makes Version return -1.
    return Version(f, (static_cast<uint32_t>(card & 0xFF) << 8) | 5, w0, w1, w2,
                   "get_sys_ver_ex: Input Parameter error");
}

SENDRA_API int32_t TKX_CALL get_card_ver(int32_t card, int32_t* type, int32_t* w0, int32_t* w1,
                                         int32_t* w2) {
    Frame f;
    f.Check(CardInRange(card) && type, "get_card_ver: Input Parameter error");
    // This uses the same scheme with 6 in the low byte; for example, card 3 gives 0x306. A null
    // type is refused in the same Frame before Version writes anything.
    if (Version(f, (static_cast<uint32_t>(card & 0xFF) << 8) | 6, w0, w1, w2,
                "get_card_ver: Input Parameter error") != 0)
        return -1;
    uint32_t t = 0, fpga = 0;
    // Both reads ignore failure. t and fpga start at 0, so a failed read adds nothing to the
    // reported type, which is their sum.
    AXC_ReadCardType(card, &t);
    AXC_ReadCardFpga(card, &fpga);
    *type = static_cast<int32_t>(t + fpga);
    return 0;
}

// ---- Errors -------------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL get_err(int32_t k, int32_t* number) {
    Frame f(false);
    f.Check(k >= 1 && k <= 10 && number, "get_err: Input Parameter error");
    if (!f.ok()) return -1;
    uint32_t code = 0, present = 0;
    // A failed read returns -1 and leaves *number untouched. An empty slot also returns -1, but
    // sets *number to 0.
    if (ReadRecord(k, &code, &present) != 0) return -1;
    if (!present) {
        *number = 0;
        return -1;
    }
    *number = Translate(code);
    return 0;
}

SENDRA_API int32_t TKX_CALL get_last_err(void) {
    uint32_t code = 0, present = 0;
    if (ReadRecord(1, &code, &present) != 0) return -1;
    // Unlike get_err, an empty newest slot gives 0 here rather than -1; -1 means the log could not
    // be read.
    return present ? Translate(code) : 0;
}

SENDRA_API int32_t TKX_CALL reset_err(void) {
    return Forward([] { return AXC_ResetLog(); });
}

SENDRA_API int32_t TKX_CALL read_log(int32_t k, uint8_t* level, uint32_t* code, char text[100],
                                     uint32_t* present) {
    Frame f(false);
    // Unlike get_err, the output pointers are not checked here; they go straight to the library
    // with the negated index.
    f.Check(k >= 1 && k <= 10, "read_log: Input Parameter error")
        .Call([&] { return AXC_ReadLog(0, -k, level, code, text, present); });
    return f.Result();
}

// ---- Retain storage -------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL write_password_flash(int32_t card, int32_t address, int32_t value,
                                                 uint32_t key) {
    // The cast turns a negative address into a value above kLastWord, so the single upper bound
    // also refuses negatives.
    const uint32_t a = static_cast<uint32_t>(address);
    Frame f;
    f.Check(a <= kLastWord, "write_password_flash: Input Parameter error").Call([&] {
        // Address 2050 goes to sector 2, word 2 (2050 = 2 × 1024 + 2), so these exports address
        // sectors 0 to 15.
        return AXC_WriteProtectedRetainValue_ex(card, a / kWordsPerSector, a % kWordsPerSector,
                                                static_cast<uint32_t>(value), key);
    });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL read_password_flash(int32_t card, int32_t address, int32_t* value,
                                                uint32_t key) {
    const uint32_t a = static_cast<uint32_t>(address);
    uint32_t word = 0;
    Frame f;
    f.Check(a <= kLastWord && value, "read_password_flash: Input Parameter error");
    if (!f.ok()) return -1;
    f.Call([&] {
        return AXC_ReadProtectedRetainValue_ex(card, a / kWordsPerSector, a % kWordsPerSector, &word, key);
    });
    *value = f.ok() ? static_cast<int32_t>(word) : 0;
    return f.Result();
}

SENDRA_API int32_t TKX_CALL clear_password_flash(int32_t card, uint32_t key) {
    Frame f;
    // Clears the sixteen sectors 0 to 15 that the password exports address, one call each.
    for (uint32_t s = 0; s < kAreaSectors; ++s)
        f.Call([&] { return AXC_ClearProtectedRetainlValue_ex(card, s, key); });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL write_flash(int32_t card, int32_t area, int32_t address, int32_t value) {
    const uint32_t a = static_cast<uint32_t>(address);
    Frame f;
    // Areas 1 to 15 start at sector area × 16. For example, area 3 with address 1030 goes to
    // sector 49 (48 + 1), word 6.
    f.Check(area >= 1 && area <= 15 && a <= kLastWord, "write_flash: Input Parameter error").Call([&] {
        return AXC_WriteRetainValue_ex(card, static_cast<uint32_t>(area) * kAreaSectors + a / kWordsPerSector,
                                       a % kWordsPerSector, static_cast<uint32_t>(value));
    });
    return f.Result();
}

SENDRA_API int32_t TKX_CALL read_flash(int32_t card, int32_t area, int32_t address, int32_t* value) {
    const uint32_t a = static_cast<uint32_t>(address);
    uint32_t word = 0;
    Frame f;
    f.Check(area >= 1 && area <= 15 && a <= kLastWord && value, "read_flash: Input Parameter error");
    if (!f.ok()) return -1;
    f.Call([&] {
        return AXC_ReadRetainValue_ex(card, static_cast<uint32_t>(area) * kAreaSectors + a / kWordsPerSector,
                                      a % kWordsPerSector, &word);
    });
    *value = f.ok() ? static_cast<int32_t>(word) : 0;
    return f.Result();
}

SENDRA_API int32_t TKX_CALL clear_flash(int32_t card, int32_t area) {
    // The first sector in 64 bits: an area whose sectors leave the 32-bit
    // range is refused before any call (it would wrap onto another area).
    const int64_t first = static_cast<int64_t>(area) * kAreaSectors;
    Frame f;
    // Area 2 clears sectors 32 to 47. The only bounds here are those of the 32-bit sector range.
    f.Check(first >= 0 && first + kAreaSectors - 1 <= 0xFFFFFFFFll, "clear_flash: Input Parameter error");
    for (uint32_t i = 0; i < kAreaSectors; ++i)
        f.Call([&] { return AXC_ClearRetainValue_ex(card, static_cast<uint32_t>(first) + i); });
    return f.Result();
}

// ---- Raw registers ----------------------------------------------------------------------

SENDRA_API int32_t TKX_CALL read_reg(int32_t axis, int32_t reg, int32_t* value) {
    Frame f;
    f.Check(value != nullptr, "read_reg: Input Parameter error").Call([&] {
        // The register's bits go straight into *value through the reinterpret cast, with no sign
        // conversion.
        return AXC_ReadAxisReg(axis, static_cast<uint32_t>(reg), reinterpret_cast<uint32_t*>(value));
    });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL write_reg(int32_t axis, int32_t reg, int32_t value) {
    return Forward([&] { return AXC_WriteAxisReg(axis, static_cast<uint32_t>(reg), static_cast<uint32_t>(value)); });
}
SENDRA_API int32_t TKX_CALL read_card_reg(int32_t card, int32_t reg, int32_t* value) {
    Frame f;
    f.Check(value != nullptr, "read_card_reg: Input Parameter error").Call([&] {
        return AXC_ReadCardReg(card, static_cast<uint32_t>(reg), reinterpret_cast<uint32_t*>(value));
    });
    return f.Result();
}
SENDRA_API int32_t TKX_CALL write_card_reg(int32_t card, int32_t reg, int32_t value) {
    return Forward([&] { return AXC_WriteCardReg(card, static_cast<uint32_t>(reg), static_cast<uint32_t>(value)); });
}
