// The motion library's card, axis and group tables (one static block).
//
// Numbers are 1-based: record n of a table belongs to number n and is stored
// at index n - 1. Identity fields (cardCount, cardInfo, cardEntry, the
// identity of AxisConfig, axisCount) are written by start-up only.
//
// Threading rules:
// - flags and counters shared between threads are atomics (g_nInitState,
//   counts, busy bytes, moveKind, compareMode, homeDone, linkGroupId,
//   nextLinkGroupId);
// - an axis's AxisConfig fields besides its identity (profile, pitch and
//   backlash set-up) are read and written under that axis's command lock
//   (core/locks.h);
// - InterpGroup and LinkGroup records are read and written through the
//   functions below, which hold the group table lock; a record is filed
//   before the linkGroupId that publishes it is stored.
#pragma once

#include <atomic>
#include <cstdint>

#include "tkx/types.h"

namespace tkx::core {

constexpr int32_t kMaxCards = 5;
constexpr int32_t kMaxAxes = 32;
constexpr int32_t kMaxAxesPerCard = 8;
constexpr int32_t kMaxGroups = 16;         // interpolation groups 1..16
constexpr int32_t kGroupAxesRoom = 17;     // InterpGroup.axes
constexpr int32_t kLinkAxesRoom = 33;      // LinkGroup.axes
constexpr int32_t kLinkGroupCount = 1000;  // link ids 1..1000
constexpr int32_t kFirstLinkId = 100;      // ids handed out by the linear move
constexpr int32_t kLinkIdWrap = 1000;      // the counter value that becomes kFirstLinkId
constexpr int32_t kPitchPoints = 100;
constexpr int32_t kAxisBusyCount = 32;
constexpr int32_t kCardBusyCount = 13;

constexpr double kDefaultStartVel = 1.0;
constexpr double kDefaultMaxVel = 100000.0;

// Card type codes.
enum CardType : uint32_t {
    kTypeTKXA = 20,
    kTypeTKXE = 22,   // input/output card, no axes
    kTypeTKXB = 24,
    kTypeTKXB2 = 25,  // TKXB variant
    kTypeTKXC = 52,
    kTypeTKXD = 56,
    kTypeTKXD2 = 57,  // TKXD variant
};
// Axes on a card of the type: 4, 8 or 0.
constexpr int32_t AxesOfType(uint32_t type) {
    return (type == kTypeTKXA || type == kTypeTKXC) ? 4
           : (type == kTypeTKXB || type == kTypeTKXB2 || type == kTypeTKXD || type == kTypeTKXD2) ? 8
                                                                                                : 0;
}

// g_nInitState values.
constexpr uint32_t kInitNone = 0;
constexpr uint32_t kInitDone = 2;

// AxisActivity.moveKind.
enum MoveKind : uint32_t {
    MK_NONE = 0,
    MK_ABSOLUTE = 1,
    MK_RELATIVE = 2,
    MK_VELOCITY = 3,
    MK_HOME = 4,
    MK_LINEAR_ABSOLUTE = 5,
    MK_LINEAR_RELATIVE = 6,
};

// AxisActivity.compareMode.
enum CompareMode : uint32_t {
    CM_NONE = 0,
    CM_PULSE = 1,
    CM_DATA = 2,
    CM_LINEAR = 3,
};

// Indices of AxisActivity.busy (one byte per command family).
enum AxisBusy : uint32_t {
    AB_OUT_MODE = 0,
    AB_DIR = 2,
    AB_ENCODER_MODE = 3,
    AB_ENCODER = 4,
    AB_SET_POSITION = 5,
    AB_MOVE_ABSOLUTE = 6,
    AB_MOVE_RELATIVE = 7,
    AB_MOVE_VELOCITY = 8,
    AB_HOME = 9,
    AB_LINEAR_ABSOLUTE = 10,
    AB_LINEAR_RELATIVE = 11,
    AB_STOP = 12,
    AB_IMMEDIATE_STOP = 13,
    AB_UPDATE_POSITION = 14,
    AB_TOUCH_PROBE = 15,
    AB_ABORT_TRIGGER = 16,
    AB_OVERRIDE = 17,
    AB_SET_BACKLASH = 18,
    AB_BACKLASH = 19,
    AB_BACKLASH_AUX = 20,
    AB_PITCH_ENABLE = 21,
    AB_PITCH_VALUE = 22,
    AB_COMPARE_PULSE = 23,
    AB_COMPARE_LINEAR = 24,
    AB_COMPARE_DATA = 25,
    AB_COMPARE_STOP = 26,
    AB_COMPARE_OUTPUT = 28,
};

// Indices of CardActivity.busy.
enum CardBusy : uint32_t {
    CB_ENABLE_LOW = 0,
    CB_ENABLE_HIGH = 1,
    CB_LOGIC_LOW = 2,
    CB_LOGIC_HIGH = 3,
    CB_SERVO_OUTPUT = 4,
    CB_INPUT_LOGIC = 5,
    CB_OUTPUT = 6,
    CB_INPUT_FILTER = 7,
    CB_HANDWHEEL = 8,
    CB_PROTECTED_WRITE = 9,
    CB_RETAIN_WRITE = 10,
    CB_RETAIN_CLEAR = 11,
    CB_KEEP_STATUS = 12,
};

struct CardEntry {
    uint32_t devIndex;  // slot in cardInfo (the physical number); driver card word = devIndex + 1
    uint32_t typeWord;  // card type << 8 | card number - 1
};

struct MotionProfile {
    double startVel;  // axis parameter 20
    double vel;
    double acc;
    double dec;
    double jerk;      // 0: trapezoid
    double maxVel;    // axis parameter 9; for a group the cap of the vector velocity
};

struct AxisConfig {
    int32_t cardNo;     // number of the axis's card
    uint32_t devIndex;  // as the card's CardEntry
    uint32_t axisId;    // card type << 24 | (card number - 1) << 16 | axisInCard
    MotionProfile profile;
    uint32_t pitchEnabled;
    double pitchSpacing;
    int32_t pitchPoints;
    double pitchStart;
    double pitchPos[kPitchPoints];
    double backlash;
};

struct AxisActivity {
    std::atomic<uint32_t> moveKind;     // MoveKind
    std::atomic<uint32_t> compareMode;  // CompareMode
    std::atomic<uint32_t> homeDone;     // 1 after the work thread completed a homing
    std::atomic<int32_t> linkGroupId;   // link id of the running linked move, 0 none
    std::atomic<uint8_t> busy[kAxisBusyCount];  // by AxisBusy
    void Clear();
};

struct CardActivity {
    std::atomic<uint8_t> busy[kCardBusyCount];  // by CardBusy
    void Clear();
};

struct InterpGroup {
    int32_t count;
    int32_t axes[kGroupAxesRoom];  // first count valid
    MotionProfile profile;         // the group's vector profile
};

struct LinkGroup {
    int32_t count;
    int32_t axes[kLinkAxesRoom];
};

struct SystemState {
    std::atomic<int32_t> cardCount;        // 1..5 once started
    std::atomic<int32_t> axisCount;        // 0..32
    std::atomic<int32_t> nextLinkGroupId;  // 100..999
    CardInfo cardInfo[kMaxCards];          // by physical number
    CardEntry cardEntry[kMaxCards];        // by card number
    AxisConfig axisConfig[kMaxAxes];       // by axis number
    AxisActivity axisActivity[kMaxAxes];
    CardActivity cardActivity[kMaxCards];
    InterpGroup interpGroup[kMaxGroups];   // by group number, under the group table lock
    LinkGroup linkGroup[kLinkGroupCount];  // by link id, under the group table lock
};

extern SystemState g_state;
extern std::atomic<uint32_t> g_nInitState;  // kInitNone or kInitDone

// ---- Numbers and lookups (1-based) ------------------------------------------
inline bool IsValidAxis(int32_t axis) {
    int32_t n = g_state.axisCount.load(std::memory_order_acquire);
    return n >= 1 && axis >= 1 && axis <= n && axis <= kMaxAxes;
}
inline bool IsValidCard(int32_t card) {
    int32_t n = g_state.cardCount.load(std::memory_order_acquire);
    return n >= 1 && card >= 1 && card <= n && card <= kMaxCards;
}
inline bool IsValidGroup(int32_t group) { return group >= 1 && group <= kMaxGroups; }

// The records of a number that the caller has validated.
inline AxisConfig& AxisCfg(int32_t axis) { return g_state.axisConfig[axis - 1]; }
inline AxisActivity& AxisAct(int32_t axis) { return g_state.axisActivity[axis - 1]; }
inline CardEntry& CardEnt(int32_t card) { return g_state.cardEntry[card - 1]; }
inline CardActivity& CardAct(int32_t card) { return g_state.cardActivity[card - 1]; }

// Position of the axis on its card (1..8): the low byte of axisId.
inline uint32_t AxisInCard(int32_t axis) { return AxisCfg(axis).axisId & 0xFF; }
// Card number of the axis.
inline int32_t CardOfAxis(int32_t axis) { return AxisCfg(axis).cardNo; }
// Card type code of a card: (typeWord >> 8) & 0xFF.
inline uint32_t CardTypeOf(int32_t card) { return (CardEnt(card).typeWord >> 8) & 0xFF; }
// Card number as the driver takes it: devIndex + 1.
inline uint32_t DriverCardOfCard(int32_t card) { return CardEnt(card).devIndex + 1; }
inline uint32_t DriverCardOfAxis(int32_t axis) { return AxisCfg(axis).devIndex + 1; }
// Card half of the axis (0: axes 1-4, 1: axes 5-8).
inline uint32_t AxisHalf(int32_t axis) { return AxisInCard(axis) >= 5 ? 1 : 0; }
// The axis at position 1 of a card, or 0.
inline int32_t FirstAxisOfCard(int32_t card) {
    const int32_t n = g_state.axisCount.load();
    for (int32_t a = 1; a <= n && a <= kMaxAxes; ++a)
        if (CardOfAxis(a) == card && AxisInCard(a) == 1) return a;
    return 0;
}

// ---- Functions ------------------------------------------------------------------
// Clears the whole block and sets the defaults: nextLinkGroupId 100, start
// velocity 1.0 and maximum velocity 100000.0 in every axis and group profile.
// Start-up only; nothing else may run beside it.
void MCCP_ResetState();

// Members of interpolation group `group` (1..16, validated by the caller):
// *count := the member count; copies min(count, room) axis numbers into axes
// (*count is then the number copied). room is the caller's capacity (17 for
// the full table). A null axes copies nothing and *count is the group's count
// (at most the table's 17). Returns 0.
int32_t MCCP_GetGroupAxes(int32_t group, int32_t* count, int32_t* axes,
                          int32_t room = kGroupAxesRoom);
// The same for the link group of link id `id` (1..1000; others give count 0).
int32_t MCCP_GetLinkAxes(int32_t id, int32_t* count, int32_t* axes, int32_t room = kLinkAxesRoom);

// Files members (count clamped to 0..room) of a group or link group. Returns 0,
// or -1 for an id out of range.
int32_t MCCP_SetGroupAxes(int32_t group, int32_t count, const int32_t* axes);
int32_t MCCP_SetLinkAxes(int32_t id, int32_t count, const int32_t* axes);

// A group's vector profile, copied under the group table lock.
MotionProfile MCCP_GetGroupProfile(int32_t group);
void MCCP_SetGroupProfile(int32_t group, const MotionProfile& profile);

// Hands out the link id of a linked move of `members` axes: returns the
// current nextLinkGroupId and advances it by one per member, 1000 becoming 100.
int32_t MCCP_TakeLinkId(int32_t members);

}  // namespace tkx::core
