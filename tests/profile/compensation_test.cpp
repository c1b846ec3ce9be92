// Pitch and backlash compensation: the table lookup and the order check as
// tables, the backlash take-up of compensated moves, and the operations that
// read or write the card, checked on a virtual card and in the log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/compensation.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "quillog/quillog_testing.h"
#include "tests/core/core_fixture.h"

using namespace tkx;
using namespace tkx::core;
using sim::AccessKind;

namespace {

// Quiet NaN stands for a value that is no number: the leaves must refuse it and the lookups and
// planners must not record it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Positive infinity serves both as a non-finite table entry (which breaks interpolation) and,
// negated, as a refused input.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The newest log record.
QlWholeRecord Newest() {
    QlWholeRecord r{};
    // Index -1 asks for the newest record. EXPECT_EQ does not stop the test, so on failure the
    // zero-initialised record is still returned and the later field checks fail too.
    EXPECT_EQ(QLT_GetRecord(-1, &r), 0);
    return r;
}

}  // namespace

// ---- Pitch lookup ------------------------------------------------------------------

TEST(PitchLookup, TableOfPositions) {
    // s is the table start, h the spacing between points, values the pitch value at each point,
    // position the query and value the expected result. Point i sits at s + i*h, so {0, 10, 30} at
    // spacing 1000 covers 0..2000.
    struct Case {
        const char* name;
        double s, h;
        std::vector<double> values;
        double position, value;
    } cases[] = {
        {"below the first point", 0, 1000, {0, 10, 30}, -5, 0},
        {"at the first point", 0, 1000, {0, 10, 30}, 0, 0},
        {"between points 0 and 1", 0, 1000, {0, 10, 30}, 500, 5},
        {"at a middle point", 0, 1000, {0, 10, 30}, 1000, 10},
        {"between points 1 and 2", 0, 1000, {0, 10, 30}, 1500, 20},
        {"at the last point", 0, 1000, {0, 10, 30}, 2000, 30},
        {"within 1e-9 past the last point", 0, 1000, {0, 10, 30}, 2000 + 5e-10, 30},
        {"beyond the last point", 0, 1000, {0, 10, 30}, 2500, 30},
        {"offset start", -500, 100, {1, 2}, -450, 1.5},
        {"no table", 0, 1000, {}, 500, 0},
        {"one point, below", 100, 1000, {7}, 50, 7},
        {"one point, above", 100, 1000, {7}, 5000, 7},
        {"spacing 0, at the start", 100, 0, {1, 2, 3}, 100, 1},
        {"spacing 0, above the start", 100, 0, {1, 2, 3}, 101, 3},
        {"spacing NaN", 100, kNaN, {1, 2, 3}, 101, 3},
    };
    // Worked rows: 500 is halfway between points 0 and 1, so 0 + 0.5*10 = 5. With start -500 and
    // spacing 100, -450 is halfway between 1 and 2, so 1.5. Positions below the table take the
    // first value and positions above it take the last. One point answers its value everywhere.
    // Spacing 0 gives the first value at the start and the last above it, and NaN spacing gives
    // the last.
    for (const Case& c : cases) {
        // Exactly n values on the heap: a read past the table trips the
        // address sanitizer.
        std::vector<double> pos(c.values);
        // An empty table is passed as a null pointer with count 0, and the lookup must answer 0
        // without reading it.
        const double v = comp::PitchValue(c.s, c.h, static_cast<int32_t>(pos.size()),
                                          pos.empty() ? nullptr : pos.data(), c.position);
        // EXPECT_DOUBLE_EQ allows a few ulps, because interpolated results such as 1.5 come from a
        // division.
        EXPECT_DOUBLE_EQ(v, c.value) << c.name;
    }
}

// Tests the top end of a full table, where a lookup one point too far would read past the vector
// and trip the sanitizer.
TEST(PitchLookup, AFullTableIsReadOnlyInsideAtItsLastPoint) {
    // kPitchPoints elements and no more, so any read past the last point lands outside the heap
    // block.
    std::vector<double> pos(kPitchPoints);
    // Values i*0.5 are exact binary fractions, so the lookups below can be compared with
    // EXPECT_EQ.
    for (int i = 0; i < kPitchPoints; ++i) pos[i] = i * 0.5;
    const double h = 10.0;
    // The last point (index 99) lies at 99*h = 990 with value 99*0.5 = 49.5. It is read at the
    // point itself, not interpolated toward a point 100.
    EXPECT_EQ(comp::PitchValue(0, h, kPitchPoints, pos.data(), 99 * h), 49.5);
    // 985 is halfway between points 98 (49.0) and 99 (49.5), so the result is 49.25.
    EXPECT_EQ(comp::PitchValue(0, h, kPitchPoints, pos.data(), 98.5 * h), 49.25);
    // A point count beyond the table is taken as 100.
    EXPECT_EQ(comp::PitchValue(0, h, 1000, pos.data(), 1e9), 49.5);
}

