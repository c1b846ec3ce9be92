// The register request path against what it is built from, each a ratio
// measured in one run. The virtual card host runs in a process of its own;
// a request runs in the requesting thread on the cards' shared state:
//
// - a bare register request (2128 bytes through the platform layer, the
//   card's behaviour run in this thread) against a shared-memory round trip
//   of the same size between two processes of this benchmark (a
//   spin-then-futex doorbell each way, no card behind it): the cost a request
//   had while it crossed to a host thread;
// - COM_CLI_ReadCardReg in mode 1024 (no driver-log fetch) against the bare
//   request;
// - the host's read throughput with 8 clients (threads, each with its own
//   device handle) against 1 client. A card is one device whose registers
//   are reached one at a time (the host keeps a lock per card), so the
//   clients read cards of their own, as applications driving several cards
//   do; client i reads card i % 4 + 1 (four cards, the most the kit drives)
//   (a card's own lock orders its requests).
//   For reference the same is measured for the echo alone (n clients, each
//   with an echo process of its own): how far round trips between processes
//   scale on this machine at all.
//
// The two latency ratios are measured with this process on one processor and
// the other side (echo or host) on another, the same two for both, so that
// where the scheduler happens to put the processes does not enter the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_kit.h"
#include "futex.h"
#include "host.h"
#include "platform.h"
#include "tkx/tolvane.h"

namespace {

using namespace tkx::platform::shared;

std::vector<std::string> g_devices;  // of cards 1..4
pid_t g_hostPid = -1;
constexpr int kCards = 4;  // the most axis cards the kit drives

CliCmdBlock ReadBlock() {
    CliCmdBlock b;
    std::memset(&b, 0, sizeof b);
    b.command = 3;
    b.paramCount = 2;
    b.params[0] = 1;
    b.params[1] = 0x884;
    return b;
}

// ---- A shared-memory round trip between two processes ----------------------

struct EchoPage {
    uint32_t state;  // 0 idle, 1 posted, 2 replied, 3 end
    uint32_t serverSleeping;
    uint32_t clientSleeping;
    uint32_t pad;
    unsigned char data[2128];
};

constexpr int kEchoes = 8;        // echo sides, for the machine's own throughput
EchoPage* g_echo = nullptr;       // kEchoes pages
pid_t g_echoServer[kEchoes] = {};  // [0] serves the latency benchmark

// Puts every thread of process pid (0: this one) on processor cpu, or on
// every processor of the machine when cpu < 0. New threads inherit it.
void Pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < n && c < CPU_SETSIZE; ++c) {
        if (cpu < 0 || c == cpu) CPU_SET(static_cast<int>(c), &set);
    }
    if (pid == 0) {
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const int tid = std::atoi(e->d_name);
            if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
        }
        closedir(d);
    }
}

// The latency benchmarks: this process on the first processor, the echo
// side and the host on the second. The throughput frees them all again.
void PinForLatency() {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    Pin(0, 0);
    Pin(g_echoServer[0], 1);
    Pin(g_hostPid, 1);
}

void Unpin() {
    Pin(0, -1);
    Pin(g_hostPid, -1);
    for (pid_t e : g_echoServer) Pin(e, -1);
}


// Spins while word holds `while`, reading the clock once per 64 looks and
// yielding after 20 us, as the request path does; then sleeps. spinUs bounds
// the spin.
uint32_t SpinThenSleep(uint32_t& word, uint32_t& sleeping, uint32_t value, uint64_t spinUs) {
    const uint64_t start = NowUs();
    uint32_t st;
    for (unsigned spins = 1; (st = Load(word)) == value; ++spins) {
        if (spins % 64 != 0) {
            CpuRelax();
            continue;
        }
        const uint64_t now = NowUs();
        if (now < start + spinUs) {
            if (now >= start + 20) std::this_thread::yield();
            continue;
        }
        Store(sleeping, 1);
        if (Load(word) == value) FutexWait(word, value, 50000);
        Store(sleeping, 0);
    }
    return st;
}

