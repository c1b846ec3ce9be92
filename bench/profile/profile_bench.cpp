// The S-curve search: its worst cases (a velocity range of billions with a
// distance it can never meet) against ordinary moves. Every case reports the
// halvings it ran ("halvings") beside the count the search allows
// ("allowed" = trunc(vm - vs)): the search ends once its interval stops
// shrinking, so its time is bounded by about 2100 halvings whatever the range.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

using namespace tkx::core;

namespace {

struct Case {
    double vs, vm, a, j, d;
};

void Run(benchmark::State& state, Case c) {
    uint32_t halvings = 0;
    for (auto _ : state) {
        const profile::SCurveResult r = profile::CalcSCurve(c.vs, c.vm, c.vs, c.a, c.j, c.d);
        benchmark::DoNotOptimize(r);
        halvings = r.halvings;
    }
    state.counters["halvings"] = halvings;
    state.counters["allowed"] = std::trunc(c.vm - c.vs);
}

// Ordinary moves: a full profile and a short move found by bisection.
BENCHMARK_CAPTURE(Run, full_profile, Case{100, 10000, 10000, 100000, 1e6});
BENCHMARK_CAPTURE(Run, bisection_short_move, Case{100, 10000, 10000, 100000, 100});
// Large ranges that settle.
BENCHMARK_CAPTURE(Run, bisection_range_2e9, Case{0, 2e9, 1e3, 1e-6, 1e9});
// Worst cases: the distance can never be met, so the search runs until its
// interval no longer changes; down to 0 it passes the subnormal numbers.
BENCHMARK_CAPTURE(Run, worst_range_4e9, Case{0, 4e9, 1000, 1000, -100});
BENCHMARK_CAPTURE(Run, worst_range_1e15, Case{0, 1e15, 1000, 1000, -100});
BENCHMARK_CAPTURE(Run, worst_range_1e300, Case{0, 1e300, 1000, 1000, -100});
BENCHMARK_CAPTURE(Run, worst_from_100_range_4e9, Case{100, 4e9, 1000, 1000, -100});

// The whole S-curve profile set-up of one axis, registers staged.
void SetMoveProfile(benchmark::State& state) {
    MCCP_ResetState();
    MCCP_ClearShadows();
    g_state.axisConfig[0].cardNo = 1;
    g_state.axisConfig[0].axisId = 1;
    g_state.axisCount.store(1);
    AxisShd(1).Stage(axreg::kPulseCount, 5000);
    for (auto _ : state) {
        MCCP_SetMoveProfile(1, 0, 100.0, 10000.0, 10000.0, 10000.0, 100000.0);
        benchmark::DoNotOptimize(AxisShd(1).reg);
    }
}
BENCHMARK(SetMoveProfile);

}  // namespace

BENCHMARK_MAIN();
