/*
 * Parses the words of a text control request about one card's flash, turns them into calls on
 * Host, and returns the reply text. Every subcommand first needs a card index below
 * Host::CardCount() and a channel word of exactly "A" or "B". Numbers pass through Number, which
 * accepts decimal or 0x-prefixed hex and rejects signs, trailing text and values over a per-field
 * limit. Each reply ends in "ok\n", or is a single "error <usage>\n" line.
 */
#include "flash_control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host.h"

namespace tkx::sim {

namespace {

// A bare "0x" has only two characters, so it is parsed as decimal: strtoull reads "0", stops at
// 'x', and the trailing-text check rejects it. With "0x1F" and a max of 0xFF, the result is 31.
// Out-of-range input sets errno, and a value above max is refused too, so *out is left untouched
// on any failure.
bool Number(const std::string& t, uint64_t max, uint64_t* out) {
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const char* begin = hex ? t.c_str() + 2 : t.c_str();
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(begin, &end, hex ? 16 : 10);
    if (errno != 0 || end == begin || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Always eight lowercase hex digits, zero padded: 0x1A becomes "0000001a".
std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

std::string FlashControl(Host& host, const std::vector<std::string>& w) {
    // With only the word "flash", sub is empty and falls through to the generic usage error.
    const std::string& sub = w.size() > 1 ? w[1] : std::string();
    auto error = [](const std::string& why) { return "error " + why + "\n"; };
    uint64_t card = 0;
    // The card check is computed once for all subcommands. The limit of 1000 keeps the value small
    // before it is cast to int and compared with CardCount().
    const bool cardOk = w.size() > 3 && Number(w[2], 1000, &card) &&
                        static_cast<int>(card) < host.CardCount() && w[3].size() == 1 &&
                        (w[3] == "A" || w[3] == "B");
    const char ch = cardOk ? w[3][0] : 'A';
    const int c = static_cast<int>(card);

    if (sub == "dump") {
        uint64_t address = 0, count = 0;
        if (w.size() != 6 || !cardOk || !Number(w[4], 0xFFFFFF, &address) ||
            !Number(w[5], 4096, &count) || count == 0) {
            return error("usage: flash dump CARD A|B ADDRESS COUNT (1..4096 words)");
        }
        std::ostringstream out;
        // The start is rounded down to a word. For example, address 0x13 with count 5 gives
        // "0x00000010: w w w w", then "0x00000020: w", then "ok". With address at most 0xFFFFFF
        // and count at most 4096, at never wraps.
        uint32_t at = static_cast<uint32_t>(address) & ~3u;
        for (uint64_t i = 0; i < count; ++i, at += 4) {
            if (i % 4 == 0) out << (i ? "\n" : "") << "0x" << Hex8(at) << ":";
            out << " " << Hex8(host.FlashRead(c, ch, at));
        }
        out << "\nok\n";
        return out.str();
    }
    if (sub == "hold") {
        if (w.size() != 5 || !cardOk || (w[4] != "on" && w[4] != "off")) {
            return error("usage: flash hold CARD A|B on|off");
        }
        host.HoldFlashBusy(c, ch, w[4] == "on");
        return "ok\n";
    }
    if (sub == "fail") {
        uint64_t opcode = 0, skip = 0, times = 1;
        // A seventh word "all" becomes times -1. Any other seventh word must be a number up to
        // 0x7FFFFFFF, so it fits int32_t. Without a seventh word, times stays 1.
        const bool all = w.size() == 7 && w[6] == "all";
        if ((w.size() != 6 && w.size() != 7) || !cardOk || !Number(w[4], 0xFF, &opcode) ||
            !Number(w[5], 0xFFFFFFFFu, &skip) ||
            (w.size() == 7 && !all && !Number(w[6], 0x7FFFFFFF, &times))) {
            return error("usage: flash fail CARD A|B OPCODE SKIP [TIMES|all]");
        }
        host.FailFlashStep(c, ch, static_cast<uint32_t>(opcode), static_cast<uint32_t>(skip),
                           all ? -1 : static_cast<int32_t>(times));
        return "ok\n";
    }
    return error("usage: flash dump|hold|fail ...");
}

}  // namespace tkx::sim
