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

// Set only by OnSignal. serve installs the handler for SIGINT, SIGTERM and SIGHUP, and wait, watch
// and watchio install it for SIGINT; their loops test the flag, so such a signal ends them through
// their normal return paths. volatile sig_atomic_t is the type a signal handler may write under
// the C and C++ rules.
volatile std::sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

// One command: its arguments as the usage shows them and what it does. Each
// argument word names a check (Check below); words in brackets are optional,
// and "..." ends the checked part.
struct Command {
    const char* name;
    // Printed in usage lines, and split into words by CheckArguments when the command has no
    // matching entry in kVariants.
    const char* args;
    // The text that `tkxsim help NAME` prints under the usage line.
    const char* what;
};

// The order here is the order of the usage listing; Find returns the first entry with a given
// name, so a repeated name would hide the later entry.
const Command kCommands[] = {
    {"serve", "--cards FILE [--clock wall|stepped]",
     "Serves the cards of FILE in the kit folder until stopped (Ctrl-C or `tkxsim stop`); "
     "writes a free port for the card service to the kit folder's registry when it has none "
     "(before it serves), and stops the card service when it ends. Run it in the background "
     "and `tkxsim wait` before the first program. A set that AXC_Init refuses (dials that do not run from 0 "
     "without a gap, each once; more than 5 cards or 4 axis cards; the I/O card's dial below an axis card's) "
     "is served with a warning."},
    {"wait", "[SECONDS]",
     "Waits until a card host serves the kit folder (its cards served, the card service's port "
     "written), at most SECONDS (30); exit status 0 once it does, 1 with the reason otherwise."},
    {"service", "start|stop|status",
     "The card service DervanServer of the kit folder: start installs and starts it (from the "
     "installed kit, or below \"programdata\"), stop ends and removes it, status shows it."},
    {"status", "",
     "The clock, the cards and their axes. Each card line gives the card's numbers in the motion library "
     "too: library-card (its dial + 1) and library-axes (its axes numbered across the cards in the order "
     "of their dials), as AXC_* and the legacy functions take them. A last line \"warning: AXC_Init refuses "
     "this card set: ...\" says why the motion library will not start on the set."},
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
    {"trips", "CARD AXIS ...",
     "Where the origin, limit and probe inputs trip: [origin=P|none] [owidth=N] [plimit=P|none] "
     "[nlimit=P|none] [probe=P|none]. Positions on the machine (the counts at power-on): a counter write "
     "of the kit (start-up, set position, homing) moves no switch; the reply adds counter-offset=N once "
     "the counter reads the machine position + N."},
    {"probe", "CARD AXIS", "The touch probe of an axis."},
    {"handwheel", "CARD PULSES", "Turns the handwheel of a card by PULSES."},
    {"compare", "CARD", "The position compare state of a card."},
    {"ginput", "CARD INPUT LEVEL", "Switches a general input (1..32) off (0) or on (1)."},
    {"analog", "CARD CHANNEL VALUE", "Sets an analog input (channel 1..4)."},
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
    {"journal", "[--card CARD] [--no-log] [--raw] | clear",
     "The register journal, oldest first: a line per driver request and per register access it made, "
     "with its number, process, card, kind (request, read, write), driver command, register, value and "
     "whether it succeeded; on a request line the value is the word it answered (a read's value) or, for "
     "IOCMD_WRITE_REG, the value written. A register shows its name next to its offset, as "
     "VIRTUAL_CARDS.md names them (\"Register names\": axis2.position, mailboxA.command, ...): "
     "docs/VIRTUAL_CARDS.md in the source tree, share/doc/tkx/VIRTUAL_CARDS.md in an installed kit. "
     "--card CARD: only that card's entries; --no-log: without the driver-log fetches (IOCMD_LOG) that a client not in "
     "mode 1024 makes after its requests; --raw: offsets only. `journal clear` empties it."},
    {"fault", "...",
     "fault add [pid=P] [card=C] [command=N] [reg=R] [skip=N] [times=N|all] "
     "[action=fail|short|open] [value=V] | fault remove ID | fault clear."},
    {"boardcount", "MODEL N|off [PID]", "The card count the driver reports for a model (off: the true count)."},
    {"log", "PID CARD COUNT [LINE ...]",
     "A test aid: queues a driver-log reply for process PID (0: any) on the card's model; its next driver-log "
     "fetch forwards the reply's lines to its log. COUNT is the line count the reply claims (the client takes "
     "at most 64, whatever it says); each LINE is one argument (quote a line that holds spaces) of at most 64 "
     "bytes, at most COUNT and at most 64 of them; lines that COUNT claims beyond them are empty."},
    {"registrations", "", "The processes registered with each card."},
    {"stop", "", "Stops the card host (and so the card service)."},
    {"help", "[COMMAND]", "This help, or the help of one command."},
};

