// Position compare through the public exports on virtual cards: the card
// writes of each set-up, the channels firing as the axis passes the
// positions, the status, the stop, the kinds' exclusion and the refusals.
#include <cmath>
#include <limits>

#include "compare_fixture.h"
#include "core/compare.h"
#include "core/locks.h"

namespace tkx::test {
namespace {

using core::cardreg::kCompareControl;
using core::cardreg::kCompareCount;
using core::cardreg::kCompareInterval;
using core::cardreg::kComparePulse;
using core::cardreg::kCompareTable;
namespace cmpbit = core::cmpbit;

constexpr uint32_t kFunData = 0x10050055;
constexpr uint32_t kFunLinear = 0x10050056;
constexpr uint32_t kFunPulse = 0x10050054;
constexpr uint32_t kFunStop = 0x10050058;

class CompareExports : public CompareTest {};

// ---- Firing on the virtual card ----------------------------------------------------

// Entries fire in table order where the axis reaches them, forward and back,
// on the exact count whatever the clock step.
TEST_F(CompareExports, DataTableFiresInOrderInBothDirections) {
    for (uint32_t stepMs : {1u, 37u, 10000u}) {
        SCOPED_TRACE(stepMs);
        ASSERT_EQ(AXC_CompareStop(1), 0);
        PokeCounter(1, 0);
        const double table[] = {100, 250, 400, 150, 50};
        for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, table[i], i), 0);
        uint32_t status = 0;
        ASSERT_EQ(AXC_ReadCompareStatus(1, &status), 0);
        EXPECT_EQ(status, sim::cmp::kWaiting);

        MoveTo(1, 500, stepMs);
        EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{100, 250, 400}));
        MoveTo(1, 0, stepMs);
        EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{100, 250, 400, 150, 50}));
        ASSERT_EQ(AXC_ReadCompareStatus(1, &status), 0);
        EXPECT_EQ(status, sim::cmp::kFinished | 5u);
    }
}

// An entry behind the next one does not fire before it; a position on the
// way fires only once its turn has come.
TEST_F(CompareExports, DataEntryFiresOnlyInItsTurn) {
    ASSERT_EQ(AXC_CompareData(2, 0, 0, 0, 5, 300, 0), 0);
    ASSERT_EQ(AXC_CompareData(2, 0, 0, 0, 5, 100, 1), 0);
    MoveTo(2, 200);
    EXPECT_TRUE(FiredAt(1, 0).empty());
    MoveTo(2, 400);  // 300 fires; 100 lies behind
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{300}));
    MoveTo(2, 0);
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{300, 100}));
}

TEST_F(CompareExports, EquidistantCompareFiresEveryInterval) {
    for (uint32_t stepMs : {1u, 10000u}) {
        SCOPED_TRACE(stepMs);
        ASSERT_EQ(AXC_CompareStop(1), 0);
        PokeCounter(1, 0);
        ASSERT_EQ(AXC_CompareLinearPosition(1, 0, 0, 0, 5, 100.0, 50.0, 10), 0);
        MoveTo(1, 1000, stepMs);
        EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{100, 150, 200, 250, 300}));
        uint32_t status = 0;
        ASSERT_EQ(AXC_ReadCompareStatus(1, &status), 0);
        EXPECT_EQ(status, sim::cmp::kFinished | 5u);
    }
}

