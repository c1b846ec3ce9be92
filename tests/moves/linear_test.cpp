// Multi-axis moves and linear interpolation through the public exports on
// virtual cards with a stepped clock: checks and messages, bookkeeping and
// link ids, the shares of a line and its register order, arrival together
// whatever the order of the axes, the supervision of a linked move by the
// work duties, and the speed override of a line member.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/compensation.h"
#include "core/multiaxis.h"
#include "core/portal.h"
#include "moves_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;
constexpr uint32_t kFunMultiMove = 0x10050013;
constexpr uint32_t kFunMultiVelocity = 0x10050017;
constexpr uint32_t kFunMultiHome = 0x10050018;
constexpr uint32_t kFunMoveLinear = 0x1005005e;
constexpr uint32_t kFunLinearAbsolute = 0x1005001b;
constexpr uint32_t kFunLinearRelative = 0x1005001a;

MultiParam Ints(std::initializer_list<int32_t> list) {
    MultiParam p{};
    int i = 0;
    for (int32_t v : list) p.iValue[i++] = v;
    return p;
}
MultiParam Doubles(std::initializer_list<double> list) {
    MultiParam p{};
    int i = 0;
    for (double v : list) p.dValue[i++] = v;
    return p;
}
// n copies of v.
MultiParam Same(double v, int n = 8) {
    MultiParam p{};
    for (int i = 0; i < n; ++i) p.dValue[i] = v;
    return p;
}
MultiParam SameInt(int32_t v, int n = 8) {
    MultiParam p{};
    for (int i = 0; i < n; ++i) p.iValue[i] = v;
    return p;
}

class LinearTest : public test::MovesTest {
protected:
    bool AllBusyBytesClear() {
        for (int32_t a = 1; a <= kMaxAxes; ++a)
            for (const auto& b : AxisAct(a).busy)
                if (b.load() != 0) return false;
        return true;
    }
    uint32_t Peek(int32_t axis, uint32_t reg) { return host_->Peek(CardIndexOf(axis), AxisReg(axis, reg)); }
    bool StandsNow(int32_t axis) { return (Peek(axis, axreg::kStatus) & axstat::kStopped) != 0; }
    int32_t CounterNow(int32_t axis) { return static_cast<int32_t>(Peek(axis, axreg::kPosition)); }

    // Steps the clock 1 ms at a time until every axis stands; the step at
    // which each axis stood first (0: before any step).
    std::vector<uint32_t> StepUntilAllStand(const std::vector<int32_t>& axes, uint32_t limitMs) {
        std::vector<uint32_t> at(axes.size(), UINT32_MAX);
        for (uint32_t t = 0; t <= limitMs; ++t) {
            bool all = true;
            for (size_t i = 0; i < axes.size(); ++i) {
                if (at[i] == UINT32_MAX && StandsNow(axes[i])) at[i] = t;
                all = all && at[i] != UINT32_MAX;
            }
            if (all) break;
            host_->StepClock(1000);
        }
        return at;
    }

    // The drive-speed steps (register 0x08) an axis set up at a speed share
    // with the multiplier from that speed.
    static uint32_t DriveSteps(double v) { return Steps(v, Scale(v).unit); }

    // A point move of the axis by d, run until it stands (its status then
    // shows the direction of d).
    void MoveBy(int32_t axis, double d) {
        ASSERT_EQ(AXC_MoveRelative(axis, d, 5000.0, 0, 0, 0), 0);
        ASSERT_TRUE(RunToStop(axis));
    }

    int32_t Line2(int32_t a, int32_t b, double da, double db, double startVel, double vel,
                  double acc, double dec, double jerk, uint32_t mode = 1) {
        return AXC_MoveLinear(2, Ints({a, b}), Doubles({da, db}), startVel, vel, acc, dec, jerk,
                              mode);
    }
};

}  // namespace

// ---- Checks and messages ----------------------------------------------------------------------

