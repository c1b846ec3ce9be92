// The single-axis motion, stop and override, and status exports on virtual
// cards: their checks and messages, admission, bookkeeping, the register
// traffic of the stops and the override, and the status they report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/portal.h"
#include "moves_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;
using test::AxisAccess;
using test::Line;
using test::LogLine;
using test::R;
using test::W;

namespace {

// NaN and infinity are fed to the move and override checks, which must refuse both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Source value of log lines the exports raise from their own parameter checks; kChk marks the
// refusals for a run conflict or a wrong move state.
constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;

class ExportTest : public test::MovesTest {
protected:
    // Scans every busy byte of every axis 1..kMaxAxes and is true only when none is set, so a
    // refused, failed or finished call can be shown to have left no busy marker behind.
    bool AllBusyBytesClear() {
        for (int32_t a = 1; a <= kMaxAxes; ++a)
            for (const auto& b : AxisAct(a).busy)
                if (b.load() != 0) return false;
        return true;
    }
    // Pre-fills the flags with 0x5A so a field the export leaves unwritten shows as 0x5A instead
    // of passing as a plausible 0 or 1.
    AxisStatusFlags Status(int32_t axis) {
        AxisStatusFlags f;
        std::memset(&f, 0x5A, sizeof f);
        EXPECT_EQ(AXC_ReadStatus(axis, &f), 0);
        return f;
    }
    // Exposes the flags struct as its raw bytes so a whole status can be compared against one
    // list; byte 0 is the error stop.
    static std::vector<int> Bytes(const AxisStatusFlags& f) {
        const auto* p = reinterpret_cast<const uint8_t*>(&f);
        return std::vector<int>(p, p + sizeof f);
    }
    // Writes the listed axes into iValue from index 0 and leaves the rest zero; an empty list
    // gives an all-zero MultiParam.
    static MultiParam AxesOf(std::initializer_list<int32_t> list) {
        MultiParam p{};
        int i = 0;
        for (int32_t a : list) p.iValue[i++] = a;
        return p;
    }
};

}  // namespace

// ---- Single-axis motion exports -------------------------------------------------------------

