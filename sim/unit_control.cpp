// Requests of the control protocol for the compare channels, the touch-probe
// latches and the handwheel (compare.h).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "compare.h"
#include "host.h"

namespace tkx::sim {

namespace {
// Bound on the pulses of one handwheel request: PULSES is accepted from -2^31 to 2^31 inclusive.
constexpr int64_t kMaxTurn = int64_t{1} << 31;  // handwheel pulses taken at once
}  // namespace

// ---- Control requests -------------------------------------------------------------------

namespace {

// Parses the whole token with base 0, so 0x1F gives 31 and a leading 0 means octal; it fails on
// empty text, trailing characters, overflow or a value outside lo..hi.
bool ParseInt(const std::string& t, int64_t lo, int64_t hi, int64_t* out) {
    if (t.empty()) return false;
    // strtoll sets errno only on failure, so it is cleared first to tell overflow from an earlier
    // error.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Returns nothing for other commands; otherwise returns one reply text, or an error line on bad
// usage or when the card lacks the unit.
std::optional<std::string> UnitControl(Host& host, const std::vector<std::string>& w) {
    if (w.empty() || (w[0] != "probe" && w[0] != "handwheel" && w[0] != "compare")) return std::nullopt;
    const std::string& op = w[0];
    int64_t card = 0, a = 0;
    // CARD ranges over 0..CardCount()-1; with no cards the upper bound is -1, so every request
    // fails as a usage error.
    const bool cardOk = w.size() >= 2 && ParseInt(w[1], 0, host.CardCount() - 1, &card);
    std::ostringstream out;
    std::string why;
    if (op == "probe") {
        if (w.size() != 3 || !cardOk || !ParseInt(w[2], 1, 8, &a)) return "error usage: probe CARD AXIS\n";
        host.WithCard(static_cast<int>(card), [&](Card& c) {
            LatchUnit* latch = c.Find<LatchUnit>();
            if (latch == nullptr || c.axis(static_cast<int>(a)) == nullptr) {
                why = "the card has no touch probe on that axis";
            } else if (latch->Probe(c, static_cast<int>(a))) {
                // The latched value is read from the axis register block at base()+kLatch and
                // printed as a signed 32-bit number.
                out << "ok latched=" << static_cast<int32_t>(c.Stored(c.axis(static_cast<int>(a))->base() + reg::kLatch))
                    << "\n";
            } else {
                out << "ok not-armed\n";
            }
        });
    } else if (op == "handwheel") {
        if (w.size() != 3 || !cardOk || !ParseInt(w[2], -kMaxTurn, kMaxTurn, &a))
            return "error usage: handwheel CARD PULSES\n";
        host.WithCard(static_cast<int>(card), [&](Card& c) {
            HandwheelUnit* wheel = c.Find<HandwheelUnit>();
            int64_t moved = 0;
            // Turn is called only when a handwheel exists; an axis of 0 means the wheel is bound
            // to no axis.
            const int axis = wheel != nullptr ? wheel->Turn(c, a, &moved) : 0;
            if (wheel == nullptr)
                why = "the card has no handwheel";
            else if (axis == 0)
                out << "ok unbound\n";
            else
                out << "ok axis=" << axis << " moved=" << moved << "\n";
        });
    } else {
        if (w.size() != 2 || !cardOk) return "error usage: compare CARD\n";
        host.WithCard(static_cast<int>(card), [&](Card& c) {
            if (CompareUnit* unit = c.Find<CompareUnit>())
                out << unit->Describe(c) << "ok\n";
            else
                why = "the card has no compare channels";
        });
    }
    // An error reason set inside the card callback replaces any collected reply text.
    if (!why.empty()) return "error " + why + "\n";
    return out.str();
}

}  // namespace tkx::sim
