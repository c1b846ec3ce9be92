// Touch probe and handwheel through the public exports on virtual cards: the
// latch armed, fired and read back in its slot, the abort, the handwheel
// moving its bound axis by the ratio, the extended binding's set-up and the
// refusals.
#include <limits>

#include "compare_fixture.h"
#include "core/locks.h"

namespace tkx::test {
namespace {

// Bits 13, 17 and 18 are the ones the first command word of a probe set-up copies or toggles from
// the read-back, and bit 19 is the one the second word toggles. Bit 19 set in the command state is
// how the tests below tell an armed latch from a disarmed one.
constexpr uint32_t kBit13 = 1u << 13, kBit17 = 1u << 17, kBit18 = 1u << 18, kBit19 = 1u << 19;
// The two codes every refused extended binding carries in its log line, compared as they stand.
constexpr uint32_t kFunBind = 0x1005003a;
constexpr uint32_t kCmdBind = 0x10340001;

// The varied fields come first so most calls read Trig(w2, w3, w4). In the cases below, w[4] names
// the latch slot (only 1 and 2 pass) and w[2] passes only as 0 or 1. w[0] and w[1] default to 0.
TouchProbeParam Trig(uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w0 = 0, uint16_t w1 = 0) {
    TouchProbeParam t{};
    t.w[0] = w0;
    t.w[1] = w1;
    t.w[2] = w2;
    t.w[3] = w3;
    t.w[4] = w4;
    return t;
}

// These helpers drive the virtual card itself (probe input, handwheel) rather than the exports, so
// a test can act as the machine between two export calls.
class ProbeExports : public CompareTest {
protected:
    // Fires the probe input of an axis now; true when its latch was armed.
    bool Probe(int32_t axis) {
        // Left false when WithCard fails, and the EXPECT_TRUE records that failure, so a missing
        // card never reads as a latched probe.
        bool latched = false;
        EXPECT_TRUE(host_->WithCard(CardIndexOf(axis), [&](sim::Card& c) {
            latched = c.Find<sim::LatchUnit>()->Probe(c, PositionOf(axis));
        }));
        return latched;
    }
    // Turns the card's handwheel; the axis position it moved (0 none).
    int Turn(int32_t card, int64_t pulses) {
        // The card argument counts from 1 like the exports, while WithCard takes the index from 0.
        int moved = 0;
        EXPECT_TRUE(host_->WithCard(card - 1, [&](sim::Card& c) {
            moved = c.Find<sim::HandwheelUnit>()->Turn(c, pulses);
        }));
        return moved;
    }
    // The defaults are values no read returns, so a field the read failed to fill shows up in the
    // comparison.
    struct Latch {
        uint32_t status = 99;
        double latch1 = -1, latch2 = -1;
    };
    // Reads with w[3] 1 and the given slot; the two trailing outputs are passed as null, which the
    // export accepts.
    Latch ReadLatch(int32_t axis, uint16_t slot) {
        Latch l;
        EXPECT_EQ(AXC_ReadTouchProbeStatus(axis, Trig(0, 1, slot), &l.status, &l.latch1, &l.latch2,
                                           nullptr, nullptr),
                  0);
        return l;
    }
};

// ---- Touch probe -----------------------------------------------------------------------

TEST_F(ProbeExports, LatchCapturesTheCounterInItsSlot) {
    for (uint16_t slot : {1, 2}) {
        SCOPED_TRACE(slot);
        // Starting from 0 on a 1000-count move means a latched value strictly inside (0, 1000) can
        // only come from mid-move, not from the start or the end.
        PokeCounter(1, 0);
        ASSERT_EQ(AXC_TouchProbe(1, Trig(0, 1, slot)), 0);
        // Armed but not fired: status stays 0 until the probe input comes.
        EXPECT_EQ(ReadLatch(1, slot).status, 0u);
        ASSERT_EQ(AXC_MoveAbsolute(1, 1000.0, 5000.0, 5e4, 5e4, 0.0), 0);
        // Runs the clock only part of the move, so the probe below fires while the axis is still
        // travelling.
        host_->StepClock(60000);
        const int32_t at = Counter(1);
        // The probe is fired before the axis stops. If the latch followed the live counter, it
        // would read 1000 here instead of at.
        ASSERT_TRUE(Probe(1));
        ASSERT_TRUE(RunToStop(1));
        EXPECT_GT(at, 0);
        EXPECT_LT(at, 1000);
        const Latch l = ReadLatch(1, slot);
        EXPECT_EQ(l.status, 1u);
        // Slot 1 fills only latch1 and slot 2 fills only latch2; the other output reads 0.
        EXPECT_EQ(l.latch1, slot == 1 ? at : 0.0);
        EXPECT_EQ(l.latch2, slot == 1 ? 0.0 : at);
        // Fired, the latch is disarmed: a second probe changes nothing.
        EXPECT_FALSE(Probe(1));
        EXPECT_EQ(ReadLatch(1, slot).latch1, l.latch1);
    }
}

// The probe trip position of the card set fires on its exact count, forward
// and back, however far one clock step runs.
TEST_F(ProbeExports, ProbePositionLatchesItsExactCount) {
    // Axis 2 of card 0 gets a probe trip at count 777, which the simulator fires by itself as the
    // counter passes it.
    sim::AxisSpec trips;
    trips.probe = 777;
    ASSERT_TRUE(host_->SetTrips(0, 2, trips));
    // A 10000 ms step jumps far past 777 in a single step, yet the latch must still hold exactly
    // 777, the same as with 1 ms steps.
    for (uint32_t stepMs : {1u, 10000u}) {
        SCOPED_TRACE(stepMs);
        PokeCounter(2, 0);
        ASSERT_EQ(AXC_TouchProbe(2, Trig(1, 1, 1)), 0);
        MoveTo(2, 2000, stepMs);
        EXPECT_EQ(ReadLatch(2, 1).latch1, 777.0);
        // Re-arming slot 2 and then moving back to -100 crosses 777 in the reverse direction.
        ASSERT_EQ(AXC_TouchProbe(2, Trig(1, 1, 2)), 0);
        EXPECT_EQ(ReadLatch(2, 2).status, 0u);  // arming clears the fired flag
        MoveTo(2, -100, stepMs);
        const Latch l = ReadLatch(2, 2);
        EXPECT_EQ(l.status, 1u);
        EXPECT_EQ(l.latch2, 777.0);
    }
}

TEST_F(ProbeExports, ProbePositionInTheCardSetFile) {
    std::vector<sim::CardSpec> cards;
    std::string error;
    // Axis 2 alone is declared, yet two axis entries result, and the probe lands in the second. A
    // negative trip is kept, and it survives formatting back to text.
    ASSERT_TRUE(sim::ParseCardSet("card TKXC dial=0\n  axis 2 origin=5 probe=-1500\n", &cards, &error)) << error;
    ASSERT_EQ(cards[0].axes.size(), 2u);
    EXPECT_EQ(cards[0].axes[1].probe, -1500);
    EXPECT_NE(sim::FormatCardSet(cards).find("probe=-1500"), std::string::npos);
    // A probe value that is not a number makes the whole parse fail.
    EXPECT_FALSE(sim::ParseCardSet("card TKXC dial=0\n  axis 2 probe=x\n", &cards, &error));
}

// After an abort the command state loses bit 19, a later probe latches nothing and the status
// stays 0.
TEST_F(ProbeExports, AbortDisarms) {
    ASSERT_EQ(AXC_TouchProbe(1, Trig(0, 1, 1)), 0);
    ASSERT_EQ(AXC_AbortTrigger(1, Trig(0, 1, 1)), 0);
    EXPECT_EQ(host_->CommandState(0, 1) & kBit19, 0u);
    EXPECT_FALSE(Probe(1));
    EXPECT_EQ(ReadLatch(1, 1).status, 0u);
}

// The two command words of the set-up, with the complement rule.
TEST_F(ProbeExports, SetUpCommandWords) {
    // readBack is what the axis command register returns before the set-up; first and second are
    // the two values the set-up must write to register 0x60, in that order.
    struct Case {
        uint16_t w2, w3, w4;
        uint32_t readBack;
        uint32_t first, second;  // words written
    };
    const Case cases[] = {
        // All kept: the first word copies 13, 17, 18; the second toggles 19 only.
        {0, 0, 2, kBit13 | kBit17 | kBit18, kBit13 | kBit17 | kBit18, kBit19},
        // All toggled from 0; bit 12 kept (0) for w3 1.
        {1, 1, 1, 0, kBit13 | kBit17 | kBit18, kBit19},
        // Toggled against set bits: written 0.
        {1, 5, 1, kBit13 | kBit17 | kBit18 | (1u << 12), 0, kBit19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readBack);
        SetReadBack(1, c.readBack);
        host_->ClearJournal();
        ASSERT_EQ(AXC_TouchProbe(1, Trig(c.w2, c.w3, c.w4)), 0);
        // Exactly two writes, both to 0x60. The second always carries bit 19 here, because none of
        // the read-backs has it set.
        EXPECT_EQ(AxisWrites(1), (std::vector<AxisAccess>{W(0x60, c.first), W(0x60, c.second)}));
        EXPECT_NE(host_->CommandState(0, 1) & kBit19, 0u);  // armed
    }
}

// Refusal codes: -2 for a bad trigger field (w[2] 2, or a slot of 0 or 3), -3 for an axis outside
// 1..16, and -4 for axis 13, whose type is not supported.
TEST_F(ProbeExports, RefusedTriggersAndAxes) {
    struct Case {
        TouchProbeParam t;
        int32_t axis;
        int32_t result;
    };
    const Case cases[] = {
        {Trig(2, 0, 1), 1, -2}, {Trig(0, 0, 0), 1, -2}, {Trig(0, 0, 3), 1, -2},
        {Trig(0, 0, 1), 0, -3}, {Trig(0, 0, 1), 17, -3}, {Trig(0, 0, 1), 13, -4},
    };
    for (const Case& c : cases) {
        uint32_t status = 7;
        double l1 = 7, l2 = 7, r1 = 7, r2 = 7;
        EXPECT_EQ(AXC_TouchProbe(c.axis, c.t), c.result);
        EXPECT_EQ(AXC_AbortTrigger(c.axis, c.t), c.result);
        EXPECT_EQ(AXC_ReadTouchProbeStatus(c.axis, c.t, &status, &l1, &l2, &r1, &r2), c.result);
        // A refused call must write no output. The sum 28 is what four untouched sevens give.
        EXPECT_EQ(status, 7u);
        EXPECT_EQ(l1 + l2 + r1 + r2, 28.0);
    }
    // w[0], w[1] and w[3] take any value.
    EXPECT_EQ(AXC_TouchProbe(1, Trig(1, 0xFFFF, 2, 0xFFFF, 0xFFFF)), 0);
    // Clears the log, so only the two lines of the next two refusals are compared.
    ForgetLog();
    EXPECT_EQ(AXC_TouchProbe(13, Trig(0, 0, 1)), -4);
    EXPECT_EQ(AXC_AbortTrigger(13, Trig(0, 0, 1)), -4);
    // Each export logs its own pair of codes with reason 2; the probe set-up's line comes before
    // the abort's.
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(0x1004, 2, 0x100e0000, 0x10040013, "Not supported axis type"),
                            Line(0x1004, 2, 0x100f0000, 0x10040014, "Not supported axis type")}));
}