TEST_F(ExportTest, MoveExportsCheckTheirValuesInOrder) {
    // Each case holds the export call, its expected return and, for a refusal, the command and
    // function code the single log line must carry.
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        uint32_t cmd, fun;
        const char* text;  // logged text, null for none
    } cases[] = {
        {"not initialised", [] { g_nInitState.store(kInitNone); int32_t r = AXC_MoveRelative(1, 1, 1, 0, 0, 0); g_nInitState.store(kInitDone); return r; },
         -1, CMD_MoveRelative, 0x10050015, "Board not init and config"},
        {"axis 0", [] { return AXC_MoveAbsolute(0, 1, 1, 0, 0, 0); }, -3, CMD_MoveAbsolute, 0x10050014, "AxisNo Parameter error"},
        {"axis 13", [] { return AXC_HomeWithParameter(13, 0, 0, 1, 0, 0); }, -3, CMD_HomeWithParameter, 0x10050019, "AxisNo Parameter error"},
        {"velocity 0", [] { return AXC_MoveAbsolute(1, 1000.0, 0.0, 1e5, 1e5, 0.0); }, -2, CMD_MoveAbsolute, 0x10050014, "Input Parameter error"},
        {"velocity 5e-10", [] { return AXC_MoveRelative(1, 1, 5e-10, 0, 0, 0); }, -2, CMD_MoveRelative, 0x10050015, "Input Parameter error"},
        {"velocity NaN", [] { return AXC_MoveVelocity(1, kNaN, 0, 0, 0, 1); }, -2, CMD_MoveVelocity, 0x10050016, "Input Parameter error"},
        {"acceleration negative", [] { return AXC_MoveRelative(1, 1, 1, -1, 0, 0); }, -2, CMD_MoveRelative, 0x10050015, "Input Parameter error"},
        {"jerk infinite", [] { return AXC_MoveVelocity(1, 1, 0, 0, kInf, 1); }, -2, CMD_MoveVelocity, 0x10050016, "Input Parameter error"},
        {"direction 0", [] { return AXC_MoveVelocity(1, 1, 0, 0, 0, 0); }, -2, CMD_MoveVelocity, 0x10050016, "Input Parameter error"},
        {"direction 2", [] { return AXC_MoveVelocity(1, 1, 0, 0, 0, 2); }, -2, CMD_MoveVelocity, 0x10050016, "Input Parameter error"},
        {"position NaN", [] { return AXC_MoveAbsolute(1, kNaN, 1, 0, 0, 0); }, -2, CMD_MoveAbsolute, 0x10050014, "Input Parameter error"},
        {"position beyond the counter", [] { return AXC_MoveAbsolute(1, 2147483648.0, 1, 0, 0, 0); }, -2, CMD_MoveAbsolute, 0x10050014, "Input Parameter error"},
        {"distance infinite", [] { return AXC_MoveRelative(1, -kInf, 1, 0, 0, 0); }, -2, CMD_MoveRelative, 0x10050015, "Input Parameter error"},
        {"home mode 4", [] { return AXC_HomeWithParameter(1, 0, 4, 100, 0, 0); }, -2, CMD_HomeWithParameter, 0x10050019, "Input Parameter error"},
        {"home mode -1", [] { return AXC_HomeWithParameter(1, 0, 0xFFFFFFFF, 100, 0, 0); }, -2, CMD_HomeWithParameter, 0x10050019, "Input Parameter error"},
        {"switch velocity 5e-10", [] { return AXC_HomeWithParameter(1, 0, 0, -5e-10, 0, 0); }, -2, CMD_HomeWithParameter, 0x10050019, "Input Parameter error"},
        {"home acceleration negative", [] { return AXC_HomeWithParameter(1, 0, 0, 100, 0, -1); }, -2, CMD_HomeWithParameter, 0x10050019, "Input Parameter error"},
        {"home position NaN", [] { return AXC_HomeWithParameter(1, kNaN, 0, 100, 0, 0); }, -2, CMD_HomeWithParameter, 0x10050019, "Input Parameter error"},
        // Accepted: velocity 1e-9, either sign of the switch velocity, any zeroVel.
        {"velocity 1e-9", [] { return AXC_MoveRelative(1, 0.0, 1e-9, 0, 0, 0); }, 0, 0, 0, nullptr},
        {"switch velocity -500, zeroVel -1", [] { return AXC_HomeWithParameter(2, 0, 3, -500.0, -1.0, 0); }, 0, 0, 0, nullptr},
        // A distance beyond a pulse count is a parameter error.
        {"distance of 2^31 pulses", [] { return AXC_MoveRelative(3, 2147483648.0, 1, 0, 0, 0); }, -2, CMD_MoveRelative, 0x10050015, "Input Parameter error"},
        // A move to a position beyond the card's count: the handler's -3, the
        // portal's -4, map A's -3.
        {"position 2^31 pulses away", [this] { PokeCounter(3, -1073741825); return AXC_MoveAbsolute(3, 1073741824.0, 1, 0, 0, 0); }, -3, 0, 0, nullptr},
    };
    // Every case starts from an empty log and journal, so each check sees only that call's
    // messages and register traffic.
    for (const auto& c : cases) {
        ForgetLog();
        host_->ClearJournal();
        EXPECT_EQ(c.call(), c.result) << c.name;
        if (c.text != nullptr) {
            // A not-initialised refusal (-1) logs number 11; a parameter refusal (-2 or -3) logs
            // number 0.
            const uint32_t number = c.result == -1 ? 11 : 0;
            EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, number, c.cmd, c.fun, c.text)}) << c.name;
            // A refused call must reach no card register.
            EXPECT_TRUE(Writes().empty()) << c.name;
        } else {
            EXPECT_TRUE(Logged().empty()) << c.name;
        }
        EXPECT_TRUE(AllBusyBytesClear()) << c.name;
        // Axis 2 is stopped through the portal after every case, so the homing the accepted case
        // starts there does not keep running into later cases.
        CmdBlock stop = MakeCmdBlock(CMD_ImmediateStop, 2);
        MCCP_CmdPortal(&stop);
    }
    // Both axis-3 cases are refused, so neither records a kind. In the second, the counter sits at
    // -1073741825 and the target is 1073741824, which is 2147483649 pulses away.
    EXPECT_EQ(AxisAct(3).moveKind.load(), MK_NONE);
}

