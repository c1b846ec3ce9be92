// Compare, latch, handwheel, backlash and lead-screw through the legacy API
// on virtual cards: the compare tables the card receives and fires as the
// axis passes, the 2048-point channels of the eight-axis card, a latch per
// axis, the handwheel bound and released, the compensations in the motion,
// and the checks before any call.
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "core/regmap.h"
#include "platform/vcard/compare.h"
#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

namespace reg = sim::reg;

class LegacyCompareCards : public LegacyTest {
protected:
    // TKXC (type 52, one compare channel) at dial 0: axes 1-4; TKXD (type 56,
    // two channels of 2048 entries) at dial 1: axes 5-12.
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(56, 1)};
    }
    static int CardIndexOf(int32_t axis) { return axis <= 4 ? 0 : 1; }
    static int PositionOf(int32_t axis) { return axis <= 4 ? axis : axis - 4; }

    int32_t Counter(int32_t axis) {
        uint32_t v = 0;
        EXPECT_EQ(AXC_ReadAxisReg(axis, core::axreg::kPosition, &v), 0);
        return static_cast<int32_t>(v);
    }
    void PokeCounter(int32_t axis, int32_t value) {
        ASSERT_TRUE(host_->Poke(CardIndexOf(axis), core::AxisRegAddress(PositionOf(axis), core::axreg::kPosition),
                                static_cast<uint32_t>(value)));
    }
    // A constant-speed move to a position, run to its end in coarse steps.
    void MoveTo(int32_t axis, double position) {
        ASSERT_EQ(set_conspeed(axis, 20000.0), 0);
        ASSERT_EQ(con_pmove_to(axis, position), 0);
        ASSERT_TRUE(RunUntilDone({axis}));
    }
    // Positions a compare channel (0-based) of a card (1-based) fired at.
    std::vector<int32_t> FiredAt(int32_t card, int channel) {
        std::vector<int32_t> out;
        EXPECT_TRUE(host_->WithCard(card - 1, [&](sim::Card& c) {
            for (const sim::CompareEvent& e : c.Find<sim::CompareUnit>()->Events(channel))
                out.push_back(e.position.value_or(INT32_MIN));
        }));
        return out;
    }
    // Values written to a card's compare table, in order.
    std::vector<int32_t> TableWrites(int32_t card) {
        std::vector<int32_t> out;
        for (const RegWrite& w : Writes(card - 1))
            if (w.reg >= reg::kCompareTable[0] && w.reg < reg::kCompareTable[1] + 4 * reg::kCompareTableEntries)
                out.push_back(static_cast<int32_t>(w.value));
        return out;
    }
    std::vector<int32_t> PulseCounts(int32_t axis) {
        std::vector<int32_t> out;
        const uint32_t r = core::AxisRegAddress(PositionOf(axis), core::axreg::kPulseCount);
        for (const RegWrite& w : Writes(CardIndexOf(axis)))
            if (w.reg == r) out.push_back(static_cast<int32_t>(w.value));
        return out;
    }
    bool Armed(int32_t axis) {
        return (host_->CommandState(CardIndexOf(axis), PositionOf(axis)) & sim::latchbit::kArmed) != 0;
    }
    void ProbeAt(int32_t axis, int32_t position) {
        sim::AxisSpec trips;
        trips.probe = position;
        ASSERT_TRUE(host_->SetTrips(CardIndexOf(axis), PositionOf(axis), trips));
    }
    // Turns a card's handwheel; the axis position it moved (0 none).
    int Turn(int32_t card, int64_t pulses) {
        int moved = 0;
        EXPECT_TRUE(host_->WithCard(card - 1, [&](sim::Card& c) {
            moved = c.Find<sim::HandwheelUnit>()->Turn(c, pulses);
        }));
        return moved;
    }
};

class LegacyCompare : public LegacyCompareCards {
protected:
    void SetUp() override {
        LegacyCompareCards::SetUp();
        if (!HasFatalFailure()) Open();
    }
};

std::vector<int32_t> Ascending(int32_t n) {
    std::vector<int32_t> p(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = 10 * i;
    return p;
}

}  // namespace

// ---- Compare --------------------------------------------------------------------------------