// ---- Backlash correction ---------------------------------------------------------------

TEST(BacklashCorrection, ByRecordedAndCurrentDirection) {
    // backlashDir is the direction recorded in the shadow and d the direction of the current
    // motion. corrected is the counter 1000 corrected by a backlash of 7.
    struct Case {
        int32_t backlashDir, d;
        double corrected;
    } cases[] = {
        {+1, +1, 1000 - 7},  // counter stands one backlash ahead forward
        {+1, -1, 1000},
        {-1, -1, 1000 + 7},
        {-1, +1, 1000},
        {0, 0, 1000 + 7},    // never set, status unknown
        {0, +1, 1000},
    };
    // When the two directions agree, +1 subtracts the backlash and -1 adds it. When they differ
    // the counter is returned unchanged. The pair 0/0 is treated like the backward pair and adds
    // 7, while 0/+1 leaves it.
    for (const Case& c : cases)
        EXPECT_EQ(comp::BacklashCorrected(1000, c.backlashDir, c.d, 7), c.corrected)
            << c.backlashDir << "/" << c.d;
    // Any status word with kNegativeDir set reads as -1, even alongside other bits. A status
    // without that bit reads as +1.
    EXPECT_EQ(comp::StatusDirection(axstat::kNegativeDir | 1), -1);
    EXPECT_EQ(comp::StatusDirection(1), 1);
}

// ---- State-only operations (no card) ------------------------------------------------

namespace {

// Tests the compensation operations that touch only configuration and shadow state. The fixture
// has no card, so none of these calls may need one.
class CompensationState : public ::testing::Test {
protected:
    // The reset and shadow clear leave backlash, offsets and applied pitch at zero, which the
    // expected numbers of every test below rely on.
    void SetUp() override {
        MCCP_ResetState();
        MCCP_ClearShadows();
        // One configured axis on card 1 with axis id 1, and an axis count of 1, so that axis
        // number 1 is accepted by the calls under test.
        g_state.axisConfig[0].cardNo = 1;
        g_state.axisConfig[0].axisId = 1;
        g_state.axisCount.store(1);
    }
    // Reset again so the global state changed here does not leak into other test suites.
    void TearDown() override { MCCP_ResetState(); }
    static AxisConfig& Cfg() { return AxisCfg(1); }
    static AxisShadow& Shadow() { return AxisShd(1); }
    // Writes only the first values.size() entries. Later entries keep whatever they held, which
    // the no-table check below uses on purpose.
    static void LoadTable(double s, double h, std::vector<double> values) {
        Cfg().pitchStart = s;
        Cfg().pitchSpacing = h;
        Cfg().pitchPoints = static_cast<int32_t>(values.size());
        for (size_t i = 0; i < values.size(); ++i) Cfg().pitchPos[i] = values[i];
    }
    // A compensated move of axis 1 planned and, when accepted, recorded.
    static int32_t PlanAndApply(bool relative, double value, double current, int32_t statusDir,
                                CompensatedMove* m) {
        // applyPitch is true here. The apply step runs only on an accepted plan, so a refused plan
        // leaves the shadow as it was.
        const int32_t r = MCCP_PlanCompensatedMove(1, relative, value, current, statusDir, true, m);
        if (r == 0) MCCP_ApplyCompensatedMove(1, *m);
        return r;
    }
};

}  // namespace

// Each result is the new pitch value and its change from the previously applied value. The applied
// value is carried from step to step.
TEST_F(CompensationState, LookupsReportTheirChangeAgainstTheAppliedValue) {
    LoadTable(0, 1000, {0, 10, 30});
    struct Step {
        double position, delta, value;
    } steps[] = {{500, 5, 5}, {1500, 15, 20}, {1500, 0, 20}, {-100, -20, 0}};
    for (const Step& s : steps) {
        // Starting both outputs at -1 shows that the call actually writes them.
        double delta = -1, value = -1;
        ASSERT_EQ(MCCP_PitchCompensate(1, s.position, &delta, &value), 0);
        EXPECT_EQ(delta, s.delta) << s.position;
        EXPECT_EQ(value, s.value) << s.position;
        EXPECT_EQ(Shadow().pitchCompApplied, s.value) << s.position;
    }
    // An unknown position changes nothing.
    double delta = -1, value = -1;
    // After the last step the applied value is 0. A NaN position reports that value with change 0
    // instead of a new lookup.
    ASSERT_EQ(MCCP_PitchCompensate(1, kNaN, &delta, &value), 0);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(value, 0);
    // A table value that is no number keeps the applied value.
    LoadTable(0, 1000, {0, kInf, 30});
    // Halfway between 0 and infinity is not finite, so the applied value 0 is kept and the change
    // is 0.
    ASSERT_EQ(MCCP_PitchCompensate(1, 500, &delta, &value), 0);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(value, 0);
    // No table loaded (compensation switched on first): no correction.
    LoadTable(0, 1000, {});
    // A stale entry is left at index 0 while the count is 0, to show that the count, not the array
    // contents, decides whether a table exists.
    Cfg().pitchPos[0] = 99;
    ASSERT_EQ(MCCP_PitchCompensate(1, 5000, &delta, &value), 0);
    EXPECT_EQ(value, 0);
}

