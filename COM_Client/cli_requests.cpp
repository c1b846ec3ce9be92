// Register requests, system information, process ids, reset and the
// driver-log fetch of the driver-package client.
//
// A caller's block is read only in its request fields and written only in its
// reply area (never its processId field), so a block of 2116 bytes will do.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "cli_state.h"
#include "cli_texts.h"
#include "tkx/quillog.h"

namespace tkx::tolvane {

namespace {

// The caller's block is read and written at byte offsets through memcpy, never through its
// members, so the caller's buffer needs no alignment and fields outside the request and reply
// areas are never touched.
constexpr size_t kParamsOffset = offsetof(CliCmdBlock, params);
constexpr size_t kReplyOffset = offsetof(CliCmdBlock, reply);
constexpr uint32_t kDriverLogLine = 18;  // message number of forwarded driver-log lines

uint32_t CallerWord(const CliCmdBlock* block, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(block) + offset, sizeof v);
    return v;
}
// Parameter i sits 4*i bytes past the start of the parameter area.
uint32_t CallerParam(const CliCmdBlock* block, uint32_t i) { return CallerWord(block, kParamsOffset + 4u * i); }
void CallerReply(CliCmdBlock* block, const void* data, size_t n) {
    std::memcpy(reinterpret_cast<unsigned char*>(block) + kReplyOffset, data, n);
}

bool ValidCard(uint32_t card) {
    // A negative count is clamped to 0, so no card number passes then. Valid numbers are 1 ..
    // cardCount.
    return card >= 1 && card <= static_cast<uint32_t>(std::max<int32_t>(State().cardCount, 0));
}

// Card 1 maps to physical number 0. Callers must check ValidCard first, because card 0 would index
// before the array.
Handle CardHandle(uint32_t card) { return State().cardHandleByNo[card - 1]; }

uint32_t ReplyWord(const CliCmdBlock& block) {
    uint32_t v = 0;
    std::memcpy(&v, block.reply, sizeof v);
    return v;
}

// firmwareType as register 0x884 tells it, or 0 to keep the driver's.
uint8_t RecodedType(uint32_t ident) {
    // Only these four identification values change the reported firmware type. Any other value
    // returns 0, and the caller keeps the driver's type.
    switch (ident) {
        case 0x50064101u: return 57;
        case 0x50063101u: return 53;
        case 0x50062101u: return 25;
        case 0x50061101u: return 21;
        default: return 0;
    }
}

}  // namespace

void GetDriverLog() {
    ClientState& s = State();
    // The reset mode never fetches the log, even from Init and Exit.
    if (s.mode == kResetMode) return;
    // A buffer of this call's own: fetches of several threads run side by side.
    DriverLogBuffer buf;
    for (int m = 0; m < kModels; ++m) {
        const ModelDeviceSet& set = s.models[m];
        if (set.count <= 0) continue;
        // The first four bytes are left out of the clear and set by the command assignment that
        // follows.
        std::memset(reinterpret_cast<unsigned char*>(&buf) + 4, 0, sizeof buf - 4);
        buf.command = IOCMD_LOG;
        uint32_t returned = 0;
        // Each model with devices is asked once, through its first handle. A failed fetch logs its
        // model's text and moves on to the next model.
        if (!platform::DeviceIoControl(set.handles[0], kIoctlLog, &buf, sizeof buf, sizeof buf, &returned) ||
            returned != sizeof buf) {
            // A failed transfer's buffer is never read.
            LogError(-4, "%s", kTexts[m].log);
            continue;
        }
        // A line count from the driver above 64 is clamped to 64.
        const uint32_t lines = std::min<uint32_t>(buf.lineCount, 64);
        // The fetches run side by side, but one reply's lines go to the log
        // together, never mixed with another thread's.
        static platform::ForkFreeMutex forwarding;
        std::unique_lock<platform::ForkFreeMutex> guard(forwarding, std::defer_lock);
        // The lock is taken only when there are lines to forward, so empty replies never wait on
        // another thread.
        if (lines > 0) guard.lock();
        for (uint32_t b = 0; b < lines; ++b) {
            // The line is data: passed on as it is, never as a format.
            char text[65];
            // A line without a NUL is taken at its full size. text has room for that length plus
            // the terminator added below.
            const void* end = std::memchr(buf.lines[b], 0, sizeof buf.lines[b]);
            const size_t len = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - buf.lines[b])
                                   : sizeof buf.lines[b];
            std::memcpy(text, buf.lines[b], len);
            text[len] = '\0';
            LOG_SetLog(LOG_LEVEL_ERROR, kModule, kDriverLogLine, text, static_cast<uint32_t>(len));
        }
    }
}

