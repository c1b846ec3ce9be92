// AXC_Init, AXC_Exit, the card topology and the library's application object.
#include "core/startup.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "build_stamp.h"
#include "core/compare.h"
#include "core/dio.h"
#include "core/io.h"
#include "core/locks.h"
#include "core/moves.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "core/workthread.h"
#include "platform.h"
#include "tkx/morvish.h"
#include "tkx/quillog.h"
#include "tkx/ravik.h"
#include "tkx/tolvane.h"

namespace tkx::core {

namespace {

// ---- The application object ------------------------------------------------------
// Exists from load to unload. Its start-up hook reports success and nothing
// else: no card and no state is touched before AXC_Init.
class CRavikonApp {
public:
    constexpr CRavikonApp() noexcept = default;
    bool InitInstance() noexcept { return true; }
};
[[maybe_unused]] constinit CRavikonApp theApp;

// ---- Messages ----------------------------------------------------------------------

constexpr const char* kModuleTag = "ZTV";
constexpr const char* kVersion = "V1.3.0.1430";

// Message numbers of start-up (module 0x1005).
constexpr uint32_t kMsgTag = 0, kMsgVersion = 1, kMsgBuilt = 19;
constexpr uint32_t kMsgTopology = 3;     // also a failed AXC_SetEncoder / AXC_SetEncoderMode
constexpr uint32_t kMsgCliInit = 4;
constexpr uint32_t kMsgVscInit = 5;
constexpr uint32_t kMsgMutex = 6;
constexpr uint32_t kMsgCardCount = 7;    // also a record not read
constexpr uint32_t kMsgFirmware = 8;
constexpr uint32_t kMsgDial = 9;
constexpr uint32_t kMsgThread = 10;
constexpr uint32_t kMsgNoCard = 12;
constexpr uint32_t kMsgMoreCards = 13;
constexpr uint32_t kMsgWriteFailed = 14;
constexpr uint32_t kMsgReadFailed = 15;

constexpr uint32_t kSetupMask = cardbit::kServoResetMask;  // servo-on and reset bits

// A start-up that fails releases what it opened before its failure is logged
// (closing the driver-package client forwards driver-log lines), so that the
// failure is the newest record. While held, messages wait here. Written only
// under the lifecycle lock.
struct HeldLine {
    uint8_t level;
    uint32_t number;
    uint32_t length;
    char text[kMessageBytes];
};
constexpr int kMaxHeldLines = 4;
HeldLine g_held[kMaxHeldLines];
int g_heldCount = 0;
bool g_holding = false;

void Say(uint8_t level, uint32_t number, const char* fmt, ...) TKX_PRINTF_LIKE(3, 4);
void Say(uint8_t level, uint32_t number, const char* fmt, ...) {
    char text[kMessageBytes];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0) return;
    const uint32_t length =
        static_cast<uint32_t>(static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
    if (g_holding && g_heldCount < kMaxHeldLines) {
        HeldLine& h = g_held[g_heldCount++];
        h.level = level;
        h.number = number;
        h.length = length;
        std::memcpy(h.text, text, length);
        return;
    }
    LOG_SetLog(level, MOD_API, number, text, length);
}

void HoldMessages() {
    g_heldCount = 0;
    g_holding = true;
}

// Logs the held messages in their order and stops holding.
void LogHeldMessages() {
    g_holding = false;
    for (int i = 0; i < g_heldCount; ++i)
        LOG_SetLog(g_held[i].level, MOD_API, g_held[i].number, g_held[i].text, g_held[i].length);
    g_heldCount = 0;
}

void Banners() {
    LOG_SetLog(LOG_LEVEL_BANNER, MOD_API, kMsgTag, kModuleTag,
               static_cast<uint32_t>(std::strlen(kModuleTag)));
    LOG_SetLog(LOG_LEVEL_BANNER, MOD_API, kMsgVersion, kVersion,
               static_cast<uint32_t>(std::strlen(kVersion)));
    char built[64];
    std::snprintf(built, sizeof built, "%s, %s[]", tkx::BuildDate(), tkx::BuildTime());
    LOG_SetLog(LOG_LEVEL_BANNER, MOD_API, kMsgBuilt, built, static_cast<uint32_t>(std::strlen(built)));
}

int32_t ReadFailed(int32_t r, int32_t card, uint32_t reg) {
    Say(LOG_LEVEL_ERROR, kMsgReadFailed, "%d=DIO_ReadCardReg(%d,0x%x) error", r, card, reg);
    return kInitSetup;
}

int32_t WriteFailed(int32_t r, int32_t card, uint32_t reg, uint32_t value) {
    Say(LOG_LEVEL_ERROR, kMsgWriteFailed, "%d=DIO_WriteCardReg(%d,0x%x,%d) error", r, card, reg,
        static_cast<int32_t>(value));
    return kInitSetup;
}

// ---- What a start-up opened ------------------------------------------------------------
// Written only under the lifecycle lock.
struct Opened {
    bool service = false;
    bool client = false;
    bool mutex = false;
};
Opened g_opened;

std::timed_mutex g_lifecycleLock;

class LifecycleHold {
public:
    LifecycleHold() : owns_(g_lifecycleLock.try_lock_for(std::chrono::milliseconds(kLifecycleWaitMs))) {}
    ~LifecycleHold() {
        if (owns_) g_lifecycleLock.unlock();
    }
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;
    explicit operator bool() const { return owns_; }

private:
    bool owns_;
};

// Closes what a failed start-up had opened, newest first, and forgets the
// cards it had begun to file, so that a retry starts clean and reports its
// own failure.
void ReleaseAfterFailure() {
    if (g_opened.client) COM_CLI_Exit();
    if (g_opened.service) VSC_Exit();
    if (g_opened.mutex) DIO_CloseMutex();
    g_opened = Opened{};
    MCCP_ResetState();
}

// ---- Steps of AXC_Init ----------------------------------------------------------------

// Step 8 and 9: the card count and records from the service, filed by dial.
int32_t LearnCards(uint32_t* filedSlots) {
    int32_t n = 0;
    const int32_t r = VSC_ReadCardCount(&n);
    if (r != 0) {
        Say(LOG_LEVEL_STARTUP, kMsgCardCount, "ReadCardCount error, return %d", r);
        return kInitCardsUnread;
    }
    if (n < 1) {
        Say(LOG_LEVEL_STARTUP, kMsgNoCard, "ReadCardCount error, no card:%d", n);
        return kInitCardsUnread;
    }
    if (n > kMaxCards) {
        Say(LOG_LEVEL_STARTUP, kMsgMoreCards, "ReadCardCount error, more card:%d", n);
        return kInitCardsUnread;
    }
    g_state.cardCount.store(n);
    uint32_t filed = 0;
    for (int32_t i = 1; i <= n; ++i) {
        CardInfo info;
        std::memset(&info, 0, sizeof info);
        const int32_t ri = VSC_ReadCardInfo(i, &info);
        if (ri != 0) {
            Say(LOG_LEVEL_STARTUP, kMsgCardCount, "ReadCardInfo error, return %d", ri);
            return kInitCardsUnread;
        }
        if (info.firmwareType != info.physicalType) {
            Say(LOG_LEVEL_STARTUP, kMsgFirmware, "Card Firmware != PhysicalCardType, %x, %x",
                info.firmwareType, info.physicalType);
            return kInitFirmware;
        }
        if (info.physicalNo >= kMaxCards) {
            Say(LOG_LEVEL_ERROR, kMsgDial, "Card PhysicalNo error: %d", info.physicalNo);
            return kInitDial;
        }
        if (filed & (1u << info.physicalNo)) {
            Say(LOG_LEVEL_STARTUP, kMsgDial, "Card Dial switch is  duplicate");
            return kInitDial;
        }
        filed |= 1u << info.physicalNo;
        g_state.cardInfo[info.physicalNo] = info;
    }
    *filedSlots = filed;
    return kInitOk;
}

// Step 11: the I/O card must carry a higher number than every axis card.
int32_t CheckIoCardPlace() {
    const int32_t cards = g_state.cardCount.load();
    const int32_t axes = g_state.axisCount.load();
    int32_t passed = 0;
    for (int32_t card = 1; card <= cards; ++card) {
        const uint32_t type = CardTypeOf(card);
        if (type == kTypeTKXE && passed < axes) {
            Say(LOG_LEVEL_STARTUP, kMsgDial, "TKXE Card Dial switch error: %d", card);
            return kInitDial;
        }
        passed += AxesOfType(type);
    }
    return kInitOk;
}

// Step 13: each card's outputs into its output shadow; a failed read ends
// the step and leaves the remaining shadows at 0. Those shadows are marked
// unknown: on active-low outputs 0 means every output on, so the card's
// outputs are read again before their first change.
void SnapshotOutputs() {
    const int32_t cards = g_state.cardCount.load();
    for (int32_t card = 1; card <= cards; ++card) {
        uint32_t v = 0;
        if (DIO_ReadCardReg(card, cardreg::kOutputs, &v) != kDioOk) {
            for (int32_t rest = card; rest <= cards; ++rest) MCCP_MarkOutputsUnknown(rest);
            return;
        }
        CardLockGuard hold(card);
        if (hold) CardShd(card).outputs = v;
    }
}

// A card whose keep flag is set keeps its state, and its shadows start from
// what the card holds, so that the first write of one axis's or output's bit
// leaves the others as they are.
struct MirroredRegister {
    uint32_t reg;
    uint32_t& (*shadow)(CardShadow&);
};
const MirroredRegister kMirrored[] = {
    {cardreg::kOutputs, [](CardShadow& s) -> uint32_t& { return s.outputs; }},
    {cardreg::kServoOutputs, [](CardShadow& s) -> uint32_t& { return s.servoOutputs; }},
    {cardreg::kAxisInputEnable[0], [](CardShadow& s) -> uint32_t& { return s.axisInputEnable[0]; }},
    {cardreg::kAxisInputEnable[1], [](CardShadow& s) -> uint32_t& { return s.axisInputEnable[1]; }},
    {cardreg::kCompareControl[0], [](CardShadow& s) -> uint32_t& { return s.compareControl[0]; }},
    {cardreg::kCompareControl[1], [](CardShadow& s) -> uint32_t& { return s.compareControl[1]; }},
    {cardreg::kHandwheelRatio, [](CardShadow& s) -> uint32_t& { return s.handwheelRatio; }},
    {cardreg::kHandwheel, [](CardShadow& s) -> uint32_t& { return s.handwheel; }},
};

// A card lock that could not be taken fails the register access it guards,
// as a card access failure.
constexpr int32_t kCardLockFailed = -1;

int32_t LoadKeptShadows(int32_t card) {
    CardLockGuard hold(card);
    if (!hold) return ReadFailed(kCardLockFailed, card, kMirrored[0].reg);
    uint32_t values[std::size(kMirrored)] = {};
    for (size_t i = 0; i < std::size(kMirrored); ++i) {
        const int32_t r = DIO_ReadCardReg(card, kMirrored[i].reg, &values[i]);
        if (r != kDioOk) return ReadFailed(r, card, kMirrored[i].reg);
    }
    for (size_t i = 0; i < std::size(kMirrored); ++i) kMirrored[i].shadow(CardShd(card)) = values[i];
    CardShd(card).outputsUnknown = 0;
    return kInitOk;
}

// Step 16: outputs, servo-on and reset bits of every axis card that is not
// kept, and a handwheel binding such a card still shows (left by a process
// that ended without AXC_Exit): nobody controls that axis any more, and the
// binding would refuse the axis set-up of step 17.
int32_t SetUpCards() {
    const int32_t cards = g_state.cardCount.load();
    for (int32_t card = 1; card <= cards; ++card) {
        if (CardTypeOf(card) == kTypeTKXE) continue;
        uint32_t keep = 0;
        int32_t r = DIO_ReadCardReg(card, cardreg::kKeepFlag, &keep);
        if (r != kDioOk) return ReadFailed(r, card, cardreg::kKeepFlag);
        if (keep != 0) {
            if (const int32_t k = LoadKeptShadows(card); k != kInitOk) return k;
            continue;
        }
        CardLockGuard hold(card);
        if (!hold) return WriteFailed(kCardLockFailed, card, cardreg::kOutputs, 0);
        r = DIO_WriteCardReg(card, cardreg::kOutputs, 0);
        if (r != kDioOk) return WriteFailed(r, card, cardreg::kOutputs, 0);
        CardShd(card).outputs = 0;
        CardShd(card).outputsUnknown = 0;
        uint32_t servo = 0;
        r = DIO_ReadCardReg(card, cardreg::kServoOutputs, &servo);
        if (r != kDioOk) return ReadFailed(r, card, cardreg::kServoOutputs);
        servo &= ~kSetupMask;
        r = DIO_WriteCardReg(card, cardreg::kServoOutputs, servo);
        if (r != kDioOk) return WriteFailed(r, card, cardreg::kServoOutputs, servo);
        CardShd(card).servoOutputs = servo;
        bool wrote = false;
        uint32_t wheel = 0;
        r = MCCP_ReleaseHandwheel(card, &wrote, &wheel);
        if (r != kDioOk)
            return wrote ? WriteFailed(r, card, cardreg::kHandwheel, wheel)
                         : ReadFailed(r, card, cardreg::kHandwheel);
    }
    return kInitOk;
}

bool HasEncoderSetUp(uint32_t type) {
    return type == kTypeTKXC || type == kTypeTKXD || type == kTypeTKXD2;
}

// Step 17: output mode 1 and position 0 on every axis of a card that is not
// kept; encoder 0 and encoder mode 0 (multiple 4, direction 0) on the card
// types with encoder inputs.
int32_t SetUpAxes() {
    const int32_t axes = g_state.axisCount.load();
    for (int32_t axis = 1; axis <= axes; ++axis) {
        const int32_t card = CardOfAxis(axis);
        uint32_t keep = 0;
        int32_t r = DIO_ReadCardReg(card, cardreg::kKeepFlag, &keep);
        if (r != kDioOk) return ReadFailed(r, card, cardreg::kKeepFlag);
        if (keep != 0) continue;
        r = AXC_SetOutMode(axis, 1, 0);
        if (r != 0) {
            Say(LOG_LEVEL_ERROR, kMsgWriteFailed, "%d=AXC_SetOutMode(%d,1,0) error", r, axis);
            return kInitSetup;
        }
        r = DIO_WriteAxisReg(axis, axreg::kPosition, 0);
        if (r != kDioOk) {
            Say(LOG_LEVEL_ERROR, kMsgWriteFailed, "%d=DIO_WriteAxisReg(%d,0x%x,%d) error", r, axis,
                axreg::kPosition, 0);
            return kInitSetup;
        }
        if (!HasEncoderSetUp(CardTypeOf(card))) continue;
        r = AXC_SetEncoder(axis, 0);
        if (r != 0) {
            Say(LOG_LEVEL_ERROR, kMsgTopology, "%d=AXC_SetEncoder(%d) error", r, axis);
            return kInitSetup;
        }
        r = AXC_SetEncoderMode(axis, 0, 4, 0, 0);
        if (r != 0) {
            Say(LOG_LEVEL_ERROR, kMsgTopology, "%d=AXC_SetEncoderMode(%d,0,4,0,0) error", r, axis);
            return kInitSetup;
        }
    }
    return kInitOk;
}

// Steps 4 to 14; on failure what they opened is released.
int32_t OpenAndLearn() {
    const uint32_t pid = platform::CurrentProcessId();
    int32_t r = VSC_Initialize();
    if (r != 0) {
        Say(LOG_LEVEL_STARTUP, kMsgVscInit, "VSC_Initialize error, return %d", r);
        return kInitServiceFailed;
    }
    g_opened.service = true;
    r = COM_CLI_Init(0, pid);
    if (r != 0) {
        Say(LOG_LEVEL_STARTUP, kMsgCliInit, "COM_CLI_Init error, return %d", r);
        return kInitClientFailed;
    }
    g_opened.client = true;
    if (!DIO_OpenMutex()) {
        Say(LOG_LEVEL_STARTUP, kMsgMutex, "DIO_Init error, return %d", -1);
        return kInitMutexFailed;
    }
    g_opened.mutex = true;
    MCCP_ResetState();
    uint32_t filed = 0;
    if (const int32_t l = LearnCards(&filed); l != kInitOk) return l;
    if (MCCP_BuildTopology(filed) != 0) return kInitDial;
    if (const int32_t p = CheckIoCardPlace(); p != kInitOk) return p;
    MCCP_ClearShadows();
    g_bHomeActive.store(0);
    SnapshotOutputs();
    if (!MCCP_StartWorkThread()) {
        Say(LOG_LEVEL_STARTUP, kMsgThread, "Creat work thread error");
        return kInitThread;
    }
    return kInitOk;
}

}  // namespace

// ---- Topology ---------------------------------------------------------------------

int32_t MCCP_BuildTopology(uint32_t filedSlots) {
    const int32_t cards = g_state.cardCount.load();
    if (cards < 1) {
        g_state.axisCount.store(0);
        return 0;
    }
    int32_t axes = 0;
    for (int32_t i = 0; i < cards && i < kMaxCards; ++i) {
        const uint32_t type = g_state.cardInfo[i].physicalType;
        const uint32_t typeWord = type << 8 | static_cast<uint32_t>(i);
        int32_t dev = -1;
        for (int32_t j = 0; j < cards && j < kMaxCards; ++j) {
            const CardInfo& c = g_state.cardInfo[j];
            if ((filedSlots & (1u << j)) != 0 && c.physicalType == type &&
                c.physicalNo == static_cast<uint32_t>(i)) {
                dev = j;
                break;
            }
        }
        if (dev < 0) {
            Say(LOG_LEVEL_ERROR, kMsgTopology, "Config Card%d Info is inconsistent with Load Card Info",
                i + 1);
            return -2;
        }
        const int32_t n = AxesOfType(type);
        if (axes + n > kMaxAxes) {
            Say(LOG_LEVEL_ERROR, kMsgTopology, "Config Card%d Info has more than 32 axes", i + 1);
            return -2;
        }
        CardEntry& e = g_state.cardEntry[i];
        e.devIndex = static_cast<uint32_t>(dev);
        e.typeWord = typeWord;
        for (int32_t k = 1; k <= n; ++k) {
            AxisConfig& a = g_state.axisConfig[axes++];
            a.cardNo = i + 1;
            a.devIndex = e.devIndex;
            a.axisId = typeWord << 16 | static_cast<uint32_t>(k);
        }
    }
    g_state.axisCount.store(axes);
    return 0;
}

bool MCCP_StartupResourcesOpen() {
    return g_opened.service || g_opened.client || g_opened.mutex || MCCP_WorkThreadRunning();
}

}  // namespace tkx::core

