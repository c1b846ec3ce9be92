// The export frame through exports declared in the tests: the order of the
// steps, the standard messages with their modules and numbers, the result
// maps, the busy bytes and the bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "portal_fixture.h"
#include "test_exports.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;
using test::RegWrite;

namespace {

// Both values are checked as double arguments below, and each is refused with -2 and an "Input
// Parameter error".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// TKXA at dial 0 (axes 1-4), a TKXD variant at dial 1 (axes 5-12), TKXE at
// dial 2.
class FrameTest : public test::PortalTest {
protected:
    // Card numbers in the exports are 1 to 3 and name card indices 0 to 2. Card 3, the TKXE at
    // dial 2, is the one refused by the card admission further down.
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(57, 1),
                sim::CardSpec::OfType(22, 2)};
    }
    void SetUp() override {
        PortalTest::SetUp();
        // The frame's first step refuses every command while the state is not kInitDone, so the
        // fixture starts initialised. The step-order test overrides this per case.
        g_nInitState.store(kInitDone);
    }
    void TearDown() override {
        // The init state is process-wide, so it is reset here, or the next test would start
        // initialised.
        g_nInitState.store(kInitNone);
        PortalTest::TearDown();
    }
    // Every busy byte of every axis and card is 0.
    static bool AllBusyBytesClear() {
        // Returns false at the first nonzero byte found, checking every axis entry and then every
        // card entry; a leak of any single busy byte fails the check.
        for (const auto& a : g_state.axisActivity)
            for (const auto& b : a.busy)
                if (b.load() != 0) return false;
        for (const auto& c : g_state.cardActivity)
            for (const auto& b : c.busy)
                if (b.load() != 0) return false;
        return true;
    }
    // An axis that runs a trapezoid point move of the given kind.
    void Moving(int32_t axis, uint32_t kind) {
        // A status of 0 reads as moving (the encoder test treats it as a conflict), and the move
        // kind tells the override admission which kind of move runs. The override is admitted only
        // in that state.
        SetStatus(axis, 0);
        SetReadBack(axis, 0);
        AxisAct(axis).moveKind.store(kind);
    }
};

// Module numbers of the messages: parameter errors (number 0) and portal failures (number 2) are
// logged under kApi, admission refusals (number 2 for the type, 13 for a conflict) under kChk.
constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;

}  // namespace

// ---- Order of the steps -----------------------------------------------------------------

TEST_F(FrameTest, StepsRunInOrderAndTheFirstFailureLogsTheOnlyMessage) {
    // f is the function code printed as FUN= in every message of this command.
    const uint32_t cmd = CMD_SetOverride, f = 0x10050022;
    // Each case passes one more step than the case before it: init, axis number, value, admission,
    // and finally the command itself.
    struct Case {
        const char* name;
        bool init;
        int32_t axis;
        double percent;
        bool moving;
        int32_t result;
        std::vector<LogLine> log;
    } cases[] = {
        {"not initialised", false, 99, -5.0, false, -1,
         {Line(kApi, 11, cmd, f, "Board not init and config")}},
        {"axis number", true, 99, -5.0, false, -3, {Line(kApi, 0, cmd, f, "AxisNo Parameter error")}},
        {"value", true, 2, -5.0, false, -2, {Line(kApi, 0, cmd, f, "Input Parameter error")}},
        {"admission", true, 2, 50.0, false, -4,
         {Line(kChk, 13, cmd, 0x10040012, "MoveLinear or standstill")}},
        {"command", true, 2, 50.0, true, 0, {}},
    };
    // Set once before the loop, for the last case, whose single register write is checked after
    // the loop.
    AxisShd(2).speedUnit = 1.0;
    AxisCfg(2).profile.vel = 100.0;
    for (const Case& c : cases) {
        // Only the last case sets the move state; the others leave the axis standing (status 1),
        // and the admission refuses an override then.
        g_nInitState.store(c.init ? kInitDone : kInitNone);
        if (c.moving)
            Moving(2, MK_ABSOLUTE);
        else
            SetStatus(2, 1);
        // The journal and the log are cleared per case, so each case sees only its own writes and
        // messages.
        host_->ClearJournal();
        ForgetLog();
        EXPECT_EQ(test::T_SetOverride(c.axis, c.percent), c.result) << c.name;
        EXPECT_EQ(Logged(), c.log) << c.name;
        // A register write happens exactly when the command succeeds; any refusal before the
        // portal call sends nothing.
        EXPECT_EQ(Writes().empty(), c.result != 0) << c.name;
        EXPECT_TRUE(AllBusyBytesClear()) << c.name;
    }
    // Only the "command" case wrote: card index 0, register 0x154, value 50.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x154, 50}}));
}

