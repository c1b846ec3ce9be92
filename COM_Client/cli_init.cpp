// Start-up and shutdown of the driver-package client: finding the devices of
// each model, registering with them, identifying and numbering the cards.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "build_stamp.h"
#include "cli_state.h"
#include "cli_texts.h"
#include "tkx/quillog.h"

namespace tkx::tolvane {

// Model order here fixes the rest of the client. Enumeration, registration, the card numbering
// base and every per-model loop follow this index, and kTexts uses the same index. The third field
// marks the models that count towards the limit of four axis cards in COM_CLI_Init.
const ModelDef kModelDefs[kModels] = {
    {"TKXA", "{4259F4A5-56FF-43E6-ADF0-0E5B172B0F28}", true},
    {"TKXB", "{2D8BCA01-82DB-484E-B146-5F8AD95A3208}", true},
    {"TKXC", "{F97A5093-B1E5-4575-A44C-97F8AFA9FBC4}", true},
    {"TKXD", "{AF9EF3CF-EC1E-4ACD-9825-5E9606BC8DA3}", true},
    {"TKXE", "{6203F644-C17E-413E-9185-3227A9316293}", false},
};

// A function-local static is built on first use, so every export reaches the same state and none
// depends on the order in which globals are initialised.
ClientState& State() {
    static ClientState state;
    return state;
}

// vsnprintf cuts the text at 255 characters, and the length passed to the log is the length after
// that cut, never the untruncated one.
void LogError(int32_t code, const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    LOG_SetLog(LOG_LEVEL_ERROR, kModule, static_cast<uint32_t>(code), text,
               static_cast<uint32_t>(std::strlen(text)));
}

// Zeroing the whole block first means the driver sees 0 in every unused parameter and in the reply
// area. The process id is the one stored by COM_CLI_Init, so a block built before Init carries 0.
void NewBlock(CliCmdBlock* block, uint32_t command, uint32_t paramCount) {
    std::memset(block, 0, sizeof *block);
    block->command = command;
    block->paramCount = paramCount;
    block->processId = State().processId;
}

// The block is both input and output buffer. A driver that succeeds but returns fewer bytes than a
// full block still counts as a failure, so callers never read a partly filled reply.
bool Transfer(Handle device, CliCmdBlock* block) {
    uint32_t returned = 0;
    return platform::DeviceIoControl(device, kIoctlCommand, block, sizeof *block, sizeof *block, &returned) &&
           returned == sizeof *block;
}

namespace {

constexpr uint32_t kMailboxCommand = 0x8A4;
constexpr uint32_t kMailboxAddress = 0x8A8;
constexpr uint32_t kMailboxReadData = 0x8B0;
constexpr uint32_t kMailboxStart = 0x8B4;
constexpr uint32_t kFlashRead = 3;
constexpr uint32_t kIdentWait = 20;  // ms after each physical-type request and between the passes

// Product block of the card's flash, by the firmware type it reports.
uint32_t ProductBlockAddress(uint8_t firmwareType) {
    // For example, firmware type 22 reads the block at 0x3FF000, and type 21 or any unlisted type
    // reads it at 0xFF8000.
    switch (firmwareType) {
        case 20: case 22: case 24: case 52: case 56: return 0x3FF000u;
        default: return 0xFF8000u;
    }
}

// Word 0 of the product block, read through the card's mailbox A; its low
// byte is the physical type.
bool ReadPhysicalType(Handle device, uint32_t cardWord, uint8_t firmwareType, uint8_t* type) {
    // The first parameter selects the card. The words after it form register/value pairs: the
    // mailbox command register gets the flash-read command, the address register gets the product
    // block, and the start register is set.
    CliCmdBlock block;
    NewBlock(&block, IOCMD_WRITE_MULTI_REG, 8);
    const uint32_t words[8] = {cardWord,       kMailboxCommand, kFlashRead, kMailboxAddress,
                               ProductBlockAddress(firmwareType), kMailboxStart, 1, 8};
    std::memcpy(block.params, words, sizeof words);
    const bool sent = Transfer(device, &block);
    // The wait runs even when the send failed, so each attempt costs the same time before the data
    // register is read or false is returned.
    platform::SleepMs(kIdentWait);
    if (!sent) return false;
    NewBlock(&block, IOCMD_READ_REG, 2);
    block.params[0] = cardWord;
    block.params[1] = kMailboxReadData;
    if (!Transfer(device, &block)) return false;
    uint32_t value = 0;
    std::memcpy(&value, block.reply, 4);
    *type = static_cast<uint8_t>(value & 0xFFu);
    return true;
}

// Handles are reset to kInvalidDevice here because EnumModelDevices leaves slots unwritten after a
// failed open, and SetComData relies on those slots failing Usable. Physical numbers start at -1,
// so an unfilled slot shows -1 in the numbering-gap log.
void ClearState(ClientState& s) {
    for (auto& m : s.models) {
        m.present = false;
        m.paths.clear();
        std::fill(std::begin(m.handles), std::end(m.handles), platform::kInvalidDevice);
        m.count = 0;
    }
    s.cardCount = 0;
    std::memset(s.cardInfo, 0, sizeof s.cardInfo);
    std::fill(std::begin(s.cardHandleByNo), std::end(s.cardHandleByNo), 0);
    std::fill(std::begin(s.cardHandleByIndex), std::end(s.cardHandleByIndex), 0);
    std::memset(s.physicalTypeByNo, 0, sizeof s.physicalTypeByNo);
    std::fill(std::begin(s.physicalNoByIndex), std::end(s.physicalNoByIndex), -1);
}

// The model of identification slot d.
int ModelOfSlot(const ClientState& s, int d) {
    // Slots are numbered by model and then by position, using the counts that registration used.
    // With counts {2,0,1,0,0}, slots 0 and 1 belong to model 0 and slot 2 to model 2. An index
    // past the total falls back to the last model.
    int base = 0;
    for (int m = 0; m < kModels; ++m) {
        if (d >= base && d < base + s.models[m].count) return m;
        base += s.models[m].count;
    }
    return kModels - 1;
}

}  // namespace

// The return codes are 16 when the model has no devices or more than kMaxDevicesPerModel, 17 when
// an open is refused for access, 18 for any other open failure, and 0 otherwise. COM_CLI_Init
// decides from the counts rather than from these codes.
int32_t EnumModelDevices(int model) {
    ClientState& s = State();
    ModelDeviceSet& set = s.models[model];
    set.present = true;
    set.count = 0;
    set.paths = platform::DeviceEnumerate(kModelDefs[model].interfaceClass);
    if (set.paths.empty()) return 16;
    if (set.paths.size() > static_cast<size_t>(kMaxDevicesPerModel)) {
        // A fifth device drops the whole model.
        set.paths.clear();
        return 16;
    }
    // The count covers every path even when an open fails part way. The unopened slots keep
    // kInvalidDevice, so SetComData later stops at them with -1.
    set.count = static_cast<int>(set.paths.size());
    for (int k = 0; k < set.count; ++k) {
        platform::OpenError error = platform::OpenError::None;
        Handle h = platform::DeviceOpen(set.paths[k], &error);
        set.handles[k] = h;
        if (h == platform::kInvalidDevice) {
            // The remaining devices stay unopened; registration stops here.
            return error == platform::OpenError::AccessDenied ? 17 : 18;
        }
    }
    return 0;
}

// Registration sends IOCMD_OPEN with the stored mode to each device. The driver answers with a
// 1-based index within its model, which is placed after the cards of earlier models. With two TKXA
// cards and one TKXC card, the TKXA indices 1 and 2 fill slots 0 and 1, and TKXC index 1 fills
// slot 2. A repeated index overwrites a slot and leaves another one empty.
int32_t SetComData() {
    ClientState& s = State();
    // Registration, in model order and device order.
    int base = 0;
    for (int m = 0; m < kModels; ++m) {
        ModelDeviceSet& set = s.models[m];
        for (int k = 0; k < set.count; ++k) {
            if (!Usable(set.handles[k])) {
                LogError(-1, "%s", kTexts[m].setComHandle);
                return -1;
            }
            CliCmdBlock block;
            NewBlock(&block, IOCMD_OPEN, 1);
            block.params[0] = s.mode;
            if (!Transfer(set.handles[k], &block)) {
                LogError(-4, "%s", kTexts[m].setCom);
                return -4;
            }
            uint32_t index = 0;
            std::memcpy(&index, block.reply, 4);
            if (index == 0) {
                LogError(-6, "%s", kTexts[m].setCom);
                return -6;
            }
            // An index beyond the model's count is kept nowhere: its slot
            // stays empty and the card information step reports it.
            if (index <= static_cast<uint32_t>(set.count)) s.cardHandleByIndex[base + index - 1] = set.handles[k];
        }
        base += set.count;
    }
    // From here on cardCount is the total of all model counts, whether or not every slot was
    // filled.
    s.cardCount = base;
    const int n = s.cardCount;

    // Card information and the physical type, in identification order.
    for (int c = 0; c < n; ++c) {
        Handle h = s.cardHandleByIndex[c];
        if (!Usable(h)) {
            LogError(-1, "SetComData1 handle Error");
            return -1;
        }
        CliCmdBlock block;
        NewBlock(&block, GET_BOARD_INFO, 1);
        // The card information request numbers cards from 1 in identification order.
        block.params[0] = static_cast<uint32_t>(c + 1);
        if (!Transfer(h, &block)) {
            LogError(-4, "SetComData1 Error");
            return -4;
        }
        std::memcpy(&s.cardInfo[c], block.reply, sizeof(CardInfo));
        const uint8_t no = s.cardInfo[c].physicalNo;
        s.physicalNoByIndex[c] = no;
        // Physical numbers of kHandleSlots or more are recorded by index but get no handle. The
        // numbering step then finds the gap and fails.
        if (no < kHandleSlots) s.cardHandleByNo[no] = h;
        uint8_t type = 0;
        if (!ReadPhysicalType(h, static_cast<uint32_t>(c), s.cardInfo[c].firmwareType, &type)) {
            LogError(-4, "SetComData2 Error");
            return -4;
        }
        s.cardInfo[c].physicalType = type;
    }

    platform::SleepMs(kIdentWait);
    // After the sort, cardInfo[m] holds physical number m whenever the numbers are exactly 0..n-1.
    // The physical type read above travels with its record. The sort is stable, so equal numbers
    // keep their identification order.
    std::stable_sort(s.cardInfo, s.cardInfo + n,
                     [](const CardInfo& a, const CardInfo& b) { return a.physicalNo < b.physicalNo; });

    // Numbering: physical numbers 0 .. n-1 without gaps or repeats.
    for (int m = 0; m < n; ++m) {
        // A gap or a repeat leaves some slot below n without a handle. For n = 2 with numbers 0
        // and 2, slot 1 is empty, so every card's number is logged under its model's text and the
        // step returns -1.
        Handle h = s.cardHandleByNo[m];
        if (!Usable(h)) {
            for (int d = 0; d < n; ++d) {
                LogError(-1, kTexts[ModelOfSlot(s, d)].physicalId, s.physicalNoByIndex[d]);
            }
            return -1;
        }
        uint8_t type = 0;
        if (!ReadPhysicalType(h, static_cast<uint32_t>(m), s.cardInfo[m].firmwareType, &type)) {
            LogError(-4, "SetComData2 Error");
            return -4;
        }
        // Stored by physical number; COM_CLI_GetSystemInfo reads this at card - 1.
        s.physicalTypeByNo[m] = type;
    }
    return 0;
}

}  // namespace tkx::tolvane