using namespace tkx::core;

RAVIK_API int32_t TKX_CALL AXC_Init(void) {
    LifecycleHold hold;
    // Another start-up or shutdown has held the library beyond the bound.
    if (!hold) return kInitAlready;
    if (g_nInitState.load() != kInitNone) return kInitAlready;
    Banners();
    HoldMessages();
    if (const int32_t r = OpenAndLearn(); r != kInitOk) {
        ReleaseAfterFailure();
        LogHeldMessages();
        return r;
    }
    LogHeldMessages();
    g_nInitState.store(kInitDone);
    // A failure from here on leaves the library initialised: the work thread
    // runs and every later call works; AXC_Exit takes it down.
    if (const int32_t r = SetUpCards(); r != kInitOk) return r;
    return SetUpAxes();
}

RAVIK_API int32_t TKX_CALL AXC_Exit(void) {
    LifecycleHold hold;
    if (!hold) return kExitClientFailed;
    // Every axis that moves or is bound to the handwheel is stopped at once,
    // a bound one once its binding is released, so that the wheel moves
    // nothing after exit. Deferred target changes are dropped first, so that
    // the work thread, which still runs during the sweep, never moves an axis
    // after exit.
    if (g_opened.client) {
        const int32_t axes = g_state.axisCount.load();
        for (int32_t axis = 1; axis <= axes && axis <= kMaxAxes; ++axis) {
            AxisLockGuard hold(axis);
            MCCP_DropPendingUpdate(axis);
            uint32_t wheel = 0, status = 0;
            if (DIO_ReadCardReg(CardOfAxis(axis), cardreg::kHandwheel, &wheel) != kDioOk) continue;
            const bool bound = cardbit::HandwheelBinds(wheel, AxisInCard(axis));
            if (bound) {
                CardLockGuard card(CardOfAxis(axis));
                bool wrote = false;
                if (card) MCCP_ReleaseHandwheel(CardOfAxis(axis), &wrote, &wheel);  // result not looked at
            } else if (DIO_ReadAxisReg(axis, axreg::kStatus, &status) != kDioOk ||
                       (status & axstat::kStopped) != 0) {
                continue;
            }
            MCCP_RewriteCommandWord(axis, 0, cmdbit::kImmediateStop);  // result not looked at
        }
    }
    MCCP_StopWorkThread();
    // A client that is not open (no start, a start that failed, a second
    // exit) is not called: the answer is the one it gives when closed.
    int32_t result = kExitClientFailed;
    if (g_opened.client) {
        g_opened.client = false;
        if (COM_CLI_Exit() == 0) result = 0;
    }
    if (g_opened.service) {
        g_opened.service = false;
        if (VSC_Exit() != 0 && result == 0) result = kExitServiceFailed;
    }
    if (g_opened.mutex) {
        g_opened.mutex = false;
        DIO_CloseMutex();
    }
    g_nInitState.store(kInitNone);
    return result;
}
