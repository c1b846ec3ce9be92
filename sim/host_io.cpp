// The host's reach into the cards' inputs and outputs: general and analog
// inputs, the filter mailbox's control, a description of a card's I/O, and
// their control requests (ginput, analog, io, filter).
#include <cstdlib>
#include <sstream>

#include "host.h"

namespace tkx::sim {

namespace {

constexpr uint32_t kBad = 0xFFFFFFFFu;

// General inputs and outputs of a card type: 12 on 20, 16 on 22 and 52, 24
// on 24 and 25, 32 on 56, 57 and other codes.
int OutputsOfType(uint8_t type) {
    switch (type) {
        case 20: return 12;
        case 22: case 52: return 16;
        case 24: case 25: return 24;
        default: return 32;
    }
}

// The analog inputs a card type has, as the motion library reads them:
// two on a TKXA, four on a TKXB (both types), none on the others.
int AnalogInputsOfType(uint8_t type) {
    switch (type) {
        case 20: return 2;
        case 24: case 25: return 4;
        default: return 0;
    }
}

// The numbers 1..count whose bit (from `shift`) is clear: switched on, as
// every input and output word of the card is active low.
std::string OnList(uint32_t word, int count, int shift) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if ((word >> (shift + i)) & 1u) continue;
        if (!out.empty()) out += ',';
        out += std::to_string(i + 1);
    }
    return out.empty() ? "-" : out;
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

bool Number(const std::string& t, uint64_t max, uint64_t* out) {
    if (t.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (*end != '\0' || t[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

bool Host::SetGeneralInput(int card, int input, bool level) {
    if (input < 1 || input > 32) return false;
    const uint32_t bit = 1u << (input - 1);
    return WithCard(card, [&](Card& c) {
        const uint32_t v = c.Stored(ioreg::kGeneralInputs);
        c.Poke(ioreg::kGeneralInputs, level ? v & ~bit : v | bit);  // active low
    });
}

bool Host::SetAnalogInput(int card, int channel, uint32_t value) {
    if (channel < 1 || channel > ioreg::kAnalogChannels) return false;
    return Poke(card, ioreg::AnalogInput(channel), value);
}

bool Host::SetFilterControl(int card, const FilterControl& control) {
    return WithCard(card, [&](Card& c) { c.filters().SetControl(control); });
}

uint32_t Host::FilterTime(int card, int half, uint32_t code) {
    uint32_t t = kBad;
    WithCard(card, [&](Card& c) { t = c.filters().Time(half, code); });
    return t;
}

std::string Host::DescribeIo(int card) {
    std::ostringstream out;
    WithCard(card, [&](Card& c) {
        const int n = OutputsOfType(c.desc().type);
        const uint32_t inputs = c.Stored(ioreg::kGeneralInputs);
        const uint32_t outputs = c.Stored(ioreg::kOutputs);
        const uint32_t servo = c.Stored(ioreg::kServoOutputs);
        out << "inputs=" << Hex(inputs) << " inputs-on=" << OnList(inputs, n, 0)
            << " logic=" << Hex(c.Stored(ioreg::kGeneralInputLogic)) << " outputs=" << Hex(outputs)
            << " outputs-on=" << OnList(outputs, n, 0);
        if (c.axisCount() > 0) {
            out << " servo=" << Hex(servo) << " servo-on=" << OnList(servo, c.axisCount(), 0)
                << " reset-on=" << OnList(servo, c.axisCount(), 8);
        }
        out << " analog=";
        for (int ch = 1; ch <= ioreg::kAnalogChannels; ++ch)
            out << (ch > 1 ? "," : "") << c.Stored(ioreg::AnalogInput(ch));
        out << " (words active low: a 0 bit is on)";
    });
    return out.str();
}

bool Host::IoControl(const std::vector<std::string>& w, std::string* reply) {
    const std::string& op = w[0];
    if (op != "ginput" && op != "analog" && op != "io" && op != "filter") return false;
    auto error = [reply](const std::string& why) {
        *reply = "error " + why + "\n";
        return true;
    };
    uint64_t card = 0, a = 0, b = 0;
    const bool cardOk = w.size() > 1 && Number(w[1], 1000, &card) &&
                        static_cast<int>(card) < CardCount();
    const int c = static_cast<int>(card);
    if (op == "ginput") {
        if (w.size() != 4 || !cardOk || !Number(w[2], 32, &a) || a < 1 || !Number(w[3], 1, &b))
            return error("usage: ginput CARD INPUT(1..32) 0|1");
        SetGeneralInput(c, static_cast<int>(a), b != 0);
        *reply = "ok\n";
        return true;
    }
    if (op == "analog") {
        if (w.size() != 4 || !cardOk || !Number(w[2], 4, &a) || a < 1 || !Number(w[3], 0xFFFFFFFFu, &b))
            return error("usage: analog CARD CHANNEL(1..4) VALUE");
        // The registers of all four are there on every card (a test may set
        // them); the tool sets only the inputs the card has.
        const CardSpec& described = Describe(c);
        const int have = AnalogInputsOfType(described.type);
        if (static_cast<int>(a) > have) {
            const std::string which = "card " + std::to_string(c) + " (" + ModelName(described.model) + ", type " +
                                      std::to_string(described.type) + ")";
            return error(have == 0 ? which + " has no analog inputs"
                                   : which + " has analog inputs 1.." + std::to_string(have));
        }
        SetAnalogInput(c, static_cast<int>(a), static_cast<uint32_t>(b));
        *reply = "ok\n";
        return true;
    }
    if (op == "io") {
        if (w.size() != 2 || !cardOk) return error("usage: io CARD");
        *reply = "ok " + DescribeIo(c) + "\n";
        return true;
    }
    // filter CARD [refuse=0|1] [wrong=0|1] [delay=N]
    if (w.size() < 2 || !cardOk) return error("usage: filter CARD [refuse=0|1] [wrong=0|1] [delay=READS]");
    FilterControl control;
    WithCard(c, [&](Card& cd) { control = cd.filters().control(); });
    for (size_t i = 2; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        const std::string key = w[i].substr(0, eq);
        uint64_t v = 0;
        if (eq == std::string::npos) return error("expected KEY=VALUE: " + w[i]);
        const std::string value = w[i].substr(eq + 1);
        if (key == "refuse" && Number(value, 1, &v)) {
            control.refuse = v != 0;
        } else if (key == "wrong" && Number(value, 1, &v)) {
            control.wrongCode = v != 0;
        } else if (key == "delay" && Number(value, 1000000, &v)) {
            control.delayReads = static_cast<uint32_t>(v);
        } else {
            return error("bad setting: " + w[i]);
        }
    }
    SetFilterControl(c, control);
    std::ostringstream out;
    out << "ok refuse=" << (control.refuse ? 1 : 0) << " wrong=" << (control.wrongCode ? 1 : 0)
        << " delay=" << control.delayReads << " set=";
    std::string set;
    for (int half = 0; half < 2; ++half) {
        for (uint32_t code = kFirstFilterCode; code <= kLastFilterCode; ++code) {
            const uint32_t t = FilterTime(c, half, code);
            if (t == 0 || t == kBad) continue;
            set += (set.empty() ? "" : ",") + std::to_string(half) + ":" + std::to_string(code) + "=" +
                   std::to_string(t);
        }
    }
    out << (set.empty() ? "-" : set) << "\n";
    *reply = out.str();
    return true;
}

}  // namespace tkx::sim