// A refused value is still stored and logged once, while an accepted one logs nothing. Point i is
// compared at i*spacing + value and must rise by more than 1e-9 over each neighbour.
TEST_F(CompensationState, SetAxisLJValueRefusesPointsThatDoNotRiseButKeepsTheValue) {
    LoadTable(0, 100, {});
    // As the checks below show, this call with 1 and 100.0 turns pitch compensation on and sets
    // the spacing to 100.
    ASSERT_EQ(MCCP_LeafSetAxisLJ(1, 1, 100.0), 0);
    EXPECT_EQ(Cfg().pitchEnabled, 1u);
    EXPECT_EQ(Cfg().pitchSpacing, 100.0);

    struct Case {
        const char* name;
        uint32_t index;
        double value;
        int32_t result;
    } cases[] = {
        {"point 4 ahead by less than the spacing", 4, 99.0, 0},
        // point 5 at 500 + 0 and point 4 at 400 + 100: equal, not rising
        // Rising means by more than 1e-9.
        {"point 4 2e-9 short of point 5", 4, 100.0 - 2e-9, 0},
        {"point 4 5e-10 short of point 5", 4, 100.0 - 5e-10, kPitchValueError},
        {"point 4 onto point 5", 4, 100.0, kPitchValueError},
        {"back below", 4, 50.0, 0},
        {"point 5 below point 4", 5, -60.0, kPitchValueError},
        {"point 5 back", 5, 0.0, 0},
        {"last point far ahead", 99, 1e6, 0},
        {"last point onto point 98", 99, -100.0, kPitchValueError},
    };
    for (const Case& c : cases) {
        // QLT_Sequence counts log records, so comparing it before and after shows how many
        // messages the call emitted.
        const uint64_t before = QLT_Sequence();
        // The first argument is a command code, and it reappears as CMD in the logged text.
        EXPECT_EQ(MCCP_LeafSetAxisLJValue(0x10330001, 1, c.index, c.value), c.result) << c.name;
        // The entry is written before the check, so a refused value remains in the table until it
        // is overwritten.
        EXPECT_EQ(Cfg().pitchPos[c.index], c.value) << c.name << ": the value is stored";
        if (c.result == 0) {
            EXPECT_EQ(QLT_Sequence(), before) << c.name;
            continue;
        }
        // Exactly one record per refusal, read back with Newest.
        ASSERT_EQ(QLT_Sequence(), before + 1) << c.name << ": one message";
        const QlWholeRecord r = Newest();
        // The text, level, module and number are compared exactly. Changing the message or its
        // codes breaks this test.
        EXPECT_EQ(std::string(r.text),
                  "CMD=0x10330001, FUN=0x10030031, Pitch compensation value error");
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.module, 0x1003u);
        EXPECT_EQ(r.number, 3u);
        // Undo, so the next case starts from a rising table.
        Cfg().pitchPos[c.index] = 0.0;
    }

    // An index outside the table stores nothing (entry 100 would be the
    // backlash amount that follows the table), nor does a value that is no
    // number.
    const uint64_t before = QLT_Sequence();
    // Index 100 is one past the table. It is refused as a bad number, and the backlash field is
    // checked to show that the write did not spill into it.
    EXPECT_EQ(MCCP_LeafSetAxisLJValue(0x10330001, 1, 100, 5.0), kPortalBadNumber);
    EXPECT_EQ(Cfg().backlash, 0.0);
    // NaN and -infinity are refused before being stored, so entry 10 stays 0. Unlike the ordering
    // refusals, these log nothing.
    EXPECT_EQ(MCCP_LeafSetAxisLJValue(0x10330001, 1, 10, kNaN), kPortalBadNumber);
    EXPECT_EQ(MCCP_LeafSetAxisLJValue(0x10330001, 1, 10, -kInf), kPortalBadNumber);
    EXPECT_EQ(Cfg().pitchPos[10], 0.0);
    EXPECT_EQ(QLT_Sequence(), before);
    // Spacing 0: no pair can rise.
    ASSERT_EQ(MCCP_LeafSetAxisLJ(1, 1, 0.0), 0);
    // With spacing 0, point 0 and point 1 both sit at 0 + 0. Not even the value 0 can make them
    // rise.
    EXPECT_EQ(MCCP_LeafSetAxisLJValue(0x10330001, 1, 0, 0.0), kPitchValueError);
}

