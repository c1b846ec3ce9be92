// AXC_Init with 1 and with 5 virtual cards, the stand-in card service already
// running, against the identification waits start-up must make (20 ms before
// the first and after each of the 2n identification steps: 20 ms x (2n+1)).
// Each iteration times one AXC_Init; AXC_Exit follows untimed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "host.h"
#include "kit_fixture.h"
#include "service_fixture.h"
#include "tkx/ravik.h"

namespace {

tkx::test::TempKit* g_kit = nullptr;

void BM_AxcInit(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    std::vector<tkx::sim::CardSpec> set;
    const tkx::sim::Model models[] = {tkx::sim::Model::TKXA, tkx::sim::Model::TKXB, tkx::sim::Model::TKXC,
                                      tkx::sim::Model::TKXD, tkx::sim::Model::TKXE};
    for (int i = 0; i < cards; ++i) set.push_back(tkx::sim::CardSpec::OfModel(models[i % 5], static_cast<uint8_t>(i)));
    tkx::sim::HostOptions options;
    options.control = false;
    tkx::sim::Host host(set, options);
    tkx::test::ServiceKit service(*g_kit);
    if (!host.Start() || AXC_Init() != 0) {  // the first start also starts the service
        state.SkipWithError("cannot start the virtual cards or the service");
        return;
    }
    AXC_Exit();
    host.ClearJournal();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t r = AXC_Init();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (r != 0) {
            state.SkipWithError("AXC_Init failed");
            break;
        }
        AXC_Exit();
    }
    const double mandated = 0.020 * (2 * cards + 1);
    state.counters["mandated_ms"] = mandated * 1000.0;
    // Requests per AXC_Init (the driver-log fetches of mode 0 among them).
    state.counters["requests"] = static_cast<double>(host.Accesses(tkx::sim::AccessKind::Request).size()) /
                                 static_cast<double>(state.iterations());
    host.Stop();
}
BENCHMARK(BM_AxcInit)->ArgName("cards")->Arg(1)->Arg(5)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            auto m = r.counters.find("mandated_ms");
            if (m != r.counters.end() && m->second > 0) {
                ratios.push_back({r.benchmark_name(), r.GetAdjustedRealTime() / m->second});
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<std::pair<std::string, double>> ratios;
};

}  // namespace

int main(int argc, char** argv) {
    tkx::test::TempKit kit;
    g_kit = &kit;
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    for (const auto& [name, ratio] : collector.ratios) {
        std::printf("ratio %s / identification waits: %.3f (goal <= 1.3)\n", name.c_str(), ratio);
    }
    return 0;
}