TEST_F(ProbeExports, RefusedWhileTheHandwheelIsBoundOrBusy) {
    // Binds the card's handwheel to axis 2, which makes both probe exports on that axis answer as
    // a command conflict (-4, reason 13).
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 0, 1, 1), 0);
    ForgetLog();
    EXPECT_EQ(AXC_TouchProbe(2, Trig(0, 0, 1)), -4);
    EXPECT_EQ(AXC_AbortTrigger(2, Trig(0, 0, 1)), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(0x1004, 13, 0x100e0000, 0x10040013, "Cmd run conflict"),
                            Line(0x1004, 13, 0x100f0000, 0x10040014, "Cmd run conflict")}));
    // The binding blocks only its own axis; axis 1 of the same card still arms.
    EXPECT_EQ(AXC_TouchProbe(1, Trig(0, 0, 1)), 0);  // another axis of the card
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 0, 1, 0), 0);
    EXPECT_EQ(AXC_TouchProbe(2, Trig(0, 0, 1)), 0);
    EXPECT_EQ(AXC_AbortTrigger(2, Trig(0, 0, 1)), 0);

    // An abort in its portal call refuses a set-up; a set-up does not refuse an abort.
    core::AxisAct(2).busy[core::AB_ABORT_TRIGGER].store(1);
    EXPECT_EQ(AXC_TouchProbe(2, Trig(0, 0, 1)), -4);
    EXPECT_EQ(AXC_AbortTrigger(2, Trig(0, 0, 1)), -4);
    core::AxisAct(2).busy[core::AB_ABORT_TRIGGER].store(0);
    core::AxisAct(2).busy[core::AB_TOUCH_PROBE].store(1);
    EXPECT_EQ(AXC_TouchProbe(2, Trig(0, 0, 1)), -4);
    EXPECT_EQ(AXC_AbortTrigger(2, Trig(0, 0, 1)), 0);
    core::AxisAct(2).busy[core::AB_TOUCH_PROBE].store(0);
}