TEST_F(CompareExports, SecondChannelOfTheEightAxisCard) {
    // Axis 9 sits at position 5 of the TKXD card (card 2).
    ASSERT_EQ(AXC_CompareData(9, 0, 0, 0, 5, 120, 0), 0);
    ASSERT_EQ(AXC_CompareData(9, 0, 0, 0, 5, 180, 1), 0);
    EXPECT_EQ(WritesTo(2, kCompareTable[1]), (std::vector<uint32_t>{120}));
    EXPECT_EQ(WritesTo(2, kCompareTable[1] + 4), (std::vector<uint32_t>{180}));
    EXPECT_EQ(WritesTo(2, kCompareCount[1]), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(WritesTo(2, kCompareControl[0]).empty());
    EXPECT_NE(CardReg(2, kCompareControl[1]) & cmpbit::kAxisLow, 0u);
    MoveTo(9, 200);
    EXPECT_EQ(FiredAt(2, 1), (std::vector<int32_t>{120, 180}));
    EXPECT_TRUE(FiredAt(2, 0).empty());
    uint32_t status = 0;
    ASSERT_EQ(AXC_ReadCompareStatus(9, &status), 0);
    EXPECT_EQ(status, sim::cmp::kFinished | 2u);
    ASSERT_EQ(AXC_ReadCompareStatus(5, &status), 0);  // channel 1 of the card: nothing
    EXPECT_EQ(status, 0u);
}

TEST_F(CompareExports, PulseCompareSetUpAndSwitchOff) {
    ASSERT_EQ(AXC_ComparePulse(1, 0, 1, 2), 0);
    EXPECT_EQ(WritesTo(1, kComparePulse[0]), (std::vector<uint32_t>{66}));
    const uint32_t base = cmpbit::kPulseKind | cmpbit::kPulseOutput;
    EXPECT_EQ(WritesTo(1, kCompareControl[0]),
              (std::vector<uint32_t>{base, base | cmpbit::kRunning,
                                     base | cmpbit::kRunning | cmpbit::kLoadStrobe}));
    EXPECT_EQ(FiredAt(1, 0), (std::vector<int32_t>{INT32_MIN}));  // one output pulse
    uint32_t status = 0;
    ASSERT_EQ(AXC_ReadCompareStatus(1, &status), 0);
    EXPECT_EQ(status, sim::cmp::kWaiting | 1u);

    // Both flags 0: exactly one write, the running bit cleared.
    host_->ClearJournal();
    ASSERT_EQ(AXC_ComparePulse(1, 0, 0, 2), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, kCompareControl[0], base | cmpbit::kLoadStrobe}}));
    // Switched off, nothing is recorded: a data set-up is not refused.
    EXPECT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 10, 0), 0);
}

// flag1 1 sets up the output without width: bit 20 for flag2 0, not for 1.
TEST_F(CompareExports, PulseCompareWithoutWidth) {
    struct Case { uint32_t flag2; uint32_t level; };
    for (const Case& c : {Case{0, cmpbit::kLevel}, Case{1, 0}}) {
        SCOPED_TRACE(c.flag2);
        host_->ClearJournal();
        ASSERT_EQ(AXC_ComparePulse(1, 1, c.flag2, 7), 0);
        EXPECT_TRUE(WritesTo(1, kComparePulse[0]).empty());
        const std::vector<uint32_t> control = WritesTo(1, kCompareControl[0]);
        ASSERT_EQ(control.size(), 3u);
        EXPECT_EQ(control[2] & (cmpbit::kLevel | cmpbit::kPulseOutput | cmpbit::kPulseKind),
                  c.level | cmpbit::kPulseKind);
    }
}

// ---- Card writes of the set-ups --------------------------------------------------------

TEST_F(CompareExports, CountGrowsPerLoadWhateverTheIndex) {
    const uint32_t indices[] = {5, 0, 7};
    for (uint32_t i : indices) ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 1, 10.0 * (i + 1), i), 0);
    EXPECT_EQ(WritesTo(1, kCompareCount[0]), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(WritesTo(1, 0x1014), (std::vector<uint32_t>{60}));
    EXPECT_EQ(WritesTo(1, 0x1000), (std::vector<uint32_t>{10}));
    EXPECT_EQ(WritesTo(1, 0x101c), (std::vector<uint32_t>{80}));
    EXPECT_EQ(WritesTo(1, kComparePulse[0]), (std::vector<uint32_t>{33, 33, 33}));
    // The stop sets the count back: the next load writes 1.
    ASSERT_EQ(AXC_CompareStop(1), 0);
    ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 1, 5.0, 3), 0);
    EXPECT_EQ(WritesTo(1, kCompareCount[0]).back(), 1u);
}

TEST_F(CompareExports, PositionsRoundHalfAwayFromZero) {
    struct Case { double position; int32_t written; };
    const Case cases[] = {{100.4, 100}, {-100.5, -101}, {100.5, 101}, {1e-10, 0}, {-0.4, 0}};
    uint32_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 1, c.position, index), 0);
        EXPECT_EQ(WritesTo(1, kCompareTable[0] + 4 * index).back(), static_cast<uint32_t>(c.written));
        ++index;
    }
}

