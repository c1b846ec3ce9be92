// One register read through COM_CLI_ReadCardReg (mode 1024, so no driver-log
// fetch) against the virtual card host, next to a bare request of the same
// size over the same device socket; prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "bench_kit.h"
#include "host.h"
#include "platform.h"
#include "tkx/tolvane.h"

namespace {

tkx::sim::Host* g_host = nullptr;

CliCmdBlock ReadBlock() {
    CliCmdBlock b;
    std::memset(&b, 0, sizeof b);
    b.command = 3;
    b.paramCount = 2;
    b.params[0] = 1;
    b.params[1] = 0x884;
    return b;
}

void BM_ComCliReadCardReg(benchmark::State& state) {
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

void BM_BareRequest(benchmark::State& state) {
    // The same 2128-byte request straight through the platform layer, on the
    // socket of the same device (this process is registered with it).
    tkx::platform::OpenError err;
    auto dev = tkx::platform::DeviceOpen(g_host->DevicePath(0), &err);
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

// Prints the usual table and keeps the time per iteration of each run.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    tkx::bench::BenchKit kit;
    if (!kit.ok()) {
        std::fprintf(stderr, "cannot make a kit folder\n");
        return 1;
    }
    tkx::sim::Host host({tkx::sim::CardSpec::OfModel(tkx::sim::Model::TKXA, 0)});
    if (!host.Start() || COM_CLI_Init(1024, static_cast<uint32_t>(getpid())) != 0) {
        std::fprintf(stderr, "cannot start the virtual card or the client\n");
        return 1;
    }
    g_host = &host;
    host.ClearJournal();
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // The journal keeps every request; a long run would grow it without end.
    host.ClearJournal();
    COM_CLI_Exit();
    host.Stop();

    auto client = collector.times.find("BM_ComCliReadCardReg");
    auto bare = collector.times.find("BM_BareRequest");
    if (client != collector.times.end() && bare != collector.times.end() && bare->second > 0) {
        std::printf("ratio COM_CLI_ReadCardReg / bare request: %.3f\n", client->second / bare->second);
    }
    return 0;
}