TEST_F(ExportTest, AcceptedMovesRecordTheirProfileAndKind) {
    // The start velocity comes from the axis configuration, not from the call, yet it is read back
    // as the first profile value.
    AxisCfg(2).profile.startVel = 25.0;
    ASSERT_EQ(AXC_MoveRelative(2, -300.0, 2000.0, 8e4, 8e4, 0.0), 0);
    double s, v, a, d, j;
    ASSERT_EQ(AXC_ReadProfile(2, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({s, v, a, d, j}), std::vector<double>({25.0, 2000.0, 8e4, 8e4, 0.0}));
    EXPECT_EQ(AxisAct(2).moveKind.load(), MK_RELATIVE);
    // The axis must stand before the homing, because a move on a moving axis is refused with -4.
    ASSERT_TRUE(RunToStop(2));

    // A homing changes the kind only.
    ASSERT_EQ(AXC_HomeWithParameter(2, 0.0, 0, 800.0, 0.0, 1e4), 0);
    // The homing's switch velocity 800 and acceleration 1e4 leave the stored profile as the
    // relative move set it.
    ASSERT_EQ(AXC_ReadProfile(2, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({s, v, a, d, j}), std::vector<double>({25.0, 2000.0, 8e4, 8e4, 0.0}));
    EXPECT_EQ(AxisAct(2).moveKind.load(), MK_HOME);
    ASSERT_EQ(AXC_ImmediateStop(2, 0), 0);

    // The arguments are velocity 3000, acceleration 0, deceleration 1, jerk 2 and direction -1.
    // The velocity and jerk land in the configured profile.
    ASSERT_EQ(AXC_MoveVelocity(2, 3000.0, 0.0, 1.0, 2.0, -1), 0);
    EXPECT_EQ(AxisAct(2).moveKind.load(), MK_VELOCITY);
    EXPECT_EQ(AxisCfg(2).profile.vel, 3000.0);
    EXPECT_EQ(AxisCfg(2).profile.jerk, 2.0);
    ASSERT_EQ(AXC_ImmediateStop(2, 0), 0);
    ASSERT_EQ(AXC_MoveAbsolute(2, 10.0, 1500.0, 1.0, 2.0, 3.0), 0);
    EXPECT_EQ(AxisAct(2).moveKind.load(), MK_ABSOLUTE);
    EXPECT_TRUE(AllBusyBytesClear());
}

TEST_F(ExportTest, AMoveOnAMovingAxisIsRefusedAndTheFirstMoveGoesOn) {
    // A 5000-pulse move that is still running after the clock step, so the three calls below meet
    // a moving axis.
    ASSERT_EQ(AXC_MoveRelative(6, 5000.0, 2000.0, 1e5, 1e5, 0.0), 0);
    host_->StepClock(100000);
    ForgetLog();
    host_->ClearJournal();
    // Each refusal returns -4 and logs "Cmd run conflict" under kChk with number 13.
    EXPECT_EQ(AXC_MoveAbsolute(6, -100.0, 2000.0, 0, 0, 0), -4);
    EXPECT_EQ(AXC_MoveVelocity(6, 2000.0, 0, 0, 0, 1), -4);
    EXPECT_EQ(AXC_HomeWithParameter(6, 0, 0, 10.0, 0, 0), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kChk, 13, CMD_MoveAbsolute, 0x1004000d, "Cmd run conflict"),
                            Line(kChk, 13, CMD_MoveVelocity, 0x1004000d, "Cmd run conflict"),
                            Line(kChk, 13, CMD_HomeWithParameter, 0x1004000d, "Cmd run conflict")}));
    // The refused calls write nothing, and the running move keeps its kind and reaches its full
    // 5000 pulses.
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(AxisAct(6).moveKind.load(), MK_RELATIVE);
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), 5000);
    // So is any move of the axis the handwheel drives.
    BindHandwheel(6);
    EXPECT_EQ(AXC_MoveRelative(6, 1.0, 1.0, 0, 0, 0), -4);
}

TEST_F(ExportTest, ACardFailureIsMinus6WithThePortalMessage) {
    // Reads of axis 1's position register on card index 0 fail. The export turns the portal's -1
    // into -6 and logs that portal error with number 2.
    FailReads(0, AxisReg(1, axreg::kPosition));
    ForgetLog();
    EXPECT_EQ(AXC_MoveAbsolute(1, 10.0, 100.0, 0, 0, 0), -6);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, CMD_MoveAbsolute, 0x10050014,
                                                  "MCCP_CmdPortal return error:-1")});
    // On the failure, no move kind is recorded and the busy byte is released.
    EXPECT_EQ(AxisAct(1).moveKind.load(), MK_NONE);
    EXPECT_TRUE(AllBusyBytesClear());
}

