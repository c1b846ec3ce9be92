// The work thread's loop, start and join.
#include "core/workthread.h"

#include <memory>

#include "core/workduties.h"
#include "platform.h"

namespace tkx::core {

std::atomic<uint32_t> g_bStopThread{0};
std::atomic<uint32_t> g_nLoopCount{0};

namespace {

constexpr uint32_t kPassesPerYield = 2;
constexpr uint32_t kYieldMs = 1;

// The thread object, kept from its start to its join. Held by pointer so that
// the library's unload never waits for a thread that AXC_Exit did not stop.
platform::Thread* g_pWorkThread = nullptr;
uint32_t g_startedBy = 0;  // the process that started it: a forked child has no such thread
std::atomic<uint64_t> g_passes{0};
std::atomic<bool> g_refuseNextStart{false};

}  // namespace

uint32_t MCCP_WorkThread() {
    if (g_bStopThread.load() != 0) return 0;
    do {
        MCCP_RunWorkDuties();
        g_passes.fetch_add(1, std::memory_order_relaxed);
        if (g_nLoopCount.fetch_add(1) + 1 >= kPassesPerYield) {
            g_nLoopCount.store(0);
            platform::SleepMs(kYieldMs);
        }
    } while (g_bStopThread.load() == 0);
    return 0;
}

bool MCCP_StartWorkThread() {
    if (g_pWorkThread != nullptr) return false;
    if (g_refuseNextStart.exchange(false)) return false;
    auto thread = std::make_unique<platform::Thread>();
    g_bStopThread.store(0);
    g_nLoopCount.store(0);
    g_passes.store(0);
    if (!thread->Start([] { MCCP_WorkThread(); })) return false;
    g_startedBy = platform::CurrentProcessId();
    g_pWorkThread = thread.release();
    return true;
}

void MCCP_StopWorkThread() {
    g_bStopThread.store(1);
    platform::Thread* t = g_pWorkThread;
    if (t == nullptr) return;
    if (g_startedBy == platform::CurrentProcessId()) {
        t->Join();
    } else {
        t->ForgetInChild();
    }
    g_pWorkThread = nullptr;
    delete t;
}

bool MCCP_WorkThreadRunning() { return g_pWorkThread != nullptr; }

uint64_t MCCP_WorkThreadPasses() { return g_passes.load(); }

void MCCP_RefuseNextWorkThreadStart() { g_refuseNextStart.store(true); }

}  // namespace tkx::core