// Each setter must refuse NaN and both infinities and keep its previous value. This is why valid
// values are set first.
TEST_F(CompensationState, LeavesRefuseNumbersThatAreNoNumbers) {
    // A known backlash of 0.5 and a spacing of 100 make it visible that a refused call leaves them
    // untouched.
    ASSERT_EQ(MCCP_LeafSetBacklash(1, 0.5), 0);
    ASSERT_EQ(MCCP_LeafSetAxisLJ(1, 1, 100.0), 0);
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(MCCP_LeafSetBacklash(1, bad), kPortalBadNumber);
        EXPECT_EQ(MCCP_LeafSetAxisLJ(1, 0, bad), kPortalBadNumber);
        EXPECT_EQ(MCCP_LeafSetPositionCompensated(1, 1, bad), kPortalBadNumber);
    }
    EXPECT_EQ(Cfg().backlash, 0.5);
    EXPECT_EQ(Cfg().pitchEnabled, 1u);
    EXPECT_EQ(Cfg().pitchSpacing, 100.0);
    EXPECT_EQ(Shadow().positionOffset, 0.0);
}

// Each step plans and applies a relative move. The count is the pulse distance including any
// backlash take-up, while the target excludes it.
TEST_F(CompensationState, BacklashIsTakenUpOnceOnEachChangeOfDirectionAndNeverTwice) {
    // Two zero pitch values keep the pitch change at 0, so the counts show only the backlash of
    // 10.
    LoadTable(0, 1000, {0, 0});
    Cfg().pitchEnabled = 1;
    ASSERT_EQ(MCCP_LeafSetBacklash(1, 10.0), 0);
    ASSERT_EQ(MCCP_LeafStartBacklash(1), 0);
    // Starting the backlash sets state 2. The first applied move then moves it to 1, as the loop
    // checks for every step.
    EXPECT_EQ(Shadow().backlashState, 2);

    struct Step {
        const char* name;
        double distance;
        int32_t statusDir;  // direction of the last motion, from the status
        uint32_t count;
        uint8_t moveDir;
        int8_t backlashDir;
        uint8_t correct;
    } steps[] = {
        {"arming move forward takes up nothing", 1000, 1, 1000, kMoveForward, -1, 0},
        {"same direction", 200, 1, 200, kMoveForward, -1, 0},
        {"reversal takes up the backlash", -500, 1, 510, kMoveBackward, -1, 1},
        {"same direction again: nothing more", -200, -1, 200, kMoveBackward, -1, 1},
        {"reversal forward", 300, -1, 310, kMoveForward, -1, 1},
        {"zero move in the same direction", 0, 1, 0, kMoveForward, -1, 1},
        {"status unknown counts as a change", 40, 0, 50, kMoveForward, -1, 1},
    };
    // Each step starts from the previous target, the logical position without backlash.
    double current = 0;
    for (const Step& s : steps) {
        CompensatedMove m{};
        ASSERT_EQ(PlanAndApply(true, s.distance, current, s.statusDir, &m), 0)
            << s.name;
        EXPECT_EQ(m.count, s.count) << s.name;
        EXPECT_EQ(m.moveDir, s.moveDir) << s.name;
        // The target is the plain current position plus the distance. The backlash appears only in
        // the pulse count.
        EXPECT_EQ(m.target, current + s.distance) << s.name;
        EXPECT_EQ(Shadow().backlashState, 1) << s.name;
        EXPECT_EQ(Shadow().backlashDir, s.backlashDir) << s.name;
        EXPECT_EQ(Shadow().backlashCorrect, s.correct) << s.name;
        current = m.target;
    }
}

// Tests that take-up happens only once backlash is started, and that a backward arming move
// records direction +1.
TEST_F(CompensationState, BacklashArmedByABackwardMoveAndNoTakeUpWhileOff) {
    LoadTable(0, 1000, {0, 0});
    Cfg().pitchEnabled = 1;
    ASSERT_EQ(MCCP_LeafSetBacklash(1, 10.0), 0);
    struct Step {
        const char* name;
        bool arm;
        double distance;
        int32_t statusDir;
        uint32_t count;
        uint8_t state;
        int8_t backlashDir;
        uint8_t correct;
    } steps[] = {
        {"off: a reversal takes up nothing", false, -300, 1, 300, 0, 0, 0},
        {"arming move backward", true, -200, 1, 200, 1, 1, 0},
        {"reversal forward takes up", false, 100, -1, 110, 1, 1, 1},
    };
    // With backlash not started the state stays 0 and the -300 reversal costs just 300. After
    // arming with -200, the forward 100 costs 100 + 10.
    double current = 1000;
    for (const Step& s : steps) {
        if (s.arm) {
            ASSERT_EQ(MCCP_LeafStartBacklash(1), 0);
        }
        CompensatedMove m{};
        ASSERT_EQ(PlanAndApply(true, s.distance, current, s.statusDir, &m), 0)
            << s.name;
        EXPECT_EQ(m.count, s.count) << s.name;
        EXPECT_EQ(Shadow().backlashState, s.state) << s.name;
        EXPECT_EQ(Shadow().backlashDir, s.backlashDir) << s.name;
        EXPECT_EQ(Shadow().backlashCorrect, s.correct) << s.name;
        current = m.target;
    }
}

