// Position compare and touch-probe handlers (core/compare.h).
#include "core/compare.h"

#include <cmath>

#include "core/compensation.h"
#include "core/convert.h"
#include "core/dio.h"
#include "core/locks.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"

namespace tkx::core {

namespace {

bool Ok(int32_t dio) { return dio == kDioOk; }

// Channel index of an axis: by card half; the linear kind by positions 1 and 2.
uint32_t ChannelOf(int32_t axis) { return CardHalf(AxisInCard(axis)); }
// Unlike ChannelOf, positions 3 and 4 fall on channel 1 here, so only positions 1 and 2 run linear
// compares on channel 0.
uint32_t LinearChannelOf(int32_t axis) {
    const uint32_t k = AxisInCard(axis);
    return (k == 1 || k == 2) ? 0 : 1;
}

// Channel 0 works from the card's control word, channel 1 from its shadow
// (which only a stop refreshes).
bool LoadControl(int32_t card, uint32_t ch) {
    // Channel 1 returns without a read, so the read-modify-write steps that follow start from
    // whatever its shadow last held.
    if (ch != 0) return true;
    uint32_t v = 0;
    if (!Ok(DIO_ReadCardReg(card, cardreg::kCompareControl[0], &v))) return false;
    // The shadow is refreshed before callers take a reference to it, so their bit changes start
    // from the card's current word.
    CardShd(card).compareControl[0] = v;
    return true;
}

bool WriteControl(int32_t card, uint32_t ch) {
    // Sends the shadow word, so callers change the shadow first; a failed write leaves the shadow
    // ahead of the card.
    return Ok(DIO_WriteCardReg(card, cardreg::kCompareControl[ch], CardShd(card).compareControl[ch]));
}

bool WritePulseWidth(int32_t card, uint32_t ch, uint32_t ticks) {
    // The shadow takes the ticks before the write, so it holds them even when the write fails.
    CardShd(card).comparePulse[ch] = ticks;
    return Ok(DIO_WriteCardReg(card, cardreg::kComparePulse[ch], ticks));
}

// Byte address of a 4-byte table entry: index 3 gives the channel's table base plus 12.
uint32_t TableEntry(uint32_t ch, uint32_t index) { return cardreg::kCompareTable[ch] + 4 * index; }

// The set-up steps the data and the linear kind share, up to and including
// the control write: option 1 (with the command-word refresh), the pulse
// width, the level bit and the axis bits.
bool SetupCommon(int32_t axis, int32_t card, uint32_t ch, uint32_t flag1, uint32_t flag2,
                 bool flag3Inverted, uint32_t ticks) {
    // A reference into the card shadow: each bit change below lands there, and only the final
    // WriteControl sends them together.
    uint32_t& control = CardShd(card).compareControl[ch];
    if (flag1 == 1) {
        control |= cmpbit::kOption1;
        // A nonzero result aborts with kOption1 already set in the shadow but not yet written to
        // the card.
        if (MCCP_RewriteCommandWord(axis, cmdbit::kBit12, 0) != 0) return false;
    } else {
        control &= ~cmpbit::kOption1;
    }
    // flag2 equal to 1 turns pulse output off; any other value turns it on and writes the width
    // first.
    if (flag2 != 1) {
        control |= cmpbit::kPulseOutput;
        if (!WritePulseWidth(card, ch, ticks)) return false;
    } else {
        control &= ~cmpbit::kPulseOutput;
    }
    if (flag3Inverted)
        control |= cmpbit::kLevel;
    else
        control &= ~cmpbit::kLevel;
    const uint32_t k = AxisInCard(axis);
    // Positions 1 and 5 select the low axis bit and 2 and 6 the high one, each clearing the other;
    // any other position leaves both bits as they were.
    if (k == 1 || k == 5) control = (control | cmpbit::kAxisLow) & ~cmpbit::kAxisHigh;
    if (k == 2 || k == 6) control = (control | cmpbit::kAxisHigh) & ~cmpbit::kAxisLow;
    return WriteControl(card, ch);
}

// The pulse set-up of one channel.
int32_t SetupComparePulse(int32_t card, uint32_t ch, uint32_t flag1, uint32_t flag2, uint32_t ticks) {
    // Three cases: flag1 nonzero sets the pulse kind with pulse output off and the level bit only
    // for flag2 1; flag1 0 with flag2 other than 1 only stops the channel; flag1 0 with flag2 1
    // sets pulse kind and output and writes the width.
    if (!LoadControl(card, ch)) return -1;
    uint32_t& control = CardShd(card).compareControl[ch];
    if (flag1 != 0) {
        control = (control & ~(cmpbit::kLevel | cmpbit::kPulseOutput)) | cmpbit::kPulseKind;
        if (flag2 == 1) control |= cmpbit::kLevel;
    } else if (flag2 != 1) {
        control &= ~cmpbit::kRunning;  // the channel's compare off: one write
        return WriteControl(card, ch) ? 0 : -1;
    } else {
        control |= cmpbit::kPulseKind | cmpbit::kPulseOutput;
        if (!WritePulseWidth(card, ch, ticks)) return -1;
    }
    // Settings are written first, then running with the strobe clear, then the strobe set, so the
    // card sees the strobe go from clear to set while the channel runs; any failed write ends the
    // sequence with -1.
    if (!WriteControl(card, ch)) return -1;
    control = (control & ~cmpbit::kLoadStrobe) | cmpbit::kRunning;
    if (!WriteControl(card, ch)) return -1;
    control |= cmpbit::kLoadStrobe;
    return WriteControl(card, ch) ? 0 : -1;
}

// The rounded counter value of a logical compare position; false when it is
// no 32-bit count.
bool CompareCount(int32_t axis, double position, int32_t* out) {
    double target = 0.0;
    // The result of MCCP_CompareTarget is not checked since it always returns 0. Example: position
    // 100.4, offset 10, no pitch table and no active backlash give 90.4, rounded to 90; backlash 2
    // taken up forward gives 92.4, rounded to 92.
    MCCP_CompareTarget(axis, position - AxisShd(axis).positionOffset, &target);
    return comp::RoundToI32(target, out);
}

}  // namespace

uint32_t CompareChannels(uint32_t cardType) {
    // Only the two listed card types report two channels; every other value, unknown ones
    // included, gives one.
    return (cardType == kTypeTKXD || cardType == kTypeTKXD2) ? 2 : 1;
}

uint32_t CompareEntries(uint32_t cardType) {
    // Two channels share one table, so each gets half of kCompareTableEntries.
    return CompareChannels(cardType) == 2 ? cardreg::kCompareTableEntries / 2
                                          : cardreg::kCompareTableEntries;
}

uint32_t MCCP_PulseWidthTicks(uint32_t width) {
    // The width is reinterpreted as signed before scaling; width 3 gives 3 x 1000 / 30 = 100
    // ticks.
    const double ticks = static_cast<double>(static_cast<int32_t>(width)) * 1000.0 / 30.0;
    return static_cast<uint32_t>(ToI32Saturated(ticks));
}

int32_t MCCP_CompareTarget(int32_t axis, double position, double* out) {
    AxisLockGuard hold(axis);
    const AxisConfig& cfg = AxisCfg(axis);
    const AxisShadow& s = AxisShd(axis);
    double v = 0.0;
    // Only pitchEnabled exactly 1 adds the table value; a lookup that is not finite falls back to
    // the value already applied.
    if (cfg.pitchEnabled == 1) {
        // Looked up without recording it as applied: a compare does not move
        // the axis, so later position reads keep their correction.
        const double pitch = comp::PitchValue(cfg, position);
        v = std::isfinite(pitch) ? pitch : s.pitchCompApplied;
    }
    v += position;
    // Backlash counts only in state 1 with direction 1 or -1. Example: position 50, pitch 0.3,
    // backlash 0.5 and direction -1 give 49.8.
    if (s.backlashState == 1) {
        if (s.backlashDir == 1) v += cfg.backlash;
        if (s.backlashDir == -1) v -= cfg.backlash;
    }
    if (out != nullptr) *out = v;
    return 0;
}

// ---- Compare ----------------------------------------------------------------------

int32_t MCCP_ComparePulse(CmdBlock* block) {
    const int32_t axis = block->target;
    const uint32_t flag1 = block->ParamU32(0);
    uint32_t flag2 = block->ParamU32(4);
    // With flag1 1, flag2 is inverted: 0 becomes 1 and any other value becomes 0, so flag1 1 with
    // flag2 0 sets the level bit.
    if (flag1 == 1) flag2 = flag2 == 0 ? 1 : 0;
    const uint32_t ticks = MCCP_PulseWidthTicks(block->ParamU32(8));
    // Axis lock before card lock, the order every handler here keeps; failing to take either
    // returns -1 before any card access.
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const int32_t card = CardOfAxis(axis);
    CardLockGuard cardHold(card);
    if (!cardHold) return -1;
    return SetupComparePulse(card, ChannelOf(axis), flag1, flag2, ticks);
}

int32_t MCCP_CompareData(CmdBlock* block) {
    const int32_t axis = block->target;
    const uint32_t flag1 = block->ParamU32(0), flag2 = block->ParamU32(4);
    const bool flag3Inverted = block->ParamU32(8) == 0;
    const uint32_t ticks = MCCP_PulseWidthTicks(block->ParamU32(12));
    const double position = block->ParamF64(16);
    const uint32_t index = block->ParamU32(24);
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const int32_t card = CardOfAxis(axis);
    const uint32_t ch = ChannelOf(axis);
    int32_t target = 0;
    // Both checks run before the card lock and before any write, so a bad index or position
    // touches nothing; on a two-channel card index 2048 is already refused.
    if (index >= CompareEntries(CardTypeOf(card)) || !CompareCount(axis, position, &target))
        return kPortalBadNumber;
    CardLockGuard cardHold(card);
    if (!cardHold) return -1;
    if (!LoadControl(card, ch)) return -1;
    uint32_t& control = CardShd(card).compareControl[ch];
    // Clearing both kind bits selects the table kind before the common set-up.
    control &= ~(cmpbit::kPulseKind | cmpbit::kLinearKind);
    if (!SetupCommon(axis, card, ch, flag1, flag2, flag3Inverted, ticks)) return -1;
    // The rounded count is stored as its two's-complement bit pattern.
    if (!Ok(DIO_WriteCardReg(card, TableEntry(ch, index), static_cast<uint32_t>(target)))) return -1;
    // The count grows per load, whatever the index.
    AxisShadow& s = AxisShd(axis);
    s.compareCount += 1;
    // The axis's running load count, not the index, goes to the channel's count register, so
    // loading index 0 three times writes 3; only MCCP_CompareStop resets it.
    if (!Ok(DIO_WriteCardReg(card, cardreg::kCompareCount[ch], s.compareCount))) return -1;
    // Running is set last, after the entry and the count are in place.
    control |= cmpbit::kRunning;
    return WriteControl(card, ch) ? 0 : -1;
}

int32_t MCCP_CompareLinear(CmdBlock* block) {
    const int32_t axis = block->target;
    const uint32_t flag1 = block->ParamU32(0), flag2 = block->ParamU32(4);
    const bool flag3Inverted = block->ParamU32(8) == 0;
    const uint32_t points = block->ParamU32(12);
    const double start = block->ParamF64(16);
    const double interval = block->ParamF64(24);
    const uint32_t ticks = MCCP_PulseWidthTicks(block->ParamU32(32));
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const int32_t card = CardOfAxis(axis);
    // The channel follows LinearChannelOf, so positions 3 and 4 use channel 1 here although
    // ChannelOf gives 0 for them.
    const uint32_t ch = LinearChannelOf(axis);
    int32_t first = 0, step = 0;
    // Only the start passes through the offset and compensation; the interval is rounded as given,
    // so 2.5 becomes a step of 3 counts.
    if (!CompareCount(axis, start, &first) || !comp::RoundToI32(interval, &step))
        return kPortalBadNumber;
    CardLockGuard cardHold(card);
    if (!cardHold) return -1;
    if (!LoadControl(card, ch)) return -1;
    uint32_t& control = CardShd(card).compareControl[ch];
    // Linear kind on, pulse kind off, before the shared set-up writes the control word.
    control = (control & ~cmpbit::kPulseKind) | cmpbit::kLinearKind;
    if (!SetupCommon(axis, card, ch, flag1, flag2, flag3Inverted, ticks)) return -1;
    // The point count goes straight to the card; the axis's compareCount shadow is left unchanged.
    if (!Ok(DIO_WriteCardReg(card, cardreg::kCompareCount[ch], points))) return -1;
    if (!Ok(DIO_WriteCardReg(card, TableEntry(ch, 0), static_cast<uint32_t>(first)))) return -1;
    if (!Ok(DIO_WriteCardReg(card, cardreg::kCompareInterval[ch], static_cast<uint32_t>(step))))
        return -1;
    control |= cmpbit::kRunning;
    return WriteControl(card, ch) ? 0 : -1;
}

// Every failure answers -1, as the other card accesses do (the register
// layer's own codes would reach the caller as a parameter error).
int32_t MCCP_CompareStop(CmdBlock* block) {
    const int32_t axis = block->target;
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    const int32_t card = CardOfAxis(axis);
    const uint32_t ch = ChannelOf(axis);
    CardLockGuard cardHold(card);
    if (!cardHold) return -1;
    uint32_t control = 0;
    // The control word is read from the card for either channel; this is the only place channel
    // 1's shadow takes the card's value.
    if (!Ok(DIO_ReadCardReg(card, cardreg::kCompareControl[ch], &control))) return -1;
    control &= ~cmpbit::kRunning;
    CardShd(card).compareControl[ch] = control;
    const bool written = WriteControl(card, ch);
    // The load count resets even when the control write failed, so the next data load writes count
    // 1.
    AxisShd(axis).compareCount = 0;
    return written ? 0 : -1;
}

int32_t MCCP_ReadCompareStatus(CmdBlock* block) {
    const int32_t axis = block->target;
    uint32_t status = 0;
    // Takes no lock; a failed read leaves the result block untouched.
    if (!Ok(DIO_ReadCardReg(CardOfAxis(axis), cardreg::kCompareStatus[ChannelOf(axis)], &status)))
        return -1;
    block->SetResultWord(0, status);
    return 0;
}

int32_t MCCP_SetCompareOutput(CmdBlock* block) {
    const int32_t axis = block->target;
    const uint32_t mode = block->ParamU32(0);
    const uint32_t k = AxisInCard(axis);
    uint32_t field = 0, value = 0;
    // Positions 1 and 2 set field 0 for mode 1, else field 1, to value 1; positions 5 and 6 set
    // field 2 for mode 3, else field 3, to value 2; other positions return 0 and write nothing.
    if (k == 1 || k == 2) {
        field = mode == 1 ? 0 : 1;
        value = 1;
    } else if (k == 5 || k == 6) {
        field = mode == 3 ? 2 : 3;
        value = 2;
    } else {
        return 0;
    }
    const int32_t card = CardOfAxis(axis);
    CardLockGuard cardHold(card);
    if (!cardHold) return -1;
    // Always channel 0's word, whatever the axis; only the card lock is taken.
    if (!LoadControl(card, 0)) return -1;
    uint32_t& control = CardShd(card).compareControl[0];
    // Two bits per field: field 3 with value 2 puts 0x80 into mask 0xC0.
    control = (control & ~cmpbit::kOutputField[field]) | (value << (2 * field));
    return WriteControl(card, 0) ? 0 : -1;
}

// ---- Touch probe ----------------------------------------------------------------------

int32_t MCCP_TouchProbe(CmdBlock* block) {
    const int32_t axis = block->target;
    // Parameter words 0 and 4 are not read.
    const uint32_t w2 = block->ParamU32(8), w3 = block->ParamU32(12), w4 = block->ParamU32(16);
    AxisLockGuard hold(axis);
    if (!hold) return -1;
    // Each setup bit goes to exactly one mask: the invert mask when its parameter selects it (w2
    // nonzero, w4 equal to 1, w3 nonzero), else the copy mask; w2 0, w3 1, w4 0 put bits 13 and 17
    // in copy and bit 18 in invert.
    uint32_t copy = 0, invert = 0;
    (w2 != 0 ? invert : copy) |= cmdbit::kProbeSetup13;
    (w4 == 1 ? invert : copy) |= cmdbit::kProbeSetup17;
    (w3 != 0 ? invert : copy) |= cmdbit::kProbeSetup18;
    // A failed setup rewrite returns -1 before the trigger is touched.
    if (MCCP_RewriteCommandWord(axis, copy, invert) != 0) return -1;
    // Then the trigger, from a fresh read-back.
    const uint32_t keep12 = w3 == 1 ? cmdbit::kBit12 : 0;
    // Bit 12 goes into the copy mask only when w3 is 1; the trigger bit is in the invert mask.
    return MCCP_RewriteCommandWord(axis, keep12, cmdbit::kProbeTrigger) == 0 ? 0 : -1;
}

int32_t MCCP_AbortTrigger(CmdBlock* block) {
    // The trigger bit is passed as the copy mask with nothing inverted; no axis lock is taken.
    return MCCP_RewriteCommandWord(block->target, cmdbit::kProbeTrigger, 0) == 0 ? 0 : -1;
}

int32_t MCCP_ReadTouchProbeStatus(CmdBlock* block) {
    const int32_t axis = block->target;
    uint32_t status = 0, latch = 0, readBack = 0;
    // Any failed read returns -1 before a result is set.
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kStatus, &status))) return -1;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kLatch, &latch))) return -1;
    if (!Ok(DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &readBack))) return -1;
    // The latch register is taken as a signed count.
    const double value = static_cast<int32_t>(latch);
    // Bit 17 of the command read-back picks the slot: set puts the latched value at offset 4 and
    // 0.0 at 12, clear the reverse.
    const bool first = (readBack & cmdbit::kProbeSetup17) != 0;
    // Word 0 is 1 once the latch-done status bit is set, else 0.
    block->SetResultWord(0, (status & axstat::kLatchDone) != 0 ? 1 : 0);
    block->SetResultF64(4, first ? value : 0.0);
    block->SetResultF64(12, first ? 0.0 : value);
    return 0;
}

}  // namespace tkx::core