TEST_F(LegacyCompare, DataTablesFireAtTheirPointsAsTheAxisPasses) {
    const int32_t up[] = {100, 250, 400};
    ASSERT_EQ(start_compareData(1, 0, 0, 0, 5, up, 3), 0);
    MoveTo(1, 500);
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{100, 250, 400}));
    uint32_t status = 0;
    ASSERT_EQ(get_compareStatus(1, &status), 0);
    EXPECT_EQ(status, sim::cmp::kFinished | 3u);
    ASSERT_EQ(compare_stop(1), 0);

    // Position 5 of the eight-axis card: its second channel, a falling table.
    const int32_t down[] = {-100, -300};
    ASSERT_EQ(start_compareData(9, 0, 0, 0, 5, down, 2), 0);
    MoveTo(9, -400);
    EXPECT_EQ(FiredAt(2, 1), (std::vector<int32_t>{-100, -300}));
    EXPECT_TRUE(FiredAt(2, 0).empty());

    // Points beyond single precision reach the card exactly.
    PokeCounter(2, 16777100);
    host_->ClearJournal();
    const int32_t far[] = {16777217, 16777301, 2147483583};
    ASSERT_EQ(start_compareData(2, 0, 0, 0, 5, far, 3), 0);
    EXPECT_EQ(TableWrites(1), (std::vector<int32_t>{16777217, 16777301, 2147483583}));
    MoveTo(2, 16777400);
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{16777217, 16777301}));
    EXPECT_TRUE(LegacyLogged().empty());
}

// Monotonic tables load point by point; others are refused whole. A table
// longer than one channel of the eight-axis card is refused before any point
// reaches the card.
TEST_F(LegacyCompare, TablesAreCheckedBeforeAnyPointIsLoaded) {
    struct Case {
        const char* what;
        int32_t axis;
        std::vector<int32_t> points;
        int32_t count;  // kAll: the points' count
        int32_t result;
        const char* message;  // null: none
    };
    std::vector<int32_t> bent2048 = Ascending(2048), bent2049 = Ascending(2049);
    bent2048.back() = 0;
    bent2049.back() = 0;
    constexpr int32_t kAll = INT32_MIN;
    const char* count = "start_compareData: count Parameter error";
    const char* buffer = "start_compareData: pBuf Parameter error";
    const Case cases[] = {
        {"one point", 1, {5}, kAll, 0, nullptr},
        {"rising with equal neighbours", 1, {10, 20, 20, 30}, kAll, 0, nullptr},
        {"falling with equal neighbours", 5, {30, 20, 20, 10}, kAll, 0, nullptr},
        {"not monotonic", 1, {10, 30, 20}, kAll, 7, buffer},
        {"2049 on the eight-axis card", 5, Ascending(2049), kAll, -1, count},
        {"2049 on the eight-axis card's second channel", 10, Ascending(2049), kAll, -1, count},
        {"2048 on the eight-axis card pass the count", 5, bent2048, kAll, 7, buffer},
        {"2049 on the four-axis card pass the count", 1, bent2049, kAll, 7, buffer},
        {"4097", 1, Ascending(4097), kAll, -1, count},
        {"0", 1, {5}, 0, -1, count},
        {"-1", 1, {5}, -1, -1, count},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(compare_stop(c.axis), 0);
        host_->ClearJournal();
        ForgetLog();
        const int32_t n = c.count == kAll ? static_cast<int32_t>(c.points.size()) : c.count;
        EXPECT_EQ(start_compareData(c.axis, 0, 0, 0, 5, c.points.data(), n), c.result);
        std::vector<LogLine> expected;
        if (c.message) expected.push_back(Legacy(25, c.message));
        EXPECT_EQ(LegacyLogged(), expected);
        EXPECT_EQ(TableWrites(c.axis <= 4 ? 1 : 2), c.result == 0 ? c.points : std::vector<int32_t>{});
    }
    ForgetLog();
    EXPECT_EQ(start_compareData(1, 0, 0, 0, 5, nullptr, 3), -1);
    EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(25, buffer)});
}