// Absolute values have positionOffset subtracted first. The count is the move distance plus the
// change in pitch value, rounded to a whole pulse.
TEST_F(CompensationState, CompensatedMoveCountsThePitchChangeAndRoundsHalfAwayFromZero) {
    LoadTable(0, 1000, {0, 10, 30});
    // Pitch is switched on and the offset is set to 100, so absolute values 600 and 1600 become
    // targets 500 and 1500.
    Cfg().pitchEnabled = 1;
    Shadow().positionOffset = 100;
    struct Step {
        bool relative;
        double value, current;
        uint32_t count;
        uint8_t moveDir;
        double applied;
    } steps[] = {
        {false, 600, 0, 505, kMoveForward, 5},      // target 500, pitch +5
        {false, 1600, 500, 1015, kMoveForward, 20},  // target 1500, pitch +15
        {true, -1000.4, 1500, 1015, kMoveBackward, 4.996},  // |-1000.4 - 15.004| = 1015.404
        {true, 0.4, 499.6, 0, kMoveForward, 5.0},   // 0.4 + 0.004 rounds to 0
        {true, -0.4, 500, 0, kMoveBackward, 4.996},  // backward, but no pulse
        {true, -0.6, 500, 1, kMoveBackward, 4.994},
    };
    for (const Step& s : steps) {
        CompensatedMove m{};
        ASSERT_EQ(PlanAndApply(s.relative, s.value, s.current, 1, &m), 0);
        EXPECT_EQ(m.count, s.count) << s.value;
        EXPECT_EQ(m.moveDir, s.moveDir) << s.value;
        // Interpolated values such as 4.996 are inexact in binary, hence the tolerance.
        EXPECT_NEAR(Shadow().pitchCompApplied, s.applied, 1e-9) << s.value;
    }
    // A count that cannot be a pulse count changes nothing; the move handler
    // answers -3 for it, which the portal turns into -4.
    const double applied = Shadow().pitchCompApplied;
    CompensatedMove m{};
    // The constant's value is fixed here, together with how the portal maps it for
    // CMD_MoveAbsolute.
    EXPECT_EQ(kHandlerBadCount, -3);
    EXPECT_EQ(MCCP_ChangeResult(CMD_MoveAbsolute, kHandlerBadCount), -4);
    // 3e9 pulses do not fit the count, so the plan is refused and nothing is applied.
    EXPECT_EQ(PlanAndApply(true, 3e9, 0, 1, &m), kHandlerBadCount);
    // 0x7FFFFFFF pulses (the pitch change adds 25.006) would mean continuous motion.
    EXPECT_EQ(PlanAndApply(true, 2147483647.0 - 25.006, 0, 1, &m), kHandlerBadCount);
    // A NaN distance is refused with the same code. After all three refusals the applied pitch is
    // unchanged.
    EXPECT_EQ(PlanAndApply(true, kNaN, 0, 1, &m), kHandlerBadCount);
    EXPECT_EQ(Shadow().pitchCompApplied, applied);
}

// Calls the planner directly without applying it. The pulses follow the counter, which already
// carries the applied pitch of 100.
TEST_F(CompensationState, PlannedPulsesGoWhereTheCompensationTakesThemAndAPlanChangesNothing) {
    LoadTable(0, 1000, {0, 100});
    Cfg().pitchEnabled = 1;
    // Absolute -10 with offset 0 lies below the table, so its pitch is 0 and the change is -100.
    Shadow().pitchCompApplied = 100;  // the counter stands 100 ahead of the logical position
    struct Case {
        const char* name;
        double value, current;
        bool applyPitch;
        uint32_t count;
        uint8_t moveDir;
        double pitch;
    } cases[] = {
        {"the change outweighs a forward move", -10, -100, true, 10, kMoveBackward, 0},
        {"the change and the move agree", -10, 50, true, 160, kMoveBackward, 0},
        {"no pitch on an axis without compensation", -10, -100, false, 90, kMoveForward, 100},
    };
    for (const Case& c : cases) {
        CompensatedMove m{};
        ASSERT_EQ(MCCP_PlanCompensatedMove(1, false, c.value, c.current, 1, c.applyPitch, &m), 0)
            << c.name;
        EXPECT_EQ(m.count, c.count) << c.name;
        EXPECT_EQ(m.moveDir, c.moveDir) << c.name;
        EXPECT_EQ(m.pitchApplied, c.pitch) << c.name;
        // Only the apply step writes pitchCompApplied, so a plan on its own must leave it at 100.
        EXPECT_EQ(Shadow().pitchCompApplied, 100.0) << c.name;  // only the apply records
    }
}

// ---- On a virtual card ------------------------------------------------------------------