TEST_F(FrameTest, DoubleArgumentsAreRefusedWhenNoNumberOrOutsideTheCounter) {
    // Position, velocity, acceleration, deceleration and jerk, in the order T_MoveAbsolute takes
    // them. The position must fit the signed 32-bit counter: 2147483648 is one past its top and
    // -2147483649 one below its bottom.
    struct Case {
        const char* name;
        double position, vel, acc, dec, jerk;
        int32_t result;
    } cases[] = {
        {"position NaN", kNaN, 1, 0, 0, 0, -2},
        {"position infinite", kInf, 1, 0, 0, 0, -2},
        {"position beyond the counter", 2147483648.0, 1, 0, 0, 0, -2},
        {"position below the counter", -2147483649.0, 1, 0, 0, 0, -2},
        {"velocity 0", 0, 0.0, 0, 0, 0, -2},
        {"velocity -1", 0, -1.0, 0, 0, 0, -2},
        {"velocity 5e-10", 0, 5e-10, 0, 0, 0, -2},
        {"velocity infinite", 0, kInf, 0, 0, 0, -2},
        {"velocity NaN", 0, kNaN, 0, 0, 0, -2},
        {"acceleration negative", 0, 1, -1, 0, 0, -2},
        {"deceleration NaN", 0, 1, 0, kNaN, 0, -2},
        {"jerk infinite", 0, 1, 0, 0, kInf, -2},
        // Accepted values reach the point-move handler, which refuses
        // 0x7FFFFFFF pulses (-3, the portal's -4, -3 from map A) unlogged.
        {"velocity 1e-9", 2147483647.0, 1e-9, 0, 0, 0, -3},
    };
    for (const Case& c : cases) {
        // ForgetLog is called per case, so each case sees only its own messages.
        ForgetLog();
        EXPECT_EQ(test::T_MoveAbsolute(1, c.position, c.vel, c.acc, c.dec, c.jerk), c.result)
            << c.name;
        const auto log = Logged();
        // The -3 case passes every frame check, and its refusal comes from the handler without a
        // message or a register write.
        if (c.result == -3) {
            EXPECT_TRUE(log.empty()) << c.name;
            EXPECT_TRUE(Writes().empty()) << c.name;
            continue;
        }
        // The other cases log the parameter error last; other lines before it are not compared.
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_EQ(log.back().text,
                  test::Msg(CMD_MoveAbsolute, 0x10050014, "Input Parameter error"))
            << c.name;
    }
    EXPECT_TRUE(AllBusyBytesClear());
    // No case succeeded, so the move bookkeeping never ran.
    EXPECT_EQ(AxisAct(1).moveKind.load(), MK_NONE);  // no bookkeeping after a failure
}

TEST_F(FrameTest, ANullOutPointerIsAParameterError) {
    ForgetLog();
    // The null pointer is caught before any card access: the journal stays empty.
    EXPECT_EQ(test::T_ReadActualPosition(2, nullptr), -2);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 0, CMD_ReadActualPosition, 0x10050043,
                                                  "Input Parameter error")});
    EXPECT_TRUE(host_->Journal().empty());
}

// ---- Numbers ---------------------------------------------------------------------------------

