// tkxsim: runs the virtual card host of a card-set file, or talks to the host
// that serves the current kit folder (TKX_HOME), and starts, stops and shows
// the card service of that kit folder. `tkxsim --help` lists the commands,
// `tkxsim help COMMAND` explains one.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "platform.h"
#include "svcsetup.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

// One command: its arguments as the usage shows them and what it does. Each
// argument word names a check (Check below); words in brackets are optional,
// and "..." ends the checked part.
struct Command {
    const char* name;
    const char* args;
    const char* what;
};

const Command kCommands[] = {
    {"serve", "--cards FILE [--clock wall|stepped]",
     "Serves the cards of FILE in the kit folder until stopped (Ctrl-C or `tkxsim stop`); "
     "writes a free port for the card service to the kit folder's registry when it has none, "
     "and stops the card service when it ends."},
    {"service", "start|stop|status",
     "The card service DervanServer of the kit folder: start installs and starts it (from the "
     "installed kit, or below \"programdata\"), stop ends and removes it, status shows it."},
    {"status", "", "The clock, the cards and their axes."},
    {"peek", "CARD REG", "Reads a register of a card."},
    {"poke", "CARD REG VALUE", "Sets a register of a card, as the card's own logic would."},
    {"write", "CARD REG VALUE", "Writes a register as the driver does (starts, stops, 0x50, 0x54 act)."},
    {"axis", "CARD AXIS",
     "One axis: command state S, status, position, speed (register steps, and pulses/s), state, "
     "move, raw inputs."},
    {"watch", "CARD AXIS [INTERVAL_MS] [SECONDS]",
     "The axis line every INTERVAL_MS (100) until the axis stands, at most SECONDS (60)."},
    {"preset", "CARD AXIS S", "Sets the command state of an axis."},
    {"input", "CARD AXIS INPUT LEVEL", "Sets an input of an axis."},
    {"trips", "CARD AXIS ...", "Where the origin, limit and probe inputs trip: [origin=P|none] [owidth=N] "
                               "[plimit=P|none] [nlimit=P|none] [probe=P|none]."},
    {"probe", "CARD AXIS", "The touch probe of an axis."},
    {"handwheel", "CARD PULSES", "Turns the handwheel of a card by PULSES."},
    {"compare", "CARD", "The position compare state of a card."},
    {"ginput", "CARD ...", "ginput CARD INPUT 0|1: sets a general input."},
    {"analog", "CARD ...", "analog CARD CHANNEL VALUE: sets an analog input."},
    {"io", "CARD",
     "The inputs and outputs of a card: the register words (active low: a 0 bit is on), the inputs, "
     "outputs, servo-on and reset switched on, and the analog values."},
    {"watchio", "CARD [INTERVAL_MS] [SECONDS]",
     "The inputs and outputs of a card each time they change, checked every INTERVAL_MS (100), "
     "at most SECONDS (60)."},
    {"filter", "CARD ...", "filter CARD [refuse=0|1] [wrong=0|1] [delay=READS]: the input filter mailbox."},
    {"ginputs", "CARD MASK", "Switches on the general inputs of MASK (bit n-1: input n), the others off."},
    {"sysalarm", "CARD LEVELS", "Switches the system alarm input pair: LEVELS bit 0 the first, bit 1 the second."},
    {"flash", "...",
     "flash CARD A|B ADDRESS [VALUE]: reads or writes a flash word behind mailbox A or B; "
     "flash dump CARD A|B ADDRESS COUNT: COUNT words from ADDRESS; flash hold CARD A|B on|off: "
     "keeps the flash busy; flash fail CARD A|B OPCODE SKIP [TIMES|all]: fails starts of an opcode."},
    {"clock", "...", "The host's time; `clock step US` advances a stepped clock."},
    {"journal", "...", "The register journal; `journal clear` empties it."},
    {"fault", "...",
     "fault add [pid=P] [card=C] [command=N] [reg=R] [skip=N] [times=N|all] "
     "[action=fail|short|open] [value=V] | fault remove ID | fault clear."},
    {"boardcount", "...", "boardcount MODEL N|off [PID]: the card count the driver reports."},
    {"log", "...", "log PID CARD COUNT [LINE ...]: queues a driver-log reply."},
    {"registrations", "", "The processes registered with each card."},
    {"stop", "", "Stops the card host (and so the card service)."},
    {"help", "[COMMAND]", "This help, or the help of one command."},
};

