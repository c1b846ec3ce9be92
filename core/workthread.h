// The work thread: one thread, started by AXC_Init and stopped and joined by
// AXC_Exit, that runs the work duties (core/workduties.h) once per pass until
// its stop flag is set, yielding 1 ms on every second pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace tkx::core {

// 1 tells the thread to leave its loop (tested after each pass); 0 set before
// the thread starts.
extern std::atomic<uint32_t> g_bStopThread;
// Pass counter 0..1: the thread sleeps 1 ms when it reaches 2.
extern std::atomic<uint32_t> g_nLoopCount;

// The thread procedure. Returns 0 at once when the stop flag is already set.
uint32_t MCCP_WorkThread();

// Clears the stop flag and starts the thread. False when no thread could be
// created (or one still runs).
bool MCCP_StartWorkThread();
// Sets the stop flag and waits for the thread to end. The wait ends: a pass
// is bounded by the bounded register requests of its duties. Does nothing
// when no thread runs.
void MCCP_StopWorkThread();
// True while a started thread has not been joined.
bool MCCP_WorkThreadRunning();
// Passes completed since the last start (for tests).
uint64_t MCCP_WorkThreadPasses();

// Tests: makes the next MCCP_StartWorkThread fail as if the system could not
// create a thread.
void MCCP_RefuseNextWorkThreadStart();

}  // namespace tkx::core
