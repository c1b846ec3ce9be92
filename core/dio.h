// Register access: every register read and write of the motion library goes
// through these four functions to the driver-package client. Writes are
// serialised by the named register mutex "mutex" (2 ms wait); reads take no
// lock. Each call is exactly one client request, built on the caller's stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace tkx::core {

// Results of the register layer.
constexpr int32_t kDioOk = 0;
constexpr int32_t kDioBadNumber = -1;     // number, register bound or null pointer
constexpr int32_t kDioClientFailed = -2;  // the driver-package client returned nonzero
constexpr int32_t kDioNoMutex = -6;       // the register mutex not obtained (writes)

constexpr const char* kDioMutexName = "mutex";
constexpr uint32_t kDioMutexWaitMs = 2;

// The wait for the register mutex: 2 ms, or TKX_MUTEX_WAIT_MS (1..1000) where
// every request is slower (the test command sets it for emulated builds);
// read when the mutex is opened.
uint32_t DIO_MutexWaitMs();

// Driver commands used by the layer.
constexpr uint32_t kCliReadReg = 3;
constexpr uint32_t kCliWriteReg = 4;

// The named register mutex; 0 while not open.
extern std::atomic<platform::MutexHandle> g_hDioMutex;

// Creates or opens the named mutex "mutex" (not owned). True on success.
bool DIO_OpenMutex();
// Closes and forgets it; later writes fail with -6.
void DIO_CloseMutex();

int32_t DIO_ReadAxisReg(int32_t axis, uint32_t reg, uint32_t* value);
int32_t DIO_WriteAxisReg(int32_t axis, uint32_t reg, uint32_t value);
int32_t DIO_ReadCardReg(int32_t card, uint32_t reg, uint32_t* value);
int32_t DIO_WriteCardReg(int32_t card, uint32_t reg, uint32_t value);

}  // namespace tkx::core