// The forms of commands with subcommands: the variant whose first word is
// the given subcommand, else the one without (sub null); checked as commands.
struct Variant {
    const char* command;
    // Null marks the fallback form of the command, used when argv[2] names none of its
    // subcommands.
    const char* sub;
    // The subcommand word stays first, so word i still lines up with argv[2 + i]; kForms has no
    // form for it, and CheckArguments leaves it unchecked.
    const char* args;
};

// Example: `flash dump 0 A 0 16` takes the "dump" form, so 16 is checked as a COUNT of 1..4096,
// while `flash 0 A 0` has no matching sub and falls to "CARD A|B ADDRESS [VALUE]". The journal
// fallback "..." leaves all checking to JournalRequest.
const Variant kVariants[] = {
    {"flash", "dump", "dump CARD A|B ADDRESS COUNT"},
    {"flash", "hold", "hold CARD A|B on|off"},
    {"flash", "fail", "fail CARD A|B OPCODE SKIP [TIMES|all]"},
    {"flash", nullptr, "CARD A|B ADDRESS [VALUE]"},
    {"fault", "add", "add ..."},
    {"fault", "remove", "remove ID"},
    {"fault", "clear", "clear"},
    {"fault", nullptr, "add|remove|clear ..."},
    {"clock", "step", "step US"},
    {"clock", nullptr, ""},
    {"journal", "clear", "clear"},
    {"journal", nullptr, "..."},
};

// Exact match on the name; null for an unknown name, which main then sends to the host as it is.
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
                 "Cards are numbered from 0 in the card set, axes from 1 on their card (`tkxsim status` shows "
                 "the numbers the motion library gives them); numbers are decimal or 0x hexadecimal.\n"
                 "`tkxsim help COMMAND` explains one command.\n");
}

// An empty name prints the full usage to stdout with status 0; an unknown name gives a message on
// stderr and status 2.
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

// Prints a command's usage line to stderr and returns 2, the status that callers return for a
// usage error.
int UsageOf(const char* name) {
    const Command* c = Find(name);
    std::fprintf(stderr, "usage: tkxsim %s %s\n", c->name, c->args);
    return 2;
}

// A command as checked: its name and the argument words of its form (for a
// command with subcommands, of the variant that argv names).
struct Checked {
    const Command* command;
    // The form's argument string, taken from the chosen variant or else from the command itself.
    std::string args;
};

// A variant whose sub matches argv[2] is returned at once. Otherwise the variant without a sub is
// used, else the command's own args. The argc > 2 test keeps argv[2] from being read when no
// argument follows the command.
Checked CheckedForm(const Command& c, int argc, char** argv) {
    const Variant* fallback = nullptr;
    for (const auto& v : kVariants) {
        if (std::strcmp(v.command, c.name) != 0) continue;
        if (v.sub == nullptr) {
            fallback = &v;
        } else if (argc > 2 && std::strcmp(argv[2], v.sub) == 0) {
            return {&c, v.args};
        }
    }
    return {&c, fallback ? fallback->args : c.args};
}

// Accepts an unsigned decimal or a 0x/0X hexadecimal number up to max; out may be null to only
// check. Examples: "0x10" gives 16, "12a" fails on the end check, and "0x" alone is read as
// decimal and fails because parsing stops at the x.
bool Number(const std::string& t, unsigned long long max, unsigned long long* out) {
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const char* start = t.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    // strtoull sets errno only on error (here, a value past unsigned long long), so it is cleared
    // first.
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, hex ? 16 : 10);
    if (errno != 0 || end == start || *end != '\0' || v > max) return false;
    if (out) *out = v;
    return true;
}

// The expected form of one argument word, or null when it is not checked
// here: a number min..max (and a multiple of `multiple`), one of a set of
// words, or either. A form with a command applies to that command only and
// goes before the general one.
struct Form {
    const char* word;
    const char* command;  // null: every command
    bool numeric;
    // max is passed to Number, so larger values fail there; min is checked afterwards by the
    // caller.
    unsigned long long min, max;
    const char* alternatives;  // "|"-separated words, or null
    // The end of the "is not ..." message that names what the argument must be.
    const char* expected;
    const char* name = nullptr;  // how messages call the argument; null: word
    // A numeric value must also divide by this; only REG uses 4, so 0xFFFF as max still allows at
    // most 0xFFFC.
    unsigned multiple = 1;
};

