// The host's control socket: the text commands tkxsim sends (Host::Control)
// and the client side that sends them.
#include "host.h"

#include "cardstate.h"
#include "compare.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "flash_control.h"
#include "platform.h"
#include "regnames.h"

namespace tkx::sim {

namespace {

// Formats a value as "0x" and uppercase hex digits without padding, as every register word, status
// and flash value in the replies appears: 255 gives "0xFF", 0 gives "0x0"; the 16-byte buffer
// holds the widest form, "0x" and eight digits.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

// ---- Axis lines ---------------------------------------------------------------------

namespace {

// Builds the line that DescribeAxis and the "status" request show for one axis; the status word is
// read through Card::Read at the axis's base plus the status offset, so the caller must already
// hold the card, as WithCard provides.
std::string AxisLine(Card& c, Axis& ax) {
    std::ostringstream out;
    uint32_t status = 0;
    c.Read(ax.base() + reg::kStatus, &status);
    const Motion& m = ax.motion();
    // The speed shows twice: in steps, and in pulses per second rounded to the nearest whole
    // (1234.6 gives 1235; zero or negative gives 0); the move kind shows as none unless the motion
    // reports moving.
    out << "S=" << Hex(ax.commandState()) << " status=" << Hex(status) << " position=" << m.counter()
        << " speed=" << m.speedSteps() << " (" << (m.speed() > 0.0 ? static_cast<uint64_t>(m.speed() + 0.5) : 0)
        << " pulses/s) state=" << (m.paused() ? "paused" : m.moving() ? "moving" : "stopped")
        << " move=" << MoveKindName(m.moving() ? m.kind() : MoveKind::None) << " inputs=";
    // Inputs are listed in the order of the Input enumeration, comma-separated, and "-" stands for
    // none switched on.
    bool any = false;
    for (int n = 0; n < kInputCount; ++n) {
        if (ax.InputOn(static_cast<Input>(n))) {
            out << (any ? "," : "") << InputName(static_cast<Input>(n));
            any = true;
        }
    }
    if (!any) out << "-";
    return out.str();
}

}  // namespace

// Stays empty for a bad card, since WithCard then never runs the lambda, and for an axis the card
// lacks, since axis() then yields null.
std::string Host::DescribeAxis(int card, int axis) {
    std::string line;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) line = AxisLine(c, *a);
    });
    return line;
}

// ---- What the motion library refuses ---------------------------------------------------

std::string Host::LibraryRefusal() const {
    // Checks run in a fixed order and the first failing one is answered: card and axis-card
    // counts, then the dials, then the I/O card's place; an empty card set passes.
    const int n = CardCount();
    if (n == 0) return std::string();
    int axisCards = 0;
    std::vector<int> dials;
    for (int i = 0; i < n; ++i) {
        // Here an axis card is any card whose model is not TKXE, while the I/O-card check below
        // counts a card by the axes of its physical type.
        if (Describe(i).model != Model::TKXE) ++axisCards;
        dials.push_back(Describe(i).dial);
    }
    if (n > 5 || axisCards > 4) {
        return std::to_string(n) + " cards, " + std::to_string(axisCards) +
               " of them axis cards: the library takes at most 5 cards, 4 of them axis cards (AXC_Init answers -1)";
    }
    // After sorting, the dials must read exactly 0..n-1; the first index that differs refuses the
    // set. For dials {0, 2}, index 1 holds 2, so the answer lists "0, 2" and asks for 0..1; a
    // duplicate such as {0, 0} fails at index 1 in the same way.
    std::sort(dials.begin(), dials.end());
    for (int i = 0; i < n; ++i) {
        if (dials[static_cast<size_t>(i)] == i) continue;
        std::string list;
        for (int d : dials) list += (list.empty() ? "" : ", ") + std::to_string(d);
        return (n == 1 ? "dial " + list + ": the library needs dial 0 on a single card"
                       : "dials " + list + ": the library needs the dials 0.." + std::to_string(n - 1) +
                             ", each once, without a gap") +
               " (AXC_Init answers -1)";
    }
    // The I/O card must come after every axis card in the order of the dials.
    for (int i = 0; i < n; ++i) {
        const CardSpec& io = Describe(i);
        // Only a card of physical type 22 is checked as the I/O card, the one the message names.
        if (io.PhysicalType() != 22) continue;
        for (int j = 0; j < n; ++j) {
            const CardSpec& axis = Describe(j);
            // Any card with axes whose dial lies above the I/O card's dial refuses the set with
            // the -6 answer.
            if (AxisCountOfType(axis.PhysicalType()) > 0 && axis.dial > io.dial) {
                return "the I/O card " + std::to_string(i) + " has dial " + std::to_string(io.dial) +
                       ", below axis card " + std::to_string(j) + "'s dial " + std::to_string(axis.dial) +
                       ": the library needs the I/O card's dial above every axis card's (AXC_Init answers -6)";
            }
        }
    }
    return std::string();
}

