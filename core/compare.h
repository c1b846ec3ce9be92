// Position compare and touch-probe (position latch) handlers of the command
// portal, and the handwheel handlers.
//
// Compare: each card has compare channels (card registers in cardreg::
// kCompare*), each with a control word kept in the card's shadow, a pulse
// width, an entry count, an interval, a status word and a table of signed
// 32-bit positions. Channel index 0 serves the axes at positions 1 to 4 of
// a card, index 1 those at 5 to 8 (the linear kind: positions 1 and 2, and
// the rest). Cards of types 56 and 57 have both channels; their tables
// overlap (entry 2048 of channel 0 is entry 0 of channel 1), so each channel
// takes 2048 entries there; a card with one channel takes 4096.
//
// Touch probe: the latch of an axis is armed, disarmed and its slot chosen by
// the command-word bits 12, 13, 17, 18 and 19; it reports in status bit 27
// and register 0x58.
//
// Locks: a handler holds the command lock of its axis (both axes for a
// handwheel binding), then the card lock over each card shadow change and
// its register write.
#pragma once

#include <cstdint>

#include "core/cmdblock.h"

namespace tkx::core {

// Bits of the compare control word (0x83c / 0x840).
namespace cmpbit {
constexpr uint32_t kOutputField[4] = {0x3u, 0x3u << 2, 0x3u << 4, 0x3u << 6};
constexpr uint32_t kPulseKind = 1u << 16;
constexpr uint32_t kLinearKind = 1u << 17;
constexpr uint32_t kRunning = 1u << 18;
constexpr uint32_t kOption1 = 1u << 19;
constexpr uint32_t kLevel = 1u << 20;
constexpr uint32_t kPulseOutput = 1u << 21;
constexpr uint32_t kLoadStrobe = 1u << 22;
constexpr uint32_t kAxisLow = 1u << 28;   // positions 1 and 5
constexpr uint32_t kAxisHigh = 1u << 29;  // positions 2 and 6
}  // namespace cmpbit

// Compare channels of a card type (2 for 56 and 57, else 1) and the table
// entries each channel takes (2048 with two channels, else 4096).
uint32_t CompareChannels(uint32_t cardType);
uint32_t CompareEntries(uint32_t cardType);

// Output pulse width ticks of a width: trunc(width x 1000 / 30), the width
// taken as a signed 32-bit number (1 gives 33, 2 gives 66).
uint32_t MCCP_PulseWidthTicks(uint32_t width);

// The counter position at which the axis stands at a logical position (the
// offset already taken off): position plus its pitch compensation (on a
// compensated axis) plus the active backlash take-up. The applied pitch
// correction of the axis is left as it was. Always 0.
int32_t MCCP_CompareTarget(int32_t axis, double position, double* out);

// Handlers of the compare and touch-probe codes (block target: the axis).
// 0, -1 when a register access failed, kPortalBadNumber for a position,
// interval or index that the card cannot take (nothing written then).
int32_t MCCP_ComparePulse(CmdBlock* block);
int32_t MCCP_CompareData(CmdBlock* block);
int32_t MCCP_CompareLinear(CmdBlock* block);
int32_t MCCP_CompareStop(CmdBlock* block);
int32_t MCCP_ReadCompareStatus(CmdBlock* block);
int32_t MCCP_SetCompareOutput(CmdBlock* block);
int32_t MCCP_TouchProbe(CmdBlock* block);
int32_t MCCP_AbortTrigger(CmdBlock* block);
int32_t MCCP_ReadTouchProbeStatus(CmdBlock* block);

// Handwheel handlers (block target: the card's first axis; the bound axis in
// param word 0). 0, -1, or kPortalBadNumber for an axis that is not one.
int32_t MCCP_SetHandwheelModeEx(CmdBlock* block);
int32_t MCCP_SetHandwheelMode(CmdBlock* block);
int32_t MCCP_GetHandwheelMode(CmdBlock* block);

// Releases the handwheel binding card register 0x880 shows: the on bit is
// cleared, the bound position and the other bits stay (as a release by the
// binding command leaves them), and the on bit of the card's shadow too. The
// caller holds the card's lock. Returns kDioOk, also when nothing was bound,
// or the register layer's code of the failing access; *wrote tells whether
// that was the write, *value holds the word read (without the on bit once it
// is written).
int32_t MCCP_ReleaseHandwheel(int32_t card, bool* wrote, uint32_t* value);

}  // namespace tkx::core