// The echo side: waits for a post (spin as the host does, then futex), copies
// the data (as a host reads a request and writes its answer), answers.
[[noreturn]] void EchoServe(EchoPage& p) {
    unsigned char local[sizeof p.data];
    while (true) {
        uint32_t st;
        while ((st = Load(p.state)) != 1 && st != 3) {
            SpinThenSleep(p.state, p.serverSleeping, st, 200);
        }
        if (st == 3) _exit(0);
        std::memcpy(local, p.data, sizeof local);
        local[2056] ^= 1;
        std::memcpy(p.data, local, sizeof local);
        Store(p.state, 2);
        if (Load(p.clientSleeping)) FutexWake(p.state);
    }
}

// One round trip through page p, the client side as a request does it.
void RoundTrip(EchoPage& p, CliCmdBlock& b) {
    std::memcpy(p.data, &b, sizeof b);
    Store(p.state, 1);
    if (Load(p.serverSleeping)) FutexWake(p.state);
    SpinThenSleep(p.state, p.clientSleeping, 1, 100);
    std::memcpy(&b, p.data, sizeof b);
}

void BM_SharedMemoryRoundTrip(benchmark::State& state) {
    PinForLatency();
    CliCmdBlock b = ReadBlock();
    for (auto _ : state) {
        RoundTrip(g_echo[0], b);
        benchmark::DoNotOptimize(b.reply[0]);
    }
}
BENCHMARK(BM_SharedMemoryRoundTrip);

// The machine's own scaling, for the host's throughput to be read against:
// n clients each with an echo process of its own, round trips for a second.
// n threads each calling once(i) until a second has passed, per benchmark
// iteration: the counter requests_per_s is the calls that succeeded, in all.
template <typename Once>
void MeasureThroughput(benchmark::State& state, int n, Once once) {
    double total = 0, seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> done{0};
        std::vector<std::thread> threads;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                CliCmdBlock b = ReadBlock();
                uint64_t k = 0;
                while (!stop.load(std::memory_order_relaxed)) k += once(i, b) ? 1 : 0;
                done += k;
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stop = true;
        for (auto& t : threads) t.join();
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(w);
        total += static_cast<double>(done.load());
        seconds += w;
    }
    state.counters["requests_per_s"] = seconds > 0 ? total / seconds : 0;
}

void BM_EchoThroughput(benchmark::State& state) {
    Unpin();
    MeasureThroughput(state, static_cast<int>(state.range(0)), [](int i, CliCmdBlock& b) {
        RoundTrip(g_echo[i], b);
        return true;
    });
}
BENCHMARK(BM_EchoThroughput)->ArgName("pairs")->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(2);

// ---- Requests to the card host ------------------------------------------------

void BM_BareRequest(benchmark::State& state) {
    // The request COM_CLI_ReadCardReg sends, straight through the platform
    // layer on a handle of its own (this process is registered with the card).
    PinForLatency();
    auto dev = tkx::platform::DeviceOpen(g_devices[0], nullptr);
    if (dev == tkx::platform::kInvalidDevice) {
        state.SkipWithError("cannot open the device");
        return;
    }
    CliCmdBlock b = ReadBlock();
    for (auto _ : state) {
        uint32_t returned = 0;
        if (!tkx::platform::DeviceIoControl(dev, 0x222000, &b, sizeof b, sizeof b, &returned) ||
            returned != sizeof b) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(b.reply[0]);
    }
    tkx::platform::DeviceClose(dev);
}
BENCHMARK(BM_BareRequest);

void BM_ComCliReadCardReg(benchmark::State& state) {
    PinForLatency();
    CliCmdBlock b = ReadBlock();
    for (auto _ : state) {
        if (COM_CLI_ReadCardReg(&b) != 0) {
            state.SkipWithError("COM_CLI_ReadCardReg failed");
            break;
        }
        benchmark::DoNotOptimize(b.reply[0]);
    }
}
BENCHMARK(BM_ComCliReadCardReg);

// Reads of n clients side by side for a second: requests per second in all.
void BM_HostReadThroughput(benchmark::State& state) {
    Unpin();
    const int clients = static_cast<int>(state.range(0));
    std::vector<tkx::platform::DeviceHandle> handles;
    for (int i = 0; i < clients; ++i) {
        auto dev = tkx::platform::DeviceOpen(g_devices[static_cast<size_t>(i % kCards)], nullptr);
        if (dev == tkx::platform::kInvalidDevice) {
            state.SkipWithError("cannot open the device");
            for (auto h : handles) tkx::platform::DeviceClose(h);
            return;
        }
        handles.push_back(dev);
    }
    MeasureThroughput(state, clients, [&handles](int i, CliCmdBlock& b) {
        b.params[0] = static_cast<uint32_t>(i % kCards + 1);
        uint32_t returned = 0;
        return tkx::platform::DeviceIoControl(handles[static_cast<size_t>(i)], 0x222000, &b, sizeof b, sizeof b,
                                              &returned);
    });
    for (auto h : handles) tkx::platform::DeviceClose(h);
}
BENCHMARK(BM_HostReadThroughput)->ArgName("clients")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(2);