TEST_F(ProbeExports, StatusReadFailureLeavesTheOutputs) {
    // Only the latch register of axis 1 fails. The read returns -6 and leaves all its outputs as
    // they were.
    FailReads(0, AxisReg(1, core::axreg::kLatch));
    uint32_t status = 5;
    double l1 = 5, l2 = 5;
    EXPECT_EQ(AXC_ReadTouchProbeStatus(1, Trig(0, 0, 1), &status, &l1, &l2, nullptr, nullptr), -6);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(l1 + l2, 10.0);
}

// ---- Handwheel -----------------------------------------------------------------------------

TEST_F(ProbeExports, HandwheelMovesTheBoundAxisByTheRatio) {
    // Ratio 10 is stored as 10000 and read back as 10. In the low nibble, bit 0 is the enable and
    // the bits above it hold the axis counted from 0: axis 3 gives 0x5, axis 2 gives 0x3, and the
    // release below gives 0x2.
    ASSERT_EQ(AXC_SetHandwheelMode(1, 3, 1, 10, 1), 0);
    EXPECT_EQ(CardReg(1, core::cardreg::kHandwheelRatio), 10000u);
    EXPECT_EQ(CardReg(1, core::cardreg::kHandwheel) & 0xF, 0x5u);
    // 7 pulses times ratio 10 move axis 3 by 70 counts, and Turn names axis 3 as the one moved.
    EXPECT_EQ(Turn(1, 7), 3);
    EXPECT_EQ(Counter(3), 70);
    uint32_t mode = 9, ratio = 9;
    ASSERT_EQ(AXC_GetHandwheelMode(1, 3, &mode, &ratio), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(ratio, 10u);
    ASSERT_EQ(AXC_GetHandwheelMode(1, 2, &mode, &ratio), 0);
    // Querying an axis other than the bound one reports mode 0.
    EXPECT_EQ(mode, 0u);  // bound to another axis

    // A second binding on the card replaces the first.
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 0, 100, 1), 0);
    EXPECT_EQ(CardReg(1, core::cardreg::kHandwheel) & 0xF, 0x3u);
    // -2 pulses times ratio 100 give -200 on axis 2, while axis 3 keeps its 70.
    EXPECT_EQ(Turn(1, -2), 2);
    EXPECT_EQ(Counter(2), -200);
    EXPECT_EQ(Counter(3), 70);

    // The release keeps the position bits and moves nothing any more; it
    // writes no register of the bound axis.
    host_->ClearJournal();
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 1, 100, 0), 0);
    EXPECT_EQ(CardReg(1, core::cardreg::kHandwheel) & 0xF, 0x2u);
    EXPECT_TRUE(AxisWrites(2).empty());
    EXPECT_EQ(AxisWrites(1).size(), 1u);  // the first axis's command word
    // Once released, a turn moves no axis and returns 0.
    EXPECT_EQ(Turn(1, 5), 0);
    EXPECT_EQ(Counter(2), -200);
    ASSERT_EQ(AXC_GetHandwheelMode(1, 2, &mode, &ratio), 0);
    EXPECT_EQ(mode, 0u);
}