const Command* Find(const std::string& name) {
    for (const auto& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: tkxsim COMMAND [ARGUMENTS]   (the kit folder is TKX_HOME)\n");
    for (const auto& c : kCommands) std::fprintf(out, "  tkxsim %s %s\n", c.name, c.args);
    std::fprintf(out,
                 "Cards are numbered from 0 in the card set, axes from 1 on their card; numbers are decimal or "
                 "0x hexadecimal.\n`tkxsim help COMMAND` explains one command.\n");
}

int Help(const std::string& name) {
    if (name.empty()) {
        PrintUsage(stdout);
        return 0;
    }
    const Command* c = Find(name);
    if (c == nullptr) {
        std::fprintf(stderr, "tkxsim: unknown command \"%s\" (tkxsim --help lists them)\n", name.c_str());
        return 2;
    }
    std::printf("usage: tkxsim %s %s\n%s\n", c->name, c->args, c->what);
    return 0;
}

int UsageOf(const char* name) {
    const Command* c = Find(name);
    std::fprintf(stderr, "usage: tkxsim %s %s\n", c->name, c->args);
    return 2;
}

bool Number(const std::string& t, unsigned long long max, unsigned long long* out) {
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const char* start = t.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, hex ? 16 : 10);
    if (errno != 0 || end == start || *end != '\0' || v > max) return false;
    if (out) *out = v;
    return true;
}

// The expected form of one argument word, or null when it is not checked here.
struct Form {
    const char* word;
    unsigned long long min, max;
    const char* alternatives;  // "|"-separated words, or null for a number
    const char* expected;
};

const Form kForms[] = {
    {"CARD", 0, 999, nullptr, "a card number from 0 (tkxsim status lists the cards)"},
    {"AXIS", 1, 8, nullptr, "an axis number 1..8 on its card"},
    {"REG", 0, 0xFFFF, nullptr, "a register offset 0..0xffff"},
    {"VALUE", 0, 0xFFFFFFFFull, nullptr, "a 32-bit value 0..0xffffffff"},
    {"S", 0, 0xFFFFFFFFull, nullptr, "a 32-bit command state 0..0xffffffff"},
    {"MASK", 0, 0xFFFFFFFFull, nullptr, "a 32-bit mask 0..0xffffffff"},
    {"LEVELS", 0, 3, nullptr, "0..3 (bit 0 and bit 1 the two inputs)"},
    {"ADDRESS", 0, 0xFFFFFF, nullptr, "a flash byte address 0..0xffffff"},
    {"INTERVAL_MS", 1, 60000, nullptr, "milliseconds 1..60000"},
    {"SECONDS", 1, 86400, nullptr, "seconds 1..86400"},
    {"LEVEL", 0, 0, "0|1", "0 or 1"},
    {"CHANNEL", 0, 0, "A|B", "A or B"},
    {"INPUT", 0, 0, "origin|plimit|nlimit|alarm|special|inp|srdy", "origin, plimit, nlimit, alarm, special, inp or srdy"},
    {"start|stop|status", 0, 0, "start|stop|status", "start, stop or status"},
};

bool OneOf(const std::string& t, const char* alternatives) {
    std::string all = std::string("|") + alternatives + "|";
    return t.find('|') == std::string::npos && all.find("|" + t + "|") != std::string::npos;
}

// Checks the arguments of a command against its form; a bad one is named
// with the form it must have. True when nothing is wrong.
bool CheckArguments(const Command& c, int argc, char** argv, int* exitCode) {
    *exitCode = 2;
    std::vector<std::string> words;
    std::string args = c.args;
    size_t pos = 0;
    while (pos < args.size()) {
        size_t end = args.find(' ', pos);
        if (end == std::string::npos) end = args.size();
        if (end > pos) words.push_back(args.substr(pos, end - pos));
        pos = end + 1;
    }
    size_t given = static_cast<size_t>(argc - 2);
    size_t required = 0, total = 0;
    bool open = false;
    for (const auto& w : words) {
        if (w == "...") {
            open = true;
            break;
        }
        ++total;
        if (w[0] != '[') ++required;
    }
    if (given < required) {
        std::fprintf(stderr, "tkxsim %s: %s missing\n", c.name, words[given].c_str());
        UsageOf(c.name);
        return false;
    }
    if (given > total && !open) {
        std::fprintf(stderr, "tkxsim %s: unexpected argument \"%s\"\n", c.name, argv[2 + total]);
        UsageOf(c.name);
        return false;
    }
    for (size_t i = 0; i < given && i < total; ++i) {
        std::string w = words[i];
        if (w[0] == '[') w = w.substr(1, w.find(']') - 1);
        const std::string value = argv[2 + i];
        for (const auto& f : kForms) {
            if (w != f.word) continue;
            unsigned long long v = 0;
            bool ok = f.alternatives ? OneOf(value, f.alternatives) : Number(value, f.max, &v) && v >= f.min;
            if (!ok) {
                std::fprintf(stderr, "tkxsim %s: %s \"%s\" is not %s\n", c.name, f.word, value.c_str(), f.expected);
                UsageOf(c.name);
                *exitCode = 1;
                return false;
            }
        }
    }
    return true;
}

