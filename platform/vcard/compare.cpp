// Compare channels, touch-probe latches and the handwheel of a virtual card
// (compare.h).
#include "compare.h"

#include <algorithm>
#include <sstream>


namespace tkx::sim {

namespace {

// Models a card's two compare channels, the touch-probe latch of each axis and the handwheel on
// top of the card's register file. Attach defines each channel's control and status registers. A
// rising running bit in the control word starts a new set-up, and OnTravel, called with each
// stretch of counter travel, walks the channel's entries and records each crossing through Fire
// into a ring of the newest events kept in the shared channel state. The latch captures the
// counter when a probe input or the axis's probe trip is reached while armed. The handwheel turns
// pulses into a follow move of its bound axis and carries the fraction in thousandths.
constexpr uint32_t kRatioScale = 1000;
// Clamping to ±2^31 keeps pulses times the 32-bit ratio register below 2^63, so the product in
// Turn cannot overflow int64.
constexpr int64_t kMaxTurn = int64_t{1} << 31;  // handwheel pulses taken at once

// Whole pulses from `from` to `to` going in dir, modulo 2^32.
uint32_t DistanceTo(int32_t from, int32_t to, int dir) {
    // Unsigned subtraction gives the distance the counter runs in that direction, wrapping: from
    // 10 to 4 is 6 going down but 2^32 - 6 going up.
    return dir > 0 ? static_cast<uint32_t>(to) - static_cast<uint32_t>(from)
                   : static_cast<uint32_t>(from) - static_cast<uint32_t>(to);
}

std::string Hex(uint32_t v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

}  // namespace

// ---- Compare ----------------------------------------------------------------------

void CompareUnit::Attach(Card& card) {
    // A write or poke to a channel's control register stores the word, then hands the old and new
    // words to OnControl; the status register is computed by Status on every read, and writes to
    // it are dropped.
    for (int ch = 0; ch < channels_; ++ch) {
        RegisterBehaviour control;
        control.write = [this, ch](Card& c, uint32_t r, uint32_t v) {
            const uint32_t before = c.Stored(r);
            c.Store(r, v);
            OnControl(c, ch, before, v);
        };
        control.poke = control.write;
        card.Define(reg::kCompareControl[ch], control);
        RegisterBehaviour status;
        status.read = [this, ch](Card& c, uint32_t) { return Status(c, ch); };
        status.write = [](Card&, uint32_t, uint32_t) {};  // read-only
        card.Define(reg::kCompareStatus[ch], status);
    }
}

void CompareUnit::Reset(Card& card) {
    (void)card;
    // Clears the next entry, the fired count and the event ring of both channels.
    for (int ch = 0; ch < 2; ++ch) ch_[ch] = Channel{};
}

void CompareUnit::OnControl(Card& card, int ch, uint32_t before, uint32_t after) {
    (void)card;
    // Only a 0-to-1 change of the running bit starts a new set-up; rewriting the control word
    // while running keeps the channel's progress.
    const bool rising = !(before & cmp::kRunning) && (after & cmp::kRunning);
    if (rising) ch_[ch] = Channel{};  // a new set-up
    // The pulse kind gives one output pulse per load strobe while running.
    if ((after & cmp::kRunning) && (after & cmp::kPulseKind) && !(before & cmp::kLoadStrobe) &&
        (after & cmp::kLoadStrobe))
        Fire(ch, 0, std::nullopt);
}

void CompareUnit::Fire(int ch, uint32_t index, std::optional<int32_t> position) {
    Channel& c = ch_[ch];
    // The fired count saturates at 0xFFFFFFFF instead of wrapping.
    if (c.fired < 0xFFFFFFFFu) ++c.fired;
    // The ring keeps the newest kEventsKept events.
    CompareEventWords& e = c.events[(c.head + c.count) % kCompareEventsKept];
    e = CompareEventWords{index, position.value_or(0), position ? 1u : 0u};
    // Once the ring is full, (head + count) modulo its size equals head, so the write above
    // replaced the oldest event and head must move past it.
    if (c.count < kCompareEventsKept) {
        ++c.count;
    } else {
        c.head = (c.head + 1) % kCompareEventsKept;
    }
}

int CompareUnit::AxisOf(const Card& card, int ch) const {
    const uint32_t control = card.Stored(reg::kCompareControl[ch]);
    // Channel 0 drives axis 1 or 2 and channel 1 axis 5 or 6; with both axis bits set the low bit
    // wins, and with neither the channel follows no axis.
    const int first = ch == 0 ? 1 : 5;
    if (control & cmp::kAxisLow) return first;
    if (control & cmp::kAxisHigh) return first + 1;
    return 0;
}

uint32_t CompareUnit::EntryCount(const Card& card, int ch) const {
    const uint32_t n = card.Stored(reg::kCompareCount[ch]);
    const bool linear = (card.Stored(reg::kCompareControl[ch]) & cmp::kLinearKind) != 0;
    // A linear channel computes its positions, so its count is used whole; a table channel is held
    // to the 4096 table words.
    return linear ? n : std::min(n, reg::kCompareTableEntries);
}

int32_t CompareUnit::EntryPosition(const Card& card, int ch, uint32_t i) const {
    const uint32_t control = card.Stored(reg::kCompareControl[ch]);
    if (control & cmp::kLinearKind) {
        // Example of the wrap: start 0xFFFFFFF0 (-16) with interval 8 puts entry 3 at 8.
        const uint32_t start = card.Stored(reg::kCompareTable[ch]);
        const uint32_t interval = card.Stored(reg::kCompareInterval[ch]);
        return static_cast<int32_t>(start + interval * i);  // wraps as the counter does
    }
    // A table channel reads entry i from the word 4 * i bytes after the channel's table base.
    return static_cast<int32_t>(card.Stored(reg::kCompareTable[ch] + 4 * i));
}

void CompareUnit::OnTravel(Card& card, int axis, int32_t from, int dir, uint64_t pulses) {
    for (int ch = 0; ch < channels_; ++ch) {
        const uint32_t control = card.Stored(reg::kCompareControl[ch]);
        // Stopped channels, pulse-kind channels (which fire only on load strobes) and channels
        // bound to another axis are skipped.
        if (!(control & cmp::kRunning) || (control & cmp::kPulseKind) || AxisOf(card, ch) != axis) continue;
        Channel& c = ch_[ch];
        const uint32_t count = EntryCount(card, ch);
        const bool linear = (control & cmp::kLinearKind) != 0;
        const auto interval = static_cast<int32_t>(card.Stored(reg::kCompareInterval[ch]));
        uint64_t used = 0;
        int32_t at = from;
        bool any = false;
        // Entries fire in order, each where the counter reaches it; an entry
        // at the count just fired fires with it.
        while (c.next < count) {
            const int32_t p = EntryPosition(card, ch, c.next);
            const uint32_t d = DistanceTo(at, p, dir);
            // An entry exactly at the starting count fires only after another entry has fired in
            // this stretch; an entry farther than the pulses left stops the walk until a later
            // stretch.
            if ((!any && d == 0) || d > pulses - used) break;
            used += d;
            at = p;
            any = true;
            Fire(ch, c.next, p);
            ++c.next;
            if (!linear || c.next >= count) continue;
            // An equidistant series: the positions still reachable in this
            // stretch, all at once.
            const uint64_t step = interval < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(interval))
                                               : static_cast<uint64_t>(interval);
            // An interval pointing against the travel puts later entries behind, so the walk
            // stops; an interval of zero puts every remaining entry at this same count, and all of
            // them fire.
            if (interval != 0 && (interval > 0) != (dir > 0)) break;
            uint64_t n = count - c.next;
            // Start 100, interval 10, five entries, travel +30 from 95: entry 0 fires at 100 after
            // 5 pulses, then n = min(4, 25 / 10) = 2 fires entries 1 and 2; entry 3 at 130 needs
            // 10 of the 5 left.
            if (step != 0) n = std::min<uint64_t>(n, (pulses - used) / step);
            if (n == 0) continue;
            const uint64_t keep = std::min<uint64_t>(n, kEventsKept);
            // Only the newest kEventsKept of the n events would survive in the ring, so the older
            // ones are added to the fired count directly and the rest go through Fire, which
            // counts them itself.
            c.fired = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c.fired} + (n - keep), 0xFFFFFFFFu));
            for (uint64_t k = n - keep; k < n; ++k) {
                const auto i = static_cast<uint32_t>(c.next + k);
                Fire(ch, i, EntryPosition(card, ch, i));
            }
            c.next += static_cast<uint32_t>(n);
            used += n * step;
            at = EntryPosition(card, ch, c.next - 1);
        }
    }
}