// ---- Stops and override ----------------------------------------------------------------

TEST_F(ExportTest, StopsWriteTheCommandWordFromTheReadBack) {
    // Each stop reads register 0x38 once and writes one command word to 0x60. The word depends
    // only on the read-back and the stop kind: 0x83 gives 0 and 0x81 gives 0x2 for the immediate
    // stop; 0x12 gives 0x2 and 0 gives 0x10 for the decelerating one.
    struct Case {
        const char* name;
        bool immediate;
        uint32_t readBack;
        uint32_t word;
    } cases[] = {
        {"immediate, read-back 0x83", true, 0x83, 0x0},
        {"immediate, read-back 0x81", true, 0x81, 0x2},
        {"decelerating, read-back 0x12", false, 0x12, 0x2},
        {"decelerating, read-back 0", false, 0x0, 0x10},
    };
    for (const auto& c : cases) {
        SetReadBack(3, c.readBack);
        host_->ClearJournal();
        // The odd stop arguments (12345, 1.5, -2.5) leave the traffic as tabled.
        EXPECT_EQ(c.immediate ? AXC_ImmediateStop(3, 12345) : AXC_Stop(3, 1.5, -2.5), 0) << c.name;
        EXPECT_EQ(Trace(3), (std::vector<AxisAccess>{R(0x38), W(0x60, c.word)})) << c.name;
        // The shadow command register keeps the word that was written.
        EXPECT_EQ(AxisShd(3).reg[kCommandIndex], c.word) << c.name;
    }
}

TEST_F(ExportTest, StopsEndVelocityMovesAtOnceOrWithTheirDeceleration) {
    // Both axes run at 20000 with acceleration 1e5 and deceleration 4e4, axis 5 forward and axis 6
    // backward.
    ASSERT_EQ(AXC_MoveVelocity(5, 20000.0, 1e5, 4e4, 0.0, 1), 0);
    ASSERT_EQ(AXC_MoveVelocity(6, 20000.0, 1e5, 4e4, 0.0, -1), 0);
    host_->StepClock(1000000);
    ASSERT_EQ(AXC_ImmediateStop(5, 0), 0);
    EXPECT_TRUE(Stands(5));
    const int32_t at = Counter(6);
    ASSERT_EQ(AXC_Stop(6, 0, 0), 0);
    // From 20000 at 4e4 the deceleration lasts 0.5 s and covers about 20000 × 0.5 / 2 = 5000
    // pulses, hence the bound of at least 4000 more pulses backward.
    EXPECT_FALSE(Stands(6));  // decelerating over half a second
    ASSERT_TRUE(RunToStop(6));
    EXPECT_LT(Counter(6), at - 4000);
    EXPECT_EQ(Status(6).motionDone, 1);
}