TEST_F(FrameTest, AxisListsCheckTheCountThenEachEntry) {
    // f is the function code printed as FUN= in every message of MultiStop.
    const uint32_t cmd = CMD_MultiStop, f = 0x1005001f;
    struct Case {
        const char* name;
        int32_t n;
        MultiParam axes;
        int32_t result;
        std::string text;
    } cases[] = {
        {"one axis", 1, test::AxesOf({1}), -2, "Multi AxisNum Parameter error"},
        {"nine axes", 9, test::AxesOf({1, 2, 3, 4, 5, 6, 7, 8}), -2, "Multi AxisNum Parameter error"},
        {"repeated axis", 3, test::AxesOf({2, 5, 2}), -3, "AxisNo Parameter error"},
        {"axis 0", 2, test::AxesOf({0, 5}), -3, "AxisNo Parameter error"},
        {"axis beyond the count", 2, test::AxesOf({1, 13}), -3, "AxisNo Parameter error"},
    };
    // The count is checked before the entries: n of 1 or 9 gives -2 whatever the list holds. Then
    // a repeat, axis 0 or axis 13 (beyond the 12 axes here) gives -3.
    for (const Case& c : cases) {
        ForgetLog();
        EXPECT_EQ(test::T_MultiStop(c.n, c.axes), c.result) << c.name;
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 0, cmd, f, c.text)}) << c.name;
    }
    // Nothing in any refused case reached the cards.
    EXPECT_TRUE(host_->Journal().empty());

    // Axes of two cards are a valid stop list; every member stops.
    EXPECT_EQ(test::T_MultiStop(2, test::AxesOf({2, 5})), 0);
    // Axis 2 is the second axis of card index 0 and axis 5 the first of card index 1, so the same
    // stop write lands at 0x160 and 0x60, one register block per position.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x160, 0x10}, {1, 0x60, 0x10}}));
    // A linear move wants them on one card.
    ForgetLog();
    // MoveLinear refuses the same two-card list as an axis number error (-3), while MultiStop
    // accepted it.
    EXPECT_EQ(test::T_MoveLinear(2, test::AxesOf({2, 5})), -3);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 0, CMD_MoveLinear, 0x1005005e,
                                                  "AxisNo Parameter error")});
}

TEST_F(FrameTest, GroupsAreNumberedOneToSixteenAndTheirMembersAreChecked) {
    ForgetLog();
    // Group numbers outside 1 to 16 are refused with -2 before any member is looked at.
    EXPECT_EQ(test::T_GroupStop(17), -2);
    EXPECT_EQ(test::T_GroupStop(0), -2);
    EXPECT_EQ(Logged(), std::vector<LogLine>(2, Line(kApi, 0, CMD_GroupStop, 0x10050021,
                                                     "Group Parameter error")));
    // A group without members is admitted, sent and answered 0.
    EXPECT_EQ(test::T_GroupStop(3), 0);
    // An empty group sends no register access and leaves no busy byte set.
    EXPECT_TRUE(host_->Journal().empty());
    EXPECT_TRUE(AllBusyBytesClear());

    // Members on two cards fail as axis numbers.
    const int32_t mixed[] = {1, 5};
    // Group 4 gets two members, axes 1 and 5, which sit on different cards.
    MCCP_SetGroupAxes(4, 2, mixed);
    ForgetLog();
    EXPECT_EQ(test::T_GroupStop(4), -3);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 0, CMD_GroupStop, 0x10050021,
                                                  "AxisNo Parameter error")});
    // Standing members on one card stop.
    const int32_t members[] = {6, 7};
    MCCP_SetGroupAxes(4, 2, members);
    EXPECT_EQ(test::T_GroupStop(4), 0);
    // Axes 6 and 7 are positions 2 and 3 of card index 1, giving registers 0x160 and 0x260.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x160, 0x10}, {1, 0x260, 0x10}}));
}

TEST_F(FrameTest, AGroupExportThatDoesNotCheckItsMembersStillAdmitsAndMarksThem) {
    // The declaration admits on the AB_STOP byte of every group member and marks AB_STOP busy,
    // with the check done inline.
    static constexpr api::ExportDecl kDecl{
        .fun = api::fun::AXC_GroupStop,
        .cmd = CMD_GroupStop,
        .check = api::Check::Inline,
        .admit = {.axisBytes = api::Bits({AB_STOP})},
        .axisBusy = AB_STOP};
    // A fresh ExportCall is built for group 4 on each run.
    const auto run = [] {
        api::ExportCall call(kDecl);
        call.Group(4);
        return call.Run();
    };
    const int32_t members[] = {6, 7};
    ASSERT_EQ(MCCP_SetGroupAxes(4, 2, members), 0);
    std::vector<std::vector<uint8_t>> seen;
    // The busy bytes of both members are sampled at every write. Both writes see {1, 1}, so the
    // members are marked before the first write and stay marked past the last one.
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Write)
            seen.push_back({AxisAct(6).busy[AB_STOP].load(), AxisAct(7).busy[AB_STOP].load()});
    });
    EXPECT_EQ(run(), 0);
    host_->SetHook(nullptr);
    EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>(2, {1, 1}));
    EXPECT_TRUE(AllBusyBytesClear());

    // A busy member refuses the export before anything is sent.
    AxisAct(7).busy[AB_STOP].store(1);
    host_->ClearJournal();
    // The refusal returns api::kExportRefused, and no register access is sent.
    EXPECT_EQ(run(), api::kExportRefused);
    EXPECT_TRUE(host_->Journal().empty());
    AxisAct(7).busy[AB_STOP].store(0);
}