TEST_F(LegacyCompare, LinearPulseAndOutputSetUps) {
    ASSERT_EQ(start_compareLinear(1, 0, 1000, 5, 50, 10), 0);
    MoveTo(1, 1300);
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{1000, 1050, 1100, 1150, 1200}));
    ASSERT_EQ(compare_stop(1), 0);
    // The motion library's parameter error is 7; its other refusals -1.
    EXPECT_EQ(start_compareLinear(1, 0, 1000, 5, 0, 10), 7);   // interval 0
    EXPECT_EQ(start_compareLinear(1, 0, 1000, -1, 50, 10), 7); // count below 0
    EXPECT_EQ(start_compareLinear(3, 0, 1000, 5, 50, 10), 7);  // no channel at position 3
    EXPECT_EQ(start_compareLinear(13, 0, 1000, 5, 50, 10), -1);
    EXPECT_TRUE(LegacyLogged().empty());

    ASSERT_EQ(set_compare_outport(10, 4), 0);
    EXPECT_EQ(host_->Peek(1, reg::kCompareControl[0]) & 0xC0u, 0x80u);
    ASSERT_EQ(start_comparePulse(2, 0, 1, 2), 0);
    EXPECT_EQ(FiredAt(1, 0), std::vector<int32_t>{INT32_MIN});  // one output pulse
}

// ---- Latch ------------------------------------------------------------------------------------

// Each axis keeps its own armed trigger and its latched value, whichever
// slot the card's read-back names after the arming.
TEST_F(LegacyCompare, EachAxisLatchesOnItsOwn) {
    ProbeAt(1, 300);
    ProbeAt(2, -200);
    ASSERT_EQ(enable_lock_enc(1, 1, 0), 0);
    ASSERT_EQ(enable_lock_enc(2, 2, 0), 0);
    EXPECT_TRUE(Armed(1));
    EXPECT_EQ(get_locked_flag(1), 0);
    MoveTo(1, 500);
    EXPECT_EQ(get_locked_flag(1), 1);
    EXPECT_EQ(get_locked_flag(2), 0);
    MoveTo(2, -400);
    int32_t v1 = 0, v2 = 0;
    ASSERT_EQ(get_locked_encoder(1, 0, &v1), 0);
    ASSERT_EQ(get_locked_encoder(2, 0, &v2), 0);
    EXPECT_EQ(v1, 300);
    EXPECT_EQ(v2, -200);
    // Type 1 arms slot 2, type 2 slot 1: each slot read on its own.
    for (auto [axis, slot1, slot2] : {std::tuple{1, 0.0, 300.0}, {2, -200.0, 0.0}}) {
        SCOPED_TRACE(axis);
        TouchProbeParam any{};
        any.w[3] = 1;
        any.w[4] = 2;
        uint32_t status = 0;
        double latch[2] = {-1, -1}, spare[2] = {};
        ASSERT_EQ(AXC_ReadTouchProbeStatus(axis, any, &status, &latch[0], &latch[1], &spare[0], &spare[1]), 0);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(latch[0], slot1);
        EXPECT_EQ(latch[1], slot2);
    }
    // Arming another axis leaves this one's latched value.
    ASSERT_EQ(enable_lock_enc(2, 1, 1), 0);
    ASSERT_EQ(get_locked_encoder(1, 0, &v1), 0);
    EXPECT_EQ(v1, 300);

    // Armed with either slot, through the legacy API or (the last step) the
    // motion library directly: the value is read from the slot the card
    // names, not the one the stored trigger implies.
    struct Step { int32_t type, probe, target; };
    for (const Step& s : {Step{2, 250, 0}, Step{2, 350, 600}, Step{1, 150, 0}, Step{0, 450, 600}}) {
        SCOPED_TRACE(s.probe);
        ProbeAt(1, s.probe);
        if (s.type != 0) {
            ASSERT_EQ(enable_lock_enc(1, s.type, 0), 0);
        } else {
            TouchProbeParam slot1{};
            slot1.w[3] = 1;
            slot1.w[4] = 1;
            ASSERT_EQ(AXC_TouchProbe(1, slot1), 0);
        }
        MoveTo(1, s.target);
        EXPECT_EQ(get_locked_flag(1), 1);
        ASSERT_EQ(get_locked_encoder(1, 0, &v1), 0);
        EXPECT_EQ(v1, s.probe);
    }

    // Disarmed (whatever the value), the probe passes unseen.
    ASSERT_EQ(enable_lock_enc(1, 1, 1), 0);
    ASSERT_EQ(enable_lock_enc(1, 0, 70000), 0);
    EXPECT_FALSE(Armed(1));
    MoveTo(1, 500);
    EXPECT_EQ(get_locked_flag(1), 0);

    // reset_locked_flag sends nothing.
    host_->ClearJournal();
    EXPECT_EQ(reset_locked_flag(), 0);
    EXPECT_TRUE(host_->Journal().empty());
    EXPECT_TRUE(LegacyLogged().empty());
}