TEST_F(LinearTest, ExportsCheckTheirNumbersAndValuesInOrder) {
    const MultiParam two = Ints({5, 6});
    const MultiParam ok = Same(1000.0);
    const MultiParam zero = Same(0.0);
    auto withEntry = [](MultiParam p, int k, double v) {
        p.dValue[k] = v;
        return p;
    };
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        uint32_t cmd, fun;
        const char* text;
    } cases[] = {
        {"not initialised",
         [&] {
             g_nInitState.store(kInitNone);
             const int32_t r = AXC_MultiVelocity(2, two, ok, zero, zero, zero, SameInt(1));
             g_nInitState.store(kInitDone);
             return r;
         },
         -1, CMD_MultiVelocity, kFunMultiVelocity, "Board not init and config"},
        {"axes 1 and 1", [&] { return AXC_MultiMove(2, Ints({1, 1}), ok, ok, zero, zero, zero, 0); }, -3, CMD_MultiMove, kFunMultiMove, "AxisNo Parameter error"},
        {"nine axes", [&] { return AXC_MultiMove(9, two, ok, ok, zero, zero, zero, 0); }, -2, CMD_MultiMove, kFunMultiMove, "Multi AxisNum Parameter error"},
        {"one axis", [&] { return AXC_MultiHome(1, two, zero, SameInt(0), ok, ok, zero); }, -2, CMD_MultiHome, kFunMultiHome, "Multi AxisNum Parameter error"},
        {"axis 13", [&] { return AXC_MultiVelocity(2, Ints({5, 13}), ok, zero, zero, zero, SameInt(1)); }, -3, CMD_MultiVelocity, kFunMultiVelocity, "AxisNo Parameter error"},
        // Every velocity before any acceleration.
        {"velocity of the second axis, acceleration of the first",
         [&] { return AXC_MultiMove(2, two, ok, withEntry(ok, 1, 0.0), withEntry(zero, 0, -1.0), zero, zero, 0); },
         -2, CMD_MultiMove, kFunMultiMove, "Multi Vel Parameter error"},
        {"acceleration", [&] { return AXC_MultiMove(2, two, ok, ok, withEntry(zero, 1, -1.0), withEntry(zero, 0, -1.0), zero, 0); }, -2, CMD_MultiMove, kFunMultiMove, "Multi Acc Parameter error"},
        {"deceleration", [&] { return AXC_MultiMove(2, two, ok, ok, zero, withEntry(zero, 1, -1.0), zero, 0); }, -2, CMD_MultiMove, kFunMultiMove, "Multi Dec Parameter error"},
        {"jerk", [&] { return AXC_MultiVelocity(2, two, ok, zero, zero, withEntry(zero, 1, kNaN), SameInt(1)); }, -2, CMD_MultiVelocity, kFunMultiVelocity, "Multi Jerk Parameter error"},
        {"mode 2 after all per-axis values", [&] { return AXC_MultiMove(2, two, ok, ok, zero, zero, zero, 2); }, -2, CMD_MultiMove, kFunMultiMove, "Input Parameter error"},
        {"absolute position beyond the counter", [&] { return AXC_MultiMove(2, two, withEntry(ok, 1, 3e9), ok, zero, zero, zero, 0); }, -2, CMD_MultiMove, kFunMultiMove, "Input Parameter error"},
        {"direction 0", [&] { return AXC_MultiVelocity(2, two, ok, zero, zero, zero, Ints({1, 0})); }, -2, CMD_MultiVelocity, kFunMultiVelocity, "Multi Dir Parameter error"},
        {"home mode 5", [&] { return AXC_MultiHome(2, two, zero, Ints({0, 5}), ok, ok, zero); }, -2, CMD_MultiHome, kFunMultiHome, "MultiHome Mode Parameter error"},
        {"home mode -1", [&] { return AXC_MultiHome(2, two, zero, Ints({-1, 0}), ok, ok, zero); }, -2, CMD_MultiHome, kFunMultiHome, "MultiHome Mode Parameter error"},
        // Mode and switch velocity axis by axis: the first axis's switch
        // velocity before the second axis's mode.
        {"switch velocity 0 before a later mode", [&] { return AXC_MultiHome(2, two, zero, Ints({0, 5}), withEntry(ok, 0, 0.0), ok, zero); }, -2, CMD_MultiHome, kFunMultiHome, "MultiHome SwtichVel Parameter error"},
        {"zeroVel 0", [&] { return AXC_MultiHome(2, two, zero, SameInt(0), ok, withEntry(ok, 0, 0.0), zero); }, -2, CMD_MultiHome, kFunMultiHome, "MultiHome ZeroVel Parameter error"},
        {"home acceleration", [&] { return AXC_MultiHome(2, two, zero, SameInt(0), ok, ok, withEntry(zero, 1, -1.0)); }, -2, CMD_MultiHome, kFunMultiHome, "MultiHome Acc Parameter error"},
        {"line across two cards", [&] { return AXC_MoveLinear(2, Ints({2, 5}), ok, 0, 100, 0, 0, 0, 0); }, -3, CMD_MoveLinear, kFunMoveLinear, "AxisNo Parameter error"},
        {"line velocity 0", [&] { return AXC_MoveLinear(2, two, ok, 0, 0, 0, 0, 0, 0); }, -2, CMD_MoveLinear, kFunMoveLinear, "Input Parameter error"},
        {"line start velocity -1", [&] { return AXC_MoveLinear(2, two, ok, -1, 100, 0, 0, 0, 0); }, -2, CMD_MoveLinear, kFunMoveLinear, "Input Parameter error"},
        {"line mode 2", [&] { return AXC_MoveLinear(2, two, ok, 0, 100, 0, 0, 0, 2); }, -2, CMD_MoveLinear, kFunMoveLinear, "Mode Parameter error"},
        {"line distance NaN", [&] { return AXC_MoveLinear(2, two, withEntry(ok, 0, kNaN), 0, 100, 0, 0, 0, 1); }, -2, CMD_MoveLinear, kFunMoveLinear, "Input Parameter error"},
        {"group 17", [&] { return AXC_MoveLinearAbsolute(17, ok, 100, 0, 0, 0); }, -2, CMD_MoveLinearAbsolute, kFunLinearAbsolute, "Group Parameter error"},
        {"group velocity 0", [&] { return AXC_MoveLinearAbsolute(3, ok, 0.0, 0, 0, 0); }, -2, CMD_MoveLinearAbsolute, kFunLinearAbsolute, "Input Parameter error"},
        {"group jerk -1", [&] { return AXC_MoveLinearRelative(3, ok, 1.0, 0, 0, -1); }, -2, CMD_MoveLinearRelative, kFunLinearRelative, "Input Parameter error"},
    };
    for (const auto& c : cases) {
        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(c.call(), c.result) << c.name;
        const uint32_t number = c.result == -1 ? 11 : 0;
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, number, c.cmd, c.fun, c.text)}) << c.name;
        EXPECT_TRUE(Writes().empty()) << c.name;
        EXPECT_TRUE(AllBusyBytesClear()) << c.name;
    }
    for (int32_t a : {1, 2, 5, 6}) EXPECT_EQ(AxisAct(a).moveKind.load(), MK_NONE) << a;
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 100);
}

// A relative distance is a pulse count: every export that takes one refuses
// a longer one among its values, with one record and before any axis moves.
TEST_F(LinearTest, EveryRelativeDistanceBeyondAPulseCountIsAParameterError) {
    const int32_t members[] = {5, 6};
    ASSERT_EQ(MCCP_SetGroupAxes(2, 2, members), 0);
    const MultiParam two = Ints({5, 6});
    const MultiParam ok = Same(1000.0);
    const MultiParam zero = Same(0.0);
    constexpr double kMax = 2147483646.0;  // 0x7FFFFFFE
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        uint32_t cmd, fun;
    } cases[] = {
        {"point move 3e9", [] { return AXC_MoveRelative(5, 3e9, 1000, 0, 0, 0); }, CMD_MoveRelative, 0x10050015},
        {"point move -(2^31 - 1)", [] { return AXC_MoveRelative(5, -kMax - 1, 1000, 0, 0, 0); }, CMD_MoveRelative, 0x10050015},
        {"point move 1e300", [] { return AXC_MoveRelative(5, 1e300, 1000, 0, 0, 0); }, CMD_MoveRelative, 0x10050015},
        {"multi-axis move (100, 3e9)", [&] { return AXC_MultiMove(2, two, Doubles({100, 3e9}), ok, zero, zero, zero, 1); }, CMD_MultiMove, 0x10050013},
        {"line (100, -3e9)", [&] { return AXC_MoveLinear(2, two, Doubles({100, -3e9}), 0, 1000, 0, 0, 0, 1); }, CMD_MoveLinear, kFunMoveLinear},
        {"group line (3e9, 100)", [&] { return AXC_MoveLinearRelative(2, Doubles({3e9, 100}), 1000, 0, 0, 0); }, CMD_MoveLinearRelative, kFunLinearRelative},
        {"relative target change 3e9", [] { return AXC_UpdatePosition(5, 1, 3e9); }, CMD_UpdatePosition, 0x10050037},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(c.call(), -2);
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 0, c.cmd, c.fun, "Input Parameter error")});
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(AllBusyBytesClear());
    }
    // The largest pulse count itself is a distance, either way.
    for (double d : {kMax, -kMax}) {
        ForgetLog();
        ASSERT_EQ(AXC_MoveRelative(5, d, 1000, 0, 0, 0), 0) << d;
        EXPECT_EQ(LastWrite(5, axreg::kPulseCount), 0x7FFFFFFEu) << d;
        ASSERT_EQ(AXC_ImmediateStop(5, 0), 0);
        EXPECT_TRUE(Logged().empty()) << d;
    }
}