using namespace tkx::tolvane;

TOLVANE_API int32_t TKX_CALL COM_CLI_Init(uint32_t mode, uint32_t processId) {
    // An out-of-range mode is refused before any state is touched.
    if (mode > kMaxMode) return -3;
    ClientState& s = State();
    int32_t expected = 0;
    // Only one caller can move the flag from 0 to 1. Any later call returns 34 until COM_CLI_Exit
    // clears it, including the Exit that runs after a failed Init.
    if (!s.initialised.compare_exchange_strong(expected, 1)) return 34;

    LOG_SetLog(LOG_LEVEL_BANNER, kModule, 0, "ZTR", 3);
    LOG_SetLog(LOG_LEVEL_BANNER, kModule, 1, "V1.0.1.1151", 11);
    char built[256];
    std::snprintf(built, sizeof built, "%s, %s[]", tkx::BuildDate(), tkx::BuildTime());
    LOG_SetLog(LOG_LEVEL_BANNER, kModule, 19, built, static_cast<uint32_t>(std::strlen(built)));

    s.mode = mode;
    s.processId = processId;
    // Clearing must come before enumeration, because enumeration only writes the slots of devices
    // it opens.
    ClearState(s);
    // Enumeration runs from the I/O card down to TKXA.
    for (int m = kModels - 1; m >= 0; --m) EnumModelDevices(m);

    int total = 0, axisCards = 0;
    for (int m = 0; m < kModels; ++m) {
        total += s.models[m].count;
        if (kModelDefs[m].axisCard) axisCards += s.models[m].count;
    }
    int32_t result;
    if (total < 1) {
        result = 16;
    } else if (total > 5 || axisCards > 4) {
        result = -5;
    } else {
        result = SetComData();
    }
    // The log is fetched on success and failure alike, before Exit closes the handles. In reset
    // mode the fetch does nothing.
    GetDriverLog();
    if (result == 0) return 0;
    // Exit both closes whatever was opened and clears the initialised flag, so a failed Init can
    // be retried.
    COM_CLI_Exit();
    return result;
}

