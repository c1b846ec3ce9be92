// Moves through a real start-up, as a user runs the kit: `tkxsim serve` in a
// process of its own (an eight-axis card, wall clock), the stand-in card
// service, and AXC_Init (mode 0: a driver-log fetch after every register
// request) in this process. Threads each move their own axis back to back
// with AXC_MoveAbsolute; for 4 processes of one thread each and for 1, 2, 4
// and 8 threads of this process it prints the moves per second of all
// workers together, the median and 99th-percentile move, the processor time
// of a move (of the moving threads: a figure a busy machine disturbs less than
// the others), and the moves
// refused (-6: the register mutex not obtained within its default 2 ms) or
// failed otherwise, and how many holds of the register mutex went through
// its queue (per 1,000 holds: a waiter queues after a quarter of its 2 ms
// bound, and while anyone is queued only the queue's head takes the lock),
// with the machine's load average beside each; then the goals, measured in
// this one run:
//
//   8 threads / 1 thread and 4 processes / 1 thread (moves per second) >= 0.5
//   99th-percentile move with 8 threads <= 1000 us
//   refused moves per 10,000 at 2..8 threads and 4 processes <= 1 (on a quiet
//   machine; <= 200, i.e. 2 %, with --load 16)
//
//   bench_served_moves [--seconds S] [--load N] [--workers LIST]
//
// S seconds per configuration (default 20); N busy processes started as an
// outside load for the whole run (default 0); LIST the configurations, comma
// separated, of "p4" (4 processes) and thread counts 1..8 (default
// p4,1,2,4,8). The serial part of a move sets the ceiling of the ratios: nine
// register writes, each with its driver-log fetch inside the register
// mutex's hold.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_kit.h"
#include "files.h"
#include "host.h"
#include "platform.h"
#include "service.h"
#include "ticket_lock.h"
#include "tkx/ravik.h"

namespace {

using tkx::bench::LoadAverage;

struct Result {
    uint64_t moves = 0;
    uint64_t refused = 0;
    uint64_t failed = 0;
    uint64_t cpuUs = 0;  // processor time of the moving threads
    std::vector<uint32_t> latencyUs;  // of every move
};

uint64_t ThreadCpuUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Moves one axis for the given time, as the register-path benchmark does
// (bench_moves): the same AXC_MoveAbsolute over and over.
void MoveFor(int32_t axis, double seconds, Result* out) {
    out->latencyUs.reserve(1u << 20);
    const uint64_t cpu0 = ThreadCpuUs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (auto now = std::chrono::steady_clock::now(); now < end;) {
        const int32_t r = AXC_MoveAbsolute(axis, 0.0, 20000.0, 2e5, 2e5, 0.0);
        const auto after = std::chrono::steady_clock::now();
        ++out->moves;
        if (r == -6) ++out->refused;
        if (r != 0 && r != -6) ++out->failed;
        out->latencyUs.push_back(static_cast<uint32_t>(
            std::min<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(after - now).count(), UINT32_MAX)));
        now = after;
    }
    out->cpuUs = ThreadCpuUs() - cpu0;
}

uint32_t Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// What one configuration gave, for the goals at the end.
struct Summary {
    double perSecond = 0;
    uint32_t p99Us = 0;
    double refusedPer10k = 0;
};