TEST_F(FrameTest, CardsAreNumberedOneToTheCardCountWithTheExportsCardText) {
    uint32_t alarm = 77;
    ForgetLog();
    // Card 0 and card 6 lie outside 1 to the card count of 3; both get -2.
    EXPECT_EQ(test::T_EnableSysAlm(0, 1), -2);
    EXPECT_EQ(test::T_CheckSysAlarm(6, &alarm), -2);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 0, CMD_EnableSysAlm, 0x1005000c, "CardNo Parameter error"),
                            Line(kApi, 0, CMD_CheckSysAlarm, 0x1005000e,
                                 "6 3 CardNo Parameter error")}));
    // A refused read leaves the out-parameter as it was.
    EXPECT_EQ(alarm, 77u);

    // The input/output card is refused by the card admission.
    ForgetLog();
    // Card 3 passes the number check and is refused by its type: -4, number 2 under kChk.
    EXPECT_EQ(test::T_EnableSysAlm(3, 1), -4);
    EXPECT_EQ(test::T_CheckSysAlarm(3, &alarm), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kChk, 2, CMD_EnableSysAlm, 0x10040009, "Not supported card type"),
                            Line(kChk, 2, CMD_CheckSysAlarm, 0x1005000e,
                                 "Not supported card type")}));
    // The low enable byte of the card refuses the setter.
    CardAct(1).busy[CB_ENABLE_LOW].store(1);
    ForgetLog();
    EXPECT_EQ(test::T_EnableSysAlm(1, 1), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kChk, 13, CMD_EnableSysAlm, 0x10040009,
                                                  "Cmd run conflict")});
    CardAct(1).busy[CB_ENABLE_LOW].store(0);
    EXPECT_EQ(test::T_EnableSysAlm(1, 1), 0);
    // The accepted setter writes 0xC0000000 to register 0x82c of card index 0.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x82c, 0xC0000000}}));
    EXPECT_TRUE(AllBusyBytesClear());
    EXPECT_EQ(test::T_CheckSysAlarm(2, &alarm), 0);
    // Card 2 passes both checks, and its alarm reads 0 into the out-parameter.
    EXPECT_EQ(alarm, 0u);
}

// ---- Admission in the frame ----------------------------------------------------------------

TEST_F(FrameTest, InlineAdmissionRefusesTheTypeTheOwnByteAndABusyAxis) {
    // f is the function code printed as FUN= in every message of SetEncoder.
    const uint32_t cmd = CMD_SetEncoder, f = 0x10040006;
    struct Case {
        const char* name;
        int32_t axis;
        std::function<void()> setup;
        std::string text;
        uint32_t number;
    } cases[] = {
        {"type 20 refuses the encoder", 1, [] {}, "Not supported axis type", 2},
        {"own busy byte", 5, [] { AxisAct(5).busy[AB_ENCODER].store(1); }, "Cmd run conflict", 13},
        {"moving axis", 5, [this] { SetStatus(5, 0); }, "Cmd run conflict", 13},
        {"handwheel bound", 5, [this] { BindHandwheel(5); }, "Cmd run conflict", 13},
        {"set-position byte", 5, [] { AxisAct(5).busy[AB_SET_POSITION].store(1); },
         "Cmd run conflict", 13},
    };
    for (const Case& c : cases) {
        // Each setup leaves axis 5 in one refusing state, and the lines after the check undo all
        // of them before the next case.
        c.setup();
        ForgetLog();
        // Axis 1 sits on the type-20 card, which does not support the encoder command. The other
        // cases refuse axis 5 through its own byte, the moving status, the handwheel binding or
        // the set-position byte.
        EXPECT_EQ(test::T_SetEncoder(c.axis, 3), -4) << c.name;
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kChk, c.number, cmd, f, c.text)}) << c.name;
        AxisAct(5).busy[AB_ENCODER].store(0);
        AxisAct(5).busy[AB_SET_POSITION].store(0);
        SetStatus(5, 1);
        PokeCard(2, cardreg::kHandwheel, 0);
    }
    // No refused case wrote anything.
    EXPECT_TRUE(host_->Accesses(sim::AccessKind::Write).empty());
    EXPECT_EQ(test::T_SetEncoder(5, 3), 0);
    // Axis 5 is position 1 of card index 1, so the encoder value 3 goes to register 0x34.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x34, 3}}));
}