TEST_F(ExportTest, MultiAndGroupStopsCheckTheirAxesAndStopEachMember) {
    ForgetLog();
    // A count of 1 is refused as a count, and so is a count of 9. A count of 3 with axis 2 listed
    // twice passes the count check but is refused as an axis error.
    EXPECT_EQ(AXC_MultiStop(1, AxesOf({2}), MultiParam{}, MultiParam{}), -2);
    EXPECT_EQ(AXC_MultiStop(3, AxesOf({2, 5, 2}), MultiParam{}, MultiParam{}), -3);
    EXPECT_EQ(AXC_MultiImmediateStop(9, AxesOf({}), 0), -2);
    // Groups 17 and 0 are refused, each logged as a group error with number 0.
    EXPECT_EQ(AXC_GroupStop(17), -2);
    EXPECT_EQ(AXC_GroupImmediateStop(0), -2);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 0, CMD_MultiStop, 0x1005001f, "Multi AxisNum Parameter error"),
                            Line(kApi, 0, CMD_MultiStop, 0x1005001f, "AxisNo Parameter error"),
                            Line(kApi, 0, CMD_MultiImmediateStop, 0x1005001d, "Multi AxisNum Parameter error"),
                            Line(kApi, 0, CMD_GroupStop, 0x10050021, "Group Parameter error"),
                            Line(kApi, 0, CMD_GroupImmediateStop, 0x10050020, "Group Parameter error")}));
    EXPECT_TRUE(Writes().empty());

    // Axes on two cards, stopped one after another.
    ASSERT_EQ(AXC_MoveVelocity(2, 1e4, 0, 0, 0, 1), 0);
    ASSERT_EQ(AXC_MoveVelocity(7, 1e4, 0, 0, 0, 1), 0);
    host_->ClearJournal();
    EXPECT_EQ(AXC_MultiImmediateStop(2, AxesOf({7, 2}), 0), 0);
    EXPECT_EQ(Trace(7), (std::vector<AxisAccess>{R(0x38), W(0x60, cmdbit::kImmediateStop)}));
    EXPECT_TRUE(Stands(2));
    EXPECT_TRUE(Stands(7));

    // A group without members: admitted, sent, nothing stopped.
    host_->ClearJournal();
    // A group with no members is accepted but touches no register.
    EXPECT_EQ(AXC_GroupStop(3), 0);
    EXPECT_TRUE(host_->Journal().empty());
    // A group of two members on the second card.
    const int32_t members[] = {9, 10};
    // Group 2 is given the two axes 9 and 10, both on the second card.
    ASSERT_EQ(MCCP_SetGroupAxes(2, 2, members), 0);
    ASSERT_EQ(AXC_MoveVelocity(9, 1e4, 0, 0, 0, 1), 0);
    ASSERT_EQ(AXC_GroupStop(2), -4);  // a member moves outside a linear move
    // With the member's kind set to a linear move, the group's immediate stop is admitted and
    // stops it.
    AxisAct(9).moveKind.store(MK_LINEAR_ABSOLUTE);
    EXPECT_EQ(AXC_GroupImmediateStop(2), 0);
    EXPECT_TRUE(Stands(9));
    EXPECT_TRUE(AllBusyBytesClear());
}

TEST_F(ExportTest, OverrideChecksItsPercentAndTheMoveAndWritesTheOverrideRegister) {
    ForgetLog();
    // The accepted percents run from 0 to 10000. Just above 10000, below 0 and NaN are refused as
    // parameter errors by both exports.
    EXPECT_EQ(AXC_SetOverride(4, 10000.5, 0, 0), -2);
    EXPECT_EQ(AXC_SetOverride_ex(4, -1.0, 0, 0), -2);
    EXPECT_EQ(AXC_SetOverride(4, kNaN, 0, 0), -2);
    // An override needs a running move; a standing axis is refused under kChk with number 13.
    EXPECT_EQ(AXC_SetOverride(4, 50.0, 0, 0), -4);  // standing
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 0, CMD_SetOverride, 0x10050022, "Input Parameter error"),
                            Line(kApi, 0, CMD_SetOverride_ex, 0x10050022, "Input Parameter error"),
                            Line(kApi, 0, CMD_SetOverride, 0x10050022, "Input Parameter error"),
                            Line(kChk, 13, CMD_SetOverride, 0x10040012, "MoveLinear or standstill")}));

    // A long trapezoid move at 10000 keeps the axis running while all the override cases are
    // tried.
    ASSERT_EQ(AXC_MoveRelative(4, 1e6, 10000.0, 1e5, 1e5, 0.0), 0);
    host_->StepClock(200000);
    // The speed unit the move set in the shadow is what the expected override steps are computed
    // from.
    const double unit = AxisShd(4).speedUnit;
    struct Case {
        double percent;
        bool extended;
    } cases[] = {{50.0, false}, {0.0, false}, {100.0, true}, {10000.0, true}, {0.01, false}};
    for (const auto& c : cases) {
        host_->ClearJournal();
        ASSERT_EQ(c.extended ? AXC_SetOverride_ex(4, c.percent, 1, 2) : AXC_SetOverride(4, c.percent, 1, 2), 0)
            << c.percent;
        // Each override writes exactly one register, 0x54. Its value is MCCP_OverrideSteps of the
        // percent, the running move's velocity 10000 and the shadow speed unit, for either export.
        EXPECT_EQ(AxisWrites(4), (std::vector<AxisAccess>{W(0x54, MCCP_OverrideSteps(c.percent, 10000.0, unit))}))
            << c.percent;
    }
    // An S-curve move takes no override.
    ASSERT_EQ(AXC_ImmediateStop(4, 0), 0);
    // The jerk of 1e6 makes this an S-curve move, which the override export refuses with its own
    // message.
    ASSERT_EQ(AXC_MoveRelative(4, 1e6, 10000.0, 1e5, 1e5, 1e6), 0);
    ForgetLog();
    EXPECT_EQ(AXC_SetOverride_ex(4, 50.0, 0, 0), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kChk, 13, CMD_SetOverride_ex, 0x10040012,
                                                  "S-MoveType can't changespeed")});
    EXPECT_TRUE(AllBusyBytesClear());
}