// FormOf returns the first entry that fits, so the command-specific entries come before general
// ones of the same word. Example: in `ginput` INPUT is a number 1..32, while in `input` it falls
// to the last INPUT entry, the word list origin|plimit|... "TIMES|all" and "N|off" accept either a
// number or their word.
const Form kForms[] = {
    {"INPUT", "ginput", true, 1, 32, nullptr, "a general input 1..32"},
    {"CHANNEL", "analog", true, 1, 4, nullptr, "an analog channel 1..4"},
    {"CARD", nullptr, true, 0, 999, nullptr, "a card number from 0 (tkxsim status lists the cards)"},
    {"AXIS", nullptr, true, 1, 8, nullptr, "an axis number 1..8 on its card"},
    {"REG", nullptr, true, 0, 0xFFFF, nullptr, "a register offset 0..0xfffc, a multiple of 4", nullptr, 4},
    {"VALUE", nullptr, true, 0, 0xFFFFFFFFull, nullptr, "a 32-bit value 0..0xffffffff"},
    {"S", nullptr, true, 0, 0xFFFFFFFFull, nullptr, "a 32-bit command state 0..0xffffffff"},
    {"MASK", nullptr, true, 0, 0xFFFFFFFFull, nullptr, "a 32-bit mask 0..0xffffffff"},
    {"LEVELS", nullptr, true, 0, 3, nullptr, "0..3 (bit 0 and bit 1 the two inputs)"},
    {"ADDRESS", nullptr, true, 0, 0xFFFFFF, nullptr, "a flash byte address 0..0xffffff"},
    {"COUNT", "flash", true, 1, 4096, nullptr, "a word count 1..4096"},
    {"COUNT", "log", true, 0, 0xFFFFFFFFull, nullptr, "a line count 0..0xffffffff"},
    {"OPCODE", nullptr, true, 0, 0xFF, nullptr, "an opcode 0..0xff"},
    {"SKIP", nullptr, true, 0, 0xFFFFFFFFull, nullptr, "a count 0..0xffffffff"},
    {"TIMES|all", nullptr, true, 0, 0x7FFFFFFF, "all", "a count 0..0x7fffffff or all", "TIMES"},
    {"INTERVAL_MS", nullptr, true, 1, 60000, nullptr, "milliseconds 1..60000"},
    {"SECONDS", nullptr, true, 1, 86400, nullptr, "seconds 1..86400"},
    {"US", nullptr, true, 0, 3600000000ull, nullptr, "microseconds 0..3600000000"},
    {"ID", nullptr, true, 1, 1u << 30, nullptr, "a fault id (as `fault add` answered it)"},
    {"PID", nullptr, true, 0, 0xFFFFFFFFull, nullptr, "a process id 0..0xffffffff"},
    {"N|off", nullptr, true, 0, 0xFFFFFFFFull, "off", "a card count 0..0xffffffff or off", "N"},
    {"MODEL", nullptr, false, 0, 0, "TKXA|TKXB|TKXC|TKXD|TKXE", "a card model: TKXA, TKXB, TKXC, TKXD or TKXE"},
    {"LEVEL", nullptr, false, 0, 0, "0|1", "0 or 1"},
    {"A|B", nullptr, false, 0, 0, "A|B", "A or B", "CHANNEL"},
    {"on|off", nullptr, false, 0, 0, "on|off", "on or off", "the setting"},
    {"add|remove|clear", nullptr, false, 0, 0, "add|remove|clear", "add, remove or clear", "the subcommand"},
    {"INPUT", nullptr, false, 0, 0, "origin|plimit|nlimit|alarm|special|inp|srdy", "origin, plimit, nlimit, alarm, special, inp or srdy"},
    {"start|stop|status", nullptr, false, 0, 0, "start|stop|status", "start, stop or status", "the action"},
};

// The form of a word for one command: an entry tied to another command is passed over; null when
// the word has no form.
const Form* FormOf(const std::string& word, const char* command) {
    for (const auto& f : kForms) {
        if (word == f.word && (f.command == nullptr || std::strcmp(f.command, command) == 0)) return &f;
    }
    return nullptr;
}