TEST_F(LinearTest, AMovingMemberRefusesTheWholeCommand) {
    ASSERT_EQ(AXC_MoveVelocity(6, 1000.0, 0, 0, 0, 1), 0);
    ForgetLog();
    host_->ClearJournal();
    EXPECT_EQ(Line2(5, 6, 100, 100, 0, 100, 0, 0, 0), -4);
    EXPECT_EQ(AXC_MultiMove(2, Ints({5, 6}), Same(1.0), Same(1.0), Same(0), Same(0), Same(0), 1), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kChk, 13, CMD_MoveLinear, 0x1004000e, "Cmd run conflict"),
                            Line(kChk, 13, CMD_MultiMove, 0x1004000d, "Cmd run conflict")}));
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(AllBusyBytesClear());
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 100);
}

// ---- Bookkeeping and link ids -------------------------------------------------------------------

TEST_F(LinearTest, LinearMovesHandOutLinkIdsOncePerMemberAndWrapAt999) {
    struct Step {
        const char* name;
        int32_t counterBefore;  // 0: as left by the step before
        std::vector<int32_t> axes;
        uint32_t mode;
        int32_t id;
        int32_t counterAfter;
    } steps[] = {
        {"three axes", 100, {5, 6, 7}, 0, 100, 103},
        {"three more", 0, {8, 9, 10}, 1, 103, 106},
        {"two axes", 0, {1, 2}, 1, 106, 108},
        {"at 999", 999, {5, 6, 7}, 0, 999, 102},
        {"at 998 with two", 998, {3, 4}, 1, 998, 100},
    };
    for (const Step& s : steps) {
        if (s.counterBefore != 0) g_state.nextLinkGroupId.store(s.counterBefore);
        MultiParam axes{};
        for (size_t k = 0; k < s.axes.size(); ++k) axes.iValue[k] = s.axes[k];
        // Zero distances: the line passes every step and starts nothing.
        ASSERT_EQ(AXC_MoveLinear(static_cast<int32_t>(s.axes.size()), axes, Same(0.0), 0, 100, 0,
                                 0, 0, s.mode),
                  0)
            << s.name;
        EXPECT_EQ(g_state.nextLinkGroupId.load(), s.counterAfter) << s.name;
        int32_t count = 0;
        int32_t members[kLinkAxesRoom] = {};
        MCCP_GetLinkAxes(s.id, &count, members);
        EXPECT_EQ(std::vector<int32_t>(members, members + count), s.axes) << s.name;
        for (int32_t a : s.axes) {
            EXPECT_EQ(AxisAct(a).linkGroupId.load(), s.id) << s.name << " axis " << a;
            EXPECT_EQ(AxisAct(a).moveKind.load(), s.mode == 0 ? MK_LINEAR_ABSOLUTE : MK_LINEAR_RELATIVE)
                << s.name;
        }
    }
    EXPECT_TRUE(AllBusyBytesClear());
}