namespace {

// Runs the compensated operations against a simulated card. Register contents are set with Poke
// and checked with Peek and the access journal.
class CompensationCard : public test::CoreCardTest {
protected:
    void SetUp() override {
        test::CoreCardTest::SetUp();
        // Stop if the base fixture failed to bring up the card, because the axis setup below
        // depends on it.
        if (HasFatalFailure()) return;
        AxisConfig& c = AxisCfg(1);
        c.pitchEnabled = 1;
        c.pitchStart = 0;
        c.pitchSpacing = 1000;
        c.pitchPoints = 3;
        c.pitchPos[0] = 0;
        c.pitchPos[1] = 10;
        c.pitchPos[2] = 30;
        // Backlash 7 on top of the table {0, 10, 30} at spacing 1000.
        c.backlash = 7;
    }
    // Axis 1 is position 1 of card 0: its registers are the card registers.
    void SetCounter(int32_t v) { ASSERT_TRUE(host_->Poke(0, axreg::kPosition, static_cast<uint32_t>(v))); }
    // Writes the status register with only the direction bit set or cleared, so StatusDirection
    // reads -1 or +1.
    void SetBackward(bool backward) {
        ASSERT_TRUE(host_->Poke(0, axreg::kStatus, backward ? axstat::kNegativeDir : 0));
    }
    // Installs a fault on card 0 for one kind of access to one register and returns the id that
    // RemoveFault takes.
    int Fail(uint32_t command, uint32_t reg) {
        sim::Fault f;
        f.card = 0;
        f.command = static_cast<int>(command);
        f.reg = reg;
        f.times = -1;
        return host_->AddFault(f);
    }
    // Only the card writes from the journal, so the tests can count register writes alone.
    std::vector<sim::JournalEntry> Writes() { return Accesses(AccessKind::Write); }
    static AxisShadow& Shadow() { return AxisShd(1); }
};

}  // namespace

// The position is the counter corrected by BacklashCorrected against the status direction, minus
// the applied pitch. It is recorded as lastPosition as well.
TEST_F(CompensationCard, ActualPositionIsTheCounterCorrectedForBacklashAndPitch) {
    SetCounter(1000);
    // Applied pitch 5 is subtracted in every case. That is why a correction that is unarmed or
    // does not match the direction gives 995.
    Shadow().pitchCompApplied = 5;
    struct Case {
        const char* name;
        uint8_t correct;
        int8_t backlashDir;
        bool backward;
        double position;
    } cases[] = {
        {"no take-up yet", 0, 1, false, 995},
        {"forward, counter one backlash ahead", 1, 1, false, 1000 - 7 - 5},
        {"backward after a forward take-up", 1, 1, true, 995},
        {"backward, counter one backlash behind", 1, -1, true, 1000 + 7 - 5},
    };
    for (const Case& c : cases) {
        Shadow().backlashCorrect = c.correct;
        Shadow().backlashDir = c.backlashDir;
        SetBackward(c.backward);
        double p = 0;
        ASSERT_EQ(MCCP_ReadActualPosition(1, &p), 0) << c.name;
        EXPECT_EQ(p, c.position) << c.name;
        EXPECT_EQ(Shadow().lastPosition, c.position) << c.name;
    }
    // A plain axis reads the counter.
    AxisCfg(1).pitchEnabled = 0;
    Shadow().backlashCorrect = 0;
    double p = 0;
    ASSERT_EQ(MCCP_ReadActualPosition(1, &p), 0);
    EXPECT_EQ(p, 1000);
}

// A failed read must leave both the out-parameter and lastPosition as they were.
TEST_F(CompensationCard, ActualPositionFailsWhenTheStatusForTheCorrectionCannotBeRead) {
    SetCounter(1000);
    Shadow().backlashCorrect = 1;
    Shadow().backlashDir = 1;
    Shadow().lastPosition = 123;
    // The status register is read only when a take-up is recorded. Failing that read makes the
    // corrected read fail with -1.
    const int id = Fail(sim::kIoReadReg, axreg::kStatus);
    double p = -1;
    EXPECT_EQ(MCCP_ReadActualPosition(1, &p), -1);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(Shadow().lastPosition, 123);

    // Without a take-up the status is not needed.
    Shadow().backlashCorrect = 0;
    // The same fault is still installed, yet the read succeeds because no status read is needed
    // without a take-up.
    EXPECT_EQ(MCCP_ReadActualPosition(1, &p), 0);
    EXPECT_EQ(p, 1000);
    host_->RemoveFault(id);

    // A failed counter read changes nothing either.
    Shadow().lastPosition = 123;
    // A failing counter read returns -1 and changes nothing.
    Fail(sim::kIoReadReg, axreg::kPosition);
    EXPECT_EQ(MCCP_ReadActualPosition(1, &p), -1);
    EXPECT_EQ(Shadow().lastPosition, 123);
}