// ---- Handwheel -------------------------------------------------------------------------------

// The handwheel of the axis's card bound with the ratio's profile, turned,
// and released.
TEST_F(LegacyCompare, TheHandwheelIsBoundAndReleased) {
    struct Case {
        int32_t axis, ratio, card;
        uint32_t wheel;    // register 0x880, low bits: on and position - 1
        double startVel;   // the profile's start velocity
    };
    const Case cases[] = {{3, 1, 1, 0x5, 100.0}, {9, 10, 2, 0x9, 500.0}, {12, 100, 2, 0xF, 1000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        ASSERT_EQ(enable_handwheel(c.axis, c.ratio, 1), 0);
        EXPECT_EQ(host_->Peek(c.card - 1, reg::kHandwheel) & 0xFu, c.wheel);
        EXPECT_EQ(host_->Peek(c.card - 1, reg::kHandwheelRatio), 1000u * static_cast<uint32_t>(c.ratio));
        double start = 0;
        ASSERT_EQ(AXC_ReadParameter(c.axis, 20, &start), 0);
        EXPECT_EQ(start, c.startVel);
        const int32_t before = Counter(c.axis);
        EXPECT_EQ(Turn(c.card, 3), PositionOf(c.axis));
        EXPECT_EQ(Counter(c.axis), before + 3 * c.ratio);

        ASSERT_EQ(enable_handwheel(c.axis, c.ratio, 0), 0);
        EXPECT_EQ(host_->Peek(c.card - 1, reg::kHandwheel) & 1u, 0u);
        EXPECT_EQ(Turn(c.card, 3), 0);
        EXPECT_EQ(Counter(c.axis), before + 3 * c.ratio);
    }
    EXPECT_TRUE(LegacyLogged().empty());
    host_->ClearJournal();
    EXPECT_EQ(enable_handwheel(9, 5, 1), -1);  // no such ratio: silently
    EXPECT_EQ(enable_handwheel(9, 10, 2), -1);  // refused by the motion library
    EXPECT_TRUE(LegacyLogged().empty());
    EXPECT_EQ(enable_handwheel(0, 10, 1), -1);
    EXPECT_EQ(enable_handwheel(13, 10, 1), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "enable_handwheel: Input Parameter error"),
                                                   Legacy(25, "enable_handwheel: Input Parameter error")}));
    EXPECT_TRUE(Writes().empty());
}

// ---- Backlash and lead screw -------------------------------------------------------------------

