// Register shadows: the last values written to each axis's motion registers
// and command word and to each card's read-modify-write registers, plus the
// per-axis motion state that the handlers and the work thread share.
//
// Threading rules:
// - the plain fields of an AxisShadow are read and written under that axis's
//   command lock (core/locks.h); the flags updatePending and homingActive are
//   atomics that the work thread polls without the lock;
// - a CardShadow field is changed and its register written under that card's
//   lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/regmap.h"
#include "core/state.h"

namespace tkx::core {

constexpr int32_t kShadowWords = 27;  // axis registers 0x00 .. 0x68

// Index of the shadow word of axis register r, and its dirty-mask bit.
constexpr uint32_t ShadowIndex(uint32_t r) { return r / 4; }
constexpr uint32_t DirtyBit(uint32_t r) { return 1u << (r / 4); }

constexpr uint32_t kCommandIndex = ShadowIndex(axreg::kCommand);          // 24
constexpr uint32_t kReadBackIndex = ShadowIndex(axreg::kCommandReadBack); // 14
// Dirty bits that a flush never sends (read-back and command word).
constexpr uint32_t kFlushExcluded = DirtyBit(axreg::kCommandReadBack) | DirtyBit(axreg::kCommand);
// The last shadow index a flush considers.
constexpr uint32_t kFlushLastIndex = 25;

// AxisShadow.moveDir
constexpr uint8_t kMoveForward = 1;
constexpr uint8_t kMoveBackward = 255;

struct AxisShadow {
    uint32_t dirtyMask;           // bit b: reg[b] changed, to be sent by the next flush
    uint32_t reg[kShadowWords];   // reg[b] shadows axis register 4 x b; reg[24] the command word
    uint8_t moveDir;              // kMoveForward / kMoveBackward
    double speedUnit;             // pulses per second of one speed step
    double positionOffset;        // logical minus counter-based position
    double pitchCompApplied;      // pitch compensation last applied
    uint8_t sCurveActive;         // 1 while an S-curve profile runs
    double lastPosition;          // start position of the last point or linear move
    std::atomic<uint8_t> updatePending;  // 1 while a deferred target change waits
    std::atomic<uint8_t> homingActive;   // 1 while a homing waits for completion
    double pendingTarget;         // logical target of the last on-the-fly change
    double sCurveDecelDistance;
    double sCurveVelocity[4];
    uint8_t servoInputLogic;      // 1 after the servo input logic was set to 1
    uint32_t compareCount;        // compare entries since the last compare stop
    double homePosition;          // written to the counter when the homing completes
    uint8_t backlashState;        // 0 off, 2 armed, 1 active
    int8_t backlashDir;           // +1 / -1
    uint8_t backlashCorrect;      // 1 once a take-up was added to a compensated move
    double lineVelocity;          // drive speed of the axis's share of its last linear
                                  // move: the base of its speed override

    void Clear();
    // Stages value for axis register r (a motion register) and marks it dirty.
    void Stage(uint32_t r, uint32_t value) {
        reg[ShadowIndex(r)] = value;
        dirtyMask |= DirtyBit(r);
    }
};

struct CardShadow {
    uint32_t generalInputLogic;   // 0x80c
    uint32_t outputs;             // 0x81c
    uint32_t servoOutputs;        // 0x820
    uint32_t axisInputLogic[2];   // 0x824, 0x828
    uint32_t axisInputEnable[2];  // 0x82c, 0x830
    uint32_t compareControl[2];   // 0x83c, 0x840
    uint32_t comparePulse[2];     // 0x84c, 0x850
    uint32_t handwheelRatio;      // 0x87c
    uint32_t handwheel;           // 0x880
    uint32_t filterRequest;       // 0x868
    uint8_t outputsUnknown;       // 1: `outputs` is to be read from the card before its next change
};

extern AxisShadow g_axisShadow[kMaxAxes];    // by axis number (index axis - 1)
extern CardShadow g_cardShadow[kMaxCards];   // by card number (index card - 1)

// Work-thread flags of the deferred target change and of homing.
extern std::atomic<uint32_t> g_bPendingUpdate;
extern std::atomic<uint32_t> g_bHomeActive;

inline AxisShadow& AxisShd(int32_t axis) { return g_axisShadow[axis - 1]; }
inline CardShadow& CardShd(int32_t card) { return g_cardShadow[card - 1]; }

// Clears every axis and card shadow and g_bPendingUpdate (start-up).
void MCCP_ClearShadows();

// Sends the dirty motion registers of the axis (bits 0..25 without 14 and 24,
// rising), stopping at the first failed write. 0, or -1. Holds the axis lock.
int32_t MCCP_FlushAxisRegs(int32_t axis);

// Gives the start: sends the prepared command word with bit 0 equal to the
// read-back, then a word carrying only the inverted read-back bit 0.
// 0, or -1 when a read or write failed. Holds the axis lock.
int32_t MCCP_StartAxis(int32_t axis);

// The command-word rewrite shared by the single-bit commands, the stops and
// the exit: clears the dirty mask and command shadow, reads the read-back r,
// builds (r & copyMask) | (~r & invertMask), stores it in the command shadow
// (dirty bit 24) and writes it to axis register 0x60. 0, or -1 when the read
// or the write failed. *written (optional) receives the word built. Holds the
// axis lock.
int32_t MCCP_RewriteCommandWord(int32_t axis, uint32_t copyMask, uint32_t invertMask,
                                uint32_t* written = nullptr);

}  // namespace tkx::core
