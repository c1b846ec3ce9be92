// Two costs of the single-axis moves:
//
// - The register requests one AXC_MoveAbsolute sends to the card, counted in
//   the virtual card's journal, with the client in mode 1024 (no driver-log
//   fetch) and in mode 0 (a driver-log fetch after every successful register
//   request, as AXC_Init opens it), against the minimum the command path
//   implies: the admission reads the handwheel register and the status (2),
//   the handler the counter, the status and the read-back (3), the flush
//   sends the registers the set-up stages (7 for a trapezoid or a constant
//   speed, 12 for an S-curve), and the start reads the read-back twice and
//   writes the command word twice (4): 16, or 21 for an S-curve; twice that
//   with the driver-log fetch.
// - The share of moves refused (-6: the register mutex not obtained within
//   its default 2 ms) while 1, 2, 4 or 8 threads, or 4 processes, each move
//   their own axis of one card with AXC_MoveAbsolute for two seconds; 0 on an
//   idle machine.
// - The processor time an idle work thread costs, as a share of one core
//   (process CPU time over wall time while nothing else runs), on a full
//   table of 32 axes, before and after a homing (which makes every pass scan
//   the homing flags).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_kit.h"
#include "core/dio.h"
#include "core/shadow.h"
#include "core/state.h"
#include "core/workthread.h"
#include "host.h"
#include "platform.h"
#include "tkx/ravik.h"
#include "tkx/tolvane.h"

namespace {

using namespace tkx;
using namespace tkx::core;

// Files the cards of a card set as start-up files them (cards on dials 0..n-1).
void FileCards(const std::vector<uint32_t>& types) {
    MCCP_ResetState();
    MCCP_ClearShadows();
    int32_t axes = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        const uint32_t card = static_cast<uint32_t>(i) + 1;
        CardInfo& info = g_state.cardInfo[i];
        info.physicalNo = static_cast<uint8_t>(i);
        info.firmwareType = info.physicalType = static_cast<uint8_t>(types[i]);
        CardEntry& e = g_state.cardEntry[i];
        e.devIndex = static_cast<uint32_t>(i);
        e.typeWord = types[i] << 8 | (card - 1);
        for (int32_t k = 1; k <= AxesOfType(types[i]); ++k) {
            AxisConfig& a = g_state.axisConfig[axes++];
            a.cardNo = static_cast<int32_t>(card);
            a.devIndex = e.devIndex;
            a.axisId = e.typeWord << 16 | static_cast<uint32_t>(k);
        }
    }
    g_state.axisCount.store(axes);
    g_state.cardCount.store(static_cast<int32_t>(types.size()));
    g_nInitState.store(kInitDone);
}

// Requests of this process in the host's journal.
size_t RequestsOf(const sim::Host& host, uint32_t pid, uint32_t* logFetches) {
    size_t n = 0;
    for (const auto& e : host.Journal()) {
        if (e.pid != pid || e.kind != sim::AccessKind::Request) continue;
        ++n;
        if (e.command == sim::kIoLog) ++*logFetches;
    }
    return n;
}

// One AXC_MoveAbsolute to where the axis stands (a count of 0 ends at once,
// so the next move is admitted): the whole path, profile and start included.
// range(0): client mode; range(1): 1 for an S-curve move.
void BM_MoveAbsoluteRequests(benchmark::State& state) {
    const uint32_t mode = static_cast<uint32_t>(state.range(0));
    const bool sCurve = state.range(1) != 0;
    sim::HostOptions options;
    options.control = false;
    sim::Host host({sim::CardSpec::OfType(56, 0)}, options);
    const uint32_t pid = platform::CurrentProcessId();
    if (!host.Start() || COM_CLI_Init(mode, pid) != 0 || !DIO_OpenMutex()) {
        state.SkipWithError("cannot start the virtual card or the client");
        return;
    }
    FileCards({56});
    const double jerk = sCurve ? 1e7 : 0.0;
    host.ClearJournal();
    size_t moves = 0, requests = 0;
    uint32_t logFetches = 0;
    for (auto _ : state) {
        if (AXC_MoveAbsolute(1, 0.0, 20000.0, 2e5, 2e5, jerk) != 0) {
            state.SkipWithError("AXC_MoveAbsolute failed");
            break;
        }
        if (++moves % 256 == 0) {  // the journal keeps every request
            state.PauseTiming();
            requests += RequestsOf(host, pid, &logFetches);
            host.ClearJournal();
            state.ResumeTiming();
        }
    }
    requests += RequestsOf(host, pid, &logFetches);
    const double perMove = moves ? static_cast<double>(requests) / moves : 0.0;
    const double minimum = (sCurve ? 21.0 : 16.0) * (mode == 0 ? 2.0 : 1.0);
    state.counters["requests"] = perMove;
    state.counters["log_fetches"] = moves ? static_cast<double>(logFetches) / moves : 0.0;
    state.counters["minimum"] = minimum;
    state.counters["excess"] = perMove - minimum;
    g_nInitState.store(kInitNone);
    DIO_CloseMutex();
    COM_CLI_Exit();
    host.Stop();
    MCCP_ResetState();
}
BENCHMARK(BM_MoveAbsoluteRequests)
    ->ArgNames({"mode", "scurve"})
    ->Args({1024, 0})
    ->Args({0, 0})
    ->Args({1024, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

// Moves of one axis for the given time: the moves made and those refused.
void MoveFor(int32_t axis, std::chrono::milliseconds span, uint64_t* moves, uint64_t* refused) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        const int32_t r = AXC_MoveAbsolute(axis, 0.0, 20000.0, 2e5, 2e5, 0.0);
        ++*moves;
        if (r != 0) ++*refused;
    }
}