// ---- Control protocol ---------------------------------------------------------------

namespace {

// Splits a request into words on runs of whitespace, so extra spaces between words and at either
// end are ignored.
std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Parses an unsigned decimal word, or hexadecimal after a "0x" or "0X" prefix, and refuses a sign,
// trailing characters, a bare prefix, overflow or a value above max. "0x1F" gives 31; "0x" alone
// falls to the decimal path and fails at 'x'.
bool ParseU(const std::string& t, uint64_t max, uint64_t* out) {
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    unsigned long long v = std::strtoull(hex ? t.c_str() + 2 : t.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || end == (hex ? t.c_str() + 2 : t.c_str()) || v > max) return false;
    *out = v;
    return true;
}

// Signed parse in [min, max] built on ParseU: a leading '-' parses the magnitude against -min, so
// with min -1 the word "-1" passes and "-2" fails.
bool ParseI(const std::string& t, int64_t min, int64_t max, int64_t* out) {
    uint64_t v = 0;
    if (!t.empty() && t[0] == '-') {
        if (!ParseU(t.substr(1), static_cast<uint64_t>(-min), &v)) return false;
        *out = -static_cast<int64_t>(v);
        return true;
    }
    if (!ParseU(t, static_cast<uint64_t>(max), &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

// Answers one request line with reply lines ending in "ok ..." or "error ..."; the word after "ok"
// carries any result. Ranges are checked here before the Host methods are called.
std::string Host::Control(const std::string& line) {
    std::vector<std::string> w = Split(line);
    std::ostringstream out;
    auto error = [&out](const std::string& why) {
        out << "error " << why << "\n";
        return out.str();
    };
    // A card word must be a number below CardCount; the 1000 bound only caps the parse before the
    // narrowing to int.
    auto cardArg = [this](const std::string& t, int* card) {
        uint64_t v = 0;
        if (!ParseU(t, 1000, &v) || static_cast<int>(v) >= CardCount()) return false;
        *card = static_cast<int>(v);
        return true;
    };
    if (w.empty()) return error("empty request");
    // The input and output requests are tried first, so a word they claim never reaches the
    // requests below.
    if (std::string reply; IoControl(w, &reply)) return reply;
    const std::string& op = w[0];
    int card = 0;
    uint64_t a = 0, b = 0;

    if (op == "status") {
        out << "clock " << (WallClock() ? "wall" : "stepped") << " now_us=" << NowUs() << "\n";
        for (int i = 0; i < CardCount(); ++i) {
            const CardSpec& s = Describe(i);
            // The motion library's numbers: card dial + 1, and axes numbered
            // across the cards in the order of their dials.
            int before = 0;
            for (int j = 0; j < CardCount(); ++j) {
                // The library numbers axes across the cards in the order of their dials: a card
                // with dial 1 after a 4-axis card with dial 0 shows library-card=2 and, with 4
                // axes, library-axes=5..8.
                if (Describe(j).dial < s.dial) before += Describe(j).AxisCount();
            }
            out << "card " << i << " " << ModelName(s.model) << " type=" << int(s.type) << " dial=" << int(s.dial)
                << " axes=" << s.AxisCount() << " library-card=" << int(s.dial) + 1 << " library-axes=";
            if (s.AxisCount() > 0) {
                out << before + 1 << ".." << before + s.AxisCount();
            } else {
                out << "-";
            }
            out << " device=" << DeviceName(i) << " registered=";
            auto regs = Registrations(i);
            for (size_t k = 0; k < regs.size(); ++k) out << (k ? "," : "") << regs[k].pid;
            if (regs.empty()) out << "-";
            out << "\n";
            WithCard(i, [&out](Card& c) {
                for (int k = 1; k <= c.axisCount(); ++k) out << "  axis " << k << " " << AxisLine(c, *c.axis(k)) << "\n";
            });
        }
        // A card set the library refuses is still served; status only warns.
        if (std::string why = LibraryRefusal(); !why.empty()) out << "warning: AXC_Init refuses this card set: " << why << "\n";
        out << "ok\n";
        return out.str();
    }
    if (op == "peek") {
        uint32_t v = 0;
        // Register offsets up to 0xFFFF pass the parse; Peek itself decides which registers exist,
        // hence the separate "bad register" answer.
        if (w.size() != 3 || !cardArg(w[1], &card) || !ParseU(w[2], 0xFFFF, &a)) return error("usage: peek CARD REG");
        if (!Peek(card, static_cast<uint32_t>(a), &v)) return error("bad register");
        out << "ok " << Hex(v) << "\n";
        return out.str();
    }
    if (op == "poke") {
        if (w.size() != 4 || !cardArg(w[1], &card) || !ParseU(w[2], 0xFFFF, &a) || !ParseU(w[3], 0xFFFFFFFFu, &b)) {
            return error("usage: poke CARD REG VALUE");
        }
        if (!Poke(card, static_cast<uint32_t>(a), static_cast<uint32_t>(b))) return error("bad register");
        return "ok\n";
    }
    if (op == "write") {
        if (w.size() != 4 || !cardArg(w[1], &card) || !ParseU(w[2], 0xFFFF, &a) || !ParseU(w[3], 0xFFFFFFFFu, &b)) {
            return error("usage: write CARD REG VALUE");
        }
        if (!Write(card, static_cast<uint32_t>(a), static_cast<uint32_t>(b))) return error("bad register");
        return "ok\n";
    }
    if (op == "axis") {
        if (w.size() != 3 || !cardArg(w[1], &card) || !ParseU(w[2], 8, &a)) return error("usage: axis CARD AXIS");
        std::string line = DescribeAxis(card, static_cast<int>(a));
        if (line.empty()) return error("no such axis");
        out << "ok " << line << "\n";
        return out.str();
    }
    if (op == "trips") {
        // Trip keys after the axis change only what they name, because the axis's current trips
        // are read first and each key is parsed into that copy.
        if (w.size() < 3 || !cardArg(w[1], &card) || !ParseU(w[2], 8, &a)) {
            return error("usage: trips CARD AXIS [origin=P|none] [owidth=N] [plimit=P|none] [nlimit=P|none] [probe=P|none]");
        }
        AxisSpec trips;
        bool found = false;
        WithCard(card, [&](Card& c) {
            if (Axis* ax = c.axis(static_cast<int>(a))) {
                trips = ax->trips();
                found = true;
            }
        });
        if (!found) return error("no such axis");
        for (size_t i = 3; i < w.size(); ++i) {
            std::string why;
            if (!ParseTrip(w[i], &trips, &why)) return error(why);
        }
        SetTrips(card, static_cast<int>(a), trips);
        // The counter offset is read back after SetTrips so the reply shows the offset the axis
        // now holds.
        WithCard(card, [&](Card& c) { trips.counterOffset = c.axis(static_cast<int>(a))->trips().counterOffset; });
        out << "ok";
        if (trips.origin) out << " origin=" << *trips.origin << " owidth=" << trips.originWidth;
        if (trips.positiveLimit) out << " plimit=" << *trips.positiveLimit;
        if (trips.negativeLimit) out << " nlimit=" << *trips.negativeLimit;
        if (trips.probe) out << " probe=" << *trips.probe;
        // Once the kit wrote the counter, the switches trip at other counts.
        if (trips.counterOffset != 0) out << " counter-offset=" << trips.counterOffset;
        out << "\n";
        return out.str();
    }
    if (op == "preset") {
        if (w.size() != 4 || !cardArg(w[1], &card) || !ParseU(w[2], 8, &a) || !ParseU(w[3], 0xFFFFFFFFu, &b)) {
            return error("usage: preset CARD AXIS S");
        }
        if (!PresetCommandState(card, static_cast<int>(a), static_cast<uint32_t>(b))) return error("no such axis");
        return "ok\n";
    }
    if (op == "input") {
        Input in;
        if (w.size() != 5 || !cardArg(w[1], &card) || !ParseU(w[2], 8, &a) || !InputFromName(w[3], &in) ||
            !ParseU(w[4], 1, &b)) {
            return error("usage: input CARD AXIS origin|plimit|nlimit|alarm|special|inp|srdy 0|1");
        }
        if (!SetInput(card, static_cast<int>(a), in, b != 0)) return error("no such axis");
        return "ok\n";
    }
    if (op == "sysalarm") {
        // LEVELS is at most 3: bit 0 for the first alarm input, bit 1 for the second.
        if (w.size() != 3 || !cardArg(w[1], &card) || !ParseU(w[2], 3, &a)) {
            return error("usage: sysalarm CARD LEVELS");
        }
        SetSystemAlarmInputs(card, static_cast<uint32_t>(a));
        return "ok\n";
    }
    if (op == "ginputs") {
        if (w.size() != 3 || !cardArg(w[1], &card) || !ParseU(w[2], 0xFFFFFFFFu, &a)) {
            return error("usage: ginputs CARD MASK");
        }
        SetGeneralInputs(card, static_cast<uint32_t>(a));
        return "ok\n";
    }
    // The flash subcommands must be matched before the generic flash form below, which would
    // otherwise refuse their words as a bad usage.
    if (op == "flash" && w.size() > 1 && (w[1] == "dump" || w[1] == "hold" || w[1] == "fail")) {
        return FlashControl(*this, w);
    }
    if (op == "flash") {
        // The channel is the single character A or B; the address must lie below 16 MB (0xFFFFFF
        // at most), and a fifth word makes the request a store instead of a read.
        char ch = w.size() > 2 ? w[2][0] : '?';
        if ((w.size() != 4 && w.size() != 5) || !cardArg(w[1], &card) || w[2].size() != 1 ||
            (ch != 'A' && ch != 'B') || !ParseU(w[3], 0xFFFFFF, &a) ||
            (w.size() == 5 && !ParseU(w[4], 0xFFFFFFFFu, &b))) {
            return error("usage: flash CARD A|B ADDRESS [VALUE]");
        }
        if (w.size() == 5) {
            FlashStore(card, ch, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
            return "ok\n";
        }
        out << "ok " << Hex(FlashRead(card, ch, static_cast<uint32_t>(a))) << "\n";
        return out.str();
    }
    if (op == "clock") {
        if (w.size() == 1) {
            out << "ok " << NowUs() << "\n";
            return out.str();
        }
        // One step is capped at an hour, 3600 × 1,000,000 µs; a host on the wall clock refuses any
        // step.
        if (w.size() != 3 || w[1] != "step" || !ParseU(w[2], 3600ull * 1000000ull, &a)) {
            return error("usage: clock [step MICROSECONDS]");
        }
        if (WallClock()) return error("the host follows the wall clock");
        StepClock(a);
        out << "ok " << NowUs() << "\n";
        return out.str();
    }
    if (op == "journal") {
        if (w.size() == 2 && w[1] == "clear") {
            ClearJournal();
            return "ok\n";
        }
        // Which entries (one card; without the driver-log fetches) and how:
        // registers with their names, or the raw words.
        int only = -1;
        bool noLog = false, named = false;
        for (size_t i = 1; i < w.size(); ++i) {
            // The card= filter is checked against the card set so a typo answers an error rather
            // than an empty listing.
            if (w[i].rfind("card=", 0) == 0 && ParseU(w[i].substr(5), 1000, &a)) {
                only = static_cast<int>(a);
                if (only >= CardCount()) {
                    return error("no card " + std::to_string(only) + " (the card set has cards 0.." +
                                 std::to_string(CardCount() - 1) + ")");
                }
            } else if (w[i] == "nolog") {
                noLog = true;
            } else if (w[i] == "named") {
                named = true;
            } else {
                return error("usage: journal [clear] | journal [card=N] [nolog] [named]");
            }
        }
        for (const auto& e : Journal()) {
            // nolog drops the IOCMD_LOG requests, which otherwise fill the listing each time a
            // process fetches the driver log.
            if ((only >= 0 && e.card != only) || (noLog && e.command == kIoLog)) continue;
            out << e.seq << " pid=" << e.pid << " card=" << e.card << " " << AccessKindName(e.kind) << " "
                << DriverCommandName(e.command) << " reg=" << Hex(e.reg);
            // A request names a register only when it reads or writes one.
            const bool hasReg = e.kind != AccessKind::Request || e.command == kIoReadReg || e.command == kIoWriteReg;
            // Register names are looked up only where the entry carries a register, and only when
            // the lookup knows the offset.
            if (named && hasReg) {
                if (const std::string name = RegisterName(e.reg); !name.empty()) out << " (" << name << ")";
            }
            out << " value=" << Hex(e.value) << (e.ok ? " ok" : " failed") << "\n";
        }
        out << "ok\n";
        return out.str();
    }
    if (op == "fault") {
        if (w.size() == 2 && w[1] == "clear") {
            ClearFaults();
            return "ok\n";
        }
        // The fault id is parsed up to 2^30 so it fits an int before RemoveFault.
        if (w.size() == 3 && w[1] == "remove" && ParseU(w[2], 1u << 30, &a)) {
            if (!RemoveFault(static_cast<int>(a))) return error("no fault " + w[2]);
            return "ok\n";
        }
        if (w.size() < 2 || w[1] != "add") {
            return error("usage: fault add [pid=P] [card=C] [command=N] [reg=R] [skip=N] [times=N|all] "
                         "[action=fail|short|open] [value=V] | fault remove ID | fault clear");
        }
        // Fields left out keep the Fault's defaults; a key given twice takes the last value.
        Fault f;
        for (size_t i = 2; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) return error("expected key=value: " + w[i]);
            std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
            int64_t n = 0;
            bool ok = true;
            if (k == "pid") {
                // Each field word is "key=value"; the comma form both parses and stores, so a
                // failed parse stores the zero in n but the request is refused below before the
                // fault is added.
                ok = ParseI(v, 0, 0xFFFFFFFFll, &n), f.pid = static_cast<uint32_t>(n);
            } else if (k == "card") {
                // Card, command and reg accept -1 as well as their ranges; times takes "all" as
                // -1.
                ok = ParseI(v, -1, 1000, &n), f.card = static_cast<int>(n);
            } else if (k == "command") {
                ok = ParseI(v, -1, 9, &n), f.command = static_cast<int>(n);
            } else if (k == "reg") {
                ok = ParseI(v, -1, 0xFFFFFFFFll, &n), f.reg = n;
            } else if (k == "skip") {
                ok = ParseI(v, 0, 0xFFFFFFFFll, &n), f.skip = static_cast<uint32_t>(n);
            } else if (k == "times") {
                if (v == "all") {
                    f.times = -1;
                } else {
                    ok = ParseI(v, 0, INT32_MAX, &n), f.times = static_cast<int32_t>(n);
                }
            } else if (k == "value") {
                ok = ParseI(v, 0, 0xFFFFFFFFll, &n), f.value = static_cast<uint32_t>(n);
            } else if (k == "action") {
                if (v == "fail") {
                    f.action = Fault::Action::Fail;
                } else if (v == "short") {
                    f.action = Fault::Action::ShortReply;
                } else if (v == "open") {
                    f.action = Fault::Action::OpenAnswer;
                } else {
                    ok = false;
                }
            } else {
                ok = false;
            }
            if (!ok) return error("bad fault field: " + w[i]);
        }
        out << "ok " << AddFault(f) << "\n";
        return out.str();
    }
    if (op == "boardcount") {
        Model m;
        if (w.size() < 3 || w.size() > 4 || !ModelFromName(w[1], &m)) {
            return error("usage: boardcount MODEL N|off [PID]");
        }
        uint64_t pid = 0;
        if (w.size() == 4 && !ParseU(w[3], 0xFFFFFFFFu, &pid)) return error("bad pid");
        // "off" gives back the true device count; the optional PID limits the answer to one
        // process, 0 (the default) to none in particular.
        if (w[2] == "off") {
            SetBoardCount(m, std::nullopt, static_cast<uint32_t>(pid));
        } else if (ParseU(w[2], 0xFFFFFFFFu, &a)) {
            SetBoardCount(m, static_cast<uint32_t>(a), static_cast<uint32_t>(pid));
        } else {
            return error("bad count");
        }
        return "ok\n";
    }
    if (op == "log") {
        // log PID CARD COUNT [LINE ...]: one queued IOCMD_LOG reply.
        uint64_t pid = 0;
        if (w.size() < 4 || !ParseU(w[1], 0xFFFFFFFFu, &pid) || !cardArg(w[2], &card) ||
            !ParseU(w[3], 0xFFFFFFFFu, &a)) {
            return error("usage: log PID CARD COUNT [LINE ...]");
        }
        // Each LINE comes encoded as one word (DecodeLogLine); a reply holds
        // at most COUNT and at most kLogLines lines of kLogLineBytes.
        DriverLogReply r;
        // COUNT goes into the reply as its line count even when fewer LINEs follow: "log 0 1 5 a
        // b" queues a reply of count 5 with two lines.
        r.lineCount = static_cast<uint32_t>(a);
        const size_t given = w.size() - 4;
        // The LINEs given may not exceed COUNT or kLogLines, whichever is smaller; a COUNT of 2
        // with three LINEs is refused.
        if (given > std::min<uint64_t>(a, kLogLines)) {
            return error(std::to_string(given) + " LINEs for a COUNT of " + std::to_string(a) +
                         " (a reply holds at most COUNT lines, and at most " + std::to_string(kLogLines) + ")");
        }
        for (size_t i = 4; i < w.size(); ++i) {
            std::string text;
            // LINEs are numbered from 1 in the messages, counted after the COUNT word.
            if (!DecodeLogLine(w[i], &text)) return error("LINE " + std::to_string(i - 3) + " is not encoded");
            if (text.size() > kLogLineBytes) {
                return error("LINE " + std::to_string(i - 3) + " has " + std::to_string(text.size()) +
                             " bytes (at most " + std::to_string(kLogLineBytes) + ")");
            }
            r.lines.push_back(std::move(text));
        }
        QueueDriverLog(static_cast<uint32_t>(pid), card, std::move(r));
        return "ok\n";
    }
    if (op == "registrations") {
        for (int i = 0; i < CardCount(); ++i) {
            for (const auto& r : Registrations(i)) {
                out << "card " << i << " pid=" << r.pid << " mode=" << r.mode << " index=" << r.index << "\n";
            }
        }
        out << "ok\n";
        return out.str();
    }
    if (op == "stop") {
        // Only sets the stop flag and answers; the serving process reads StopRequested and ends
        // itself.
        RequestStop();
        return "ok\n";
    }
    // Requests none of the above claims fall last to UnitControl; only when it also declines is
    // the request unknown.
    if (auto reply = UnitControl(*this, w)) return *reply;
    return error("unknown request \"" + op + "\"");
}

// ---- Control client -----------------------------------------------------------------

std::string EncodeLogLine(const std::string& text) {
    // The lone "%" cannot arise from a non-empty line, because '%' itself is always escaped.
    if (text.empty()) return "%";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes, the space, 0x7F and '%' become %XX so the line stays one word: "a b%"
        // becomes "a%20b%25".
        if (c <= 0x20 || c == 0x7F || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// Reverses EncodeLogLine; any other byte passes through as it stands, so an unescaped word decodes
// to itself.
bool DecodeLogLine(const std::string& word, std::string* text) {
    text->clear();
    if (word == "%") return true;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            *text += word[i];
            continue;
        }
        // A '%' as the last or second-to-last character has no room for its two digits and fails
        // the decode.
        if (i + 2 >= word.size()) return false;  // a % needs two hex digits after it
        const std::string hex = word.substr(i + 1, 2);
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
            return false;
        }
        *text += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

// Empty when KitHome gives no folder, which makes ControlRequest fail at once.
std::string ControlSocketPath() {
    std::string home = platform::KitHome();
    return home.empty() ? std::string() : home + "/sim/control";
}

// Connects afresh for each request, sends one line and reads until the reply's last line starts
// with "ok" or "error"; the reply read so far is handed back even when the call answers false.
bool ControlRequest(const std::string& line, std::string* reply, uint32_t timeoutMs) {
    std::string path = ControlSocketPath();
    if (path.empty()) return false;
    int fd = platform::UnixConnect(path);
    if (fd < 0) return false;
    uint64_t deadline = platform::MonotonicMs() + timeoutMs;
    std::string msg = line;
    // Newlines inside the request are removed so the host sees exactly one line.
    msg.erase(std::remove(msg.begin(), msg.end(), '\n'), msg.end());
    msg += "\n";
    bool ok = platform::WriteFull(fd, msg.data(), msg.size(), deadline);
    std::string got;
    // The reply ends with a line that starts with "ok" or "error"; it is read
    // in large pieces, however long it is, and the bound is on each wait for
    // the next piece.
    std::vector<char> chunk(65536);
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        uint64_t now = platform::MonotonicMs();
        // Once the first bytes arrive, each wait gets a fresh timeoutMs; the deadline never moves
        // earlier.
        if (!got.empty()) deadline = std::max(deadline, now + timeoutMs);
        if (now >= deadline || poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
            if (errno == EINTR && platform::MonotonicMs() < deadline) continue;
            ok = false;
            break;
        }
        ssize_t r = recv(fd, chunk.data(), chunk.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        // The host closing the connection before the closing line counts as a failure, as does a
        // failed receive.
        if (r <= 0) {
            ok = false;
            break;
        }
        got.append(chunk.data(), static_cast<size_t>(r));
        // The reply is checked only when the received data ends in a newline; the last line starts
        // after the newline before the final one, or at 0 when there is only one line, so "card 0
        // ...\nok\n" ends at "ok".
        if (got.back() == '\n') {
            size_t start = got.size() >= 2 ? got.rfind('\n', got.size() - 2) : std::string::npos;
            start = start == std::string::npos ? 0 : start + 1;
            if (got.compare(start, 2, "ok") == 0 || got.compare(start, 5, "error") == 0) break;
        }
    }
    close(fd);
    if (reply) *reply = got;
    return ok;
}

}  // namespace tkx::sim
