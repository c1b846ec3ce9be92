// The register requests of the retain memory commands, counted in the virtual
// card's journal (client in mode 1024: no driver-log fetch; in mode 0, as
// AXC_Init opens it, every successful request is followed by one fetch):
//
// - one word read: the idle wait, command, address and start, the second
//   wait and the read of the data register: 6 requests when the card is idle;
// - one word write over a word that is not erased: the sector's 1024 words
//   read (6 each), its erase, 1024 programs, each with its write enable and
//   status reads (about 19 each), and the sector read back (6 a word): some
//   31000 requests;
// - one word write over an erased word: its read and one program.
//
// Times are wall times on a virtual card whose flash takes as long as a real
// one (40 us a program, 45 ms an erase).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_kit.h"
#include "core/dio.h"
#include "core/portal.h"
#include "core/retain.h"
#include "core/shadow.h"
#include "core/state.h"
#include "host.h"
#include "platform.h"
#include "tkx/tolvane.h"

namespace {

using namespace tkx;
using namespace tkx::core;

// One TKXC card on dial 0 as start-up files it.
void FileCard() {
    MCCP_ResetState();
    MCCP_ClearShadows();
    CardInfo& info = g_state.cardInfo[0];
    info.firmwareType = info.physicalType = kTypeTKXC;
    g_state.cardEntry[0].devIndex = 0;
    g_state.cardEntry[0].typeWord = kTypeTKXC << 8;
    for (int32_t k = 1; k <= 4; ++k) {
        AxisConfig& a = g_state.axisConfig[k - 1];
        a.cardNo = 1;
        a.axisId = (kTypeTKXC << 8) << 16 | static_cast<uint32_t>(k);
    }
    g_state.axisCount.store(4);
    g_state.cardCount.store(1);
    g_nInitState.store(kInitDone);
}

size_t RequestsOf(const sim::Host& host, uint32_t pid) {
    size_t n = 0;
    for (const auto& e : host.Journal())
        if (e.pid == pid && e.kind == sim::AccessKind::Request) ++n;
    return n;
}

enum Kind { kRead = 0, kRewrite = 1, kErasedWrite = 2 };

// range(0): client mode; range(1): the command (Kind).
void BM_RetainRequests(benchmark::State& state) {
    const uint32_t mode = static_cast<uint32_t>(state.range(0));
    const Kind kind = static_cast<Kind>(state.range(1));
    sim::HostOptions options;
    options.control = false;
    options.wallClock = true;
    sim::Host host({sim::CardSpec::OfType(kTypeTKXC, 0)}, options);
    const uint32_t pid = platform::CurrentProcessId();
    if (!host.Start() || COM_CLI_Init(mode, pid) != 0 || !DIO_OpenMutex()) {
        state.SkipWithError("cannot start the virtual card or the client");
        return;
    }
    FileCard();
    constexpr uint32_t kAddress = 0x20008;
    host.FlashStore(0, 'B', kAddress, 0x1234);  // not erased: a write rewrites
    size_t commands = 0, requests = 0;
    uint32_t value = 0;
    for (auto _ : state) {
        if (kind == kErasedWrite) {
            state.PauseTiming();
            host.FlashStore(0, 'B', kAddress, 0xFFFFFFFFu);
            state.ResumeTiming();
        }
        host.ClearJournal();
        CmdBlock b = MakeCmdBlock(kind == kRead ? CMD_ReadRetainValue : CMD_WriteRetainValue, 1);
        b.SetParamU32(0, kAddress);
        b.SetParamU32(4, ++value);
        if (MCCP_CmdPortal(&b) != 0) {
            state.SkipWithError("the retain command failed");
            break;
        }
        state.PauseTiming();
        requests += RequestsOf(host, pid);
        ++commands;
        state.ResumeTiming();
    }
    state.counters["requests"] = commands ? static_cast<double>(requests) / commands : 0.0;
    g_nInitState.store(kInitNone);
    DIO_CloseMutex();
    COM_CLI_Exit();
    host.Stop();
    MCCP_ResetState();
}
BENCHMARK(BM_RetainRequests)
    ->ArgNames({"mode", "cmd"})
    ->Args({1024, kRead})
    ->Args({0, kRead})
    ->Args({1024, kErasedWrite})
    ->Args({1024, kRewrite})
    ->Args({0, kRewrite})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tkx::bench::RunInKit(argc, argv); }
