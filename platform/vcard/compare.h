// The compare channels, the touch-probe latch and the handwheel of a virtual
// card (cards of types 52, 56 and 57). Formats and rules: docs/VIRTUAL_CARDS.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card.h"

namespace tkx::sim {

namespace reg {
constexpr uint32_t kCompareControl[2] = {0x83c, 0x840};
constexpr uint32_t kCompareCount[2] = {0x844, 0x848};
constexpr uint32_t kComparePulse[2] = {0x84c, 0x850};
constexpr uint32_t kCompareInterval[2] = {0x854, 0x858};
constexpr uint32_t kCompareStatus[2] = {0x85c, 0x860};
constexpr uint32_t kCompareTable[2] = {0x1000, 0x3000};
constexpr uint32_t kCompareTableEntries = 4096;
constexpr uint32_t kHandwheelRatio = 0x87c;  // ratio x 1000
constexpr uint32_t kHandwheel = 0x880;       // bit 0 on, bits 1-3 position - 1
constexpr uint32_t kLatch = 0x58;            // axis register: the latched counter
}  // namespace reg

// Compare control bits (0x83c, 0x840).
namespace cmp {
constexpr uint32_t kPulseKind = 1u << 16;
constexpr uint32_t kLinearKind = 1u << 17;
constexpr uint32_t kRunning = 1u << 18;
constexpr uint32_t kLoadStrobe = 1u << 22;
constexpr uint32_t kAxisLow = 1u << 28;
constexpr uint32_t kAxisHigh = 1u << 29;
// Status word (0x85c, 0x860).
constexpr uint32_t kFiredMask = 0xFFFF;    // events since the set-up (saturating)
constexpr uint32_t kWaiting = 1u << 16;    // running, entries left to fire
constexpr uint32_t kFinished = 1u << 17;   // running, every entry fired
}  // namespace cmp

// Latch bits of the command state and the status word.
namespace latchbit {
constexpr uint32_t kSlot1 = 1u << 17;    // the latched value reads back as latch 1
constexpr uint32_t kArmed = 1u << 19;
constexpr uint32_t kFired = 1u << 27;    // axis status
}  // namespace latchbit

// One output event of a compare channel.
struct CompareEvent {
    uint32_t index = 0;               // entry (data), position number (linear), 0 (pulse kind)
    std::optional<int32_t> position;  // the count it fired at; none for the pulse kind
};

class CompareUnit : public CardUnit {
public:
    CompareUnit(int channels, CompareState& state) : channels_(channels), ch_(state.ch) {}
    void Attach(Card& card) override;
    void Reset(Card& card) override;
    void OnTravel(Card& card, int axis, int32_t from, int dir, uint64_t pulses) override;

    int channels() const { return channels_; }
    // Events since the set-up of a channel (0-based), at most the newest 256.
    std::vector<CompareEvent> Events(int channel) const;
    uint32_t Fired(int channel) const;
    uint32_t Status(const Card& card, int channel) const;
    // One line per channel: "channel N control=0x.. status=0x.. fired=F next=I events=a,b,..|-".
    std::string Describe(const Card& card) const;

    static constexpr size_t kEventsKept = kCompareEventsKept;

private:
    // A channel's words in the card's shared state: next entry, events fired,
    // and a ring of the newest events.
    using Channel = CompareChannelState;
    void OnControl(Card& card, int ch, uint32_t before, uint32_t after);
    void Fire(int ch, uint32_t index, std::optional<int32_t> position);
    // The axis position the channel's control word selects, or 0.
    int AxisOf(const Card& card, int ch) const;
    int32_t EntryPosition(const Card& card, int ch, uint32_t i) const;
    uint32_t EntryCount(const Card& card, int ch) const;

    int channels_;
    Channel* ch_;  // [2]
};

// The touch-probe latches of every axis of the card: armed while bit 19 of the
// axis's command state is set; the probe input (a test, tkxsim, or the probe
// trip position of the axis) captures the counter into register 0x58, sets
// status bit 27 and disarms.
class LatchUnit : public CardUnit {
public:
    explicit LatchUnit(uint32_t& probes) : probes_(probes) {}
    void Attach(Card& card) override { (void)card; }
    void OnTravel(Card& card, int axis, int32_t from, int dir, uint64_t pulses) override;
    void OnCommandState(Card& card, int axis, uint32_t before, uint32_t after) override;
    // The probe input of an axis fires now. True when the latch was armed.
    bool Probe(Card& card, int axis);
    uint32_t probes() const { return probes_; }

private:
    bool Capture(Card& card, int axis, int32_t count);
    uint32_t& probes_;
};

// The handwheel: while register 0x880 binds it (bit 0), each pulse moves the
// bound axis (bits 1-3) by register 0x87c / 1000 pulses (fractions carry).
class HandwheelUnit : public CardUnit {
public:
    explicit HandwheelUnit(int64_t& milli) : milli_(milli) {}
    void Attach(Card& card) override { (void)card; }
    void Reset(Card& card) override;
    // Pulses of the handwheel (negative: turned back). The axis position it
    // moved, 0 when unbound or the bound axis runs a move; *moved its pulses.
    int Turn(Card& card, int64_t pulses, int64_t* moved = nullptr);

private:
    int64_t& milli_;  // carried fraction, thousandths of a pulse
};

// Requests of the control protocol for these units (probe, handwheel,
// compare); nullopt for another request.
class Host;
std::optional<std::string> UnitControl(Host& host, const std::vector<std::string>& words);

}  // namespace tkx::sim