// Prints the usual table and keeps each run's time per iteration and counters.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto c = r.counters.find("requests_per_s");
            if (c != r.counters.end()) rates[r.benchmark_name()] = c->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> rates;
};

void Ratio(const std::map<std::string, double>& m, const char* a, const char* b, const char* what, const char* goal) {
    auto x = m.find(a), y = m.find(b);
    if (x != m.end() && y != m.end() && y->second > 0) {
        std::printf("ratio %s: %.3f (goal %s)\n", what, x->second / y->second, goal);
    }
}

}  // namespace

int main(int argc, char** argv) {
    tkx::bench::BenchKit kit;
    if (!kit.ok()) {
        std::fprintf(stderr, "cannot make a kit folder\n");
        return 1;
    }
    // The card host and the echo side, each a process of its own, started
    // before this process has any thread.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t hostPid = fork();
    g_hostPid = hostPid;
    if (hostPid == 0) {
        close(ready[0]);
        tkx::sim::HostOptions options;
        options.control = false;
        options.journalLimit = 1024;  // the benchmark reads it never
        std::vector<tkx::sim::CardSpec> cards;
        for (int dial = 0; dial < kCards; ++dial) cards.push_back(tkx::sim::CardSpec::OfModel(tkx::sim::Model::TKXA, dial));
        tkx::sim::Host host(cards, options);
        const char ok = host.Start() ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
        while (getppid() != 1) tkx::platform::SleepMs(100);  // ends with the benchmark
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    if (hostPid < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
        std::fprintf(stderr, "cannot start the virtual card host\n");
        return 1;
    }
    void* page = mmap(nullptr, sizeof(EchoPage) * kEchoes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 1;
    g_echo = static_cast<EchoPage*>(page);
    for (int i = 0; i < kEchoes; ++i) {
        g_echoServer[i] = fork();
        if (g_echoServer[i] == 0) EchoServe(g_echo[i]);
    }

    int status = 1;
    auto paths = tkx::platform::DeviceEnumerate(tkx::sim::ModelInterfaceClass(tkx::sim::Model::TKXA));
    if (paths.size() == kCards && COM_CLI_Init(1024, static_cast<uint32_t>(getpid())) == 0) {
        g_devices = paths;
        benchmark::Initialize(&argc, argv);
        Collector collector;
        benchmark::RunSpecifiedBenchmarks(&collector);
        benchmark::Shutdown();
        COM_CLI_Exit();
        Ratio(collector.times, "BM_BareRequest", "BM_SharedMemoryRoundTrip",
              "bare request / shared-memory round trip", "<= 0.3");
        Ratio(collector.times, "BM_ComCliReadCardReg", "BM_BareRequest", "COM_CLI_ReadCardReg (mode 1024) / bare request",
              "<= 1.1");
        Ratio(collector.rates, "BM_HostReadThroughput/clients:8/iterations:2/manual_time",
              "BM_HostReadThroughput/clients:1/iterations:2/manual_time", "host read throughput 8 clients / 1 client",
              ">= 4");
        Ratio(collector.rates, "BM_EchoThroughput/pairs:8/iterations:2/manual_time",
              "BM_EchoThroughput/pairs:1/iterations:2/manual_time",
              "the machine's own: echo throughput 8 pairs / 1 pair", "for reference");
        status = 0;
    } else {
        std::fprintf(stderr, "cannot open the virtual card\n");
    }
    for (int i = 0; i < kEchoes; ++i) {
        Store(g_echo[i].state, 3);
        FutexWake(g_echo[i].state);
        waitpid(g_echoServer[i], nullptr, 0);
    }
    kill(hostPid, SIGTERM);
    waitpid(hostPid, nullptr, 0);
    return status;
}