namespace {

// One register request on behalf of a caller: send, copy the reply word when
// asked, fetch the driver log, or log the failure.
int32_t RegisterRequest(CliCmdBlock* caller, CliCmdBlock* request, uint32_t card, bool copyReply,
                        const char* failure) {
    // The caller's card number selects the handle by physical number. The reply word is copied
    // only on success, and the driver log is fetched only on success.
    if (!Transfer(CardHandle(card), request)) {
        LogError(-4, "%s", failure);
        return -4;
    }
    if (copyReply) CallerReply(caller, request->reply, sizeof(uint32_t));
    GetDriverLog();
    return 0;
}

}  // namespace

}  // namespace tkx::tolvane

using namespace tkx::tolvane;

TOLVANE_API int32_t TKX_CALL COM_CLI_ReadCardReg(CliCmdBlock* block) {
    if (State().initialised.load() == 0) return -1;
    if (block == nullptr) return -3;
    // Both parameters are read before the checks, so a malformed block still returns -3 without
    // any transfer.
    const uint32_t card = CallerParam(block, 0), reg = CallerParam(block, 1);
    if (CallerWord(block, 0) != IOCMD_READ_REG || CallerWord(block, 4) != 2 || !ValidCard(card) ||
        reg > kMaxRegister) {
        return -3;
    }
    CliCmdBlock request;
    // A fresh block carries the process id stored by Init, not whatever the caller put in its
    // block.
    NewBlock(&request, IOCMD_READ_REG, 2);
    request.params[0] = card;
    request.params[1] = reg;
    return RegisterRequest(block, &request, card, true, "ReadCardReg Error");
}

TOLVANE_API int32_t TKX_CALL COM_CLI_WriteCardReg(CliCmdBlock* block) {
    if (State().initialised.load() == 0) return -1;
    if (block == nullptr) return -3;
    const uint32_t card = CallerParam(block, 0), reg = CallerParam(block, 1);
    // The written value in parameter 2 is passed on unchecked. Only the card and the register are
    // range-checked.
    if (CallerWord(block, 0) != IOCMD_WRITE_REG || CallerWord(block, 4) != 3 || !ValidCard(card) ||
        reg > kMaxRegister) {
        return -3;
    }
    CliCmdBlock request;
    NewBlock(&request, IOCMD_WRITE_REG, 3);
    request.params[0] = card;
    request.params[1] = reg;
    request.params[2] = CallerParam(block, 2);
    return RegisterRequest(block, &request, card, false, "WriteCardReg Error");
}

// Parameter 0 is the card, followed by register/value pairs. Only the odd-index words are checked
// as registers. With count 5, parameters 1 and 3 must be 0xFFFF or less, while 2 and 4 pass
// unchecked.
TOLVANE_API int32_t TKX_CALL COM_CLI_WriteCardMultReg(CliCmdBlock* block) {
    if (State().initialised.load() == 0) return -1;
    if (block == nullptr) return -3;
    const uint32_t count = CallerWord(block, 4);
    const uint32_t card = CallerParam(block, 0);  // checked even when count is 0
    if (CallerWord(block, 0) != IOCMD_WRITE_MULTI_REG || count > kMaxParams || !ValidCard(card)) return -3;
    for (uint32_t i = 1; i < count; i += 2) {
        if (CallerParam(block, i) > kMaxRegister) return -3;
    }
    CliCmdBlock request;
    NewBlock(&request, IOCMD_WRITE_MULTI_REG, count);
    for (uint32_t i = 0; i < count; ++i) request.params[i] = CallerParam(block, i);
    return RegisterRequest(block, &request, card, false, "WriteCardMultReg Error");
}