// Splits at spaces and drops empty pieces, so an empty string (status, registrations) gives no
// words and repeated spaces add none.
std::vector<std::string> Words(const std::string& args) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < args.size()) {
        size_t end = args.find(' ', pos);
        if (end == std::string::npos) end = args.size();
        if (end > pos) words.push_back(args.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

// Exact match against one of the |-separated words. Padding both ends with '|' stops partial
// matches, so "of" is not found in "|on|off|". A value that itself holds '|' is refused, so
// "on|off" cannot match as one word.
bool OneOf(const std::string& t, const char* alternatives) {
    std::string all = std::string("|") + alternatives + "|";
    return t.find('|') == std::string::npos && all.find("|" + t + "|") != std::string::npos;
}

// Declared ahead because CheckArguments uses it for an AXIS past 8.
bool ExplainRefusal(const Checked& k, int argc, char** argv);

// Checks the arguments of a command against its form; a bad one is named
// with the form it must have. True when nothing is wrong.
bool CheckArguments(const Checked& k, int argc, char** argv, int* exitCode) {
    const Command& c = *k.command;
    *exitCode = 2;
    const std::vector<std::string> words = Words(k.args);
    auto usage = [&c, &k] { std::fprintf(stderr, "usage: tkxsim %s %s\n", c.name, k.args.c_str()); };
    // The arguments after the command name; argc is at least 2 here.
    size_t given = static_cast<size_t>(argc - 2);
    size_t required = 0, total = 0;
    bool open = false;
    // total counts the words before the first one holding "...", and required counts those among
    // them not in brackets. Example: watch "CARD AXIS [INTERVAL_MS] [SECONDS]" gives 2 required
    // and 4 in total; trips "CARD AXIS ..." gives 2 and 2, and is open.
    for (const auto& w : words) {
        if (w.find("...") != std::string::npos) {  // "..." or "[LINE ...]": open from here
            open = true;
            break;
        }
        ++total;
        if (w[0] != '[') ++required;
    }
    // words[given] exists because given < required <= words.size(). The message uses the form's
    // name when it has one, so a missing "A|B" is reported as "CHANNEL missing".
    if (given < required) {
        const Form* f = FormOf(words[given], c.name);
        std::fprintf(stderr, "tkxsim %s: %s missing\n", c.name, f && f->name ? f->name : words[given].c_str());
        usage();
        return false;
    }
    // More words than the form has are refused only when it does not end in "..."; the extra words
    // are then passed on unchecked.
    if (given > total && !open) {
        std::fprintf(stderr, "tkxsim %s: unexpected argument \"%s\"\n", c.name, argv[2 + total]);
        usage();
        return false;
    }
    // Only the positions that are both given and in the form are checked; "[VALUE]" is checked as
    // "VALUE", and a word without a form is skipped.
    for (size_t i = 0; i < given && i < total; ++i) {
        std::string w = words[i];
        if (w[0] == '[') w = w.substr(1, w.find(']') - 1);
        const std::string value = argv[2 + i];
        const Form* f = FormOf(w, c.name);
        if (f == nullptr) continue;
        unsigned long long v = 0;
        const bool word = f->alternatives != nullptr && OneOf(value, f->alternatives);
        // A value passes as one of the form's words or as an in-range number that divides by
        // multiple; for "TIMES|all", both "all" and 7 pass.
        const bool number = f->numeric && Number(value, f->max, &v) && v >= f->min && v % f->multiple == 0;
        if (word || number) continue;
        // An axis number past 8 is named against the card's own axes, as
        // the host's refusal of one past its count is.
        *exitCode = 1;
        // An axis past 8 is checked against the card set (ExplainRefusal), so `axis 0 9` can say
        // "card 0 has 4 axes". With no host, or no such explanation, the generic message below is
        // used.
        if (std::strcmp(f->word, "AXIS") == 0 && Number(value, ~0ull, &v) && v > f->max &&
            ExplainRefusal(k, argc, argv)) {
            return false;
        }
        const char* name = f->name ? f->name : f->word;
        // An in-range value that does not divide by multiple gets its own message: REG "0x52" is
        // not a multiple of 4, while REG "0x10000" is not in range.
        if (f->numeric && f->multiple > 1 && Number(value, f->max, &v) && v >= f->min) {
            std::fprintf(stderr, "tkxsim %s: %s \"%s\" is not a multiple of %u\n", c.name, name, value.c_str(),
                         f->multiple);
        } else {
            std::fprintf(stderr, "tkxsim %s: %s \"%s\" is not %s\n", c.name, name, value.c_str(), f->expected);
        }
        usage();
        *exitCode = 1;
        return false;
    }
    return true;
}

// After the host refused a request whose arguments have the right form:
// names a card or axis that the card set does not have. True when it did.
bool ExplainRefusal(const Checked& k, int argc, char** argv) {
    // The first CARD and AXIS words of the form; word i stands for argv[2 + i], as in
    // CheckArguments.
    const std::vector<std::string> words = Words(k.args);
    int cardAt = -1, axisAt = -1;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "CARD" && cardAt < 0) cardAt = 2 + static_cast<int>(i);
        if (words[i] == "AXIS" && axisAt < 0) axisAt = 2 + static_cast<int>(i);
    }
    // Without a CARD in the form, or with no value given for it, there is nothing to name.
    if (cardAt < 0 || cardAt >= argc) return false;
    std::string status;
    // Asks the host for its status; with no answer there is no card set to compare against, and
    // the caller's own message stands.
    if (!tkx::sim::ControlRequest("status", &status)) return false;
    std::vector<int> axes;  // per card, from its "card N ... axes=K ..." line
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string::npos) end = status.size();
        const std::string line = status.substr(pos, end - pos);
        pos = end + 1;
        // Only lines that start with "card " count, one per card in the order of the reply; a card
        // line without " axes=" counts as 0 axes.
        if (line.rfind("card ", 0) != 0) continue;
        size_t at = line.find(" axes=");
        axes.push_back(at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6));
    }
    const char* name = k.command->name;
    const int cards = static_cast<int>(axes.size());
    // Base 0 reads 0x values as Number does; the value has already passed CheckArguments.
    const long card = std::strtol(argv[cardAt], nullptr, 0);
    // Example: with 3 card lines, CARD 5 gives "the card set has cards 0..2"; with none it gives
    // "no cards".
    if (card >= cards) {
        std::fprintf(stderr, "tkxsim %s: CARD %s: the card set has %s\n", name, argv[cardAt],
                     cards == 0 ? "no cards" : ("cards 0.." + std::to_string(cards - 1)).c_str());
        return true;
    }
    if (axisAt > 0 && axisAt < argc) {
        const long axis = std::strtol(argv[axisAt], nullptr, 0);
        const int n = axes[static_cast<size_t>(card)];
        // Example: AXIS 6 on a card with 4 axes gives "card 0 has 4 axes"; the singular "axis" is
        // used when the count is 1.
        if (axis > n) {
            std::fprintf(stderr, "tkxsim %s: AXIS %s: card %ld has %d ax%s\n", name, argv[axisAt], card, n,
                         n == 1 ? "is" : "es");
            return true;
        }
    }
    return false;
}