// The control bits of the data and the linear kind by flags and position.
TEST_F(CompareExports, ControlBitsOfTheDataAndLinearKinds) {
    ASSERT_EQ(AXC_CompareData(2, 1, 1, 1, 9, 10.0, 0), 0);
    uint32_t c = CardReg(1, kCompareControl[0]);
    EXPECT_EQ(c & (cmpbit::kOption1 | cmpbit::kPulseOutput | cmpbit::kLevel | cmpbit::kRunning |
                   cmpbit::kAxisLow | cmpbit::kAxisHigh | cmpbit::kLinearKind | cmpbit::kPulseKind),
              cmpbit::kOption1 | cmpbit::kRunning | cmpbit::kAxisHigh);
    EXPECT_TRUE(WritesTo(1, kComparePulse[0]).empty());  // flag2 1: no width

    // A linear set-up on position 6 of the TKXD card: channel 2's registers.
    host_->ClearJournal();
    ASSERT_EQ(AXC_CompareLinearPosition(10, 0, 0, 0, 7, 300.0, 25.4, 3), 0);
    EXPECT_EQ(WritesTo(2, kCompareCount[1]), (std::vector<uint32_t>{7}));
    EXPECT_EQ(WritesTo(2, kCompareTable[1]), (std::vector<uint32_t>{300}));
    EXPECT_EQ(WritesTo(2, kCompareInterval[1]), (std::vector<uint32_t>{25}));
    EXPECT_EQ(WritesTo(2, kComparePulse[1]), (std::vector<uint32_t>{100}));
    c = CardReg(2, kCompareControl[1]);
    EXPECT_EQ(c & (cmpbit::kAxisLow | cmpbit::kAxisHigh | cmpbit::kLinearKind | cmpbit::kLevel |
                   cmpbit::kPulseOutput | cmpbit::kRunning),
              cmpbit::kAxisHigh | cmpbit::kLinearKind | cmpbit::kLevel | cmpbit::kPulseOutput |
                  cmpbit::kRunning);
}

TEST_F(CompareExports, CompareOutputFields) {
    struct Case { int32_t axis; uint32_t mode; int32_t card; uint32_t mask; uint32_t value; };
    const Case cases[] = {
        {1, 1, 1, 0x3, 0x1}, {1, 2, 1, 0xc, 0x4}, {2, 2, 1, 0xc, 0x4},
        {9, 3, 2, 0x30, 0x20}, {10, 4, 2, 0xc0, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis * 10 + c.mode);
        ASSERT_TRUE(host_->Poke(c.card - 1, kCompareControl[0], 0xFF & ~c.mask));
        ASSERT_EQ(AXC_SetCompareOutput(c.axis, c.mode), 0);
        EXPECT_EQ(CardReg(c.card, kCompareControl[0]) & 0xFF, (0xFF & ~c.mask) | c.value);
    }
}

// ---- Stop, status, exclusion ------------------------------------------------------------

TEST_F(CompareExports, StopEndsTheCompareAndFreesTheKind) {
    ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 100, 0), 0);
    EXPECT_EQ(AXC_ComparePulse(1, 0, 1, 5), -4);
    EXPECT_EQ(AXC_CompareLinearPosition(1, 0, 0, 0, 2, 0.0, 1.0, 5), -4);
    EXPECT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 200, 1), 0);  // the same kind goes on
    EXPECT_EQ(Logged().back(), Line(0x1004, 13, core::CMD_CompareLinearPosition, 0x1004001c, "Cmd run conflict"));

    ASSERT_EQ(AXC_CompareStop(1), 0);
    EXPECT_EQ(CardReg(1, kCompareControl[0]) & cmpbit::kRunning, 0u);
    MoveTo(1, 300);
    EXPECT_TRUE(FiredAt(1, 0).empty());  // stopped before the axis reached them
    EXPECT_EQ(AXC_ComparePulse(1, 0, 1, 5), 0);
    EXPECT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 100, 0), -4);
    ASSERT_EQ(AXC_CompareStop(1), 0);
    EXPECT_EQ(AXC_CompareLinearPosition(1, 0, 0, 0, 2, 0.0, 1.0, 5), 0);
    // A stop with nothing set up still reaches the card.
    ASSERT_EQ(AXC_CompareStop(2), 0);
    host_->ClearJournal();
    ASSERT_EQ(AXC_CompareStop(2), 0);
    EXPECT_EQ(WritesTo(1, kCompareControl[0]).size(), 1u);
}

// A failed control write of the stop is a card access failure (-6), like
// every other one, and the kind stays recorded.
TEST_F(CompareExports, StopFailureIsACardAccessFailure) {
    ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 100, 0), 0);
    FailWrites(0, kCompareControl[0]);
    ForgetLog();
    EXPECT_EQ(AXC_CompareStop(1), -6);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 2, core::CMD_CompareStop, kFunStop,
                                                   "MCCP_CmdPortal return error:-1")}));
    host_->ClearFaults();
    EXPECT_EQ(AXC_ComparePulse(1, 0, 1, 5), -4);
}