TEST_F(LegacyCompare, BacklashAndLeadScrewSwitchesShowInTheMotion) {
    // Backlash 5 on axis 5: taken up on each reversal until it is ended.
    ASSERT_EQ(set_backlash(5, 5.0), 0);
    ASSERT_EQ(start_backlash(5), 0);
    host_->ClearJournal();
    for (double target : {1000.0, 2000.0, 1500.0}) MoveTo(5, target);
    EXPECT_EQ(PulseCounts(5), (std::vector<int32_t>{1000, 1000, 505}));
    ASSERT_EQ(end_backlash(5), 0);
    const int32_t at = Counter(5);
    host_->ClearJournal();
    MoveTo(5, at + 300.0);
    MoveTo(5, at);
    EXPECT_EQ(PulseCounts(5), (std::vector<int32_t>{300, 300}));

    // A pitch table on axis 1: the counter holds the table's value at the
    // target while it is enabled.
    const double table[] = {0, 2, 4, 6, 8, 10, 10, 10, 6, 4, 2};
    ASSERT_EQ(set_leadscrew_comp(1, 11, 0.0, 1000.0, table, table), 0);
    ASSERT_EQ(enable_leadscrew_comp(1, 1), 0);
    MoveTo(1, 250.0);
    EXPECT_EQ(Counter(1), 255);
    ASSERT_EQ(enable_leadscrew_comp(1, 0), 0);
    MoveTo(1, 400.0);
    EXPECT_EQ(Counter(1), 400);
    EXPECT_TRUE(LegacyLogged().empty());

    EXPECT_EQ(set_leadscrew_comp(1, 11, 0.0, 1000.0, nullptr, table), -1);
    EXPECT_EQ(set_leadscrew_comp(1, 11, 0.0, 1000.0, table, nullptr), -1);
    EXPECT_EQ(set_leadscrew_comp(13, 11, 0.0, 1000.0, table, table), -1);
    EXPECT_EQ(LegacyLogged(), std::vector<LogLine>(3, Legacy(25, "set_leadscrew_comp: Input Parameter error")));
    ForgetLog();
    EXPECT_EQ(set_backlash(1, -1.0), -1);  // the motion library's refusal
    EXPECT_EQ(set_leadscrew_comp(1, 1, 0.0, 1000.0, table, table), -1);
    EXPECT_TRUE(LegacyLogged().empty());
}

// ---- Checks before any call -------------------------------------------------------------

TEST_F(LegacyCompare, LatchParameterChecks) {
    host_->ClearJournal();
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* message;  // null: the motion library's refusal
    };
    const Case cases[] = {
        {"value 65536", [] { return enable_lock_enc(1, 1, 65536); }, "enable_lock_enc: Input Parameter error"},
        {"value -1", [] { return enable_lock_enc(1, 2, -1); }, "enable_lock_enc: Input Parameter error"},
        {"type 3", [] { return enable_lock_enc(1, 3, 0); }, "enable_lock_enc: Input Parameter error"},
        {"type -1", [] { return enable_lock_enc(1, -1, 0); }, "enable_lock_enc: Input Parameter error"},
        {"null value", [] { return get_locked_encoder(1, 0, nullptr); }, "get_locked_encoder: Input Parameter error"},
        {"null status", [] { return get_compareStatus(1, nullptr); }, "get_compareStatus: Input Parameter error"},
        {"value 2", [] { return enable_lock_enc(1, 1, 2); }, nullptr},
        {"axis 13", [] { return get_locked_flag(13); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetLog();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(LegacyLogged(), c.message ? std::vector<LogLine>{Legacy(25, c.message)} : std::vector<LogLine>{});
    }
    EXPECT_FALSE(Armed(1));
    EXPECT_TRUE(Writes().empty());
}

TEST_F(LegacyCompareCards, BeforeInitBoardEveryFunctionFails) {
    ASSERT_GT(auto_set(), 0);
    const int32_t points[] = {1, 2};
    const double table[] = {0, 1};
    uint32_t status = 0;
    int32_t value = 0;
    const std::function<int32_t()> calls[] = {
        [] { return start_backlash(1); },
        [] { return end_backlash(1); },
        [] { return set_backlash(1, 5.0); },
        [&] { return set_leadscrew_comp(1, 2, 0.0, 100.0, table, table); },
        [] { return enable_leadscrew_comp(1, 1); },
        [] { return set_compare_outport(1, 1); },
        [] { return start_comparePulse(1, 0, 1, 2); },
        [&] { return start_compareData(1, 0, 0, 0, 5, points, 2); },
        [] { return start_compareLinear(1, 0, 0, 2, 10, 5); },
        [&] { return get_compareStatus(1, &status); },
        [] { return compare_stop(1); },
        [] { return enable_handwheel(1, 1, 1); },
        [] { return enable_lock_enc(1, 1, 0); },
        [] { return get_locked_flag(1); },
        [] { return reset_locked_flag(); },
        [&] { return get_locked_encoder(1, 0, &value); },
    };
    host_->ClearJournal();
    int n = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(n++);
        ForgetLog();
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(9, "sys not init!")});
    }
    EXPECT_TRUE(Writes().empty());
}
