// The card-set file: plain text, one statement per line (docs/VIRTUAL_CARDS.md).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card.h"

namespace tkx::sim {

namespace {

// Splits a line at spaces, tabs and carriage returns, so runs of blanks give no empty words and
// CRLF files read like LF ones; for example "card  TKXA\r" gives "card" and "TKXA".
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// Decimal, or hexadecimal with 0x; an optional sign.
bool Number(const std::string& text, int64_t min, int64_t max, int64_t* out) {
    // An empty text fails here, before any index is read.
    if (text.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    int base = 10;
    // The hex prefix needs at least one digit after it: "0x" alone stays base 10, strtoull stops
    // at the 'x', and the end check rejects it.
    if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str() + i, &end, base);
    // strtoull would take a sign of its own, so a second sign such as "--5" or "+-5" is refused
    // here. Capping v at 2^40 keeps the negation inside int64_t, and the caller's range is checked
    // only after the sign is applied: "-0x10" gives -16.
    if (errno != 0 || *end != '\0' || text[i] == '-' || text[i] == '+' || v > (1ull << 40)) return false;
    int64_t n = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (n < min || n > max) return false;
    *out = n;
    return true;
}

// Reads exactly four dot-separated numbers, each 0 to 0xFFFFFFFF in decimal or hex. Parts 0 to 2
// must end at a dot and the last part must have none, so "1.2.3" and "1.2.3.4.5" both fail, and an
// empty part fails in Number.
bool Quad(const std::string& text, std::array<uint32_t, 4>* out) {
    std::array<uint32_t, 4> q{};
    size_t start = 0;
    for (int k = 0; k < 4; ++k) {
        size_t dot = text.find('.', start);
        if ((k < 3) != (dot != std::string::npos)) return false;
        std::string part = text.substr(start, k < 3 ? dot - start : std::string::npos);
        int64_t v = 0;
        if (!Number(part, 0, 0xFFFFFFFFll, &v)) return false;
        q[k] = static_cast<uint32_t>(v);
        // After the fourth part dot is npos and start wraps to 0, but the loop ends there, so the
        // wrapped value is never used.
        start = dot + 1;
    }
    *out = q;
    return true;
}

// Splits at the first '=', so the value may itself hold '='. An empty key is refused; an empty
// value passes here and is left to the key's own check.
bool SplitKey(const std::string& word, std::string* key, std::string* value) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// At most 64 letters, digits, '-', '_' or '.', and no leading dot, so the name can hold no slash
// and cannot be "." or "..".
bool ValidDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string Hex(uint64_t v) {
    std::ostringstream o;
    o << "0x" << std::hex << std::uppercase << v;
    return o.str();
}

constexpr const char* kModelList = "(the models are TKXA, TKXB, TKXC, TKXD and TKXE)";

// w[0] is "card". Only the word right after it may be a bare model name; every other word is
// key=value, and a repeated key keeps its last value. Without type=, the type is the model's
// default; with type= and no model, the model comes from the type; when both are given, each is
// kept as written.
bool ParseCard(const std::vector<std::string>& w, CardSpec* out, std::string* why) {
    CardSpec s;
    bool haveModel = false, haveType = false, haveDial = false;
    for (size_t i = 1; i < w.size(); ++i) {
        Model m;
        if (i == 1 && ModelFromName(w[i], &m)) {
            s.model = m;
            haveModel = true;
            continue;
        }
        std::string key, value;
        if (!SplitKey(w[i], &key, &value)) {
            // The word after "card" is the model when it is no key=value.
            *why = i == 1 ? "unknown model \"" + w[i] + "\" " + kModelList
                          : "expected key=value, got \"" + w[i] + "\"";
            return false;
        }
        int64_t n = 0;
        if (key == "model") {
            if (!ModelFromName(value, &s.model)) {
                *why = "unknown model \"" + value + "\" " + kModelList;
                return false;
            }
            haveModel = true;
        } else if (key == "type" || key == "dial" || key == "firmware" || key == "physical") {
            if (!Number(value, 0, 255, &n)) {
                *why = key + " must be 0 to 255";
                return false;
            }
            auto b = static_cast<uint8_t>(n);
            if (key == "type") {
                s.type = b;
                haveType = true;
            } else if (key == "dial") {
                s.dial = b;
                haveDial = true;
            } else if (key == "firmware") {
                s.firmwareType = b;
            } else {
                s.physicalType = b;
            }
        } else if (key == "ident" || key == "product") {
            if (!Number(value, 0, key == "ident" ? 0xFFFFFFFFll : 0xFFFFFFll, &n)) {
                *why = key + " is out of range";
                return false;
            }
            if (key == "ident") {
                s.ident = static_cast<uint32_t>(n);
            } else {
                s.productBlock = static_cast<uint32_t>(n);
            }
        } else if (key == "versionA" || key == "versionB") {
            if (!Quad(value, key == "versionA" ? &s.versionA : &s.versionB)) {
                *why = key + " must be four numbers a.b.c.d";
                return false;
            }
        } else if (key == "device") {
            if (!ValidDeviceName(value)) {
                *why = "bad device name \"" + value + "\"";
                return false;
            }
            s.device = value;
        } else {
            *why = "unknown key \"" + key + "\"";
            return false;
        }
    }
    // dial= is required even when the model and type are known.
    if (!haveModel && !haveType) {
        *why = "a card needs a model or a type";
        return false;
    }
    if (!haveDial) {
        *why = "a card needs dial=N";
        return false;
    }
    if (!haveType) {
        s.type = DefaultTypeOf(s.model);
    } else if (!haveModel && !ModelOfType(s.type, &s.model)) {
        *why = "type " + std::to_string(s.type) + " has no model; give one";
        return false;
    }
    *out = s;
    return true;
}

}  // namespace

// owidth takes 0 to INT32_MAX. origin, plimit, nlimit and probe take a 32-bit position, or "none"
// to clear the point. Each call changes one field, so later words on an axis line override earlier
// ones.
bool ParseTrip(std::string_view word, AxisSpec* a, std::string* why) {
    std::string key, value;
    if (!SplitKey(std::string(word), &key, &value)) {
        *why = "expected key=value, got \"" + std::string(word) + "\"";
        return false;
    }
    int64_t n = 0;
    if (key == "owidth") {
        if (!Number(value, 0, INT32_MAX, &n)) {
            *why = "owidth must be 0 to 2147483647";
            return false;
        }
        a->originWidth = static_cast<int32_t>(n);
        return true;
    }
    TripPoint* field = nullptr;
    if (key == "origin") field = &a->origin;
    if (key == "plimit") field = &a->positiveLimit;
    if (key == "nlimit") field = &a->negativeLimit;
    if (key == "probe") field = &a->probe;
    if (field == nullptr) {
        *why = "unknown key \"" + key + "\"";
        return false;
    }
    if (value == "none") {
        field->reset();
    } else if (Number(value, INT32_MIN, INT32_MAX, &n)) {
        *field = static_cast<int32_t>(n);
    } else {
        *why = key + " must be a 32-bit position or none";
        return false;
    }
    return true;
}

namespace {

// The position must be 1 to 8 and within the card's own axis count. axes grows to that position,
// so lower axes that were never named exist with default trip points, and a second line for the
// same axis adds to it.
bool ParseAxis(const std::vector<std::string>& w, CardSpec* card, std::string* why) {
    int64_t k = 0;
    if (w.size() < 2 || !Number(w[1], 1, 8, &k)) {
        *why = "axis needs a position 1 to 8";
        return false;
    }
    if (k > card->AxisCount()) {
        *why = "the card has no axis " + w[1];
        return false;
    }
    // The vector never shrinks, so an axis named earlier at a higher position keeps its settings.
    if (card->axes.size() < static_cast<size_t>(k)) card->axes.resize(static_cast<size_t>(k));
    AxisSpec& a = card->axes[static_cast<size_t>(k - 1)];
    for (size_t i = 2; i < w.size(); ++i) {
        if (!ParseTrip(w[i], &a, why)) return false;
    }
    return true;
}

// Takes exactly a register and a value. The register must be a multiple of 4 up to 0xFFFC. A
// negative value becomes its 32-bit two's-complement word: -1 is stored as 0xFFFFFFFF. Presets are
// appended in file order, and repeats are kept.
bool ParseReg(const std::vector<std::string>& w, CardSpec* card, std::string* why) {
    int64_t r = 0, v = 0;
    if (w.size() != 3 || !Number(w[1], 0, 0xFFFC, &r) || (r & 3) != 0 ||
        !Number(w[2], INT32_MIN, 0xFFFFFFFFll, &v)) {
        *why = "reg needs an aligned register 0 to 0xFFFC and a 32-bit value";
        return false;
    }
    card->presets.emplace_back(static_cast<uint32_t>(r), static_cast<uint32_t>(v));
    return true;
}

}  // namespace

bool ParseCardSet(std::string_view text, std::vector<CardSpec>* cards, std::string* error) {
    std::vector<CardSpec> out;
    size_t lineNo = 0;
    size_t pos = 0;
    // Using <= lets a last line without a newline be read; a text ending in '\n' yields one more
    // empty line, which is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
        // text.size() + 1 is what ends the loop after the last line.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        std::string why;
        bool ok = true;
        if (w[0] == "card") {
            CardSpec s;
            ok = ParseCard(w, &s, &why);
            if (ok) out.push_back(std::move(s));
        } else if (w[0] == "axis" || w[0] == "reg") {
            if (out.empty()) {
                ok = false;
                why = w[0] + " before the first card";
            } else {
                ok = w[0] == "axis" ? ParseAxis(w, &out.back(), &why) : ParseReg(w, &out.back(), &why);
            }
        } else {
            ok = false;
            why = "unknown statement \"" + w[0] + "\"";
        }
        if (!ok) {
            if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    // The card count is checked only after every line has parsed, so a bad line anywhere is
    // reported before too many cards.
    if (out.size() > 50) {
        if (error) *error = "at most 50 cards";
        return false;
    }
    *cards = std::move(out);
    return true;
}

bool LoadCardSet(const std::string& path, std::vector<CardSpec>* cards, std::string* error) {
    // One MiB.
    constexpr size_t kMaxSize = size_t{1} << 20;
    // Only a regular file: O_NONBLOCK keeps a FIFO from blocking the open,
    // and the read stops one byte past the limit (no /dev/zero slurping).
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // errno is kept before close can change it. When fstat fails after a good open, st stays
        // zeroed, and the message says it is not a regular file.
        const int e = errno;
        if (error) {
            *error = "cannot read " + path + ": " +
                     (fd < 0 ? std::string(std::strerror(e))
                             : S_ISDIR(st.st_mode) ? std::string("it is a folder, not a card-set file")
                                                   : std::string("it is not a regular file"));
        }
        if (fd >= 0) close(fd);
        return false;
    }
    std::string text;
    char chunk[65536];
    bool readError = false;
    int readErrno = 0;
    // Reads at most kMaxSize + 1 bytes. A file of exactly 1 MiB ends on a read that asks for 1
    // byte and gets 0; a longer one stops with one byte too many and is refused below.
    while (text.size() <= kMaxSize) {
        const size_t want = std::min(sizeof chunk, kMaxSize + 1 - text.size());
        const ssize_t r = read(fd, chunk, want);
        if (r == 0) break;
        if (r < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            readError = true;
            readErrno = errno;
            break;
        }
        text.append(chunk, static_cast<size_t>(r));
    }
    close(fd);
    if (readError) {
        if (error) *error = "cannot read " + path + ": " + std::strerror(readErrno);
        return false;
    }
    if (text.size() > kMaxSize) {
        if (error) *error = path + " is too large";
        return false;
    }
    if (!ParseCardSet(text, cards, error)) {
        if (error) *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Writes cards in the syntax ParseCardSet reads. The model, type, dial and both versions are
// always written; the optional fields are written only when set, and ident and product are written
// in hex, which Number reads back.
std::string FormatCardSet(const std::vector<CardSpec>& cards) {
    std::ostringstream o;
    for (const CardSpec& s : cards) {
        o << "card " << ModelName(s.model) << " type=" << int(s.type) << " dial=" << int(s.dial);
        if (s.firmwareType) o << " firmware=" << int(*s.firmwareType);
        if (s.physicalType) o << " physical=" << int(*s.physicalType);
        if (s.ident) o << " ident=" << Hex(*s.ident);
        if (s.productBlock) o << " product=" << Hex(*s.productBlock);
        o << " versionA=" << s.versionA[0] << '.' << s.versionA[1] << '.' << s.versionA[2] << '.'
          << s.versionA[3];
        o << " versionB=" << s.versionB[0] << '.' << s.versionB[1] << '.' << s.versionB[2] << '.'
          << s.versionB[3];
        if (!s.device.empty()) o << " device=" << s.device;
        o << '\n';
        for (size_t k = 0; k < s.axes.size(); ++k) {
            const AxisSpec& a = s.axes[k];
            // An axis with nothing set is left out, but each written line keeps its own position k
            // + 1, so the gaps read back the same.
            if (!a.origin && !a.positiveLimit && !a.negativeLimit && !a.probe && a.originWidth == 0) continue;
            o << "  axis " << k + 1;
            if (a.origin) o << " origin=" << *a.origin;
            if (a.originWidth != 0) o << " owidth=" << a.originWidth;
            if (a.positiveLimit) o << " plimit=" << *a.positiveLimit;
            if (a.negativeLimit) o << " nlimit=" << *a.negativeLimit;
            if (a.probe) o << " probe=" << *a.probe;
            o << '\n';
        }
        // Presets are written in their stored order, repeats included, so reading the output back
        // gives the same list.
        for (const auto& [r, v] : s.presets) o << "  reg " << Hex(r) << ' ' << Hex(v) << '\n';
    }
    return o.str();
}

}  // namespace tkx::sim
