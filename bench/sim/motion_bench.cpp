// The motion engine's cost per card access: bringing a card of eight moving
// axes up to date by a millisecond (cruising, and S-curve moves with their
// phase changes), a status read while moving, and one step of an hour.
#include <benchmark/benchmark.h>

#include <memory>

#include "card.h"
#include "flash.h"

namespace {

using namespace tkx::sim;

constexpr uint32_t kRamp = 1u << 2, kContinuous = 1u << 5, kSCurve = 1u << 6;

std::unique_ptr<Card> EightAxes() {
    CardSpec spec = CardSpec::OfType(56, 0);
    spec.axes.resize(8);
    for (auto& a : spec.axes) {
        a.origin = 1 << 30;  // trip points the moves never reach
        a.positiveLimit = 0x7FFFFFF0;
        a.negativeLimit = -0x7FFFFFF0;
    }
    return std::make_unique<Card>(spec, std::make_shared<Flash>(), std::make_shared<Flash>());
}

// Starts a move on every axis: registers as the kit writes them for about
// 50000 pulses/s at 5e5 pulses/s^2 (jerk 2e7 for the S-curve).
void StartAll(Card& card, uint32_t mode, uint32_t count) {
    for (int k = 1; k <= 8; ++k) {
        const uint32_t b = static_cast<uint32_t>(k - 1) * 0x100;
        const std::pair<uint32_t, uint32_t> regs[] = {
            {0x00, count}, {0x04, 81},  {0x08, 4071}, {0x0c, 81},   {0x10, 40713}, {0x14, 1628532},
            {0x18, 3197},  {0x1c, 82},  {0x20, 40713}, {0x40, 590}, {0x44, 3562},  {0x48, 3562},
            {0x4c, 590},
        };
        for (const auto& [r, v] : regs) card.Write(b + r, v);
        uint32_t s = 0;
        card.Read(b + 0x38, &s);
        card.Write(b + 0x60, s ^ mode);
        card.Read(b + 0x38, &s);
        card.Write(b + 0x60, ~s & 1u);
    }
}

void BM_AdvanceCruising(benchmark::State& state) {
    auto card = EightAxes();
    StartAll(*card, kRamp | kContinuous, 0x7FFFFFFF);
    uint64_t now = 1000000;
    card->Advance(now);
    for (auto _ : state) {
        now += 1000;
        card->Advance(now);
    }
}
BENCHMARK(BM_AdvanceCruising);

void BM_AdvanceSCurveMoves(benchmark::State& state) {
    auto card = EightAxes();
    uint64_t now = 0;
    for (auto _ : state) {
        if (!card->axis(1)->moving()) {
            state.PauseTiming();
            StartAll(*card, kRamp | kSCurve, 20000);
            state.ResumeTiming();
        }
        now += 1000;
        card->Advance(now);
    }
}
BENCHMARK(BM_AdvanceSCurveMoves);

void BM_StatusReadWhileMoving(benchmark::State& state) {
    auto card = EightAxes();
    StartAll(*card, kRamp | kContinuous, 0x7FFFFFFF);
    uint64_t now = 0;
    for (auto _ : state) {
        uint32_t v = 0;
        card->Advance(++now);
        card->Read(0x43c, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_StatusReadWhileMoving);

void BM_AnHourInOneStep(benchmark::State& state) {
    auto card = EightAxes();
    uint64_t now = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StartAll(*card, kRamp | kContinuous, 0x7FFFFFFF);
        state.ResumeTiming();
        now += 3600ull * 1000000;
        card->Advance(now);
        state.PauseTiming();
        for (int k = 1; k <= 8; ++k) card->Write(static_cast<uint32_t>(k - 1) * 0x100 + 0x60, 0x2);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AnHourInOneStep);

}  // namespace

BENCHMARK_MAIN();