// A bound axis is not done and refuses moves; a running compare sees the
// handwheel's motion.
TEST_F(ProbeExports, HandwheelMotionPassesCompareAndHoldsTheAxis) {
    // A compare point at 40 on axis 2, then a binding at ratio 10. Five pulses carry the axis to
    // 50, past 40, so the point fires once at 40 without any commanded move.
    ASSERT_EQ(AXC_CompareData(2, 0, 0, 0, 5, 40, 0), 0);
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 0, 10, 1), 0);
    // The bound axis is not done, so a move on it is refused as a conflict.
    EXPECT_EQ(AXC_MoveAbsolute(2, 100.0, 1000.0, 1e4, 1e4, 0.0), -4);
    EXPECT_EQ(Turn(1, 5), 2);
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{40}));
}

TEST_F(ProbeExports, ExtendedFormSetsUpAndStartsTheAxis) {
    // The doubles are start velocity, velocity, a third value, and maximum velocity. The profile
    // must keep 50 and 30000.
    ASSERT_EQ(AXC_SetHandwheelMode_ex(1, 2, 1, 10, 1, 50.0, 2000.0, 20000.0, 30000.0), 0);
    {
        // Holds the axis lock while reading the configuration, because the exports write that
        // configuration under the same lock.
        core::AxisLockGuard hold(2);
        EXPECT_EQ(core::AxisCfg(2).profile.startVel, 50.0);
        EXPECT_EQ(core::AxisCfg(2).profile.maxVel, 30000.0);
    }
    const std::vector<AxisAccess> writes = AxisWrites(2);
    ASSERT_FALSE(writes.empty());
    // The set-up begins with a 0 written to axis register 0x00, and the axis counts exactly one
    // start.
    EXPECT_EQ(writes.front(), W(0x00, 0));
    uint32_t starts = 0;
    ASSERT_TRUE(host_->WithCard(0, [&](sim::Card& c) { starts = c.axis(2)->starts(); }));
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(CardReg(1, core::cardreg::kHandwheel) & 0xF, 0x3u);
    // 3 pulses times ratio 10 give 30 counts on axis 2.
    EXPECT_EQ(Turn(1, 3), 2);
    EXPECT_EQ(Counter(2), 30);

    // enable 0: only the binding, no set-up.
    host_->ClearJournal();
    // With enable 0 only the binding is touched, so even all-zero speeds pass and no register of
    // axis 2 is written.
    ASSERT_EQ(AXC_SetHandwheelMode_ex(1, 2, 1, 10, 0, 0.0, 0.0, 0.0, 0.0), 0);
    EXPECT_TRUE(AxisWrites(2).empty());
}