// A compare on a compensated axis aims at the counter value of the position
// and leaves the axis's applied correction as it was.
TEST_F(CompareExports, CompensatedCompareLeavesTheAppliedCorrection) {
    const double pos[] = {0.0, 2.0, 4.0}, neg[] = {0.0, 0.0, 0.0};
    ASSERT_EQ(AXC_SetLeadscrewComp(1, 3, 0.0, 200.0, pos, neg), 0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 1), 0);
    {
        core::AxisLockGuard hold(1);
        core::AxisShd(1).pitchCompApplied = 0.5;
    }
    ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 150.0, 0), 0);
    EXPECT_EQ(WritesTo(1, kCompareTable[0]), (std::vector<uint32_t>{153}));  // 150 + 3
    core::AxisLockGuard hold(1);
    EXPECT_EQ(core::AxisShd(1).pitchCompApplied, 0.5);
}

// On an axis whose backlash is taken up, a compare position aims at the
// counter value where the axis stands there: one backlash against the
// direction of the move that armed the take-up. A position that this
// correction takes beyond 32 bits is refused with its parameter message.
TEST_F(CompareExports, CompareTargetsCarryTheBacklashTakenUp) {
    const double zeros[] = {0.0, 0.0};
    ASSERT_EQ(AXC_SetLeadscrewComp(1, 2, 0.0, 1000.0, zeros, zeros), 0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 1), 0);
    ASSERT_EQ(AXC_SetBacklash(1, 10.0, 0), 0);
    struct Case {
        const char* name;
        double arming;  // the position the arming move goes to
        int32_t written;
        double beyond;  // a position the correction takes out of 32 bits
    } cases[] = {
        {"armed forward", 100, 490, -2147483640.0},
        {"armed backward", 0, 510, 2147483640.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(AXC_StartBacklash(1), 0);
        MoveTo(1, c.arming);
        host_->ClearJournal();
        ASSERT_EQ(AXC_CompareData(1, 0, 0, 0, 5, 500.0, 0), 0);
        EXPECT_EQ(WritesTo(1, kCompareTable[0]), (std::vector<uint32_t>{static_cast<uint32_t>(c.written)}));

        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(AXC_CompareData(1, 0, 0, 0, 5, c.beyond, 1), -2);
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 0, core::CMD_CompareData, kFunData,
                                                       "Input Parameter error")}));
        EXPECT_TRUE(Writes().empty());
        ASSERT_EQ(AXC_CompareStop(1), 0);
        ASSERT_EQ(AXC_EndBacklash(1), 0);
    }
}

// Each kind of set-up refuses the other two until a stop, and goes on itself.
TEST_F(CompareExports, EachKindRefusesTheOtherTwoUntilAStop) {
    struct Kind {
        const char* name;
        int32_t (*setUp)();
        uint32_t cmd, admissionFun;
    };
    const Kind kinds[] = {
        {"pulse", [] { return AXC_ComparePulse(1, 0, 1, 5); }, core::CMD_ComparePulse, 0x1004001a},
        {"data", [] { return AXC_CompareData(1, 0, 0, 0, 5, 100.0, 0); }, core::CMD_CompareData, 0x1004001b},
        {"linear", [] { return AXC_CompareLinearPosition(1, 0, 0, 0, 2, 0.0, 1.0, 5); }, core::CMD_CompareLinearPosition, 0x1004001c},
    };
    for (const Kind& set : kinds) {
        SCOPED_TRACE(set.name);
        ASSERT_EQ(set.setUp(), 0);
        for (const Kind& other : kinds) {
            SCOPED_TRACE(other.name);
            ForgetLog();
            host_->ClearJournal();
            if (&other == &set) {
                EXPECT_EQ(other.setUp(), 0);
                continue;
            }
            EXPECT_EQ(other.setUp(), -4);
            EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1004, 13, other.cmd, other.admissionFun,
                                                           "Cmd run conflict")}));
            EXPECT_TRUE(Writes().empty());
        }
        ASSERT_EQ(AXC_CompareStop(1), 0);
    }
}

// ---- Refusals -----------------------------------------------------------------------

