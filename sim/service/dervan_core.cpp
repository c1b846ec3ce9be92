// The stand-in card service's answers.
#include "dervan_core.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tkx::dervan {

namespace {

using namespace tkx::svc;

constexpr uint32_t kVersionWords[4] = {1, 0, 0, 1};
constexpr char kVersionText[] = "TKX DervanServer stand-in";

// Splits on spaces, tabs and carriage returns, so CRLF files read like LF files; runs of
// separators yield no empty words, and the views point into line, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
}

// Accepts decimal or 0x hexadecimal no larger than max; the checks for empty text, a sign and
// leading space stop strtoull from taking "-1" as a huge value. For example, "0x1F" gives 31,
// "256" fails for max 0xFF, and a bare "0x" is read in base 10 and fails at the 'x'.
bool Number(std::string_view w, uint64_t max, uint64_t* out) {
    if (w.empty() || w.size() > 20) return false;
    std::string s(w);
    int base = 10;
    const char* p = s.c_str();
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0' || *p == '-' || *p == '+' || std::isspace(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, base);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls fn once for each line that has words after '#' and everything past it are dropped, so w[0]
// always exists inside fn. Blank lines are still counted, so the number in the error matches the
// line in the file.
template <typename Fn>
bool ForEachLine(std::string_view text, std::string* error, Fn fn) {
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // After a last line with no newline, pos passes the end and the loop stops.
        pos = end + 1;
        ++number;
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto words = Words(line);
        if (words.empty()) continue;
        if (!fn(words)) {
            // The quoted text is the line with its comment already removed.
            if (error) *error = "line " + std::to_string(number) + ": cannot read \"" + std::string(line) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<CardSet> ParseCardList(std::string_view text, std::string* error) {
    CardSet set;
    bool haveCount = false;
    bool ok = ForEachLine(text, error, [&](const std::vector<std::string_view>& w) {
        uint64_t v = 0;
        if (w[0] == "count") {
            if (w.size() != 2 || !Number(w[1], 0xFFFFFFFFu, &v)) return false;
            // The count goes through uint32_t, so 0xFFFFFFFF is reported as -1. A later count line
            // replaces an earlier one, wherever it stands among the records.
            set.count = static_cast<int32_t>(static_cast<uint32_t>(v));
            haveCount = true;
            return true;
        }
        // The record limit is checked before the line is read, so a 256th hex or card line fails
        // the whole list; count lines never count toward it.
        if (set.cards.size() >= 255) return false;
        CardInfo info{};
        if (w[0] == "hex") {
            // The hex word needs exactly two digits per byte of CardInfo. The bytes fill the
            // record in memory order, with no byte swapping.
            if (w.size() != 2 || w[1].size() != 2 * sizeof info) return false;
            auto* bytes = reinterpret_cast<uint8_t*>(&info);
            for (size_t i = 0; i < sizeof info; ++i) {
                int hi = HexDigit(w[1][2 * i]), lo = HexDigit(w[1][2 * i + 1]);
                if (hi < 0 || lo < 0) return false;
                bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
            }
        } else if (w[0] == "card") {
            // The word counts mean no versions (4 words), the A quadruple (8 words) or both
            // quadruples (12 words). Slots that are not given keep the defaults below, so with 8
            // words B stays 1 0 0 0.
            if (w.size() != 4 && w.size() != 8 && w.size() != 12) return false;
            uint64_t no = 0, fw = 0, pt = 0;
            if (!Number(w[1], 0xFF, &no) || !Number(w[2], 0xFF, &fw) || !Number(w[3], 0xFF, &pt)) return false;
            info.physicalNo = static_cast<uint8_t>(no);
            info.firmwareType = static_cast<uint8_t>(fw);
            info.physicalType = static_cast<uint8_t>(pt);
            uint32_t versions[8] = {1, 0, 0, 0, 1, 0, 0, 0};
            for (size_t i = 4; i < w.size(); ++i) {
                if (!Number(w[i], 0xFFFFFFFFu, &v)) return false;
                versions[i - 4] = static_cast<uint32_t>(v);
            }
            std::memcpy(info.versionA, versions, sizeof info.versionA);
            std::memcpy(info.versionB, versions + 4, sizeof info.versionB);
        } else {
            return false;
        }
        set.cards.push_back(info);
        return true;
    });
    if (!ok) return std::nullopt;
    // With no count line, the count is the number of records. A list with no lines at all gives
    // count 0 and no records.
    if (!haveCount) set.count = static_cast<int32_t>(set.cards.size());
    // The physical commands see a copy of the same count and records.
    set.physicalCount = set.count;
    set.physicalCards = set.cards;
    return set;
}

std::optional<std::vector<Fault>> ParseFaults(std::string_view text, std::string* error) {
    struct Name {
        const char* word;
        FaultKind kind;
    };
    // A word must match a table entry exactly. Only "result" takes a number; every other word must
    // stand alone on its line.
    static const Name kNames[] = {
        {"stale", FaultKind::StaleSeq},      {"command", FaultKind::WrongCommand},
        {"stamp", FaultKind::BadStamp},      {"upper", FaultKind::UpperStamp},
        {"alter-result", FaultKind::AlterResult}, {"result", FaultKind::Result},
        {"split", FaultKind::Split},         {"silent", FaultKind::Silent},
        {"reset", FaultKind::Reset},         {"reset-after", FaultKind::ResetAfter},
        {"none", FaultKind::None},
    };
    std::vector<Fault> faults;
    bool ok = ForEachLine(text, error, [&](const std::vector<std::string_view>& w) {
        for (const auto& n : kNames) {
            if (w[0] != n.word) continue;
            Fault f{n.kind, 0};
            if (n.kind == FaultKind::Result) {
                uint64_t v = 0;
                if (w.size() != 2 || !Number(w[1], 0xFFFFFFFFu, &v)) return false;
                f.value = static_cast<int32_t>(static_cast<uint32_t>(v));
            } else if (w.size() != 1) {
                return false;
            }
            faults.push_back(f);
            return true;
        }
        // An unknown word fails the whole file, so no fault from it is queued.
        return false;
    });
    if (!ok) return std::nullopt;
    return faults;
}

void Core::SetCards(const CardSet& cards) {
    std::lock_guard<std::mutex> guard(lock_);
    cards_ = cards;
}

CardSet Core::Cards() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cards_;
}

void Core::AddFaults(const std::vector<Fault>& faults) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.insert(faults_.end(), faults.begin(), faults.end());
}

// Once the queue is empty, the default Fault has kind None, so later replies are left unaltered.
// Each handled request with a valid stamp takes exactly one fault.
Fault Core::NextFault() {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults_.empty()) return Fault{};
    Fault f = faults_.front();
    faults_.pop_front();
    return f;
}

