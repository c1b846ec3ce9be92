// Log and version reading.
#include "core/logversion.h"

#include <cstring>

#include "core/state.h"
#include "tkx/morvish.h"
#include "tkx/quillog.h"

namespace tkx::core {

namespace {

// The level is bits 14-15 of a record's word: a word of 0xC000 gives level 3.
constexpr uint32_t kLevelShift = 14;
constexpr uint32_t kLevelMask = 0x3;
// The service client may fill up to 14 words, so the buffer is sized for that, but only the first
// four are ever copied out.
constexpr uint32_t kServiceWords = 14;  // the most words the service client fills
constexpr int32_t kServiceText = 128;

}  // namespace

int32_t MCCP_ReadLogRecord(uint32_t module, int32_t index, uint8_t* level, uint32_t* code,
                           char* text, uint32_t* present) {
    (void)module;
    const LogRecord* r = LOG_GetLog(index);
    if (r == nullptr) {
        if (present != nullptr) *present = 0;
        return 0;
    }
    // The record belongs to this thread until its next LOG_GetLog: copied now.
    const LogRecord copy = *r;
    if (level != nullptr) *level = static_cast<uint8_t>((copy.word >> kLevelShift) & kLevelMask);
    // The code combines the record's module with the low byte of its word, via LogCode.
    if (code != nullptr) *code = LogCode(copy.module, copy.word & 0xFF);
    if (text != nullptr) std::memcpy(text, copy.text, kLogTextBytes);
    if (present != nullptr) *present = copy.present;
    return 0;
}

// The selector's low byte picks the kind and its second byte the card or service index: 0x0306
// reads the card version of card 3.
int32_t MCCP_ReadVersion(uint32_t selector, uint32_t version[4], uint32_t* count) {
    LogBufData buffer;
    std::memset(&buffer, 0, sizeof buffer);
    uint32_t length = 0;
    const int32_t r = LOG_GetBufData(0, &buffer, sizeof buffer, &length);
    // When the buffer read fails, its code is returned and nothing is written.
    if (r != 0) return r;

    uint32_t words[kServiceWords] = {};
    bool have = false;
    const uint32_t kind = selector & 0xFF;
    const uint32_t second = (selector >> 8) & 0xFF;
    if (kind >= VK_LOG_ENTRY_FIRST && kind <= VK_LOG_ENTRY_LAST) {
        // Kinds start at 1, so kind k reads buffer entry k - 1.
        for (uint32_t i = 0; i < kVersionWords; ++i) words[i] = buffer.entry[kind - 1].version[i];
        have = true;
    } else if (kind == VK_CARD_SYSTEM || kind == VK_CARD_VERSION) {
        const int32_t card = static_cast<int32_t>(second);
        // The devIndex check keeps the cardInfo index in range.
        if (IsValidCard(card) && CardEnt(card).devIndex < static_cast<uint32_t>(kMaxCards)) {
            const CardInfo& info = g_state.cardInfo[CardEnt(card).devIndex];
            const uint32_t* q = kind == VK_CARD_SYSTEM ? info.versionB : info.versionA;
            for (uint32_t i = 0; i < kVersionWords; ++i) words[i] = q[i];
            have = true;
        }
    } else if (kind == VK_SERVICE) {
        char text[kServiceText] = {};
        const int32_t s = VSC_ReadServerVersion(second, words, kVersionWords, text, kServiceText);
        if (s != 0) return s;
        have = true;
    }
    // Unknown kinds and cards leave version untouched, but *count is still set to 4.
    if (have && version != nullptr) std::memcpy(version, words, sizeof(uint32_t) * kVersionWords);
    if (count != nullptr) *count = kVersionWords;
    return 0;
}

}  // namespace tkx::core
