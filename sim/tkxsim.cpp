// tkxsim: runs the virtual card host of a card-set file, or talks to the host
// that serves the current kit folder (TKX_HOME).
//
//   tkxsim serve --cards FILE [--clock wall|stepped]
//   tkxsim status | peek CARD REG | poke CARD REG VALUE | write CARD REG VALUE |
//          axis CARD AXIS | watch CARD AXIS [INTERVAL_MS] [SECONDS] | journal [clear] |
//          fault ... | input CARD AXIS NAME 0|1 | trips CARD AXIS ... | preset CARD AXIS S |
//          clock [step US] | boardcount MODEL N|off [PID] | flash CARD A|B ADDR [VALUE] |
//          log PID CARD COUNT [LINE ...] | registrations | stop |
//          ginput CARD N 0|1 | analog CARD CH VALUE | io CARD | watchio CARD [MS] [SECONDS] |
//          filter CARD [refuse=0|1] [wrong=0|1] [delay=READS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"
#include "platform.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: tkxsim serve --cards FILE [--clock wall|stepped]\n"
                 "       tkxsim status | peek CARD REG | poke CARD REG VALUE | write CARD REG VALUE\n"
                 "       tkxsim axis CARD AXIS | watch CARD AXIS [INTERVAL_MS] [SECONDS] | journal [clear]\n"
                 "       tkxsim fault add [pid=P] [card=C] [command=N] [reg=R] [skip=N] [times=N|all]\n"
                 "                  [action=fail|short|open] [value=V] | fault remove ID | fault clear\n"
                 "       tkxsim input CARD AXIS origin|plimit|nlimit|alarm|special|inp|srdy 0|1\n"
                 "       tkxsim trips CARD AXIS [origin=P|none] [owidth=N] [plimit=P|none] [nlimit=P|none]\n"
                 "       tkxsim preset CARD AXIS S | ginputs CARD MASK | sysalarm CARD LEVELS | clock [step US]\n"
                 "       tkxsim boardcount MODEL N|off [PID] | flash CARD A|B ADDRESS [VALUE]\n"
                 "       tkxsim log PID CARD COUNT [LINE ...] | registrations | stop\n"
                 "       tkxsim ginput CARD INPUT 0|1 | analog CARD CHANNEL VALUE | io CARD\n"
                 "       tkxsim watchio CARD [INTERVAL_MS] [SECONDS]\n"
                 "       tkxsim filter CARD [refuse=0|1] [wrong=0|1] [delay=READS]\n"
                 "Cards are numbered from 0 in the card set, axes from 1 on their card.\n");
    return 2;
}

int Serve(int argc, char** argv) {
    std::string cards;
    bool wall = true;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cards" && i + 1 < argc) {
            cards = argv[++i];
        } else if (a == "--clock" && i + 1 < argc) {
            std::string c = argv[++i];
            if (c != "wall" && c != "stepped") return Usage();
            wall = c == "wall";
        } else {
            return Usage();
        }
    }
    if (cards.empty()) return Usage();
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
    if (!host->Start()) {
        std::fprintf(stderr, "tkxsim: cannot serve in %s (unusable, or another host serves it)\n",
                     host->kitDir().empty() ? "(no kit folder)" : host->kitDir().c_str());
        return 1;
    }
    std::printf("tkxsim: serving %d card(s) in %s\n", host->CardCount(), host->kitDir().c_str());
    std::fflush(stdout);
    while (!g_signalled && !host->StopRequested()) tkx::platform::SleepMs(50);
    host->Stop();
    return 0;
}

// Shows an axis once per interval until it stands (or the time is up).
int Watch(int argc, char** argv) {
    if (argc < 4 || argc > 6) return Usage();
    char* end = nullptr;
    long interval = argc > 4 ? std::strtol(argv[4], &end, 10) : 100;
    if (argc > 4 && (*end != '\0' || interval < 1 || interval > 60000)) return Usage();
    long seconds = argc > 5 ? std::strtol(argv[5], &end, 10) : 60;
    if (argc > 5 && (*end != '\0' || seconds < 1 || seconds > 86400)) return Usage();
    const std::string request = std::string("axis ") + argv[2] + " " + argv[3];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    while (!g_signalled) {
        std::string reply;
        if (!tkx::sim::ControlRequest(request, &reply)) {
            std::fprintf(stderr, "tkxsim: no card host serves %s\n", tkx::platform::KitHome().c_str());
            return 1;
        }
        if (reply.rfind("ok ", 0) != 0) {
            std::fputs(reply.c_str(), stdout);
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
    if (argc < 3 || argc > 5) return Usage();
    char* end = nullptr;
    long interval = argc > 3 ? std::strtol(argv[3], &end, 10) : 100;
    if (argc > 3 && (*end != '\0' || interval < 1 || interval > 60000)) return Usage();
    long seconds = argc > 4 ? std::strtol(argv[4], &end, 10) : 60;
    if (argc > 4 && (*end != '\0' || seconds < 1 || seconds > 86400)) return Usage();
    const std::string request = std::string("io ") + argv[2];
    const uint64_t deadline = tkx::platform::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
    std::string last;
    while (!g_signalled) {
        std::string reply;
        if (!tkx::sim::ControlRequest(request, &reply)) {
            std::fprintf(stderr, "tkxsim: no card host serves %s\n", tkx::platform::KitHome().c_str());
            return 1;
        }
        if (reply.rfind("ok ", 0) != 0) {
            std::fputs(reply.c_str(), stdout);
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
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) return Usage();
    if (std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
    if (std::strcmp(argv[1], "watch") == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        return Watch(argc, argv);
    }
    if (std::strcmp(argv[1], "watchio") == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        return WatchIo(argc, argv);
    }
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    std::string reply;
    if (!tkx::sim::ControlRequest(line, &reply)) {
        std::fprintf(stderr, "tkxsim: no card host serves %s\n", tkx::platform::KitHome().c_str());
        return 1;
    }
    std::fputs(reply.c_str(), stdout);
    size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    last = last == std::string::npos ? 0 : last + 1;
    return reply.compare(last, 2, "ok") == 0 ? 0 : 1;
}