bool Core::IsAttach(const Message& request) { return Get16(&request[kReqCommand]) == kCmdAttach; }

int32_t Core::Fill(uint16_t command, const uint8_t* data, uint8_t* out, uint16_t* length) {
    // A copy taken under the lock keeps a concurrent SetCards from changing the answer halfway.
    CardSet cards = Cards();
    auto putText = [&](const std::string& text) {
        // The text is cut at 255 bytes. The length counts one more byte, which is the zero already
        // in the buffer that Handle clears.
        size_t n = text.size() < 255 ? text.size() : 255;
        std::memcpy(out, text.data(), n);
        *length = static_cast<uint16_t>(n + 1);
    };
    auto putCard = [&](const std::vector<CardInfo>& list) {
        // Card numbers start at 1. Zero, or a number past the list, gives a bad parameter, yet the
        // length still covers a full record of zeros.
        uint32_t card = ParseParamText(data);
        *length = sizeof(CardInfo);
        if (card < 1 || card > list.size()) return kResultBadParameter;
        std::memcpy(out, &list[card - 1], sizeof(CardInfo));
        return kResultOk;
    };
    switch (command) {
        case kCmdAttach: {
            uint32_t flag = Get32(data);
            uint32_t pid = Get32(data + 4);
            // A flag other than 0 or 1 still writes its text, but the result is a bad parameter.
            putText((flag == 1 ? "attached " : flag == 0 ? "detached " : "attach flag ? ") +
                    std::to_string(pid));
            return flag <= 1 ? kResultOk : kResultBadParameter;
        }
        case kCmdReadCardCount:
            Put32(out, static_cast<uint32_t>(cards.count));
            *length = 4;
            return kResultOk;
        case kCmdReadPhysicalCardCount:
            Put32(out, static_cast<uint32_t>(cards.physicalCount));
            *length = 4;
            return kResultOk;
        case kCmdReadCardInfo:
            return putCard(cards.cards);
        case kCmdReadPhysicalCardInfo:
            return putCard(cards.physicalCards);
        case kCmdReadServerVersion: {
            // Index values 0 through 4 are accepted and echoed in the reply. The length is set
            // before the check, so a rejected index still sends a zeroed data area.
            uint32_t index = ParseParamText(data);
            *length = static_cast<uint16_t>(kRepVersionEnd - kRepData);
            if (index > 4) return kResultBadParameter;
            Put32(out, index);
            // out points at the reply's data area, so each offset is taken relative to kRepData.
            for (int i = 0; i < 4; ++i) Put32(out + (kRepVersionWords - kRepData) + 4 * i, kVersionWords[i]);
            std::memcpy(out + (kRepVersionText - kRepData), kVersionText, sizeof kVersionText);
            return kResultOk;
        }
        default:
            return kResultUnknownCommand;
    }
}