// Ending the backlash folds the take-up into the card counter once. Reads after that use the
// counter without adding the backlash again.
TEST_F(CompensationCard, EndBacklashWritesTheCorrectedCounterOnceAndClearsTheCorrection) {
    SetCounter(1000);
    // Backward status with backlashDir -1 matches, so the counter becomes 1000 + 7 = 1007.
    SetBackward(true);
    Shadow().backlashState = 1;
    Shadow().backlashDir = -1;
    Shadow().backlashCorrect = 1;
    ASSERT_EQ(MCCP_LeafEndBacklash(1), 0);
    EXPECT_EQ(Shadow().backlashState, 0);
    EXPECT_EQ(Shadow().backlashCorrect, 0);
    // The recorded direction is kept, and only the state and the correction flag are cleared.
    EXPECT_EQ(Shadow().backlashDir, -1);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, axreg::kPosition);
    EXPECT_EQ(writes[0].value, 1007u);

    // Later reads take the counter as it is: the backlash is not added again.
    double p = 0;
    ASSERT_EQ(MCCP_ReadActualPosition(1, &p), 0);
    EXPECT_EQ(p, 1007);
}

// On any failing card access the state still drops to 0, but the correction flag stays set and the
// counter is not changed.
TEST_F(CompensationCard, EndBacklashFailuresLeaveTheCounterAndTheCorrection) {
    SetCounter(1000);
    Shadow().backlashDir = -1;
    struct Case {
        const char* name;
        uint32_t command, reg;
    } cases[] = {
        {"counter read", sim::kIoReadReg, axreg::kPosition},
        {"status read", sim::kIoReadReg, axreg::kStatus},
        {"counter write", sim::kIoWriteReg, axreg::kPosition},
    };
    for (const Case& c : cases) {
        Shadow().backlashState = 1;
        Shadow().backlashCorrect = 1;
        // Each case installs its own fault and removes it afterwards, so exactly one access fails
        // per case.
        const int id = Fail(c.command, c.reg);
        EXPECT_EQ(MCCP_LeafEndBacklash(1), -1) << c.name;
        EXPECT_EQ(Shadow().backlashState, 0) << c.name;
        EXPECT_EQ(Shadow().backlashCorrect, 1) << c.name;
        EXPECT_EQ(host_->Peek(0, axreg::kPosition), 1000u) << c.name;
        host_->RemoveFault(id);
    }
    // A corrected counter beyond the 32-bit range is refused before the card.
    host_->ClearJournal();
    SetBackward(true);
    // 1000 + 3e9 does not fit a 32-bit counter. It is refused with kPortalBadNumber before any
    // card access, and the correction is kept.
    AxisCfg(1).backlash = 3e9;
    Shadow().backlashCorrect = 1;
    EXPECT_EQ(MCCP_LeafEndBacklash(1), kPortalBadNumber);
    EXPECT_EQ(Shadow().backlashCorrect, 1);
    EXPECT_EQ(host_->Peek(0, axreg::kPosition), 1000u);
    EXPECT_TRUE(Writes().empty());
}

// With pitch compensation off, EndBacklash only resets the state. It never touches the card and
// leaves the correction flag set.
TEST_F(CompensationCard, EndBacklashOnAPlainAxisOnlyClearsTheState) {
    AxisCfg(1).pitchEnabled = 0;
    Shadow().backlashState = 1;
    Shadow().backlashCorrect = 1;
    ASSERT_EQ(MCCP_LeafEndBacklash(1), 0);
    EXPECT_EQ(Shadow().backlashState, 0);
    EXPECT_EQ(Shadow().backlashCorrect, 1);
    EXPECT_TRUE(host_->Journal().empty());
}

// Writes kNewTarget as the target plus its pitch value and any matching backlash. pendingTarget
// keeps the uncompensated target.
TEST_F(CompensationCard, UpdateTargetWritesTheCompensatedTarget) {
    struct Case {
        const char* name;
        uint32_t mode;
        double position, lastPosition, offset;
        uint8_t backlashState;
        int8_t backlashDir;
        uint8_t sCurve;
        uint32_t reg;
        double target, applied;
        uint8_t pending;
    } cases[] = {
        {"relative +500 from 1000", 1, 500, 1000, 0, 0, 0, 0, 1520, 1500, 20, 0},
        {"absolute, minus the offset", 0, 600, 0, 100, 0, 0, 0, 505, 500, 5, 0},
        {"backlash forward", 0, 500, 0, 0, 1, 1, 0, 512, 500, 5, 0},
        {"backlash backward", 0, 500, 0, 0, 1, -1, 0, 498, 500, 5, 0},
        {"backlash armed only", 0, 500, 0, 0, 2, 1, 0, 505, 500, 5, 0},
        {"S-curve: deferred as well", 2, 500, 0, 0, 0, 0, 1, 505, 500, 5, 1},
        {"negative target rounds away from zero", 0, -10.5, 0, 0, 0, 0, 0,
         static_cast<uint32_t>(-11), -10.5, 0, 0},
    };
    for (const Case& c : cases) {
        host_->ClearJournal();
        // Both pending flags are reset before each case. Only the mode 2 case with an active
        // S-curve leaves them at 1, while the others end with the axis flag cleared.
        g_bPendingUpdate.store(0);
        Shadow().updatePending.store(1);
        Shadow().lastPosition = c.lastPosition;
        Shadow().positionOffset = c.offset;
        Shadow().backlashState = c.backlashState;
        Shadow().backlashDir = c.backlashDir;
        Shadow().sCurveActive = c.sCurve;
        ASSERT_EQ(MCCP_UpdateTargetTo(1, c.mode, c.position), 0) << c.name;
        const auto writes = Writes();
        ASSERT_EQ(writes.size(), 1u) << c.name;
        EXPECT_EQ(writes[0].reg, axreg::kNewTarget) << c.name;
        EXPECT_EQ(writes[0].value, c.reg) << c.name;
        EXPECT_EQ(Shadow().pendingTarget, c.target) << c.name;
        EXPECT_EQ(Shadow().pitchCompApplied, c.applied) << c.name;
        EXPECT_EQ(Shadow().updatePending.load(), c.pending) << c.name;
        EXPECT_EQ(g_bPendingUpdate.load(), static_cast<uint32_t>(c.pending)) << c.name;
    }
}