// A refusal of the host, in the tool's words: the card or axis that the
// card set lacks, else the host's reason.
void Refused(const Checked& k, int argc, char** argv, const std::string& reply) {
    if (ExplainRefusal(k, argc, argv)) return;
    // Takes the reply's last line by searching for '\n' from before the final character, which
    // skips a trailing newline. Example: "x\nerror no such card\n" gives "error no such card",
    // then "no such card". A reply of one line gives the whole reply.
    size_t start = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    start = start == std::string::npos ? 0 : start + 1;
    std::string why = reply.substr(start);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (why.rfind("error ", 0) == 0) why = why.substr(6);
    // A usage text from the host is shown as a refusal in parentheses.
    if (why.rfind("usage: ", 0) == 0) why = "refused (" + why + ")";
    std::fprintf(stderr, "tkxsim %s: %s\n", k.command->name, why.c_str());
}

// An empty KitHome means the platform refused the folder and has given the reason; otherwise no
// host answered. Both cases exit with 1.
int NoHost() {
    const std::string kit = tkx::platform::KitHome();
    if (kit.empty()) {
        // The platform said on stderr which folder it refused and why.
        std::fprintf(stderr,
                     "tkxsim: the kit folder cannot be used (see the reason above): make it your own with no "
                     "write right for others (chmod 700), or give TKX_HOME another folder\n");
        return 1;
    }
    std::fprintf(stderr, "tkxsim: no card host serves %s (start one with tkxsim serve --cards FILE)\n", kit.c_str());
    return 1;
}

// Why the motion library could not start on a card set: no cards, or two
// cards with one dial (or one device); empty when it could.
std::string CardSetProblem(const tkx::sim::Host& host) {
    if (host.CardCount() == 0) return "no cards (a card set needs at least one \"card\" line)";
    // Each pair j < i is compared once, and the first clash is returned. Example: cards 0 and 2
    // with dial 1 give "cards 0 and 2 both have dial 1 ...".
    for (int i = 0; i < host.CardCount(); ++i) {
        for (int j = 0; j < i; ++j) {
            if (host.Describe(i).dial == host.Describe(j).dial) {
                return "cards " + std::to_string(j) + " and " + std::to_string(i) + " both have dial " +
                       std::to_string(host.Describe(i).dial) + " (each card needs a dial of its own)";
            }
            if (host.DevicePath(i) == host.DevicePath(j)) {
                return "cards " + std::to_string(j) + " and " + std::to_string(i) + " both use the device " +
                       host.DeviceName(i) + " (each card needs a device of its own)";
            }
        }
    }
    return std::string();
}