TEST_F(FrameTest, BusyByteIsSetOnlyWhileThePortalRunsAndClearedOnFailure) {
    std::vector<uint8_t> seen;
    // Records the out-mode busy byte of axis 2 at each register write.
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Write) seen.push_back(AxisAct(2).busy[AB_OUT_MODE].load());
    });
    EXPECT_EQ(test::T_SetOutMode(2, 1, 12345), 0);
    host_->SetHook(nullptr);
    // One write, with the byte held at 1 during it, and cleared afterwards.
    EXPECT_EQ(seen, std::vector<uint8_t>{1});
    EXPECT_TRUE(AllBusyBytesClear());

    // Every write of 0x160 on card index 0 fails. The portal answers -1, which the export turns
    // into -6 with the message printing -1.
    FailWrites(0, 0x160);
    ForgetLog();
    EXPECT_EQ(test::T_SetOutMode(2, 0, 0), -6);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, CMD_SetOutMode, 0x10050004,
                                                  "MCCP_CmdPortal return error:-1")});
    EXPECT_TRUE(AllBusyBytesClear());
    // A mode of 2 is refused as a parameter, -2.
    EXPECT_EQ(test::T_SetOutMode(2, 2, 0), -2);
}

// ---- Result maps -------------------------------------------------------------------------------

TEST(FrameResultMaps, TableOfPortalResults) {
    struct Case {
        int32_t portal;
        int32_t a, b, c;
    } cases[] = {
        {0, 0, 0, 0},     {-1, -6, -6, -6}, {-2, -7, -2, -6}, {-3, -2, -3, -6},
        {-4, -3, -4, -6}, {-5, -2, -5, -6}, {-6, -2, -6, -6}, {-7, -2, -7, -6},
        {-8, -3, -8, -6}, {-9, -2, -9, -6}, {-10, -3, -10, -6}, {1, -3, 1, -6},
        {5, -3, 5, -6},
    };
    // Each portal result goes through all three maps. Map A turns -1 into -6 and -2 into -7, folds
    // the others into -2 or -3, and turns positive results into -3. Map B keeps everything but -1,
    // which becomes -6. Map C turns every nonzero result into -6.
    for (const Case& c : cases) {
        struct Map {
            api::ResultMap map;
            int32_t expected;
        } maps[] = {{api::ResultMap::A, c.a}, {api::ResultMap::B, c.b}, {api::ResultMap::C, c.c}};
        for (const Map& m : maps) {
            // The sequence number taken before the call limits the log to this call's lines.
            const uint64_t before = QLT_Sequence();
            EXPECT_EQ(api::MapPortalResult(m.map, c.portal, 0x10070000, 0x10050049), m.expected)
                << "map " << int(m.map) << " portal " << c.portal;
            const auto log = test::LogSince(before);
            // The message is logged exactly where the export answers -6,
            // printed with -1 under maps A and B and the result under map C.
            const bool logged =
                m.map == api::ResultMap::C ? c.portal != 0 : c.portal == -1;
            // A message is logged only where the export answers -6. For example, map C with portal
            // -4 logs "MCCP_CmdPortal return error:-4".
            if (logged) {
                const int32_t printed = m.map == api::ResultMap::C ? c.portal : -1;
                EXPECT_EQ(log, std::vector<LogLine>{Line(kApi, 2, 0x10070000, 0x10050049,
                                                         "MCCP_CmdPortal return error:" +
                                                             std::to_string(printed))})
                    << "map " << int(m.map) << " portal " << c.portal;
            } else {
                EXPECT_TRUE(log.empty()) << "map " << int(m.map) << " portal " << c.portal;
            }
        }
    }
}