std::vector<CompareEvent> CompareUnit::Events(int channel) const {
    // An out-of-range channel gives an empty list; otherwise events come out oldest first, from
    // the ring's head.
    if (channel < 0 || channel >= channels_) return {};
    const Channel& c = ch_[channel];
    std::vector<CompareEvent> out;
    for (uint32_t i = 0; i < c.count; ++i) {
        const CompareEventWords& e = c.events[(c.head + i) % kCompareEventsKept];
        out.push_back(CompareEvent{e.index, e.hasPosition ? std::optional<int32_t>(e.position) : std::nullopt});
    }
    return out;
}

uint32_t CompareUnit::Fired(int channel) const {
    return channel >= 0 && channel < channels_ ? ch_[channel].fired : 0;
}

uint32_t CompareUnit::Status(const Card& card, int ch) const {
    const Channel& c = ch_[ch];
    // The low 16 bits hold the fired count, held at 0xFFFF beyond that.
    uint32_t s = std::min<uint32_t>(c.fired, cmp::kFiredMask);
    const uint32_t control = card.Stored(reg::kCompareControl[ch]);
    if (!(control & cmp::kRunning)) return s;
    // A running pulse-kind channel always reports waiting; another channel waits while entries
    // remain and is finished only once it had entries and all fired, so a running channel with
    // count 0 shows neither bit.
    if (control & cmp::kPulseKind) return s | cmp::kWaiting;
    const uint32_t count = EntryCount(card, ch);
    if (c.next < count) return s | cmp::kWaiting;
    return count > 0 ? s | cmp::kFinished : s;
}