TEST_F(CompareExports, RefusedArguments) {
    const std::string input = "Input Parameter error";
    struct Case {
        const char* what;
        int32_t result;
        int32_t (*call)();
        uint32_t cmd, fun;
        std::string text;
    };
    const Case cases[] = {
        {"width 0", -2, [] { return AXC_ComparePulse(1, 0, 1, 0); }, core::CMD_ComparePulse, kFunPulse, input},
        {"width 65536", -2, [] { return AXC_ComparePulse(1, 0, 1, 65536); }, core::CMD_ComparePulse, kFunPulse, input},
        {"flag2 2", -2, [] { return AXC_ComparePulse(1, 0, 2, 1); }, core::CMD_ComparePulse, kFunPulse, input},
        {"index 4096", -2, [] { return AXC_CompareData(1, 0, 0, 0, 1, 0.0, 4096); }, core::CMD_CompareData, kFunData, input},
        {"index 2048 on two channels", -2, [] { return AXC_CompareData(5, 0, 0, 0, 1, 0.0, 2048); }, core::CMD_CompareData, kFunData, input},
        {"NaN position", -2, [] { return AXC_CompareData(1, 0, 0, 0, 1, std::numeric_limits<double>::quiet_NaN(), 0); }, core::CMD_CompareData, kFunData, input},
        {"position beyond 32 bits", -2, [] { return AXC_CompareData(1, 0, 0, 0, 1, 3e9, 0); }, core::CMD_CompareData, kFunData, input},
        // Passed by the export, beyond 32 bits once rounded: the handler's refusal, one record.
        {"position 2147483647.6", -2, [] { return AXC_CompareData(1, 0, 0, 0, 1, 2147483647.6, 0); }, core::CMD_CompareData, kFunData, input},
        {"start -2147483648.6", -2, [] { return AXC_CompareLinearPosition(1, 0, 0, 0, 1, -2147483648.6, 1.0, 1); }, core::CMD_CompareLinearPosition, kFunLinear, input},
        {"points -1", -2, [] { return AXC_CompareLinearPosition(1, 0, 0, 0, -1, 0.0, 1.0, 1); }, core::CMD_CompareLinearPosition, kFunLinear, "Input parameter error"},
        {"interval 0.5", -2, [] { return AXC_CompareLinearPosition(1, 0, 0, 0, 1, 0.0, 0.5, 1); }, core::CMD_CompareLinearPosition, kFunLinear, input},
        {"NaN start", -2, [] { return AXC_CompareLinearPosition(1, 0, 0, 0, 1, std::numeric_limits<double>::quiet_NaN(), 1.0, 1); }, core::CMD_CompareLinearPosition, kFunLinear, input},
        {"position 3", -2, [] { return AXC_ComparePulse(3, 0, 1, 1); }, core::CMD_ComparePulse, kFunPulse, "Axis not support position compare output"},
        {"position 7", -2, [] { return AXC_CompareStop(11); }, core::CMD_CompareStop, kFunStop, "Axis not support position compare output"},
        {"axis 0", -3, [] { return AXC_CompareStop(0); }, core::CMD_CompareStop, kFunStop, "AxisNo Parameter error"},
        {"type 20", -4, [] { return AXC_ComparePulse(13, 0, 1, 1); }, core::CMD_ComparePulse, 0x1004001a, "Not supported axis type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(c.call(), c.result);
        const uint32_t module = c.result == -4 ? 0x1004 : 0x1005;
        const uint32_t number = c.result == -4 ? 2 : 0;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(module, number, c.cmd, c.fun, c.text)}));
        EXPECT_TRUE(Writes().empty());
    }
    // The bounds themselves are accepted.
    EXPECT_EQ(AXC_CompareData(1, 0, 0, 0, 65535, 0.0, 4095), 0);
    EXPECT_EQ(AXC_CompareData(5, 0, 0, 0, 1, 0.0, 2047), 0);
    EXPECT_EQ(AXC_CompareStop(5), 0);
    EXPECT_EQ(AXC_CompareLinearPosition(5, 0, 0, 0, 0, 0.0, 1.0, 1), 0);
}

TEST_F(CompareExports, CompareOutputModesByPosition) {
    struct Case { int32_t axis; uint32_t mode; int32_t result; };
    const Case cases[] = {
        {1, 1, 0}, {1, 2, 0}, {1, 3, -2}, {1, 4, -2}, {1, 0, -2}, {1, 5, -2},
        {9, 3, 0}, {9, 4, 0}, {9, 1, -2}, {9, 2, -2}, {6, 2, 0}, {10, 1, -2},
        {3, 1, -2}, {11, 3, -2}, {13, 1, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis * 10 + c.mode);
        EXPECT_EQ(AXC_SetCompareOutput(c.axis, c.mode), c.result);
    }
}

// The status outputs only on success; types without compare are refused.
TEST_F(CompareExports, StatusReadRefusals) {
    uint32_t status = 77;
    EXPECT_EQ(AXC_ReadCompareStatus(13, &status), -4);
    EXPECT_EQ(AXC_ReadCompareStatus(3, &status), -2);
    EXPECT_EQ(AXC_ReadCompareStatus(1, nullptr), -2);
    FailReads(0, core::cardreg::kCompareStatus[0]);
    EXPECT_EQ(AXC_ReadCompareStatus(1, &status), -6);
    EXPECT_EQ(status, 77u);
}

}  // namespace
}  // namespace tkx::test