// The handler takes its block, reads a u32 mode at offset 0 and an f64 position at offset 4, and
// passes them to the same target update.
TEST_F(CompensationCard, UpdateTargetHandlerTakesModeAt0AndPositionAt4OfItsBlock) {
    Shadow().lastPosition = 1000;
    CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, 1);
    b.SetParamU32(0, 1);
    b.SetParamF64(4, 500);
    // Mode 1 with 500 from lastPosition 1000 gives target 1500.
    ASSERT_EQ(MCCP_UpdateTarget(&b), 0);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, axreg::kNewTarget);
    EXPECT_EQ(writes[0].value, 1520u);  // 1500 plus its compensation 20
    EXPECT_EQ(Shadow().pendingTarget, 1500);
    // A null block returns -1.
    EXPECT_EQ(MCCP_UpdateTarget(nullptr), -1);
}

// Every field that a successful update writes is preset here, so the checks can show that a
// refused or failed update leaves all of them alone.
TEST_F(CompensationCard, UpdateTargetRecordsNothingUnlessTheCardTookTheTarget) {
    Shadow().sCurveActive = 1;
    Shadow().pitchCompApplied = 3;
    Shadow().pendingTarget = 77;
    Shadow().updatePending.store(0);
    g_bPendingUpdate.store(0);
    const auto unchanged = [&](const char* name) {
        EXPECT_EQ(Shadow().pitchCompApplied, 3) << name;
        EXPECT_EQ(Shadow().pendingTarget, 77) << name;
        EXPECT_EQ(Shadow().updatePending.load(), 0) << name;
        EXPECT_EQ(g_bPendingUpdate.load(), 0u) << name;
    };
    // A failed write of the new target returns -1, and neither the pitch, the pending target nor
    // the flags are updated.
    const int id = Fail(sim::kIoWriteReg, axreg::kNewTarget);
    EXPECT_EQ(MCCP_UpdateTargetTo(1, 0, 1500), -1);
    unchanged("failed write");
    host_->RemoveFault(id);

    // A target beyond a 32-bit position is refused before the card.
    EXPECT_EQ(MCCP_UpdateTargetTo(1, 0, 3e9), kPortalBadNumber);
    // 3e9 and NaN are refused with kPortalBadNumber before any card access, so the journal shows
    // no writes.
    EXPECT_EQ(MCCP_UpdateTargetTo(1, 0, kNaN), kPortalBadNumber);
    unchanged("target out of range");
    EXPECT_TRUE(Writes().empty());
}

// Sets only the logical offset and never writes the counter. Mode 1 takes the given position as
// the offset.
TEST_F(CompensationCard, SetPositionSetsTheOffsetFromTheGivenOrTheActualPosition) {
    SetCounter(1000);
    Shadow().pitchCompApplied = 10;
    ASSERT_EQ(MCCP_LeafSetPositionCompensated(1, 1, 250), 0);
    EXPECT_EQ(Shadow().positionOffset, 250);
    // Mode 0 subtracts the actual position: counter 1000 minus applied pitch 10 is 990, so the
    // offset is 250 - 990.
    ASSERT_EQ(MCCP_LeafSetPositionCompensated(1, 0, 250), 0);
    EXPECT_EQ(Shadow().positionOffset, 250 - 990);
    EXPECT_TRUE(Writes().empty());

    // In mode 0 the counter must be read. When that read fails the call returns -1 and the offset
    // stays as it was.
    Fail(sim::kIoReadReg, axreg::kPosition);
    EXPECT_EQ(MCCP_LeafSetPositionCompensated(1, 0, 0), -1);
    EXPECT_EQ(Shadow().positionOffset, 250 - 990);
}