// After the host refused a request whose arguments have the right form:
// names a card or axis that the card set does not have.
void ExplainRefusal(const Command& c, int argc, char** argv) {
    const std::string args = c.args;
    if (args.rfind("CARD", 0) != 0 || argc < 3) return;
    std::string status;
    if (!tkx::sim::ControlRequest("status", &status)) return;
    std::vector<int> axes;  // per card, from its "card N ... axes=K ..." line
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string::npos) end = status.size();
        const std::string line = status.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("card ", 0) != 0) continue;
        size_t at = line.find(" axes=");
        axes.push_back(at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6));
    }
    const int cards = static_cast<int>(axes.size());
    const long card = std::strtol(argv[2], nullptr, 0);
    if (card >= cards) {
        std::fprintf(stderr, "tkxsim %s: CARD %s: the card set has %s\n", c.name, argv[2],
                     cards == 0 ? "no cards" : ("cards 0.." + std::to_string(cards - 1)).c_str());
        return;
    }
    if (args.rfind("CARD AXIS", 0) == 0 && argc >= 4) {
        const long axis = std::strtol(argv[3], nullptr, 0);
        const int n = axes[static_cast<size_t>(card)];
        if (axis > n) {
            std::fprintf(stderr, "tkxsim %s: AXIS %s: card %ld has %d ax%s\n", c.name, argv[3], card, n,
                         n == 1 ? "is" : "es");
        }
    }
}

int NoHost() {
    std::fprintf(stderr, "tkxsim: no card host serves %s (start one with tkxsim serve --cards FILE)\n",
                 tkx::platform::KitHome().c_str());
    return 1;
}