// Parses its own options: --cards and --clock each take the next argument, and a repeated option
// overrides the earlier one. The default clock is wall.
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
    // --cards is the only required option.
    if (cards.empty()) {
        std::fprintf(stderr, "tkxsim serve: --cards FILE missing\n");
        return UsageOf("serve");
    }
    tkx::sim::HostOptions options;
    options.wallClock = wall;
    options.journalLimit = 100000;  // a long-running host keeps the newest entries
    std::string error;
    // A null host means the file could not be read as a card set; error holds the reason.
    auto host = tkx::sim::Host::FromFile(cards, &error, options);
    if (!host) {
        std::fprintf(stderr, "tkxsim serve: %s\n", error.c_str());
        return 1;
    }
    // A set the motion library cannot start on is refused here, with the
    // reason, rather than served.
    if (std::string why = CardSetProblem(*host); !why.empty()) {
        std::fprintf(stderr, "tkxsim serve: %s: %s\n", cards.c_str(), why.c_str());
        return 1;
    }
    // KitHome is checked after the card set, so a card-set error is reported first.
    const std::string kit = tkx::platform::KitHome();
    if (kit.empty()) {
        std::fprintf(stderr, "tkxsim serve: the kit folder cannot be used (see the reason above)\n");
        return 1;
    }
    // A set the driver serves but the motion library refuses is served (the
    // driver-package client takes it), with a warning.
    if (std::string why = host->LibraryRefusal(); !why.empty()) {
        std::fprintf(stderr, "tkxsim serve: warning: AXC_Init refuses %s: %s\n", cards.c_str(), why.c_str());
    }
    // Any status answer within 2000 ms means another host serves the folder, so a second one is
    // refused before anything is started.
    if (std::string reply; tkx::sim::ControlRequest("status", &reply, 2000)) {
        std::fprintf(stderr, "tkxsim serve: another card host already serves %s (`tkxsim stop` ends it)\n",
                     kit.c_str());
        return 1;
    }
    // Installed before Start: a signal that comes during start-up sets the flag, and the loop
    // below then ends at once and goes through the same shutdown.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // The port is there before the host answers: whoever sees the host
    // (`tkxsim wait`) finds the port too.
    std::string note = tkx::sim::PrepareServicePort();
    // When Start fails, the host is asked again: an answer means another host serves the folder,
    // otherwise the folder itself is reported as unusable.
    if (!host->Start()) {
        if (std::string reply; tkx::sim::ControlRequest("status", &reply, 2000)) {
            std::fprintf(stderr, "tkxsim serve: another card host already serves %s (`tkxsim stop` ends it)\n",
                         kit.c_str());
        } else {
            std::fprintf(stderr,
                         "tkxsim serve: cannot serve in %s: the folder is unusable (its dev/ and sim/ folders or "
                         "sockets cannot be made there; see any reason above)\n",
                         kit.c_str());
        }
        return 1;
    }
    std::printf("tkxsim: serving %d card(s) in %s\n", host->CardCount(), host->kitDir().c_str());
    std::printf("tkxsim: %s\n", note.c_str());
    // Flushed so that a reader of the output sees both lines while serve keeps running.
    std::fflush(stdout);
    while (!g_signalled && !host->StopRequested()) tkx::platform::SleepMs(50);
    // The card service of this kit folder serves these cards: it ends with them.
    tkx::sim::StopService();
    // Polling every 50 ms ends on a signal or on the host's own stop request (`tkxsim stop`); the
    // service is removed before the host stops.
    host->Stop();
    return 0;
}