TOLVANE_API int32_t TKX_CALL COM_CLI_Exit(void) {
    ClientState& s = State();
    // Exit runs while initialised is nonzero, including during the failure path of Init.
    if (s.initialised.load() == 0) return -1;
    int32_t status = 0;
    for (int m = 0; m < kModels; ++m) {
        ModelDeviceSet& set = s.models[m];
        for (int k = 0; k < set.count; ++k) {
            if (!Usable(set.handles[k])) {
                LogError(-1, "%s", kTexts[m].exitHandle);
                status = -1;
                // break leaves only this model's device loop. Later models still get their exit
                // requests, and status ends with the last failure seen.
                break;
            }
            CliCmdBlock block;
            NewBlock(&block, IOCMD_EXIT, 0);
            if (!Transfer(set.handles[k], &block)) {
                LogError(-4, "%s", kTexts[m].exit);
                status = -4;
                break;
            }
        }
    }
    GetDriverLog();
    for (auto& set : s.models) {
        set.present = false;
        set.paths.clear();
        for (auto& h : set.handles) {
            // Every opened handle is closed whatever the exit requests returned. Model counts stay
            // as they were until the next Init clears them.
            if (h != tkx::platform::kInvalidDevice && h != 0) tkx::platform::DeviceClose(h);
            h = tkx::platform::kInvalidDevice;
        }
    }
    s.initialised = 0;
    return status;
}