std::string CompareUnit::Describe(const Card& card) const {
    std::ostringstream o;
    for (int ch = 0; ch < channels_; ++ch) {
        o << "channel " << ch + 1 << " control=" << Hex(card.Stored(reg::kCompareControl[ch]))
          << " status=" << Hex(Status(card, ch)) << " fired=" << ch_[ch].fired << " next=" << ch_[ch].next
          << " events=";
        const std::vector<CompareEvent> events = Events(ch);
        if (events.empty()) o << "-";
        bool first = true;
        for (const CompareEvent& e : events) {
            o << (first ? "" : ",");
            first = false;
            if (e.position)
                o << *e.position;
            else
                o << "pulse";
        }
        o << "\n";
    }
    return o.str();
}

// ---- Touch-probe latch ----------------------------------------------------------------

bool LatchUnit::Capture(Card& card, int axis, int32_t count) {
    Axis* ax = card.axis(axis);
    // Nothing is captured, and false returned, without the axis or without the armed bit in its
    // command state.
    if (ax == nullptr || !(ax->commandState() & latchbit::kArmed)) return false;
    card.Store(ax->base() + reg::kLatch, static_cast<uint32_t>(count));
    const uint32_t status = ax->base() + reg::kStatus;
    card.Store(status, card.Stored(status) | latchbit::kFired);
    ax->PresetCommandState(ax->commandState() & ~latchbit::kArmed);
    return true;
}

bool LatchUnit::Probe(Card& card, int axis) {
    Axis* ax = card.axis(axis);
    if (ax == nullptr) return false;
    // Every probe input is counted, armed or not; the result tells whether it was captured.
    ++probes_;
    return Capture(card, axis, ax->motion().counter());
}

void LatchUnit::OnTravel(Card& card, int axis, int32_t from, int dir, uint64_t pulses) {
    Axis* ax = card.axis(axis);
    if (ax == nullptr || !ax->trips().probe) return;
    // The probe's place as the counter reads it (modulo 2^32, as the counter runs).
    const auto at = static_cast<int32_t>(static_cast<uint32_t>(ax->trips().OnCounter(ax->trips().probe)));
    const uint32_t d = DistanceTo(from, at, dir);
    // A probe at the starting count or beyond this stretch is not crossed: going up 5 pulses from
    // 100 reaches a probe at 103 but not at 100 or 106.
    if (d == 0 || d > pulses) return;
    ++probes_;
    Capture(card, axis, at);
}

void LatchUnit::OnCommandState(Card& card, int axis, uint32_t before, uint32_t after) {
    // Only a change of the armed bit from clear to set clears the fired flag.
    if ((before & latchbit::kArmed) || !(after & latchbit::kArmed)) return;
    Axis* ax = card.axis(axis);
    if (ax == nullptr) return;
    // Arming clears the fired flag of the last latch.
    const uint32_t status = ax->base() + reg::kStatus;
    card.Store(status, card.Stored(status) & ~latchbit::kFired);
}

// ---- Handwheel ----------------------------------------------------------------------

void HandwheelUnit::Reset(Card& card) {
    (void)card;
    milli_ = 0;
}

int HandwheelUnit::Turn(Card& card, int64_t pulses, int64_t* moved) {
    if (moved != nullptr) *moved = 0;
    const uint32_t binding = card.Stored(reg::kHandwheel);
    // Bit 0 clear leaves the handwheel unbound; bits 1 to 3 hold the axis position less one, so
    // positions 1 to 8.
    if (!(binding & 1u)) return 0;
    const int position = static_cast<int>((binding >> 1) & 7u) + 1;
    Axis* ax = card.axis(position);
    if (ax == nullptr || ax->moving()) return 0;
    pulses = std::clamp(pulses, -kMaxTurn, kMaxTurn);
    const int64_t milli = milli_ + pulses * static_cast<int64_t>(card.Stored(reg::kHandwheelRatio));
    // Division truncates toward zero and the remainder keeps the sign: ratio 2500 turned 3 pulses
    // gives 7500, a move of 7 with 500 carried; turned back 1 from zero gives -2500, a move of -2
    // with -500 carried.
    const int64_t whole = milli / kRatioScale;
    // When the axis refuses the follow, the carried fraction stays as it was and no move is
    // reported.
    if (!ax->Follow(card, whole)) return 0;
    milli_ = milli % kRatioScale;
    if (moved != nullptr) *moved = whole;
    return position;
}

}  // namespace tkx::sim