int Serve(int argc, char** argv) {
    std::string cards;
    bool wall = true;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cards" || a == "--clock") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tkxsim serve: %s needs a value (%s)\n", a.c_str(),
                             a == "--cards" ? "a card-set FILE" : "wall or stepped");
                return UsageOf("serve");
            }
            std::string v = argv[++i];
            if (a == "--cards") {
                cards = v;
            } else if (v == "wall" || v == "stepped") {
                wall = v == "wall";
            } else {
                std::fprintf(stderr, "tkxsim serve: --clock \"%s\" is not wall or stepped\n", v.c_str());
                return UsageOf("serve");
            }
        } else {
            std::fprintf(stderr, "tkxsim serve: unknown option \"%s\"\n", a.c_str());
            return UsageOf("serve");
        }
    }
    if (cards.empty()) {
        std::fprintf(stderr, "tkxsim serve: --cards FILE missing\n");
        return UsageOf("serve");
    }
    tkx::sim::HostOptions options;
    options.wallClock = wall;
    options.journalLimit = 100000;  // a long-running host keeps the newest entries
    std::string error;
    auto host = tkx::sim::Host::FromFile(cards, &error, options);
    if (!host) {
        std::fprintf(stderr, "tkxsim: %s\n", error.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (!host->Start()) {
        std::fprintf(stderr, "tkxsim: cannot serve in %s (unusable, or another host serves it)\n",
                     host->kitDir().empty() ? "(no kit folder)" : host->kitDir().c_str());
        return 1;
    }
    std::printf("tkxsim: serving %d card(s) in %s\n", host->CardCount(), host->kitDir().c_str());
    std::string note = tkx::sim::PrepareServicePort();
    std::printf("tkxsim: %s\n", note.c_str());
    std::fflush(stdout);
    while (!g_signalled && !host->StopRequested()) tkx::platform::SleepMs(50);
    // The card service of this kit folder serves these cards: it ends with them.
    tkx::sim::StopService();
    host->Stop();
    return 0;
}

int Service(int argc, char** argv) {
    const std::string what = argv[2];
    if (argc != 3) return UsageOf("service");
    if (what == "start") {
        std::string report;
        bool ok = tkx::sim::StartService(&report);
        std::fprintf(ok ? stdout : stderr, "%s\n", report.c_str());
        return ok ? 0 : 1;
    }
    if (what == "stop") {
        bool ok = tkx::sim::StopService();
        std::printf(ok ? "card service stopped\n" : "card service: could not be stopped\n");
        return ok ? 0 : 1;
    }
    std::printf("%s", tkx::sim::ServiceStatus().c_str());
    return 0;
}

// Shows an axis once per interval until it stands (or the time is up).
int Watch(int argc, char** argv) {
    long interval = argc > 4 ? std::strtol(argv[4], nullptr, 0) : 100;
    long seconds = argc > 5 ? std::strtol(argv[5], nullptr, 0) : 60;
    const std::string request = std::string("axis ") + argv[2] + " " + argv[3];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    while (!g_signalled) {
        std::string reply;
        if (!tkx::sim::ControlRequest(request, &reply)) return NoHost();
        if (reply.rfind("ok ", 0) != 0) {
            std::fputs(reply.c_str(), stderr);
            ExplainRefusal(*Find("watch"), argc, argv);
            return 1;
        }
        std::fputs(reply.c_str() + 3, stdout);
        std::fflush(stdout);
        if (reply.find(" state=stopped") != std::string::npos) return 0;
        if (tkx::platform::MonotonicMs() >= deadline) return 0;
        tkx::platform::SleepMs(static_cast<uint32_t>(interval));
    }
    return 0;
}

// Shows a card's inputs and outputs each time they change, checked once per
// interval, for at most SECONDS (60).
int WatchIo(int argc, char** argv) {
    long interval = argc > 3 ? std::strtol(argv[3], nullptr, 0) : 100;
    long seconds = argc > 4 ? std::strtol(argv[4], nullptr, 0) : 60;
    const std::string request = std::string("io ") + argv[2];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    std::string last;
    while (!g_signalled) {
        std::string reply;
        if (!tkx::sim::ControlRequest(request, &reply)) return NoHost();
        if (reply.rfind("ok ", 0) != 0) {
            std::fputs(reply.c_str(), stderr);
            ExplainRefusal(*Find("watchio"), argc, argv);
            return 1;
        }
        if (reply != last) {
            std::fputs(reply.c_str() + 3, stdout);
            std::fflush(stdout);
            last = reply;
        }
        if (tkx::platform::MonotonicMs() >= deadline) return 0;
        tkx::platform::SleepMs(static_cast<uint32_t>(interval));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help") return Help("");
    if (name == "help") {
        if (argc > 3) return UsageOf("help");
        return Help(argc == 3 ? argv[2] : "");
    }
    const Command* command = Find(name);
    if (command == nullptr && !name.empty() && name[0] == '-') {
        std::fprintf(stderr, "tkxsim: unknown option \"%s\" (tkxsim --help lists the commands)\n", name.c_str());
        return 2;
    }
    int badArguments = 0;
    // serve checks its options itself.
    if (command != nullptr && name != "serve" && !CheckArguments(*command, argc, argv, &badArguments)) {
        return badArguments;
    }
    if (name == "serve") return Serve(argc, argv);
    if (name == "service") return Service(argc, argv);
    if (name == "watch" || name == "watchio") {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        return name == "watch" ? Watch(argc, argv) : WatchIo(argc, argv);
    }
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    std::string reply;
    // The host formats a whole journal before it answers: give it time.
    const uint32_t bound = name == "journal" ? 60000 : 5000;
    if (!tkx::sim::ControlRequest(line, &reply, bound)) {
        if (command == nullptr) {
            std::fprintf(stderr, "tkxsim: unknown command \"%s\" (tkxsim --help lists them)\n", name.c_str());
            return 2;
        }
        return NoHost();
    }
    if (command == nullptr && reply.rfind("error unknown request", 0) == 0) {
        std::fprintf(stderr, "tkxsim: unknown command \"%s\" (tkxsim --help lists them)\n", name.c_str());
        return 2;
    }
    size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    last = last == std::string::npos ? 0 : last + 1;
    bool ok = reply.compare(last, 2, "ok") == 0;
    std::fputs(reply.c_str(), ok ? stdout : stderr);
    if (!ok && command != nullptr) ExplainRefusal(*command, argc, argv);
    return ok ? 0 : 1;
}