// ---- Status and counts --------------------------------------------------------------------

TEST_F(ExportTest, CountsAndCardReadsOfTheFixtureCards) {
    // The fixture has two cards with 4 and 8 axes, 12 in all.
    EXPECT_EQ(AXC_GetMaxAxe(), 12);
    EXPECT_EQ(AXC_GetBoardNum(), 2);
    uint32_t n = 99;
    ASSERT_EQ(AXC_GetAxis(1, &n), 0);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(AXC_GetAxis(2, &n), 0);
    EXPECT_EQ(n, 8u);
    // From the check register value 0x1234567B, CheckIC reports 0xB.
    PokeCard(2, cardreg::kIcCheck, 0x1234567B);
    ASSERT_EQ(AXC_CheckIC(2, &n), 0);
    EXPECT_EQ(n, 0xBu);
    ForgetLog();
    // n is reset so the refusals can be shown to leave the output untouched. A null output is an
    // input error, not a card error.
    n = 99;
    EXPECT_EQ(AXC_GetAxis(0, &n), -2);
    EXPECT_EQ(AXC_CheckIC(3, &n), -2);
    EXPECT_EQ(AXC_GetAxis(1, nullptr), -2);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 0, CMD_GetAxis, 0x10050041, "CardNo Parameter error"),
                            Line(kApi, 0, CMD_CheckIC, 0x10050042, "CardNo Parameter error"),
                            Line(kApi, 0, CMD_GetAxis, 0x10050041, "Input Parameter error")}));
    double s = -1, v = -1, a = -1, d = -1, j = -1;
    // Group 17 is refused here as in the group stops. Group 1 reads a start of 1.0 and zero for
    // the other four values.
    EXPECT_EQ(AXC_ReadVectorProfile(17, &s, &v, &a, &d, &j), -2);
    ASSERT_EQ(AXC_ReadVectorProfile(1, &s, &v, &a, &d, &j), 0);
    EXPECT_EQ(std::vector<double>({s, v, a, d, j}), std::vector<double>({1.0, 0, 0, 0, 0}));

    // Without initialisation both counts return -1 and log number 11.
    g_nInitState.store(kInitNone);
    ForgetLog();
    EXPECT_EQ(AXC_GetMaxAxe(), -1);
    EXPECT_EQ(AXC_GetBoardNum(), -1);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 11, CMD_GetMaxAxe, 0x1005003f, "Board not init and config"),
                            Line(kApi, 11, CMD_GetBoardNum, 0x10050040, "Board not init and config")}));
}