// The set-up's command word copies the read-back's stop, mode and ramp-shape
// bits and toggles its bit 2.
TEST_F(ProbeExports, ExtendedFormTogglesBitTwoOfTheReadBack) {
    // Bits 5, 6 and 20 are copied from the read-back, and bit 2 is inverted. A read-back of 0
    // yields bit 2 alone, and a read-back holding all four yields the three copied bits without
    // bit 2.
    constexpr uint32_t kCopied = (1u << 5) | (1u << 6) | (1u << 20);
    constexpr uint32_t kSeen = kCopied | (1u << 2);
    const struct {
        int32_t axis;
        uint32_t readBack, word;
    } cases[] = {
        {2, 0, 1u << 2},
        {3, kSeen, kCopied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axis);
        SetReadBack(c.axis, c.readBack);
        host_->ClearJournal();
        ASSERT_EQ(AXC_SetHandwheelMode_ex(1, c.axis, 1, 10, 1, 50.0, 2000.0, 20000.0, 30000.0), 0);
        uint32_t word = 0xDEADBEEF;
        // Only the first write to the command register is checked; any other writes of the set-up
        // are skipped.
        for (const AxisAccess& w : AxisWrites(c.axis))
            if (w.reg == core::axreg::kCommand) {
                word = w.value;
                break;
            }
        EXPECT_EQ(word & kSeen, c.word);
    }
}

TEST_F(ProbeExports, ExtendedFormStopsAtAFailedStart) {
    // When the start's command write fails the call returns -6, and neither handwheel register of
    // the card is written. The axis is therefore started before the binding is stored.
    FailWrites(0, AxisReg(2, core::axreg::kCommand));
    EXPECT_EQ(AXC_SetHandwheelMode_ex(1, 2, 1, 10, 1, 50.0, 2000.0, 20000.0, 30000.0), -6);
    EXPECT_TRUE(WritesTo(1, core::cardreg::kHandwheelRatio).empty());
    EXPECT_TRUE(WritesTo(1, core::cardreg::kHandwheel).empty());
}