TEST_F(FrameTest, MapsEndToEndAndOutputsOnlyOnSuccess) {
    // Map A: a failed read becomes -6; the out-parameter stays.
    double position = 12.0;
    // Register 0x128 of card index 0 is read for axis 2's actual position; all its reads fail
    // here.
    FailReads(0, 0x128);
    ForgetLog();
    EXPECT_EQ(test::T_ReadActualPosition(2, &position), -6);
    EXPECT_EQ(position, 12.0);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, CMD_ReadActualPosition, 0x10050043,
                                                  "MCCP_CmdPortal return error:-1")});
    host_->ClearFaults();
    // Once the fault is gone, the poked raw count 321 comes back as 321.0.
    ASSERT_TRUE(host_->Poke(0, 0x128, 321));
    EXPECT_EQ(test::T_ReadActualPosition(2, &position), 0);
    EXPECT_EQ(position, 321.0);

    // Map C: the portal's own failure code (here the register layer's -2) is printed.
    uint32_t value = 5;
    // Only the next read of 0x814 fails (times = 1).
    FailReads(0, 0x814, 1);
    ForgetLog();
    EXPECT_EQ(AXC_ReadInputPhysicalStatus(1, &value), -6);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(kApi, 2, CMD_ReadInputPhysicalStatus, 0x10050064,
                                                   "MCCP_CmdPortal return error:-2")}));

    // A count export returns the count.
    EXPECT_EQ(test::T_GetMaxAxe(), 12);
    g_nInitState.store(kInitNone);
    // A count export also answers -1 when the library is not initialised.
    EXPECT_EQ(test::T_GetMaxAxe(), -1);
}

// ---- Messages and bookkeeping ---------------------------------------------------------------

TEST(PortalMessages, AreFormattedIntoAtMost255Bytes) {
    const std::string longText(400, 'x');
    const uint64_t before = QLT_Sequence();
    // 400 characters do not fit, so the formatted line is cut to 255 bytes, head included, and 255
    // is returned.
    EXPECT_EQ(MCCP_LogCmd(0x1005, 0, 0x10010000, 0x10050022, "%s", longText.c_str()), 255u);
    const auto log = test::LogSince(before);
    ASSERT_EQ(log.size(), 1u);
    const std::string head = "CMD=0x10010000, FUN=0x10050022, ";
    // The head is 32 bytes, so 223 'x' characters are kept.
    EXPECT_EQ(log[0].text, head + longText.substr(0, 255 - head.size()));
    EXPECT_EQ(log[0].level, 2);
}

TEST_F(FrameTest, BookkeepingOfMovesAndLinks) {
    // The fields given are recorded into the axis's profile; startVel keeps its value of 1.0.
    api::RecordMove(3, MK_RELATIVE, 10.0, 20.0, 30.0, 40.0);
    EXPECT_EQ(AxisAct(3).moveKind.load(), MK_RELATIVE);
    EXPECT_EQ(AxisCfg(3).profile.vel, 10.0);
    EXPECT_EQ(AxisCfg(3).profile.jerk, 40.0);
    EXPECT_EQ(AxisCfg(3).profile.startVel, 1.0);  // untouched

    // Two linear moves of three axes: ids 100 and 103.
    const int32_t axes[] = {5, 6, 7};
    // The counter advances by the number of axes: 100 is issued, then 103.
    EXPECT_EQ(api::RecordLinearMove(axes, 3, MK_LINEAR_RELATIVE), 100);
    EXPECT_EQ(api::RecordLinearMove(axes, 3, MK_LINEAR_ABSOLUTE), 103);
    EXPECT_EQ(AxisAct(6).linkGroupId.load(), 103);
    EXPECT_EQ(AxisAct(6).moveKind.load(), MK_LINEAR_ABSOLUTE);
    int32_t count = 0, got[kLinkAxesRoom] = {};
    MCCP_GetLinkAxes(103, &count, got);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(got[2], 7);
    // At 999 the id is 999 and the counter wraps to 102.
    g_state.nextLinkGroupId.store(999);
    EXPECT_EQ(api::RecordLinearMove(axes, 3, MK_LINEAR_ABSOLUTE), 999);
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 102);

    // Only the first two axes (5 and 6) take group 3 as their link id.
    api::RecordGroupMove(3, axes, 2, MK_LINEAR_ABSOLUTE, 100000.0, 1.0, 2.0, 0.0);
    EXPECT_EQ(MCCP_GetGroupProfile(3).vel, 100000.0);
    EXPECT_EQ(MCCP_GetGroupProfile(3).startVel, 1.0);
    EXPECT_EQ(AxisAct(5).linkGroupId.load(), 3);
    EXPECT_EQ(AxisAct(7).linkGroupId.load(), 999);  // not a member of the group move

    // The compare mode is filed per axis.
    api::RecordCompareMode(2, CM_DATA);
    EXPECT_EQ(AxisAct(2).compareMode.load(), CM_DATA);
}
