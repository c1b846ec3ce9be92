// Log and version reading: one stored log record from the logging library,
// and one version quadruple from the logging library, a card's record or the
// local card service. The exports validate the arguments first.
#pragma once

#include <cstdint>

namespace tkx::core {

constexpr uint32_t kLogTextBytes = 100;  // text bytes of a record, copied as stored

// Kinds of a version selector (its low byte).
enum VersionKind : uint32_t {
    VK_LOG_ENTRY_FIRST = 1,  // 1..4: the entries of the logging library's buffer
    VK_LOG_ENTRY_LAST = 4,   // (entry 2 the motion library's own version)
    VK_CARD_SYSTEM = 5,      // a card's system version quadruple
    VK_CARD_VERSION = 6,     // a card's card version quadruple
    VK_SERVICE = 7,          // the card service's version (index in the second byte)
};
constexpr uint32_t kVersionWords = 4;

// The code of a record: its module << 8 | its number's low byte (module
// 0x1005 with number 11 gives 0x10050B).
constexpr uint32_t LogCode(uint32_t module, uint32_t number) {
    return (module & 0xFFFF) << 8 | (number & 0xFF);
}

// Reads record `index` (-1 the newest, -k the k-th newest) of the logging
// library. With a record: *level (bits 14-15 of its word), *code, the 100
// text bytes and *present (its present byte). Without one (any index the
// logging library cannot serve): only *present := 0. The module argument is
// not read. Returns 0.
int32_t MCCP_ReadLogRecord(uint32_t module, int32_t index, uint8_t* level, uint32_t* code,
                           char* text, uint32_t* present);

// Fills version[0..3] by the selector's kind (1..4 from the logging library's
// buffer, 5 and 6 from the CardInfo of the card in the second byte, 7 from the
// service's version index in the second byte; other kinds and unknown cards
// write nothing) and *count := 4. Returns 0, or the nonzero result of the
// logging library's buffer read or of the service (nothing written then).
int32_t MCCP_ReadVersion(uint32_t selector, uint32_t version[4], uint32_t* count);

}  // namespace tkx::core