TEST_F(LinearTest, MultiMovesRecordEachAxisProfileAndKind) {
    AxisCfg(5).profile.startVel = 7.0;
    ASSERT_EQ(AXC_MultiMove(2, Ints({5, 6}), Doubles({100, -200}), Doubles({1000, 2000}),
                            Doubles({1e4, 2e4}), Doubles({3e4, 4e4}), Doubles({0, 5e5}), 1),
              0);
    double s, v, a, d, j;
    ASSERT_EQ(AXC_ReadProfile(5, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({s, v, a, d, j}), std::vector<double>({7.0, 1000, 1e4, 3e4, 0}));
    ASSERT_EQ(AXC_ReadProfile(6, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({v, a, d, j}), std::vector<double>({2000, 2e4, 4e4, 5e5}));
    EXPECT_EQ(AxisAct(5).moveKind.load(), MK_RELATIVE);
    EXPECT_EQ(AxisAct(6).moveKind.load(), MK_RELATIVE);
    EXPECT_EQ(StepUntilAllStand({5, 6}, 5000).size(), 2u);
    EXPECT_EQ(CounterNow(5), 100);
    EXPECT_EQ(CounterNow(6), -200);

    // Absolute: back to 0 and 50; the busy byte of the mode.
    std::vector<uint32_t> bytes;
    host_->SetHook([&](const sim::Access& x) {
        if (x.kind == sim::AccessKind::Write && x.reg == AxisReg(5, axreg::kCommand))
            bytes.push_back(AxisAct(5).busy[AB_MOVE_ABSOLUTE].load() * 10 +
                            AxisAct(5).busy[AB_MOVE_RELATIVE].load());
    });
    ASSERT_EQ(AXC_MultiMove(2, Ints({5, 6}), Doubles({0, 50}), Same(500), Same(0), Same(0),
                            Same(0), 0),
              0);
    host_->SetHook(nullptr);
    EXPECT_EQ(bytes, (std::vector<uint32_t>{10, 10}));
    EXPECT_EQ(AxisAct(5).moveKind.load(), MK_ABSOLUTE);
    StepUntilAllStand({5, 6}, 5000);
    EXPECT_EQ(CounterNow(5), 0);
    EXPECT_EQ(CounterNow(6), 50);
    EXPECT_TRUE(AllBusyBytesClear());
}

TEST_F(LinearTest, MultiVelocityMovesEachAxisItsOwnWay) {
    ASSERT_EQ(AXC_MultiVelocity(3, Ints({1, 5, 9}), Doubles({1000, 2000, 500}), Same(0),
                                Same(0), Same(0), Ints({1, -1, 1})),
              0);
    host_->StepClock(1000000);
    // Constant speeds in whole speed steps of the axes' maximum velocity.
    EXPECT_NEAR(CounterNow(1), 1000, 15);
    EXPECT_NEAR(CounterNow(5), -2000, 15);
    EXPECT_NEAR(CounterNow(9), 500, 15);
    for (int32_t a : {1, 5, 9}) EXPECT_EQ(AxisAct(a).moveKind.load(), MK_VELOCITY) << a;
    EXPECT_EQ(AxisCfg(5).profile.vel, 2000.0);
    ASSERT_EQ(AXC_MultiImmediateStop(3, Ints({1, 5, 9}), 0), 0);
}

TEST_F(LinearTest, MultiHomeHomesEveryAxisAndTheWorkDutiesCompleteThem) {
    ASSERT_EQ(AXC_MultiHome(2, Ints({5, 6}), Doubles({100, -300}), Ints({0, 0}),
                            Doubles({-500, 800}), Same(1.0), Same(0)),
              0);
    EXPECT_EQ(AxisAct(5).moveKind.load(), MK_HOME);
    EXPECT_EQ(AxisAct(6).moveKind.load(), MK_HOME);
    host_->StepClock(100000);
    EXPECT_LT(CounterNow(5), 0);  // the sign of the switch velocity is the direction
    EXPECT_GT(CounterNow(6), 0);
    SetInput(5, sim::Input::Origin, true);
    SetInput(6, sim::Input::Origin, true);
    host_->StepClock(1000);
    ASSERT_TRUE(StandsNow(5) && StandsNow(6));
    Pass();
    EXPECT_EQ(CounterNow(5), 100);
    EXPECT_EQ(CounterNow(6), -300);
    EXPECT_EQ(AxisAct(5).homeDone.load(), 1u);
    EXPECT_EQ(AxisAct(6).homeDone.load(), 1u);
}

TEST_F(LinearTest, AMultiMoveWhoseThirdAxisFailsLeavesTheFirstTwoMoving) {
    FailReads(1, AxisReg(7, axreg::kPosition));
    ForgetLog();
    EXPECT_EQ(AXC_MultiMove(3, Ints({5, 6, 7}), Same(5000), Same(1000), Same(0), Same(0),
                            Same(0), 1),
              -6);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, CMD_MultiMove, kFunMultiMove,
                                                  "MCCP_CmdPortal return error:-1")});
    EXPECT_FALSE(StandsNow(5));
    EXPECT_FALSE(StandsNow(6));
    EXPECT_TRUE(StandsNow(7));
    // No bookkeeping for any axis; every busy byte is free again.
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(AxisAct(a).moveKind.load(), MK_NONE) << a;
    EXPECT_TRUE(AllBusyBytesClear());
    // The portal answers the handler's -1 directly.
    CmdBlock b = MakeCmdBlock(CMD_MultiMove, 3);
    b.SetParamI32(0, 8);
    b.SetParamI32(4, 9);
    b.SetParamI32(8, 7);
    for (int k = 0; k < 3; ++k) b.SetParamF64(96 + 8 * k, 100.0);
    b.SetParamU32(352, 1);
    EXPECT_EQ(MCCP_CmdPortal(&b), -1);
}

// A line moves all its axes or none: when the start edge of one member
// fails (a fault on the second write to its command word), the members
// started before it and the failing one get the immediate stop before the
// export answers -6 with the portal's record, whichever export started the
// line and wherever the failing member stands in the list. A stop that is
// refused (here the first member's or a later one's, three times) is made
// again until it lands, so no member runs its part alone.
TEST_F(LinearTest, ALineWhoseMemberFailsToStartLeavesNoAxisMoving) {
    const int32_t group[] = {5, 6, 7};
    ASSERT_EQ(MCCP_SetGroupAxes(2, 3, group), 0);
    const double pos[] = {0.0, 40.0}, neg[] = {0.0, 0.0};
    ASSERT_EQ(AXC_SetLeadscrewComp(9, 2, 0.0, 100000.0, pos, neg), 0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(9, 1), 0);
    const MultiParam far = Same(20000.0);
    struct Case {
        const char* name;
        std::vector<int32_t> axes;
        std::function<int32_t()> call;
        uint32_t cmd, fun;
    } cases[] = {
        {"constant-speed line", {5, 6, 7},
         [&] { return AXC_MoveLinear(3, Ints({5, 6, 7}), far, 0, 1000, 0, 0, 0, 1); },
         CMD_MoveLinear, kFunMoveLinear},
        {"ramped line", {7, 5, 6},
         [&] { return AXC_MoveLinear(3, Ints({7, 5, 6}), far, 100, 5000, 1e4, 1e4, 0, 0); },
         CMD_MoveLinear, kFunMoveLinear},
        {"group line, relative", {5, 6, 7},
         [&] { return AXC_MoveLinearRelative(2, far, 1000, 0, 0, 0); }, CMD_MoveLinearRelative,
         kFunLinearRelative},
        {"group line, absolute", {5, 6, 7},
         [&] { return AXC_MoveLinearAbsolute(2, far, 5000, 1e4, 1e4, 0); }, CMD_MoveLinearAbsolute,
         kFunLinearAbsolute},
        {"compensated line", {8, 9, 10},
         [&] { return AXC_MoveLinear(3, Ints({8, 9, 10}), far, 0, 1000, 0, 0, 0, 1); },
         CMD_MoveLinear, kFunMoveLinear},
    };
    for (const Case& c : cases) {
        for (size_t failing = 0; failing < c.axes.size(); ++failing) {
            // The member whose stop is refused (-1: every stop lands at
            // once): the first member, and the member started just before
            // the failing one when that is a later member.
            std::vector<int> rows = {-1};
            if (failing >= 1) rows.push_back(0);
            if (failing >= 2) rows.push_back(static_cast<int>(failing) - 1);
            for (int refused : rows) {
                SCOPED_TRACE(std::string(c.name) + ", member " + std::to_string(failing + 1) + " fails" +
                             (refused >= 0 ? ", the stop of member " + std::to_string(refused + 1) + " refused"
                                           : std::string()));
                const int32_t bad = c.axes[failing];
                sim::Fault f;
                f.card = CardIndexOf(bad);
                f.command = static_cast<int>(sim::kIoWriteReg);
                f.reg = AxisReg(bad, axreg::kCommand);
                f.skip = 1;  // the prepared word passes, the start edge fails
                f.times = 1;
                host_->AddFault(f);
                if (refused >= 0) {
                    // The prepared word and the start edge pass, its stop fails thrice.
                    f.card = CardIndexOf(c.axes[static_cast<size_t>(refused)]);
                    f.reg = AxisReg(c.axes[static_cast<size_t>(refused)], axreg::kCommand);
                    f.skip = 2;
                    f.times = 3;
                    host_->AddFault(f);
                }
                std::vector<int32_t> before;
                for (int32_t a : c.axes) before.push_back(CounterNow(a));
                host_->ClearJournal();
                ForgetLog();
                EXPECT_EQ(c.call(), -6);
                host_->ClearFaults();
                EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, c.cmd, c.fun,
                                                              "MCCP_CmdPortal return error:-1")});
                for (size_t k = 0; k < c.axes.size(); ++k) {
                    const int32_t a = c.axes[k];
                    const auto trace = Trace(a);
                    int words = 0;
                    for (const auto& x : trace) words += x.kind == 'W' && x.reg == axreg::kCommand;
                    if (k <= failing) {
                        // Its last command word is the immediate stop: bit 1
                        // inverted against the read-back before it.
                        ASSERT_GE(trace.size(), 2u) << "axis " << a;
                        const auto& rb = trace[trace.size() - 2];
                        EXPECT_EQ(rb, test::R(axreg::kCommandReadBack)) << "axis " << a;
                        EXPECT_EQ(trace.back(),
                                  test::W(axreg::kCommand, ~rb.value & cmdbit::kImmediateStop))
                            << "axis " << a;
                    } else {
                        EXPECT_EQ(words, 0) << "axis " << a << " is not started";
                    }
                }
                // Nothing of the line moves, now or later, as the library says too.
                host_->StepClock(200000);
                for (size_t k = 0; k < c.axes.size(); ++k) {
                    const int32_t a = c.axes[k];
                    EXPECT_TRUE(StandsNow(a)) << "axis " << a;
                    EXPECT_EQ(CounterNow(a), before[k]) << "axis " << a;
                    EXPECT_EQ(AxisAct(a).linkGroupId.load(), 0) << "axis " << a;
                    AxisStatusFlags flags{};
                    ASSERT_EQ(AXC_ReadStatus(a, &flags), 0);
                    EXPECT_EQ(flags.motionDone, 1) << "axis " << a;
                }
                EXPECT_TRUE(AllBusyBytesClear());
            }
        }
    }
    // The axes are free again: the same line is admitted and runs to its end.
    ASSERT_EQ(AXC_MoveLinear(3, Ints({5, 6, 7}), Same(300.0), 0, 1000, 0, 0, 0, 1), 0);
    StepUntilAllStand({5, 6, 7}, 10000);
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(CounterNow(a), 300) << a;
}