TOLVANE_API int32_t TKX_CALL COM_CLI_GetSystemInfo(CliCmdBlock* block) {
    ClientState& s = State();
    if (s.initialised.load() == 0) return -1;
    if (block == nullptr) return -3;
    const uint32_t command = CallerWord(block, 0);
    // Each model's driver reports its own card count. The sum must equal the count found at Init:
    // one TKXA reporting 2 and one TKXC reporting 1 give 3, and anything else is refused with -5.
    if (command == GET_BOARD_NUM) {
        uint32_t sum = 0;
        for (int m = 0; m < kModels; ++m) {
            if (s.models[m].count <= 0) continue;
            CliCmdBlock request;
            NewBlock(&request, GET_BOARD_NUM, 0);
            if (!Transfer(s.models[m].handles[0], &request)) {
                LogError(-4, "%s", kTexts[m].boardNum);
                return -4;
            }
            sum += ReplyWord(request);
        }
        if (sum != static_cast<uint32_t>(s.cardCount)) {
            LogError(-5, "CardNum Error HandCardNum:%d != DrvCardNum:%d", s.cardCount, static_cast<int>(sum));
            return -5;
        }
        CallerReply(block, &sum, sizeof sum);
        GetDriverLog();
        return 0;
    }
    if (command == GET_BOARD_INFO) {
        const uint32_t card = CallerParam(block, 0);
        if (CallerWord(block, 4) != 1 || !ValidCard(card)) return -3;
        CliCmdBlock request;
        NewBlock(&request, GET_BOARD_INFO, 1);
        request.params[0] = card;
        if (!Transfer(CardHandle(card), &request)) {
            LogError(-4, "GET_BOARD_INFO Error");
            return -4;
        }
        CardInfo info;
        std::memcpy(&info, request.reply, sizeof info);
        // The physical type comes from the value stored at Init, not from the driver's reply.
        info.physicalType = s.physicalTypeByNo[card - 1];
        CallerReply(block, &info, sizeof info);

        NewBlock(&request, IOCMD_READ_REG, 2);
        request.params[0] = card;
        request.params[1] = kIdentRegister;
        if (!Transfer(CardHandle(card), &request)) {
            LogError(-4, "ReadCardReg Error");
            return -4;  // the caller keeps the record already copied
        }
        // The identification register may override the firmware type. When it does, the record is
        // copied to the caller a second time with the new type.
        if (uint8_t recoded = RecodedType(ReplyWord(request)); recoded != 0) {
            info.firmwareType = recoded;
            CallerReply(block, &info, sizeof info);
        }
        GetDriverLog();
        return 0;
    }
    // Any command other than GET_BOARD_NUM and GET_BOARD_INFO is refused.
    return -3;
}

// This export skips the initialised check, so after Exit it still reports the count of the last
// Init.
TOLVANE_API int32_t TKX_CALL COM_CLI_GetCardNum(int32_t* count) {
    if (count == nullptr) return -3;
    *count = State().cardCount;
    return 0;
}

TOLVANE_API int32_t TKX_CALL COM_CLI_GetCardInfo(int32_t card, CardInfo* info) {
    // The bound is the table size, not cardCount, and there is no initialised check. Card 3 reads
    // the sorted record of physical number 2, which is all zeros if it was never filled.
    if (info == nullptr || card < 1 || card > kCardInfoSlots) return -3;
    std::memcpy(info, &State().cardInfo[card - 1], sizeof *info);
    return 0;
}

// The caller needs room for three words, taken from the reply's parameter area. Each model with
// devices overwrites them in turn.
TOLVANE_API int32_t TKX_CALL COM_CLI_GetProcessID(uint32_t* words) {
    ClientState& s = State();
    if (s.initialised.load() == 0) return -1;
    if (words == nullptr) return -3;
    for (int m = 0; m < kModels; ++m) {
        const ModelDeviceSet& set = s.models[m];
        if (set.count <= 0) continue;
        if (!Usable(set.handles[0])) {
            LogError(-1, "%s", kTexts[m].processIdHandle);
            return -1;
        }
        CliCmdBlock request;
        NewBlock(&request, IOCMD_GET_PROCESS_ID, 0);
        if (!Transfer(set.handles[0], &request)) {
            LogError(-4, "%s", kTexts[m].processId);
            return -4;
        }
        // The last model with devices gives the result.
        std::memcpy(words, request.params, 3 * sizeof(uint32_t));
    }
    return 0;
}

TOLVANE_API int32_t TKX_CALL COM_CLI_Reset(uint32_t argument) {
    ClientState& s = State();
    // Reset runs only after an Init in the reset mode.
    if (s.initialised.load() == 0 || s.mode != kResetMode) return -1;
    for (int m = 0; m < kModels; ++m) {
        const ModelDeviceSet& set = s.models[m];
        // Every device of every model gets the same argument. The first failure stops the loop,
        // and devices before it have already been reset.
        for (int k = 0; k < set.count; ++k) {
            if (!Usable(set.handles[k])) {
                LogError(-1, "%s", kTexts[m].resetHandle);
                return -1;
            }
            CliCmdBlock request;
            NewBlock(&request, IOCMD_RESET, 1);
            request.params[0] = argument;
            if (!Transfer(set.handles[k], &request)) {
                LogError(-4, "%s", kTexts[m].reset);
                return -4;
            }
        }
    }
    return 0;
}