// The register mutex's lock words, mapped read-only to count its holds and
// tickets (nullptr when not mapped).
const tkx::platform::TicketWords* MapRegisterMutex() {
    const int fd = open(tkx::platform::KitPath("lock/mutex.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(tkx::platform::TicketWords), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const tkx::platform::TicketWords*>(p);
}

// Holds and tickets taken so far (both counters wrap).
struct LockCounts {
    uint32_t holds = 0;
    uint32_t tickets = 0;
};
LockCounts CountsOf(const tkx::platform::TicketWords* w) {
    if (w == nullptr) return {};
    return {__atomic_load_n(&w->holds, __ATOMIC_RELAXED), __atomic_load_n(&w->next, __ATOMIC_RELAXED)};
}
std::string QueuedPer1000(const tkx::platform::TicketWords* w, LockCounts before) {
    const LockCounts after = CountsOf(w);
    const uint32_t holds = after.holds - before.holds;
    if (w == nullptr || holds == 0) return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 1000.0 * static_cast<double>(after.tickets - before.tickets) / holds);
    return buf;
}

Summary Print(const std::string& what, double seconds, Result& r, const std::string& loadBefore,
              const std::string& queued) {
    const uint32_t median = Percentile(r.latencyUs, 0.5);
    const uint32_t p99 = Percentile(r.latencyUs, 0.99);
    Summary s;
    s.perSecond = static_cast<double>(r.moves) / seconds;
    s.p99Us = p99;
    s.refusedPer10k = r.moves == 0 ? 0.0 : 10000.0 * static_cast<double>(r.refused) / static_cast<double>(r.moves);
    const double cpuPerMove = r.moves == 0 ? 0.0 : static_cast<double>(r.cpuUs) / static_cast<double>(r.moves);
    std::printf("%-12s %10.0f %10u %10u %10.2f %10llu %9.2f %8llu %10s %12s %6s\n", what.c_str(), s.perSecond, median,
                p99, cpuPerMove, static_cast<unsigned long long>(r.refused), s.refusedPer10k,
                static_cast<unsigned long long>(r.failed), queued.c_str(), loadBefore.c_str(), LoadAverage().c_str());
    std::fflush(stdout);
    return s;
}

// The goals of this run, from the configurations it measured.
void PrintGoals(const std::map<std::string, Summary>& got, int load) {
    auto find = [&got](const char* key) -> const Summary* {
        auto it = got.find(key);
        return it == got.end() ? nullptr : &it->second;
    };
    const Summary* one = find("1");
    std::printf("\ngoals (load average now %s, %d busy processes):\n", LoadAverage().c_str(), load);
    auto ratio = [&](const char* key, const char* label) {
        const Summary* s = find(key);
        if (one == nullptr || s == nullptr || one->perSecond <= 0) return;
        const double r = s->perSecond / one->perSecond;
        std::printf("  %-34s %8.2f  (goal >= 0.50: %s)\n", label, r, r >= 0.5 ? "met" : "not met");
    };
    ratio("8", "8 threads / 1 thread");
    ratio("p4", "4 processes / 1 thread");
    if (const Summary* s = find("8")) {
        std::printf("  %-34s %8u  (goal <= 1000 us: %s)\n", "p99 move at 8 threads, us", s->p99Us,
                    s->p99Us <= 1000 ? "met" : "not met");
    }
    const double bound = load >= 16 ? 200.0 : 1.0;
    for (const char* key : {"2", "4", "8", "p4"}) {
        const Summary* s = find(key);
        if (s == nullptr) continue;
        const std::string label = std::string("refused per 10,000, ") + (key[0] == 'p' ? "4 processes" : key + std::string(" threads"));
        std::printf("  %-34s %8.2f  (goal <= %.0f: %s)\n", label.c_str(), s->refusedPer10k, bound,
                    s->refusedPer10k <= bound ? "met" : "not met");
    }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A child of `--child AXIS SECONDS FILE`: its own start-up, then FILE.ready
// made and FILE.go awaited (the start-ups never meet the moves of the
// others), one axis moved, the result written to FILE (moves, refused,
// failed, processor time, latencies).
int Child(int32_t axis, double seconds, const char* file) {
    const int32_t started = AXC_Init();
    if (started != 0) {
        std::fprintf(stderr, "axis %d: AXC_Init answered %d\n", axis, started);
        return 1;
    }
    if (FILE* ready = std::fopen((std::string(file) + ".ready").c_str(), "we")) std::fclose(ready);
    for (int i = 0; i < 60000 && !Exists(std::string(file) + ".go"); ++i) tkx::platform::SleepMs(1);
    Result r;
    MoveFor(axis, seconds, &r);
    AXC_Exit();
    FILE* f = std::fopen(file, "we");
    if (f == nullptr) return 1;
    const uint64_t head[5] = {r.moves, r.refused, r.failed, r.cpuUs, r.latencyUs.size()};
    bool ok = std::fwrite(head, sizeof head, 1, f) == 1 &&
              std::fwrite(r.latencyUs.data(), sizeof(uint32_t), r.latencyUs.size(), f) == r.latencyUs.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

// Starts a program; everything is made before the fork (this process may
// have threads).
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        return Child(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
    }
    double seconds = 20.0;
    int load = 0;
    std::string list = "p4,1,2,4,8";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--load") load = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--workers") list = argv[i + 1];
    }
    std::vector<std::string> configs;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string c = list.substr(at, comma - at);
        const int n = std::atoi(c.c_str());
        if (c != "p4" && (n < 1 || n > 8 || std::to_string(n) != c)) {
            std::fprintf(stderr, "--workers: p4 or a thread count 1..8, not \"%s\"\n", c.c_str());
            return 2;
        }
        configs.push_back(c);
        at = comma + 1;
    }
    tkx::bench::BenchKit kit;
    if (!kit.ok() || seconds <= 0) return 1;
    // The card service where the service client looks for it; tkxsim serve
    // writes its port.
    std::string programData = tkx::platform::KitPath("programdata");
    tkx::platform::SetEnvVar("programdata", programData);
    if (!tkx::platform::InstallExecutable(TKX_DERVAN_SERVER, programData + "\\Dervan.Server\\Debug\\DervanServer.exe")) {
        std::fprintf(stderr, "cannot install the card service\n");
        return 1;
    }
    const std::string cards = kit.path() + "/bench.cards";
    if (FILE* f = std::fopen(cards.c_str(), "we")) {
        std::fputs("card TKXD dial=0\n", f);
        std::fclose(f);
    }
    const pid_t host = Spawn({TKX_SIM_TOOL, "serve", "--cards", cards, "--clock", "wall"});
    std::string reply;
    bool up = false;
    for (int i = 0; i < 500 && !(up = tkx::sim::ControlRequest("status", &reply, 1000)); ++i) {
        tkx::platform::SleepMs(10);
    }
    if (!up) {
        std::fprintf(stderr, "tkxsim serve did not start\n");
        kill(host, SIGKILL);
        return 1;
    }
    std::vector<pid_t> busy;
    for (int i = 0; i < load; ++i) {
        pid_t p = fork();
        if (p == 0) {
            volatile uint64_t spins = 0;
            for (;;) spins = spins + 1;
        }
        busy.push_back(p);
    }
    std::printf("%d processors, %.0f s per configuration, %d busy processes\n",
                static_cast<int>(std::thread::hardware_concurrency()), seconds, load);
    std::printf("%-12s %10s %10s %10s %10s %10s %9s %8s %10s %12s %6s\n", "workers", "moves/s", "median us", "p99 us",
                "cpu us/move", "refused", "per 10k", "failed", "queued/1k", "load before", "after");

    // This process's start-up installs and starts the card service, which the
    // processes below then find running.
    const bool started = AXC_Init() == 0;
    if (!started) std::fprintf(stderr, "AXC_Init failed\n");
    const tkx::platform::TicketWords* mutexWords = MapRegisterMutex();
    std::map<std::string, Summary> got;
    for (const std::string& config : configs) {
        const std::string before = LoadAverage();
        const LockCounts counted = CountsOf(mutexWords);
        Result all;
        if (config == "p4") {
            // Four processes of their own, one axis each (axes 5..8: this
            // process keeps 1..4, idle meanwhile).
            std::vector<pid_t> children;
            for (int w = 0; w < 4; ++w) {
                const std::string file = kit.path() + "/child" + std::to_string(w);
                children.push_back(
                    Spawn({"/proc/self/exe", "--child", std::to_string(w + 5), std::to_string(seconds), file}));
            }
            // Every start-up done or failed (or 60 s gone), then all move at once.
            std::vector<int> ended(4, -1);  // wait status of a child that ended early
            for (int i = 0; i < 60000; ++i) {
                int ready = 0;
                for (int w = 0; w < 4; ++w) {
                    const auto k = static_cast<size_t>(w);
                    if (ended[k] == -1 && waitpid(children[k], &ended[k], WNOHANG) != children[k]) ended[k] = -1;
                    ready += ended[k] != -1 || Exists(kit.path() + "/child" + std::to_string(w) + ".ready") ? 1 : 0;
                }
                if (ready == 4) break;
                tkx::platform::SleepMs(1);
            }
            for (int w = 0; w < 4; ++w) {
                if (FILE* go = std::fopen((kit.path() + "/child" + std::to_string(w) + ".go").c_str(), "we")) std::fclose(go);
            }
            for (int w = 0; w < 4; ++w) {
                int status = ended[static_cast<size_t>(w)];
                if (status == -1) waitpid(children[static_cast<size_t>(w)], &status, 0);
                FILE* f = std::fopen((kit.path() + "/child" + std::to_string(w)).c_str(), "re");
                uint64_t head[5] = {};
                if (f != nullptr && std::fread(head, sizeof head, 1, f) == 1) {
                    all.moves += head[0];
                    all.refused += head[1];
                    all.failed += head[2];
                    all.cpuUs += head[3];
                    std::vector<uint32_t> lat(head[4]);
                    if (std::fread(lat.data(), sizeof(uint32_t), lat.size(), f) == lat.size()) {
                        all.latencyUs.insert(all.latencyUs.end(), lat.begin(), lat.end());
                    }
                } else {
                    std::fprintf(stderr, "process %d gave no result (wait status 0x%x)\n", w + 1,
                                 static_cast<unsigned>(status));
                }
                if (f != nullptr) std::fclose(f);
            }
            got[config] = Print("4 processes", seconds, all, before, QueuedPer1000(mutexWords, counted));
            continue;
        }
        if (!started) continue;
        const int threads = std::atoi(config.c_str());
        std::vector<Result> results(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&results, t, seconds] { MoveFor(t + 1, seconds, &results[static_cast<size_t>(t)]); });
        }
        for (auto& w : workers) w.join();
        for (auto& r : results) {
            all.moves += r.moves;
            all.refused += r.refused;
            all.failed += r.failed;
            all.cpuUs += r.cpuUs;
            all.latencyUs.insert(all.latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
        }
        got[config] = Print(config + (threads == 1 ? " thread" : " threads"), seconds, all, before,
                            QueuedPer1000(mutexWords, counted));
    }
    if (mutexWords != nullptr) munmap(const_cast<tkx::platform::TicketWords*>(mutexWords), sizeof(tkx::platform::TicketWords));
    if (started) AXC_Exit();
    PrintGoals(got, load);
    for (pid_t p : busy) kill(p, SIGKILL);
    for (pid_t p : busy) waitpid(p, nullptr, 0);
    tkx::platform::ScRemove("DervanServer", 3000);
    tkx::sim::ControlRequest("stop", &reply, 2000);
    int status = 0;
    waitpid(host, &status, 0);
    return 0;
}