// The stops of a failed line are retried only for axes the library still
// has: an axis whose card left it (here a number past the last axis) ends
// the retry at once, not at the request bound of TKX_IO_TIMEOUT_MS, and the
// other members still get their stop.
TEST_F(LinearTest, TheStopsOfAFailedLinePassOverAnAxisTheLibraryNoLongerHas) {
    const int32_t gone = g_state.axisCount.load() + 1;
    const int32_t axes[] = {gone, 5};
    host_->ClearJournal();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MCCP_ImmediateStopAxes(axes, 2), 0);
    // A retry of it would last the whole request bound, 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    const auto trace = Trace(5);
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace.back(), test::W(axreg::kCommand, ~trace[trace.size() - 2].value & cmdbit::kImmediateStop));
}

// ---- Group moves -----------------------------------------------------------------------------------

TEST_F(LinearTest, AGroupMoveOnAnEmptyGroupPassesAndRecordsTheCappedVelocity) {
    host_->ClearJournal();
    EXPECT_EQ(AXC_MoveLinearAbsolute(3, Same(10.0), 2e5, 1e6, 1e6, 0.0), 0);
    EXPECT_TRUE(host_->Journal().empty());
    double s, v, a, d, j;
    ASSERT_EQ(AXC_ReadVectorProfile(3, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({s, v, a, d, j}), std::vector<double>({1.0, 100000.0, 1e6, 1e6, 0}));
    int32_t count = -1;
    MCCP_GetLinkAxes(3, &count, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 100);
    // Below the cap the velocity is kept as given.
    EXPECT_EQ(AXC_MoveLinearRelative(4, Same(10.0), 500.0, 0, 0, 0), 0);
    ASSERT_EQ(AXC_ReadVectorProfile(4, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(v, 500.0);
}

TEST_F(LinearTest, AGroupWithMembersMovesThemAsALine) {
    const int32_t members[] = {6, 5};
    ASSERT_EQ(MCCP_SetGroupAxes(2, 2, members), 0);
    MotionProfile p = MCCP_GetGroupProfile(2);
    p.maxVel = 500.0;
    MCCP_SetGroupProfile(2, p);
    // Entries beyond the members have no effect.
    ASSERT_EQ(AXC_MoveLinearRelative(2, Doubles({400, 300, 77, 88, 99}), 1000.0, 0, 0, 0), 0);
    EXPECT_EQ(LastWrite(6, axreg::kPulseCount), 400u);
    EXPECT_EQ(LastWrite(5, axreg::kPulseCount), 300u);
    EXPECT_EQ(LastWrite(6, axreg::kDriveSpeed), DriveSteps(400.0));  // 0.8 of the capped 500
    EXPECT_EQ(LastWrite(7, axreg::kPulseCount), 0xDEADBEEFu);
    EXPECT_EQ(AxisAct(6).linkGroupId.load(), 2);
    EXPECT_EQ(AxisAct(5).moveKind.load(), MK_LINEAR_RELATIVE);
    StepUntilAllStand({5, 6}, 5000);
    EXPECT_EQ(CounterNow(6), 400);
    EXPECT_EQ(CounterNow(5), 300);
}

// ---- The shares of a line ----------------------------------------------------------------------

TEST_F(LinearTest, ConstantSpeedSharesFollowTheLengthsWhateverTheOrder) {
    struct Case {
        const char* name;
        double da, db, vel;
        uint32_t countA, countB;
        double velA, velB;
    } cases[] = {
        {"(3000, 4000) at 500", 3000, 4000, 500, 3000, 4000, 300, 400},
        {"an axis that travels 0", 0, 4000, 500, 0, 4000, 0, 500},
        {"(1, 100000) at 10: the short axis raises the speeds", 1, 100000, 10, 1, 100000, 0.02, 2000},
        {"(100000, 1) at 10: the same speeds", 100000, 1, 10, 100000, 1, 2000, 0.02},
        {"(3, 1000) at 10: a share just above the minimum is kept", 3, 1000, 10, 3, 1000,
         3 / std::hypot(3, 1000) * 10, 1000 / std::hypot(3, 1000) * 10},
        {"a sub-pulse travel takes no part in the raise", 0.3, 1000, 10, 0, 1000,
         0.3 / std::hypot(0.3, 1000) * 10, 1000 / std::hypot(0.3, 1000) * 10},
        {"backward", -3000, 4000, 500, 3000, 4000, 300, 400},
    };
    for (const Case& c : cases) {
        host_->ClearJournal();
        ASSERT_EQ(Line2(5, 6, c.da, c.db, 0, c.vel, 0, 0, 0), 0) << c.name;
        EXPECT_EQ(LastWrite(5, axreg::kPulseCount), c.countA) << c.name;
        EXPECT_EQ(LastWrite(6, axreg::kPulseCount), c.countB) << c.name;
        EXPECT_EQ(LastWrite(5, axreg::kDriveSpeed), DriveSteps(c.velA)) << c.name;
        EXPECT_EQ(LastWrite(6, axreg::kDriveSpeed), DriveSteps(c.velB)) << c.name;
        EXPECT_EQ(LastWrite(5, axreg::kSpeedMultiplier), Scale(c.velA).multiplier) << c.name;
        EXPECT_NEAR(AxisShd(5).lineVelocity, c.velA, 1e-9 * c.velA + 1e-12) << c.name;
        // Every axis gets its start edge, also one without pulses.
        for (int32_t a : {5, 6}) {
            int edges = 0;
            for (const auto& w : AxisWrites(a)) edges += w.reg == axreg::kCommand;
            EXPECT_EQ(edges, 2) << c.name << " axis " << a;
        }
        ASSERT_EQ(AXC_ImmediateStop(5, 0), 0);
        ASSERT_EQ(AXC_ImmediateStop(6, 0), 0);
    }
}

// An axis whose travel is below half a pulse sends only the backlash it
// takes up on a reversal: it takes no part in the speed raise, in plain and
// compensated lines alike.
TEST_F(LinearTest, AnAxisThatOnlyTakesUpBacklashLeavesTheSpeedsAlone) {
    const double pos[] = {0.0, 0.0}, neg[] = {0.0, 0.0};
    for (bool compensated : {false, true}) {
        SCOPED_TRACE(compensated ? "compensated" : "plain");
        if (compensated) {
            ASSERT_EQ(AXC_SetLeadscrewComp(5, 2, 0.0, 1000.0, pos, neg), 0);
            ASSERT_EQ(AXC_EnableLeadscrewComp(5, 1), 0);
        }
        ASSERT_EQ(AXC_SetBacklash(5, 5.0, 0), 0);
        ASSERT_EQ(AXC_StartBacklash(5), 0);
        MoveBy(5, 50);   // arms the take-up
        MoveBy(5, -50);  // the last motion goes backward
        host_->ClearJournal();
        ASSERT_EQ(Line2(5, 6, 1e-6, 1000, 0, 1.0, 0, 0, 0), 0);
        EXPECT_EQ(LastWrite(5, axreg::kPulseCount), 5u);
        EXPECT_EQ(LastWrite(6, axreg::kPulseCount), 1000u);
        const double a5 = compensated ? 5.0 + 1e-6 : 1e-6;
        const double v6 = 1000.0 / std::hypot(a5, 1000.0);
        EXPECT_EQ(LastWrite(6, axreg::kDriveSpeed), DriveSteps(v6));
        EXPECT_NEAR(AxisShd(6).lineVelocity, v6, 1e-9);
        ASSERT_EQ(AXC_ImmediateStop(5, 0), 0);
        ASSERT_EQ(AXC_ImmediateStop(6, 0), 0);
        ASSERT_EQ(AXC_EndBacklash(5), 0);
        if (compensated) {
            ASSERT_EQ(AXC_EnableLeadscrewComp(5, 0), 0);
        }
    }
}

// A plain line takes up an axis's backlash when the axis reverses: its
// direction of last motion from the status, or the previous axis's when the
// status cannot be read.
TEST_F(LinearTest, APlainLineTakesUpBacklashWhereAnAxisReverses) {
    ASSERT_EQ(AXC_SetBacklash(5, 5.0, 0), 0);
    ASSERT_EQ(AXC_SetBacklash(6, 7.0, 0), 0);
    ASSERT_EQ(AXC_StartBacklash(5), 0);
    ASSERT_EQ(AXC_StartBacklash(6), 0);
    MoveBy(5, 50);  // the arming moves take up nothing
    MoveBy(6, 50);
    struct Case {
        const char* name;
        double last5, last6;  // the axes' last motion before the line
        bool status6Unread;
        uint32_t count5, count6;
    } cases[] = {
        {"both go on forward", 50, 50, false, 100, 200},
        {"both reverse", -50, -50, false, 105, 207},
        {"the second reverses", 50, -50, false, 100, 207},
        {"the second's status unread: the first axis's direction", 50, -50, true, 100, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoveBy(5, c.last5);
        MoveBy(6, c.last6);
        if (c.status6Unread) {
            // The admission reads the status first; the line's own read fails.
            sim::Fault f;
            f.card = CardIndexOf(6);
            f.command = static_cast<int>(sim::kIoReadReg);
            f.reg = AxisReg(6, axreg::kStatus);
            f.skip = 1;
            f.times = 1;
            host_->AddFault(f);
        }
        host_->ClearJournal();
        ASSERT_EQ(Line2(5, 6, 100, 200, 0, 1000, 0, 0, 0), 0);
        host_->ClearFaults();
        EXPECT_EQ(LastWrite(5, axreg::kPulseCount), c.count5);
        EXPECT_EQ(LastWrite(6, axreg::kPulseCount), c.count6);
        StepUntilAllStand({5, 6}, 10000);
    }
}

TEST_F(LinearTest, RampedSharesScaleTheWholeProfileAndLiftSmallSpeeds) {
    // (3000, 4000) with acceleration 1000, deceleration 1000, start 50: shares
    // 0.6 and 0.8 of every value.
    ASSERT_EQ(Line2(5, 6, 3000, 4000, 50, 500, 1000, 1000, 0), 0);
    for (auto [axis, r] : {std::pair<int32_t, double>{5, 0.6}, {6, 0.8}}) {
        const double unit = Scale(500 * r).unit;
        EXPECT_EQ(LastWrite(axis, axreg::kStartSpeed), Steps(50 * r, unit)) << axis;
        EXPECT_EQ(LastWrite(axis, axreg::kDriveSpeed), Steps(500 * r, unit)) << axis;
        EXPECT_EQ(LastWrite(axis, axreg::kAcceleration), RateSteps(1000 * r, unit)) << axis;
        EXPECT_EQ(LastWrite(axis, axreg::kDeceleration), RateSteps(1000 * r, unit)) << axis;
    }
    StepUntilAllStand({5, 6}, 100000);

    // An axis that travels 0 starts and drives at 0.02; start velocity 0
    // stands for 1.0.
    host_->ClearJournal();
    ASSERT_EQ(Line2(5, 6, 0, 4000, 0, 500, 1000, 1000, 0), 0);
    EXPECT_EQ(LastWrite(5, axreg::kStartSpeed), Steps(0.02, Scale(0.02).unit));
    EXPECT_EQ(LastWrite(5, axreg::kDriveSpeed), Steps(0.02, Scale(0.02).unit));
    EXPECT_EQ(LastWrite(6, axreg::kStartSpeed), Steps(1.0, Scale(500).unit));
    StepUntilAllStand({5, 6}, 100000);

    // A start share below 0.02: the axis starts at its length over the
    // leading time plus 0.01.
    host_->ClearJournal();
    ASSERT_EQ(Line2(5, 6, 100, 4000, 0.5, 500, 1000, 1000, 0), 0);
    const double length = std::hypot(100.0, 4000.0);
    const double r6 = 4000 / length;
    const double time = profile::MoveTime(4000, 0.5 * r6, 500 * r6, 1000 * r6, 1000 * r6);
    EXPECT_EQ(LastWrite(5, axreg::kStartSpeed), Steps(100 / time + 0.01, Scale(500 * 100 / length).unit));
    StepUntilAllStand({5, 6}, 100000);
}

TEST_F(LinearTest, LinesStartTogetherAndArriveTogetherWhateverTheOrder) {
    struct Case {
        const char* name;
        std::vector<int32_t> axes;
        std::vector<double> dist;
        double startVel, vel, acc, dec, jerk;
    } cases[] = {
        {"two axes, constant speed", {5, 6}, {3000, -4000}, 0, 5000, 0, 0, 0},
        {"eight axes, constant speed", {5, 6, 7, 8, 9, 10, 11, 12},
         {1000, -2000, 3000, 500, 7000, -8000, 250, 4000}, 0, 8000, 0, 0, 0},
        {"two axes, trapezoid", {5, 6}, {3000, 4000}, 50, 5000, 20000, 20000, 0},
        {"eight axes, trapezoid", {5, 6, 7, 8, 9, 10, 11, 12},
         {1000, -2000, 3000, 500, 7000, -8000, 250, 4000}, 100, 8000, 30000, 20000, 0},
        {"four axes on the small card", {1, 2, 3, 4}, {100, 2000, -3000, 40}, 0, 3000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (bool reversed : {false, true}) {
            std::vector<int32_t> axes = c.axes;
            std::vector<double> dist = c.dist;
            if (reversed) {
                std::reverse(axes.begin(), axes.end());
                std::reverse(dist.begin(), dist.end());
            }
            MultiParam ax{}, d{};
            std::vector<int32_t> start(axes.size());
            for (size_t k = 0; k < axes.size(); ++k) {
                ax.iValue[k] = axes[k];
                d.dValue[k] = dist[k];
                start[k] = CounterNow(axes[k]);
            }
            const std::string name = std::string(c.name) + (reversed ? ", reversed" : "");
            host_->ClearJournal();
            ASSERT_EQ(AXC_MoveLinear(static_cast<int32_t>(axes.size()), ax, d, c.startVel, c.vel,
                                     c.acc, c.dec, c.jerk, 1),
                      0)
                << name;
            for (int32_t a : axes) EXPECT_FALSE(StandsNow(a)) << name << " axis " << a;
            const std::vector<uint32_t> at = StepUntilAllStand(axes, 60000);
            const auto [lo, hi] = std::minmax_element(at.begin(), at.end());
            // The card's speeds are whole speed steps (at least 4096 of them
            // cover each share): arrival within a few parts in ten thousand.
            const uint32_t tolerance = 2 + *hi / 1000;
            EXPECT_LE(*hi - *lo, tolerance) << name << ": arrivals " << *lo << ".." << *hi << " ms";
            for (size_t k = 0; k < axes.size(); ++k)
                EXPECT_EQ(CounterNow(axes[k]) - start[k], static_cast<int32_t>(dist[k]))
                    << name << " axis " << axes[k];
        }
    }
}

// ---- Register order -----------------------------------------------------------------------------------

TEST_F(LinearTest, ALineFlushesEveryAxisThenGivesTheStartEdgesAxisByAxis) {
    host_->ClearJournal();
    // A relative line holds AB_LINEAR_ABSOLUTE of every member while it runs.
    std::vector<int> held;
    host_->SetHook([&](const sim::Access& x) {
        if (x.kind == sim::AccessKind::Write && x.reg == AxisReg(5, axreg::kCommand))
            held.push_back(AxisAct(5).busy[AB_LINEAR_ABSOLUTE].load() * 10 +
                           AxisAct(5).busy[AB_LINEAR_RELATIVE].load());
    });
    ASSERT_EQ(AXC_MoveLinear(3, Ints({7, 5, 6}), Doubles({300, 400, 500}), 0, 1000, 0, 0, 0, 1), 0);
    host_->SetHook(nullptr);
    EXPECT_EQ(held, (std::vector<int>{10, 10}));
    EXPECT_EQ(AxisAct(5).moveKind.load(), MK_LINEAR_RELATIVE);
    EXPECT_TRUE(AllBusyBytesClear());
    // The card's writes, as (axis, register).
    std::vector<std::pair<int32_t, uint32_t>> writes;
    for (const auto& e : host_->Journal()) {
        if (e.kind != sim::AccessKind::Write || e.pid != pid_) continue;
        for (int32_t a : {5, 6, 7})
            if (e.reg >= AxisReg(a, 0) && e.reg < AxisReg(a, 0) + kAxisWindowSize)
                writes.push_back({a, e.reg - AxisReg(a, 0)});
    }
    std::vector<std::pair<int32_t, uint32_t>> expected;
    for (int32_t a : {7, 5, 6})
        for (uint32_t r : {0x00u, 0x04u, 0x08u, 0x0cu, 0x10u, 0x1cu, 0x20u}) expected.push_back({a, r});
    for (int32_t a : {7, 5, 6}) {
        expected.push_back({a, 0x60});
        expected.push_back({a, 0x60});
    }
    EXPECT_EQ(writes, expected);
    // Each start edge: the read-back, the prepared word, the read-back, the edge.
    std::vector<test::AxisAccess> tail;
    const auto trace = Trace(5);
    tail.assign(trace.end() - 4, trace.end());
    EXPECT_EQ(tail[0], test::R(0x38));
    EXPECT_EQ(tail[1].reg, 0x60u);
    EXPECT_EQ(tail[2], test::R(0x38));
    EXPECT_EQ(tail[3].reg, 0x60u);
    StepUntilAllStand({5, 6, 7}, 10000);
}

// ---- Supervision of a linked move ---------------------------------------------------------------------

TEST_F(LinearTest, AnAbnormalStopOfOneMemberStopsTheOthersAndDissolvesTheGroup) {
    ASSERT_EQ(AXC_EnableEl(6, 1), 0);
    ASSERT_EQ(AXC_MoveLinear(3, Ints({5, 6, 7}), Same(100000), 0, 3000, 0, 0, 0, 1), 0);
    const int32_t id = AxisAct(5).linkGroupId.load();
    ASSERT_EQ(id, 100);
    host_->StepClock(100000);
    Pass();  // all moving: nothing to do
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(AxisAct(a).linkGroupId.load(), id) << a;
    SetInput(6, sim::Input::PositiveLimit, true);
    host_->StepClock(1000);
    ASSERT_TRUE(StandsNow(6));
    EXPECT_NE(Peek(6, axreg::kStatus) & axstat::kAbnormalStopMask, 0u);
    EXPECT_FALSE(StandsNow(5));
    Pass();
    EXPECT_TRUE(StandsNow(5));
    EXPECT_TRUE(StandsNow(7));
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(AxisAct(a).linkGroupId.load(), 0) << a;
    const int32_t at5 = CounterNow(5);
    host_->StepClock(100000);
    EXPECT_EQ(CounterNow(5), at5);
}

TEST_F(LinearTest, ALineThatEndsIsDissolvedOnceEveryMemberStands) {
    ASSERT_EQ(Line2(5, 6, 100, 2000, 0, 1000, 0, 0, 0), 0);
    host_->StepClock(500000);
    ASSERT_TRUE(!StandsNow(5) && !StandsNow(6));
    Pass();
    EXPECT_EQ(AxisAct(5).linkGroupId.load(), 100);
    StepUntilAllStand({5, 6}, 10000);
    Pass();
    EXPECT_EQ(AxisAct(5).linkGroupId.load(), 0);
    EXPECT_EQ(AxisAct(6).linkGroupId.load(), 0);
}

// ---- Override of a line member ----------------------------------------------------------------------

TEST_F(LinearTest, APausedLineMemberResumesAtItsShareOfTheLineSpeed) {
    // A single move leaves the axis profile at 100 pulses/s.
    ASSERT_EQ(AXC_MoveRelative(6, 10.0, 100.0, 0, 0, 0), 0);
    StepUntilAllStand({6}, 1000);
    ASSERT_EQ(Line2(5, 6, 3000, 4000, 0, 500, 0, 0, 0), 0);
    host_->StepClock(1000000);
    ASSERT_EQ(AXC_SetOverride_ex(6, 0.0, 0, 0), 0);  // pause
    host_->StepClock(100000);
    const int32_t paused = CounterNow(6);
    host_->StepClock(100000);
    EXPECT_EQ(CounterNow(6), paused);
    EXPECT_FALSE(StandsNow(6));
    host_->ClearJournal();
    ASSERT_EQ(AXC_SetOverride_ex(6, 100.0, 0, 0), 0);  // resume at 0.8 x 500
    EXPECT_EQ(LastWrite(6, axreg::kOverride), DriveSteps(400.0));
    host_->StepClock(100000);
    EXPECT_GT(CounterNow(6), paused + 30);
    // The profile still reports the last single move.
    double s, v, a, d, j;
    ASSERT_EQ(AXC_ReadProfile(6, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(v, 100.0);
    StepUntilAllStand({5, 6}, 60000);
    EXPECT_EQ(CounterNow(6), 10 + 4000);
}

// ---- Compensated lines ------------------------------------------------------------------------------

TEST_F(LinearTest, ACompensatedLineSendsItsPulsesInTheDirectionTheyGo) {
    // Axis 5 is compensated; its last compensation (100) no longer matches
    // where the counter stands, so going to -10 from the logical -100 sends
    // 10 pulses backward although the move itself goes forward.
    AxisCfg(5).pitchEnabled = 1;
    AxisCfg(5).pitchStart = 0;
    AxisCfg(5).pitchSpacing = 1000;
    AxisCfg(5).pitchPoints = 2;
    AxisCfg(5).pitchPos[0] = 0;
    AxisCfg(5).pitchPos[1] = 100;
    AxisShd(5).pitchCompApplied = 100;
    ASSERT_EQ(AXC_MoveLinear(2, Ints({5, 6}), Doubles({-10, 1000}), 0, 1000, 0, 0, 0, 0), 0);
    EXPECT_EQ(LastWrite(5, axreg::kPulseCount), 10u);
    EXPECT_EQ(AxisShd(5).moveDir, kMoveBackward);
    EXPECT_EQ(AxisShd(5).pitchCompApplied, 0.0);
    StepUntilAllStand({5, 6}, 10000);
    EXPECT_EQ(CounterNow(5), -10);
    EXPECT_EQ(CounterNow(6), 1000);
}

TEST_F(LinearTest, ALineRefusedForItsCountChangesNoAxis) {
    // A relative line whose second distance is no pulse count: the portal's
    // -5, the export's -2; the first axis's compensation state is untouched.
    AxisCfg(5).pitchEnabled = 1;
    AxisCfg(5).pitchPoints = 2;
    AxisCfg(5).pitchSpacing = 1000;
    AxisCfg(5).pitchPos[1] = 100;
    host_->ClearJournal();
    EXPECT_EQ(Line2(5, 6, 500, 3e9, 0, 1000, 0, 0, 0), -2);
    EXPECT_EQ(AxisShd(5).pitchCompApplied, 0.0);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(AxisAct(5).linkGroupId.load(), 0);
}
