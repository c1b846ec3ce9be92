// The card's register space as the motion library uses it: axis registers,
// command-word bits, axis status bits, card registers and the input signal
// layout. Code names registers and bits from here, never by bare numbers.
#pragma once

#include <cstdint>

namespace tkx::core {

// ---- Register space -------------------------------------------------------
constexpr uint32_t kAxisWindowSize = 0x100;   // bytes of one axis window
constexpr uint32_t kMaxAxisRegister = 0xFFFF; // highest register the driver accepts
constexpr uint32_t kCardRegisterBase = 0x800; // card-wide registers start here

// Card register of axis register r of the axis at position axisInCard (1..8).
constexpr uint32_t AxisRegAddress(uint32_t axisInCard, uint32_t r) {
    return (axisInCard - 1) * kAxisWindowSize + r;
}

// ---- Axis registers (offsets in the axis window) --------------------------
namespace axreg {
constexpr uint32_t kPulseCount = 0x00;       // pulse count; kContinuousPulses for continuous/homing
constexpr uint32_t kStartSpeed = 0x04;       // speed steps 2..8191
constexpr uint32_t kDriveSpeed = 0x08;
constexpr uint32_t kEndSpeed = 0x0c;
constexpr uint32_t kAcceleration = 0x10;     // speed steps per second 2..0x3FFFFFF
constexpr uint32_t kJerk = 0x14;             // S-curve, steps per second squared
constexpr uint32_t kSCurveDecelDistance = 0x18;  // pulses, 2 and above
constexpr uint32_t kSpeedMultiplier = 0x1c;  // 1 and above
constexpr uint32_t kDeceleration = 0x20;
constexpr uint32_t kPosition = 0x28;         // position counter, signed
constexpr uint32_t kActualSpeed = 0x2c;      // signed speed steps
constexpr uint32_t kEncoder = 0x34;          // encoder counter, signed
constexpr uint32_t kCommandReadBack = 0x38;  // read-back of the command word
constexpr uint32_t kStatus = 0x3c;           // axis status (axstat)
constexpr uint32_t kSCurveSpeed1 = 0x40;     // S-curve breakpoint speeds 1..4
constexpr uint32_t kSCurveSpeed2 = 0x44;
constexpr uint32_t kSCurveSpeed3 = 0x48;
constexpr uint32_t kSCurveSpeed4 = 0x4c;
constexpr uint32_t kNewTarget = 0x50;        // on-the-fly target, signed
constexpr uint32_t kOverride = 0x54;         // speed steps: 0 pause, else 2..8191
constexpr uint32_t kLatch = 0x58;            // touch-probe latched value, signed
constexpr uint32_t kCommand = 0x60;          // command word (cmdbit)
}  // namespace axreg

// Value limits of the speed registers.
constexpr uint32_t kContinuousPulses = 0x7FFFFFFF;
constexpr uint32_t kMinSpeedSteps = 2;
constexpr uint32_t kMaxSpeedSteps = 8191;
constexpr uint32_t kMaxRateSteps = 0x3FFFFFF;  // acceleration, deceleration, jerk
// Pulses per second of one speed step at speed multiplier 1.
constexpr double kSpeedStepBase = 1007.080078125;

// ---- Command word bits (axis register 0x60) -------------------------------
// A bit acts when written as the complement of the same bit of the read-back
// (axis register 0x38) and is inert when written equal to it.
namespace cmdbit {
constexpr uint32_t kStart = 1u << 0;
constexpr uint32_t kImmediateStop = 1u << 1;
constexpr uint32_t kAccelRamp = 1u << 2;
constexpr uint32_t kBit3 = 1u << 3;            // written equal by the moves
constexpr uint32_t kDecelStop = 1u << 4;
constexpr uint32_t kContinuous = 1u << 5;
constexpr uint32_t kSCurve = 1u << 6;
constexpr uint32_t kDirection = 1u << 7;
constexpr uint32_t kPulseOutMode = 1u << 8;
constexpr uint32_t kEncoderMultiplier = (1u << 9) | (1u << 10);
constexpr uint32_t kEncoderMultiplierShift = 9;
constexpr uint32_t kEncoderMode = 1u << 11;
constexpr uint32_t kBit12 = 1u << 12;          // copied from the read-back by the encoder set-up
constexpr uint32_t kProbeSetup13 = 1u << 13;   // touch-probe set-up bits 13, 17, 18
constexpr uint32_t kEncoderDirection = 1u << 15;
constexpr uint32_t kProbeSetup17 = 1u << 17;
constexpr uint32_t kProbeSetup18 = 1u << 18;
constexpr uint32_t kProbeTrigger = 1u << 19;   // kept by the abort
constexpr uint32_t kBit20 = 1u << 20;          // written equal by the moves
constexpr uint32_t kHomeMode0 = 1u << 22;
constexpr uint32_t kHomeMode1 = 1u << 23;
constexpr uint32_t kHoming = 1u << 24;
}  // namespace cmdbit

// ---- Axis status bits (axis register 0x3c) --------------------------------
namespace axstat {
constexpr uint32_t kStopped = 1u << 0;
constexpr uint32_t kNegativeDir = 1u << 6;
constexpr uint32_t kHomeStopMask = 0x7800;         // bits 11-14: home-type stop
constexpr uint32_t kAbnormalStopMask = 0x18000;    // bits 15-16
constexpr uint32_t kErrorStopDeferred = 0x1FC80;   // error stop, as the deferred target change tests it
constexpr uint32_t kErrorStopFlags = 0xD8000;      // error stop, as the axis status flags test it
constexpr uint32_t kAlarm = 1u << 18;
constexpr uint32_t kSysAlarm = 1u << 19;
constexpr uint32_t kFifthInput = 1u << 20;
constexpr uint32_t kNegLimit = 1u << 21;
constexpr uint32_t kPosLimit = 1u << 22;
constexpr uint32_t kOrigin = 1u << 23;
constexpr uint32_t kLatchDone = 1u << 27;
constexpr uint32_t kInvalid = 0xFFFFFFFFu;         // status read as all ones
}  // namespace axstat

// ---- Card registers ---------------------------------------------------------
namespace cardreg {
constexpr uint32_t kIcCheck = 0x800;            // bits 0-3
constexpr uint32_t kIcCheckMask = 0xF;
constexpr uint32_t kKeepFlag = 0x808;
constexpr uint32_t kGeneralInputLogic = 0x80c;  // one bit per input 1..32
constexpr uint32_t kGeneralInputs = 0x814;
constexpr uint32_t kOutputs = 0x81c;            // bit n-1 for output n; set bit = value 0
constexpr uint32_t kServoOutputs = 0x820;       // servo-on bits 0-7, reset bits 8-15; set bit = value 0
constexpr uint32_t kAxisInputLogic[2] = {0x824, 0x828};   // axes 1-4, 5-8
constexpr uint32_t kAxisInputEnable[2] = {0x82c, 0x830};
constexpr uint32_t kAxisInputState[2] = {0x834, 0x838};
constexpr uint32_t kCompareControl[2] = {0x83c, 0x840};   // channel 1 (axes 1-4), 2 (axes 5-8)
constexpr uint32_t kCompareCount[2] = {0x844, 0x848};
constexpr uint32_t kComparePulse[2] = {0x84c, 0x850};
constexpr uint32_t kCompareInterval[2] = {0x854, 0x858};
constexpr uint32_t kCompareStatus[2] = {0x85c, 0x860};
constexpr uint32_t kFilterRequest = 0x868;
constexpr uint32_t kFilterAck[2] = {0x86c, 0x870};        // halves 1, 2: bit (code - 17)
constexpr uint32_t kHandwheelRatio = 0x87c;               // ratio x 1000
constexpr uint32_t kHandwheel = 0x880;
constexpr uint32_t kCardId = 0x884;
constexpr uint32_t kFilterAnswer[2] = {0x898, 0x89c};
constexpr uint32_t kAnalogInputBase = 0x8dc;              // + 4 x channel (1..4)
constexpr uint32_t kCompareTable[2] = {0x1000, 0x3000};   // + 4 x entry (0..4095)
constexpr uint32_t kCompareTableEntries = 4096;

// Retain-memory mailboxes: A (product area) and B (user area).
struct Mailbox {
    uint32_t command, address, writeData, readData, start, busy;
};
constexpr Mailbox kMailboxA = {0x8a4, 0x8a8, 0x8ac, 0x8b0, 0x8b4, 0x8bc};
constexpr Mailbox kMailboxB = {0x8c4, 0x8c8, 0x8cc, 0x8d0, 0x8d4, 0x8dc};

constexpr uint32_t AnalogInput(uint32_t channel) { return kAnalogInputBase + 4 * channel; }
}  // namespace cardreg

// Bits of the card registers.
namespace cardbit {
constexpr uint32_t kSysAlarmBits = (1u << 30) | (1u << 31);  // in 0x824/0x82c/0x834
constexpr uint32_t kServoOnShift = 0;       // bit k-1 of 0x820
constexpr uint32_t kResetShift = 8;         // bit k+7 of 0x820
constexpr uint32_t kServoResetMask = 0xFFFF;
constexpr uint32_t kCompareStopBit = 1u << 18;       // of 0x83c/0x840
constexpr uint32_t kCompareOutputMask = 0xFF;
constexpr uint32_t kFilterHalf = 1u << 24;           // of 0x868
constexpr uint32_t kFilterReadRequest = 1u << 23;
constexpr uint32_t kFilterCodeShift = 16;
constexpr uint32_t kFilterCodeMask = 0x7F << 16;
constexpr uint32_t kFilterTimeMask = 0xFFFF;
constexpr uint32_t kHandwheelOn = 1u << 0;           // of 0x880
constexpr uint32_t kHandwheelAxisShift = 1;          // bits 1-3: axisInCard - 1
constexpr uint32_t kHandwheelAxisMask = 0x7u << 1;
constexpr uint32_t kMailboxBusyMask = 0xFF;

constexpr uint32_t ServoOnBit(uint32_t axisInCard) { return 1u << (axisInCard - 1 + kServoOnShift); }
constexpr uint32_t ResetBit(uint32_t axisInCard) { return 1u << (axisInCard - 1 + kResetShift); }
// True when a handwheel register value binds the axis at axisInCard.
constexpr bool HandwheelBinds(uint32_t value, uint32_t axisInCard) {
    return (value & kHandwheelOn) != 0 &&
           ((value & kHandwheelAxisMask) >> kHandwheelAxisShift) == axisInCard - 1;
}
}  // namespace cardbit

// ---- Input signal layout ----------------------------------------------------
// The axis at position k uses seven bits from 7 x ((k - 1) mod 4) of the
// input logic, enable and state registers; axes 1-4 the first of each pair.
enum class Signal : uint32_t {
    Origin = 0,
    PosLimit = 1,
    NegLimit = 2,
    Alarm = 3,
    Fifth = 4,
    Inp = 5,
    Srdy = 6,
};
constexpr uint32_t kSignalsPerAxis = 7;

// 0 for axes 1-4 of a card, 1 for axes 5-8 (also the compare channel index).
constexpr uint32_t CardHalf(uint32_t axisInCard) { return axisInCard >= 5 ? 1 : 0; }
constexpr uint32_t SignalBitIndex(uint32_t axisInCard, Signal s) {
    return kSignalsPerAxis * ((axisInCard - 1) % 4) + static_cast<uint32_t>(s);
}
constexpr uint32_t SignalMask(uint32_t axisInCard, Signal s) {
    return 1u << SignalBitIndex(axisInCard, s);
}
// The seven bits of one axis.
constexpr uint32_t AxisSignalsMask(uint32_t axisInCard) {
    return 0x7Fu << (kSignalsPerAxis * ((axisInCard - 1) % 4));
}
constexpr uint32_t InputLogicReg(uint32_t axisInCard) { return cardreg::kAxisInputLogic[CardHalf(axisInCard)]; }
constexpr uint32_t InputEnableReg(uint32_t axisInCard) { return cardreg::kAxisInputEnable[CardHalf(axisInCard)]; }
constexpr uint32_t InputStateReg(uint32_t axisInCard) { return cardreg::kAxisInputState[CardHalf(axisInCard)]; }

static_assert(AxisRegAddress(3, axreg::kStatus) == 0x23c);
static_assert(AxisRegAddress(5, axreg::kStatus) == 0x43c);
static_assert(AxisRegAddress(5, axreg::kCommand) == 0x460);
static_assert(InputStateReg(6) == 0x838 && SignalBitIndex(6, Signal::Inp) == 12);

}  // namespace tkx::core
