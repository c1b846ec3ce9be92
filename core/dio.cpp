// Register access over the driver-package client.
#include "core/dio.h"

#include <cstring>

#include "core/regmap.h"
#include "core/state.h"
#include "tkx/tolvane.h"

namespace tkx::core {

std::atomic<platform::MutexHandle> g_hDioMutex{0};

namespace {
// The wait, read from the environment when the mutex is opened (start-up), so
// that a register write reads no setting.
std::atomic<uint32_t> g_mutexWaitMs{0};

uint32_t ReadMutexWaitSetting() {
    return static_cast<uint32_t>(platform::SettingInt("MUTEX_WAIT_MS", kDioMutexWaitMs, 1, 1000));
}
}  // namespace

uint32_t DIO_MutexWaitMs() {
    const uint32_t ms = g_mutexWaitMs.load(std::memory_order_relaxed);
    return ms != 0 ? ms : ReadMutexWaitSetting();
}

namespace {

// A zeroed request block with command, parameter count and parameters.
void FillBlock(CliCmdBlock* b, uint32_t command, uint32_t count, uint32_t card,
               uint32_t address, uint32_t value) {
    std::memset(b, 0, sizeof(*b));
    b->command = command;
    b->paramCount = count;
    b->params[0] = card;
    b->params[1] = address;
    if (count > 2) b->params[2] = value;
}

int32_t ReadRegister(uint32_t driverCard, uint32_t address, uint32_t* value) {
    CliCmdBlock block;
    FillBlock(&block, kCliReadReg, 2, driverCard, address, 0);
    if (COM_CLI_ReadCardReg(&block) != 0) return kDioClientFailed;
    uint32_t v;
    std::memcpy(&v, block.reply, sizeof(v));
    *value = v;
    return kDioOk;
}

int32_t WriteRegister(uint32_t driverCard, uint32_t address, uint32_t value) {
    const platform::MutexHandle mutex = g_hDioMutex.load();
    // A closed or never opened mutex fails the wait like a timeout: nothing is sent.
    if (platform::MutexWait(mutex, DIO_MutexWaitMs()) != platform::WaitResult::Acquired) {
        return kDioNoMutex;
    }
    CliCmdBlock block;
    FillBlock(&block, kCliWriteReg, 3, driverCard, address, value);
    const int32_t r = COM_CLI_WriteCardReg(&block);
    platform::MutexRelease(mutex);
    return r != 0 ? kDioClientFailed : kDioOk;
}

// Card register address of an axis register; false for a bad axis or register.
bool AxisAddress(int32_t axis, uint32_t reg, uint32_t* driverCard, uint32_t* address) {
    if (!IsValidAxis(axis) || reg > kMaxAxisRegister) return false;
    const uint32_t k = AxisInCard(axis);
    if (k < 1 || k > static_cast<uint32_t>(kMaxAxesPerCard)) return false;
    *driverCard = DriverCardOfAxis(axis);
    *address = AxisRegAddress(k, reg);
    return true;
}

}  // namespace

bool DIO_OpenMutex() {
    g_mutexWaitMs.store(ReadMutexWaitSetting(), std::memory_order_relaxed);
    if (g_hDioMutex.load() != 0) return true;
    platform::MutexHandle m = platform::MutexCreate(kDioMutexName);
    if (m == 0) return false;
    platform::MutexHandle expected = 0;
    if (!g_hDioMutex.compare_exchange_strong(expected, m)) platform::MutexClose(m);
    return true;
}

void DIO_CloseMutex() {
    platform::MutexHandle m = g_hDioMutex.exchange(0);
    if (m != 0) platform::MutexClose(m);
}

int32_t DIO_ReadAxisReg(int32_t axis, uint32_t reg, uint32_t* value) {
    uint32_t card = 0, address = 0;
    if (value == nullptr || !AxisAddress(axis, reg, &card, &address)) return kDioBadNumber;
    return ReadRegister(card, address, value);
}

int32_t DIO_WriteAxisReg(int32_t axis, uint32_t reg, uint32_t value) {
    uint32_t card = 0, address = 0;
    if (!AxisAddress(axis, reg, &card, &address)) return kDioBadNumber;
    return WriteRegister(card, address, value);
}

int32_t DIO_ReadCardReg(int32_t card, uint32_t reg, uint32_t* value) {
    if (value == nullptr || !IsValidCard(card)) return kDioBadNumber;
    return ReadRegister(DriverCardOfCard(card), reg, value);
}

int32_t DIO_WriteCardReg(int32_t card, uint32_t reg, uint32_t value) {
    if (!IsValidCard(card)) return kDioBadNumber;
    return WriteRegister(DriverCardOfCard(card), reg, value);
}

}  // namespace tkx::core