// Waits until a card host serves the kit folder; the host writes the service
// port before it answers, so the port is there too.
int Wait(int argc, char** argv) {
    // SECONDS has passed CheckArguments (1..86400), so the deadline is at most 86 400 000 ms
    // ahead; the default is 30.
    const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 0) : 30;
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    const std::string kit = tkx::platform::KitHome();
    if (kit.empty()) {
        std::fprintf(stderr, "tkxsim wait: the kit folder cannot be used (see the reason above)\n");
        return 1;
    }
    // Each try waits up to 1000 ms. The host counts as serving only when its reply has a line
    // starting with "ok" after the first line.
    while (!g_signalled) {
        std::string reply;
        if (tkx::sim::ControlRequest("status", &reply, 1000) && reply.find("\nok") != std::string::npos) {
            std::string port;
            // Once a host answers, a missing port is a failure rather than a reason to keep
            // waiting.
            if (!tkx::sim::ServicePort(&port)) {
                std::fprintf(stderr, "tkxsim wait: a card host serves %s, but the card service has no port: %s\n",
                             kit.c_str(), port.c_str());
                return 1;
            }
            std::printf("tkxsim: a card host serves %s; card service port %s\n", kit.c_str(), port.c_str());
            return 0;
        }
        // The deadline is tested after each try, so at least one try is made.
        if (tkx::platform::MonotonicMs() >= deadline) break;
        tkx::platform::SleepMs(50);
    }
    // Reached at the deadline or on SIGINT; both give the same message and status 1.
    std::fprintf(stderr, "tkxsim wait: no card host serves %s after %ld s (start one with tkxsim serve --cards FILE &)\n",
                 kit.c_str(), seconds);
    return 1;
}

// The argument has passed CheckArguments as start, stop or status, so anything other than start or
// stop shows the status.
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
    // INTERVAL_MS and SECONDS are argv[4] and argv[5], as in the form "CARD AXIS [INTERVAL_MS]
    // [SECONDS]", and have been range-checked.
    long interval = argc > 4 ? std::strtol(argv[4], nullptr, 0) : 100;
    long seconds = argc > 5 ? std::strtol(argv[5], nullptr, 0) : 60;
    // watch repeats the host's "axis" request with the same CARD and AXIS.
    const std::string request = std::string("axis ") + argv[2] + " " + argv[3];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    while (!g_signalled) {
        std::string reply;
        // A failed request on any turn, even after earlier successes, is reported as no host.
        if (!tkx::sim::ControlRequest(request, &reply)) return NoHost();
        if (reply.rfind("ok ", 0) != 0) {
            // A Checked built from watch's own form lets Refused find the CARD and AXIS positions
            // in argv.
            Refused({Find("watch"), Find("watch")->args}, argc, argv, reply);
            return 1;
        }
        // Prints the reply without its "ok " prefix.
        std::fputs(reply.c_str() + 3, stdout);
        std::fflush(stdout);
        // The line that shows the axis stopped is printed before the loop ends, so the last line
        // shown is the standing axis.
        if (reply.find(" state=stopped") != std::string::npos) return 0;
        if (tkx::platform::MonotonicMs() >= deadline) return 0;
        tkx::platform::SleepMs(static_cast<uint32_t>(interval));
    }
    return 0;
}

// Shows a card's inputs and outputs each time they change, checked once per
// interval, for at most SECONDS (60).
int WatchIo(int argc, char** argv) {
    // INTERVAL_MS and SECONDS are argv[3] and argv[4], one place earlier than for watch, since
    // watchio has no AXIS.
    long interval = argc > 3 ? std::strtol(argv[3], nullptr, 0) : 100;
    long seconds = argc > 4 ? std::strtol(argv[4], nullptr, 0) : 60;
    const std::string request = std::string("io ") + argv[2];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    std::string last;
    while (!g_signalled) {
        std::string reply;
        if (!tkx::sim::ControlRequest(request, &reply)) return NoHost();
        if (reply.rfind("ok ", 0) != 0) {
            Refused({Find("watchio"), Find("watchio")->args}, argc, argv, reply);
            return 1;
        }
        // Every accepted reply starts with "ok " and last starts empty, so the first reply is
        // always printed; after that, only changes are printed.
        if (reply != last) {
            std::fputs(reply.c_str() + 3, stdout);
            std::fflush(stdout);
            last = reply;
        }
        // Ending at the deadline is a success (status 0), as it is for watch.
        if (tkx::platform::MonotonicMs() >= deadline) return 0;
        tkx::platform::SleepMs(static_cast<uint32_t>(interval));
    }
    return 0;
}

