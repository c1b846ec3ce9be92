// The register requests of one AXC_MoveLinear of two and of eight axes,
// counted in the virtual card's journal, with the client in mode 1024 (no
// driver-log fetch) and in mode 0 (a driver-log fetch after every successful
// register request, as AXC_Init opens it), against the minimum the line
// implies per axis: the admission reads the handwheel register and the status
// (2), the handler the counter and the status (2), the set-up the read-back
// (1), the flush sends the seven registers of a constant-speed or trapezoid
// share (count, start, drive and end speed, acceleration, multiplier,
// deceleration), and the start reads the read-back twice and writes the
// command word twice (4): 16 per axis, 32 for two axes and 128 for eight;
// twice that with the driver-log fetch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_kit.h"
#include "core/dio.h"
#include "core/shadow.h"
#include "core/state.h"
#include "host.h"
#include "platform.h"
#include "tkx/ravik.h"
#include "tkx/tolvane.h"

namespace {

using namespace tkx;
using namespace tkx::core;

// Files one card of type 56 (8 axes) at dial 0 as start-up files it.
void FileCard() {
    MCCP_ResetState();
    MCCP_ClearShadows();
    CardInfo& info = g_state.cardInfo[0];
    info.physicalNo = 0;
    info.firmwareType = info.physicalType = 56;
    CardEntry& e = g_state.cardEntry[0];
    e.devIndex = 0;
    e.typeWord = 56u << 8;
    for (int32_t k = 1; k <= 8; ++k) {
        AxisConfig& a = g_state.axisConfig[k - 1];
        a.cardNo = 1;
        a.devIndex = 0;
        a.axisId = e.typeWord << 16 | static_cast<uint32_t>(k);
    }
    g_state.axisCount.store(8);
    g_state.cardCount.store(1);
    g_nInitState.store(kInitDone);
}

size_t RequestsOf(const sim::Host& host, uint32_t pid) {
    size_t n = 0;
    for (const auto& e : host.Journal())
        if (e.pid == pid && e.kind == sim::AccessKind::Request) ++n;
    return n;
}

// range(0): client mode; range(1): axes of the line (2..8). Each line runs
// 100 pulses per axis, alternately forward and back, at a constant speed
// (range(2) 0) or with a trapezoid (1); the card's clock is stepped past its
// end outside the timing.
void BM_MoveLinearRequests(benchmark::State& state) {
    const uint32_t mode = static_cast<uint32_t>(state.range(0));
    const int32_t n = static_cast<int32_t>(state.range(1));
    const bool ramped = state.range(2) != 0;
    sim::HostOptions options;
    options.control = false;
    sim::Host host({sim::CardSpec::OfType(56, 0)}, options);
    const uint32_t pid = platform::CurrentProcessId();
    if (!host.Start() || COM_CLI_Init(mode, pid) != 0 || !DIO_OpenMutex()) {
        state.SkipWithError("cannot start the virtual card or the client");
        return;
    }
    FileCard();
    MultiParam axes{};
    for (int32_t k = 0; k < n; ++k) axes.iValue[k] = k + 1;
    size_t lines = 0, requests = 0;
    double sign = 1.0;
    for (auto _ : state) {
        MultiParam distance{};
        for (int32_t k = 0; k < n; ++k) distance.dValue[k] = sign * 100.0;
        if (AXC_MoveLinear(n, axes, distance, 0.0, 20000.0, ramped ? 2e5 : 0.0,
                           ramped ? 2e5 : 0.0, 0.0, 1) != 0) {
            state.SkipWithError("AXC_MoveLinear failed");
            break;
        }
        state.PauseTiming();
        requests += RequestsOf(host, pid);
        ++lines;
        host.ClearJournal();
        host.StepClock(1000000);  // every axis arrives
        sign = -sign;
        state.ResumeTiming();
    }
    const double perLine = lines ? static_cast<double>(requests) / lines : 0.0;
    const double minimum = 16.0 * n * (mode == 0 ? 2.0 : 1.0);
    state.counters["requests"] = perLine;
    state.counters["minimum"] = minimum;
    state.counters["excess"] = perLine - minimum;
    g_nInitState.store(kInitNone);
    DIO_CloseMutex();
    COM_CLI_Exit();
    host.Stop();
    MCCP_ResetState();
}
BENCHMARK(BM_MoveLinearRequests)
    ->ArgNames({"mode", "axes", "ramp"})
    ->Args({1024, 2, 0})
    ->Args({1024, 8, 0})
    ->Args({1024, 8, 1})
    ->Args({0, 2, 0})
    ->Args({0, 8, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return tkx::bench::RunInKit(argc, argv); }