// range(0) workers each moving its own axis (1..8) of one eight-axis card;
// range(1): 0 threads of this process, 1 processes of their own.
void BM_RefusedMoves(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const bool processes = state.range(1) != 0;
    sim::HostOptions options;
    options.control = false;
    options.journalLimit = 4096;
    sim::Host host({sim::CardSpec::OfType(56, 0)}, options);
    const uint32_t pid = platform::CurrentProcessId();
    if (!host.Start() || (!processes && (COM_CLI_Init(1024, pid) != 0 || !DIO_OpenMutex()))) {
        state.SkipWithError("cannot start the virtual card or the client");
        return;
    }
    if (!processes) FileCards({56});
    const auto span = std::chrono::milliseconds(2000);
    uint64_t moves = 0, refused = 0;
    for (auto _ : state) {
        if (processes) {
            std::vector<std::pair<pid_t, int>> children;
            for (int w = 0; w < workers; ++w) {
                int fds[2];
                if (pipe(fds) != 0) break;
                pid_t child = fork();
                if (child == 0) {
                    close(fds[0]);
                    uint64_t out[2] = {0, 0};
                    if (COM_CLI_Init(1024, platform::CurrentProcessId()) == 0 && DIO_OpenMutex()) {
                        FileCards({56});
                        MoveFor(w + 1, span, &out[0], &out[1]);
                    }
                    _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
                }
                close(fds[1]);
                children.push_back({child, fds[0]});
            }
            for (auto& [child, fd] : children) {
                uint64_t in[2] = {0, 0};
                if (read(fd, in, sizeof in) == sizeof in) {
                    moves += in[0];
                    refused += in[1];
                }
                close(fd);
                waitpid(child, nullptr, 0);
            }
        } else {
            std::vector<std::thread> threads;
            std::vector<uint64_t> m(static_cast<size_t>(workers)), r(static_cast<size_t>(workers));
            for (int w = 0; w < workers; ++w) {
                threads.emplace_back([&, w] { MoveFor(w + 1, span, &m[static_cast<size_t>(w)], &r[static_cast<size_t>(w)]); });
            }
            for (auto& t : threads) t.join();
            for (int w = 0; w < workers; ++w) {
                moves += m[static_cast<size_t>(w)];
                refused += r[static_cast<size_t>(w)];
            }
        }
        state.SetIterationTime(static_cast<double>(span.count()) / 1000.0);
    }
    state.counters["moves"] = static_cast<double>(moves);
    state.counters["refused_pct"] = moves ? 100.0 * static_cast<double>(refused) / static_cast<double>(moves) : 0.0;
    if (!processes) {
        g_nInitState.store(kInitNone);
        DIO_CloseMutex();
        COM_CLI_Exit();
        MCCP_ResetState();
    }
    host.Stop();
}
BENCHMARK(BM_RefusedMoves)
    ->ArgNames({"workers", "processes"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The work thread with nothing to do, for 250 ms of wall time per iteration.
// range(0): 1 after a homing was started once.
void BM_IdleWorkThread(benchmark::State& state) {
    FileCards({56, 56, 56, 56});  // 32 axes; no register is read while idle
    if (state.range(0) != 0) g_bHomeActive.store(1);
    if (!MCCP_StartWorkThread()) {
        state.SkipWithError("the work thread did not start");
        return;
    }
    double cpu = 0.0, wall = 0.0;
    const uint64_t passesBefore = MCCP_WorkThreadPasses();
    for (auto _ : state) {
        const std::clock_t c0 = std::clock();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto t1 = std::chrono::steady_clock::now();
        const std::clock_t c1 = std::clock();
        const double w = std::chrono::duration<double>(t1 - t0).count();
        cpu += static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
        wall += w;
        state.SetIterationTime(w);
    }
    const uint64_t passes = MCCP_WorkThreadPasses() - passesBefore;
    MCCP_StopWorkThread();
    g_bHomeActive.store(0);
    state.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    state.counters["passes_per_s"] = wall > 0 ? static_cast<double>(passes) / wall : 0.0;
    g_nInitState.store(kInitNone);
    MCCP_ResetState();
}
BENCHMARK(BM_IdleWorkThread)
    ->ArgNames({"homed"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tkx::bench::RunInKit(argc, argv); }
