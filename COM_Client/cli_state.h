// The driver-package client's static state and the helpers its exports share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"
#include "tkx/tolvane.h"
#include "tkx/types.h"

namespace tkx::tolvane {

// I/O control codes and driver commands.
constexpr uint32_t kIoctlCommand = 0x222000;  // device type 0x22, function 0x800
constexpr uint32_t kIoctlLog = 0x222004;      // function 0x801
enum : uint32_t {
    IOCMD_OPEN = 0,
    GET_BOARD_NUM = 1,
    GET_BOARD_INFO = 2,
    IOCMD_READ_REG = 3,
    IOCMD_WRITE_REG = 4,
    IOCMD_WRITE_MULTI_REG = 5,
    IOCMD_EXIT = 6,
    IOCMD_RESET = 7,
    IOCMD_LOG = 8,
    IOCMD_GET_PROCESS_ID = 9,
};

constexpr uint32_t kModule = 0x1100;
constexpr uint32_t kMaxMode = 1024;
constexpr uint32_t kResetMode = 1024;  // may reset; never fetches the driver log
constexpr uint32_t kMaxRegister = 0xFFFF;
constexpr uint32_t kMaxParams = 512;
constexpr uint32_t kIdentRegister = 0x884;
constexpr int kModels = 5;
constexpr int kMaxDevicesPerModel = 4;  // a fifth drops the model
constexpr int kDeviceSlots = 10;
constexpr int kHandleSlots = 50;
constexpr int kCardInfoSlots = 10;

// Models in model order (TKXA .. TKXE) and their interface classes.
struct ModelDef {
    const char* name;
    const char* interfaceClass;
    bool axisCard;
};
extern const ModelDef kModelDefs[kModels];

using Handle = platform::DeviceHandle;
inline bool Usable(Handle h) { return h != 0 && h != platform::kInvalidDevice; }

struct ModelDeviceSet {
    bool present = false;                   // the "device-information set"
    std::vector<std::string> paths;         // interface details (device paths)
    Handle handles[kDeviceSlots];
    int count = 0;
};

struct ClientState {
    std::atomic<int32_t> initialised{0};
    uint32_t mode = 0;
    uint32_t processId = 0;
    ModelDeviceSet models[kModels];
    Handle cardHandleByIndex[kHandleSlots] = {};
    Handle cardHandleByNo[kHandleSlots] = {};
    CardInfo cardInfo[kCardInfoSlots] = {};
    int32_t physicalNoByIndex[kCardInfoSlots] = {};
    uint8_t physicalTypeByNo[kHandleSlots] = {};
    int32_t cardCount = 0;
};

ClientState& State();

// Logs one line at level 2 (error) of module 0x1100; the code is the message
// number. fmt is one of the client's own texts.
#if defined(__GNUC__)
#define TOLVANE_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define TOLVANE_PRINTF_LIKE(f, a)
#endif
void LogError(int32_t code, const char* fmt, ...) TOLVANE_PRINTF_LIKE(2, 3);

// A zeroed command block carrying the stored process id.
void NewBlock(CliCmdBlock* block, uint32_t command, uint32_t paramCount);

// Sends a command block; true when the driver answered success with all 2128
// bytes.
bool Transfer(Handle device, CliCmdBlock* block);

// The driver-log fetch (nothing in mode 1024).
void GetDriverLog();

// Internal steps of COM_CLI_Init.
int32_t EnumModelDevices(int model);
int32_t SetComData();

}  // namespace tkx::tolvane