TEST_F(ExportTest, StatusOfAStandingAMovingAndAHandwheelAxis) {
    ASSERT_EQ(AXC_MoveRelative(7, 300.0, 5000.0, 0, 0, 0), 0);
    ASSERT_TRUE(RunToStop(7));
    // A finished point move leaves byte 4 alone set, and the standing axis reads direction 0.
    EXPECT_EQ(Bytes(Status(7)), (std::vector<int>{0, 0, 0, 0, 1, 0, 0}));
    int32_t dir = 9;
    ASSERT_EQ(AXC_ReadCurDir(7, &dir), 0);
    EXPECT_EQ(dir, 0);

    ASSERT_EQ(AXC_MoveVelocity(7, 5000.0, 0, 0, 0, 1), 0);
    // A short clock step is enough. With acceleration 0 the speed is at once near 5000, and the
    // direction reads 1.
    host_->StepClock(10000);
    EXPECT_EQ(Bytes(Status(7)), (std::vector<int>{0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(AXC_ReadCurDir(7, &dir), 0);
    EXPECT_EQ(dir, 1);
    double v = 0;
    ASSERT_EQ(AXC_ReadActualVelocity(7, &v), 0);
    EXPECT_GT(v, 4900.0);
    ASSERT_EQ(AXC_ImmediateStop(7, 0), 0);

    ASSERT_EQ(AXC_MoveVelocity(7, 5000.0, 0, 0, 0, -1), 0);
    host_->StepClock(10000);
    ASSERT_EQ(AXC_ReadCurDir(7, &dir), 0);
    EXPECT_EQ(dir, -1);
    ASSERT_EQ(AXC_ReadActualVelocity(7, &v), 0);
    // Backward motion reads a negative velocity and direction -1.
    EXPECT_LT(v, -4900.0);
    // A stop in its portal call reads as stopping.
    AxisAct(7).busy[AB_STOP].store(1);
    EXPECT_EQ(Status(7).stopping, 1);
    AxisAct(7).busy[AB_STOP].store(0);
    ASSERT_EQ(AXC_ImmediateStop(7, 0), 0);

    // A point move in progress, a homing in progress.
    ASSERT_EQ(AXC_MoveRelative(7, 1e5, 5000.0, 0, 0, 0), 0);
    EXPECT_EQ(Bytes(Status(7)), (std::vector<int>{0, 0, 0, 0, 0, 1, 0}));
    ASSERT_EQ(AXC_ImmediateStop(7, 0), 0);
    ASSERT_EQ(AXC_HomeWithParameter(7, 0, 0, 5000.0, 0, 0), 0);
    EXPECT_EQ(Status(7).homing, 1);
    ASSERT_EQ(AXC_ImmediateStop(7, 0), 0);

    // The handwheel drives the standing axis: not done.
    BindHandwheel(7);
    EXPECT_EQ(Status(7).motionDone, 0);
}

// The error stop of the status flags is any of status bits 15, 16, 18 and
// 19 (abnormal stop, alarm input, card system alarm), each on its own.
TEST_F(ExportTest, ErrorStopFollowsEachBitOfItsMask) {
    // Only kStopped plus one other bit is set at a time. 0xD8000 is 0x80000 | 0x40000 | 0x10000 |
    // 0x8000, bits 19, 18, 16 and 15, and only those raise the error stop.
    for (uint32_t bit = 1; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        SetStatus(8, axstat::kStopped | 1u << bit);
        EXPECT_EQ(Status(8).errorStop, ((1u << bit) & 0xD8000u) != 0 ? 1 : 0);
    }
}

TEST_F(ExportTest, RawStatusInfoAndTheirFailures) {
    // 0x8000 is bit 15, one of the error-stop bits, so byte 0 of the flags is 1 as well.
    SetStatus(8, axstat::kStopped | axstat::kOrigin | axstat::kNegLimit | axstat::kAlarm | 0x8000);
    uint32_t raw = 0;
    ASSERT_EQ(AXC_ReadAxisStatus(8, &raw), 0);
    EXPECT_EQ(raw, axstat::kStopped | axstat::kOrigin | axstat::kNegLimit | axstat::kAlarm | 0x8000);
    EXPECT_EQ(Bytes(Status(8))[0], 1);  // error stop

    // The homeDone set by hand shows in the info flags.
    AxisAct(8).homeDone.store(1);
    AxisInfoFlags info;
    // The 0x77 fill shows that the info read leaves bytes 3 and 4 untouched.
    std::memset(&info, 0x77, sizeof info);
    ASSERT_EQ(AXC_ReadAxisInfo(8, &info), 0);
    const auto* b = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(std::vector<int>(b, b + sizeof info),
              (std::vector<int>{1, 0, 1, 0x77, 0x77, 0, 0, 0, 0, 1, 1}));

    // A status of all ones is no status.
    SetStatus(8, 0xFFFFFFFF);
    ForgetLog();
    raw = 5;
    // A status register reading all ones fails with -6 and the portal message, and leaves raw at
    // its old value.
    EXPECT_EQ(AXC_ReadAxisStatus(8, &raw), -6);
    EXPECT_EQ(raw, 5u);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, CMD_ReadAxisStatus, 0x10050048,
                                                  "MCCP_CmdPortal return error:-1")});
    // An unreadable handwheel register: nothing written.
    FailReads(1, cardreg::kHandwheel);
    AxisStatusFlags f;
    std::memset(&f, 0x33, sizeof f);
    EXPECT_EQ(AXC_ReadStatus(8, &f), -6);
    EXPECT_EQ(Bytes(f), std::vector<int>(7, 0x33));
    double p = 1.5;
    // A null output is -2 and axis 13 is -3, and neither changes p.
    EXPECT_EQ(AXC_ReadActualPosition(8, nullptr), -2);
    EXPECT_EQ(AXC_ReadActualPosition(13, &p), -3);
    EXPECT_EQ(p, 1.5);
}