TEST_F(ProbeExports, RefusedBindings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int32_t firstAxis, axis;
        uint32_t reserved, ratio, enable;
        double startVel, maxVel, vel;
        int32_t result;
    };
    // The numeric columns follow the Case fields; note that maxVel comes before vel in each row,
    // while the call below passes vel before maxVel.
    const Case cases[] = {
        {"wrong first axis", 1, 6, 1, 10, 1, 0, 1000, 100, -2},
        {"ratio 5", 1, 2, 1, 5, 1, 0, 1000, 100, -2},
        {"reserved 2", 1, 2, 2, 10, 1, 0, 1000, 100, -2},
        {"enable 2", 1, 2, 1, 10, 2, 0, 1000, 100, -2},
        {"maximum 0", 1, 2, 1, 10, 1, 0, 0, 100, -2},
        {"maximum below 0", 1, 2, 1, 10, 1, 0, -5, 100, -2},
        {"start below 0", 1, 2, 1, 10, 1, -1, 1000, 100, -2},
        {"velocity NaN", 1, 2, 1, 10, 1, 0, 1000, nan, -2},
        {"axis 0", 1, 0, 1, 10, 1, 0, 1000, 100, -3},
        {"axis 17", 1, 17, 1, 10, 1, 0, 1000, 100, -3},
        {"type 20", 13, 13, 1, 10, 1, 0, 1000, 100, -4},
        {"release with any speeds", 1, 2, 1, 10, 0, -1, 0, nan, 0},
        {"second card", 5, 6, 1, 10, 1, 0, 1000, 100, 0},
        {"reserved 0", 1, 2, 0, 100, 1, 0, 1000, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetLog();
        EXPECT_EQ(AXC_SetHandwheelMode_ex(c.firstAxis, c.axis, c.reserved, c.ratio, c.enable,
                                          c.startVel, c.vel, 1e4, c.maxVel),
                  c.result);
        // Each -2 refusal logs exactly one line, with reason 0.
        if (c.result == -2) {
            EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 0, kCmdBind, kFunBind,
                                                           "Input Parameter error")}));
        }
        // The plain form refuses the same bindings (its doubles aside).
        if (c.result != 0 && c.enable == 1 && c.maxVel > 0 && c.startVel >= 0 && c.vel == c.vel) {
            EXPECT_EQ(AXC_SetHandwheelMode(c.firstAxis, c.axis, c.reserved, c.ratio, c.enable), c.result);
        }
    }
    uint32_t mode = 0, ratio = 0;
    // Axis 6 is not accepted with first axis 1 (-2), axis 0 is out of range (-3), axis 13's type
    // is refused (-4), and a null mode output counts as a parameter error (-2).
    EXPECT_EQ(AXC_GetHandwheelMode(1, 6, &mode, &ratio), -2);
    EXPECT_EQ(AXC_GetHandwheelMode(1, 0, &mode, &ratio), -3);
    EXPECT_EQ(AXC_GetHandwheelMode(13, 13, &mode, &ratio), -4);
    EXPECT_EQ(AXC_GetHandwheelMode(1, 2, nullptr, &ratio), -2);
}

}  // namespace
}  // namespace tkx::test

namespace tkx::test {
namespace {

// The control requests tkxsim sends for the probe, the handwheel and the
// compare channels.
TEST_F(ProbeExports, ControlRequests) {
    // Each line is sent as text to the host's control channel, and the whole reply, newline
    // included, must match.
    struct Case { const char* line; const char* reply; };
    const Case before[] = {
        {"probe 0 1", "ok not-armed\n"},
        {"handwheel 0 4", "ok unbound\n"},
        {"probe 2 1", "error the card has no touch probe on that axis\n"},
        {"handwheel 0 x", "error usage: handwheel CARD PULSES\n"},
        {"compare 3", "error usage: compare CARD\n"},
    };
    for (const Case& c : before) EXPECT_EQ(host_->Control(c.line), c.reply) << c.line;

    ASSERT_EQ(AXC_SetHandwheelMode(1, 3, 0, 10, 1), 0);
    // -4 pulses times ratio 10 give -40 on axis 3.
    EXPECT_EQ(host_->Control("handwheel 0 -4"), "ok axis=3 moved=-40\n");
    // Arms slot 1 on axis 1 so that the "probe 0 1" request, after the counter is set to 1234,
    // reports the latch.
    ASSERT_EQ(AXC_TouchProbe(3 - 2, Trig(0, 0, 1)), 0);
    PokeCounter(1, 1234);
    EXPECT_EQ(host_->Control("probe 0 1"), "ok latched=1234\n");
    ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 10, 0), 0);
    // One compare point was loaded and none has fired, which shows as fired=0 and events=-.
    EXPECT_EQ(host_->Control("compare 0"),
              "channel 1 control=0x10340000 status=0x10000 fired=0 next=0 events=-\nok\n");
    // A trips request sets the probe trip on card 0, axis 1, and echoes the new value.
    ASSERT_EQ(host_->Control("trips 0 1 probe=5"), "ok probe=5\n");
}

}  // namespace
}  // namespace tkx::test