Answer Core::Handle(const Message& request) {
    Answer a;
    // A wrong stamp takes no fault from the queue, so the queued faults stay lined up with the
    // valid requests.
    if (!RequestStampOk(request, key_)) {
        a.reply = false;
        a.resetBefore = true;
        return a;
    }
    uint32_t seq = Get32(&request[kReqSeq]);
    uint16_t command = Get16(&request[kReqCommand]);
    uint8_t data[kRepDataSize] = {};
    uint16_t length = 0;
    int32_t result = Fill(command, &request[kReqData], data, &length);

    Fault f = NextFault();
    // These three faults change values before BuildReply, so the reply is stamped consistently
    // with them. A request with seq 0 gets 0xFFFFFFFF.
    if (f.kind == FaultKind::StaleSeq) seq -= 1;
    if (f.kind == FaultKind::WrongCommand) command = static_cast<uint16_t>(command + 0x10);
    if (f.kind == FaultKind::Result) result = f.value;
    BuildReply(a.message, seq, command, length, result, data, sizeof data, key_);
    // These faults alter the message after it has been stamped, so the stamp no longer matches;
    // Split, Silent and the resets leave the bytes as they are.
    switch (f.kind) {
        case FaultKind::BadStamp:
            // The first stamp character is flipped between '0' and '1'. Any other character
            // becomes '0'.
            a.message[kRepStamp] = a.message[kRepStamp] == '0' ? '1' : '0';
            break;
        case FaultKind::UpperStamp:
            // Only the letters a to f change, so a stamp made only of decimal digits comes through
            // unaltered.
            for (size_t i = 0; i < kStampSize; ++i) {
                a.message[kRepStamp + i] =
                    static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(a.message[kRepStamp + i])));
            }
            break;
        case FaultKind::AlterResult:
            // XOR with 7 always changes the result, for example from 0 to 7.
            Put32(&a.message[kRepResult], static_cast<uint32_t>(result) ^ 0x7u);
            break;
        case FaultKind::Split:
            a.split = true;
            break;
        case FaultKind::Silent:
            a.reply = false;
            break;
        case FaultKind::Reset:
            a.reply = false;
            a.resetBefore = true;
            break;
        case FaultKind::ResetAfter:
            a.resetAfter = true;
            break;
        default:
            break;
    }
    return a;
}

}  // namespace tkx::dervan