// The control line of `tkxsim journal [--card CARD] [--no-log] [--raw]`;
// false (with the message and the exit status) when an option is wrong.
bool JournalRequest(int argc, char** argv, std::string* line, int* exitCode) {
    *line = "journal";
    bool raw = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // "clear" is taken only as the sole argument; anywhere else it is an unexpected argument.
        if (a == "clear" && argc == 3) {
            *line = "journal clear";
            return true;
        }
        if (a == "--raw") {
            raw = true;
        } else if (a == "--no-log") {
            *line += " nolog";
        } else if (a == "--card" && i + 1 < argc) {
            const std::string card = argv[++i];
            // Finds the general CARD form (0..999); only the range is checked, so out is null.
            const Form* f = FormOf("CARD", "journal");
            if (!Number(card, f->max, nullptr)) {
                std::fprintf(stderr, "tkxsim journal: CARD \"%s\" is not %s\n", card.c_str(), f->expected);
                // The usage is printed, but the status is 1 for a bad value, while an unknown
                // option or a missing value gives 2.
                UsageOf("journal");
                *exitCode = 1;
                return false;
            }
            *line += " card=" + card;
        } else {
            if (a == "--card") {
                std::fprintf(stderr, "tkxsim journal: CARD missing\n");
            } else {
                std::fprintf(stderr, "tkxsim journal: unexpected argument \"%s\"\n", a.c_str());
            }
            *exitCode = UsageOf("journal");
            return false;
        }
    }
    // " named" is added unless --raw, asking for register names next to the offsets, as the
    // command's help describes.
    if (!raw) *line += " named";
    return true;
}

}  // namespace

// With no command, the usage goes to stderr and the status is 2.
int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help") return Help("");
    if (name == "--version") {
        std::printf("tkxsim %s (TKX kit)\n", TKX_VERSION);
        return 0;
    }
    // help takes at most one command name.
    if (name == "help") {
        if (argc > 3) return UsageOf("help");
        return Help(argc == 3 ? argv[2] : "");
    }
    const Command* command = Find(name);
    // An unknown name that starts with '-' is refused here; any other unknown name is sent to the
    // host as a request.
    if (command == nullptr && !name.empty() && name[0] == '-') {
        std::fprintf(stderr, "tkxsim: unknown option \"%s\" (tkxsim --help lists the commands)\n", name.c_str());
        return 2;
    }
    int badArguments = 0;
    // An unknown command gets an empty Checked, and only the messages below use it.
    const Checked checked = command ? CheckedForm(*command, argc, argv) : Checked{};
    // serve checks its options itself.
    if (command != nullptr && name != "serve" && !CheckArguments(checked, argc, argv, &badArguments)) {
        return badArguments;
    }
    if (name == "serve") return Serve(argc, argv);
    // wait, watch and watchio handle only SIGINT, which lets their loops end with their own
    // message and status.
    if (name == "wait") {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        return Wait(argc, argv);
    }
    if (name == "service") return Service(argc, argv);
    if (name == "watch" || name == "watchio") {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        return name == "watch" ? Watch(argc, argv) : WatchIo(argc, argv);
    }
    std::string line;
    if (name == "journal") {
        if (!JournalRequest(argc, argv, &line, &badArguments)) return badArguments;
    } else {
        // The request line is argv from the command name on, joined by spaces. For log, argv[2..4]
        // are PID, CARD and COUNT, and each argument from argv[5] is one line.
        for (int i = 1; i < argc; ++i) {
            if (i > 1) line += ' ';
            // The lines of a driver-log reply travel as one word each.
            line += name == "log" && i >= 5 ? tkx::sim::EncodeLogLine(argv[i]) : std::string(argv[i]);
        }
    }
    std::string reply;
    // The host formats a whole journal before it answers: give it time.
    const uint32_t bound = name == "journal" ? 60000 : 5000;
    // With no answer, an unknown name is reported as an unknown command (status 2) rather than as
    // no host.
    if (!tkx::sim::ControlRequest(line, &reply, bound)) {
        if (command == nullptr) {
            std::fprintf(stderr, "tkxsim: unknown command \"%s\" (tkxsim --help lists them)\n", name.c_str());
            return 2;
        }
        return NoHost();
    }
    // The host's "error unknown request" for a name not listed here is also reported as an unknown
    // command.
    if (command == nullptr && reply.rfind("error unknown request", 0) == 0) {
        std::fprintf(stderr, "tkxsim: unknown command \"%s\" (tkxsim --help lists them)\n", name.c_str());
        return 2;
    }
    // Success is judged by the reply's last line, found as in Refused. Example: "card 0 ...\nok\n"
    // ends with "ok\n", so the whole reply goes to stdout.
    size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    last = last == std::string::npos ? 0 : last + 1;
    bool ok = reply.compare(last, 2, "ok") == 0;
    if (ok) {
        std::fputs(reply.c_str(), stdout);
    } else if (command != nullptr) {
        Refused(checked, argc, argv, reply);
    } else {
        std::fputs(reply.c_str(), stderr);
    }
    return ok ? 0 : 1;
}
