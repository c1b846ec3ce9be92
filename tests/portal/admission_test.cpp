// Admission checks: support by card type, the busy test of an axis, and each
// CHK_* check's refusals with their texts, modules, numbers and identifiers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/admission.h"
#include "portal_fixture.h"

using namespace tkx;
using namespace tkx::core;
using namespace tkx::api;
using test::Line;
using test::LogLine;

namespace {

// TKXA at dial 0 (axes 1-4), TKXD variant at dial 1 (axes 5-12), TKXE at dial 2.
class AdmissionTest : public test::PortalTest {
protected:
    // Card numbers passed to CardAct, PokeCard and the card-level checks count from 1 in dial
    // order, so card 2 is the type-57 card that holds axes 6 and 7, and card 3 is the type-22
    // card.
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(57, 1),
                sim::CardSpec::OfType(22, 2)};
    }
};

// The three types that refuse, and one that accepts (57: AdmissionTest).
class SupportTest : public test::PortalTest {
protected:
    // The first axes fix the axis counts: the type-20 card holds 4 axes (1-4), and the type-24 and
    // type-25 cards hold 8 each (5-12 and 13-20).
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(24, 1),
                sim::CardSpec::OfType(25, 2), sim::CardSpec::OfType(52, 3)};
    }
};

// These are the 22 codes that a restricting card type is expected to refuse. Every other code in
// kCommands must be accepted on the probed axis, and type 52 must accept all of them.
const std::set<uint32_t> kRestricted = {
    0x100e0000, 0x100f0000, 0x100f0001, 0x10220001, 0x10230001, 0x10240001,
    0x10270001, 0x10280001, 0x10340001, 0x10370001, 0x10380001, 0x10390001,
    0x103c0001, 0x103f0001, 0x10400001, 0x10420001, 0x10430001, 0x10440001,
    0x10490001, 0x104a0001, 0x104b0001, 0x104d0001,
};

// This value is the first field of every refusal line built with Line in the checks below.
constexpr uint32_t kChk = 0x1004;

}  // namespace

TEST_F(SupportTest, TypesTwentyTwentyFourAndTwentyFiveRefuseTheRestrictedCodes) {
    // First axis of each card: 1 (20), 5 (24), 13 (25), 21 (52).
    struct Card {
        int32_t axis;
        bool restricts;
    } cards[] = {{1, true}, {5, true}, {13, true}, {21, false}};
    // The test probes one axis per card and every code in the table, so each card type is checked
    // against all 102 codes.
    for (const Card& c : cards) {
        for (const CmdInfo& info : kCommands) {
            // Because && binds tighter than ?:, the expected answer is 0 only when the card
            // restricts and the code is in the set, and 1 otherwise. For example, CMD_ReadAxisINP
            // is expected to be refused on axis 1 but accepted on axis 21.
            const int32_t expected = c.restricts && kRestricted.count(info.code) ? 0 : 1;
            EXPECT_EQ(MCCP_IsCmdSupported(c.axis, info.code), expected)
                << info.name << " on axis " << c.axis;
        }
    }
    // Axis numbers 0 and 33 are expected to be refused even for CMD_SetOverride, a code that is
    // outside the restricted set.
    EXPECT_EQ(MCCP_IsCmdSupported(0, CMD_SetOverride), 0);
    EXPECT_EQ(MCCP_IsCmdSupported(33, CMD_SetOverride), 0);
    // The support query is expected to answer without any host access: the journal stays empty
    // across every call above.
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(AdmissionTest, TheTkxdVariantSupportsEveryCode) {
    for (const CmdInfo& info : kCommands) EXPECT_EQ(MCCP_IsCmdSupported(12, info.code), 1) << info.name;
}

TEST_F(AdmissionTest, AxisBusyFromBytesHandwheelAndMotion) {
    struct Case {
        const char* name;
        // Each setup puts one cause in place. Every case after the first starts from the state
        // that the previous iteration restored, and the first case starts from the fixture.
        std::function<void()> setup;
        // The expected value is 1 when the cause holds axis 6 and 0 otherwise. The stop and
        // out-mode bytes, a handwheel bound to axis 7, and other handwheel register bits all leave
        // axis 6 free.
        uint32_t flag;
    } cases[] = {
        {"free and standing", [] {}, 0},
        {"set-position byte", [] { AxisAct(6).busy[AB_SET_POSITION].store(1); }, 1},
        {"linear relative byte", [] { AxisAct(6).busy[AB_LINEAR_RELATIVE].store(1); }, 1},
        {"stop byte does not count", [] { AxisAct(6).busy[AB_STOP].store(1); }, 0},
        {"out-mode byte does not count", [] { AxisAct(6).busy[AB_OUT_MODE].store(1); }, 0},
        {"handwheel set-up on the card", [] { CardAct(2).busy[CB_HANDWHEEL].store(1); }, 1},
        {"handwheel bound to the axis", [this] { BindHandwheel(6); }, 1},
        {"handwheel bound to another axis", [this] { BindHandwheel(7); }, 0},
        {"handwheel off, other bits", [this] { PokeCard(2, cardreg::kHandwheel, 0x2); }, 0},
        {"moving", [this] { SetStatus(6, 0); }, 1},
    };
    for (const Case& c : cases) {
        c.setup();
        // The flag is seeded with 7, a value no case expects. A call that left it untouched would
        // therefore fail even the cases that expect 0.
        uint32_t flag = 7;
        EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), 0) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
        // This undoes the case's setup before the next case. It clears the state, refills it from
        // the card list, marks axis 6 standing (status 1) and zeroes card 2's handwheel register,
        // so only one cause is active per case.
        MCCP_ResetState();
        test::FillState(cards_);
        SetStatus(6, 1);
        PokeCard(2, cardreg::kHandwheel, 0);
    }
    // None of these queries, whether busy or free, is expected to log a message.
    EXPECT_TRUE(Logged().empty());
}

TEST_F(AdmissionTest, AxisBusyStillTestsTheBytesWhenTheHandwheelCannotBeRead) {
    // While the read at 0x880 fails, the call returns -1. The flag is still written whenever the
    // busy bytes or the status show the axis held, and it is left alone otherwise.
    FailReads(1, 0x880);
    uint32_t flag = 7;
    EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), -1);
    EXPECT_EQ(flag, 7u);  // nothing known to hold the axis: not written
    // The home byte alone is enough to report busy, even though the other read failed.
    AxisAct(6).busy[AB_HOME].store(1);
    EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), -1);
    EXPECT_EQ(flag, 1u);
    AxisAct(6).busy[AB_HOME].store(0);
    flag = 0;
    SetStatus(6, 0);  // the status still tells a moving axis
    EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), -1);
    EXPECT_EQ(flag, 1u);

    // Without the status the register layer's result comes back.
    host_->ClearFaults();
    // After the first fault is cleared, a failing read at 0x13c makes the call return -2. The flag
    // stays at 0 until the axis is bound to the handwheel, which still sets it to 1, so this
    // failure does not skip the handwheel test.
    FailReads(1, 0x13c);
    flag = 0;
    EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), -2);
    EXPECT_EQ(flag, 0u);
    BindHandwheel(6);
    EXPECT_EQ(MCCP_IsAxisBusy(6, &flag), -2);
    EXPECT_EQ(flag, 1u);
}

// Every refusal: one message with its text, module, number and identifiers;
// every admission: none.
TEST_F(AdmissionTest, ChecksRefuseWithTheirMessagesAndAdmitSilently) {
    // These are the axis lists for the multi-axis checks. The count argument decides how many
    // entries are read, so the "no axes" case passes two with a count of 0.
    const int32_t one6[] = {6};
    const int32_t two[] = {5, 6};
    // Every refusal in this table returns -3. The second Line field is 2 for an unsupported axis
    // or card type and 13 for the other refusals. The standing-axis update case instead returns 1,
    // with a line whose leading fields are 2, 0 and 0.
    struct Case {
        const char* name;
        std::function<void()> setup;
        // The enable and logic cases show which half of the card is checked. Axis 4 is fourth on
        // card 1 and uses the low byte. Axis 9 is fifth on card 2 and uses the high byte. Axis 5
        // is first on card 2 and uses the low byte.
        std::function<int32_t()> check;
        int32_t result;
        std::vector<LogLine> log;
    } cases[] = {
        // CHK_Support
        {"support: INP on type 20", [] {}, [] { return CHK_Support(1, CMD_ReadAxisINP); }, -3,
         {Line(kChk, 2, CMD_ReadAxisINP, 0x10040023, "Not supported axis type")}},
        {"support: INP on type 57", [] {}, [] { return CHK_Support(6, CMD_ReadAxisINP); }, 0, {}},
        // CHK_InputEnable and CHK_InputLogic by card half
        {"enable: position 4, low byte", [] { CardAct(1).busy[CB_ENABLE_LOW].store(1); },
         [] { return CHK_InputEnable(4, CMD_EnableEl); }, -3,
         {Line(kChk, 13, CMD_EnableEl, 0x10040008, "Cmd run conflict")}},
        {"enable: position 4, high byte only", [] { CardAct(1).busy[CB_ENABLE_HIGH].store(1); },
         [] { return CHK_InputEnable(4, CMD_EnableEl); }, 0, {}},
        {"enable: position 5, high byte", [] { CardAct(2).busy[CB_ENABLE_HIGH].store(1); },
         [] { return CHK_InputEnable(9, CMD_EnableOrg); }, -3,
         {Line(kChk, 13, CMD_EnableOrg, 0x10040008, "Cmd run conflict")}},
        {"enable: position 5, low byte only", [] { CardAct(2).busy[CB_ENABLE_LOW].store(1); },
         [] { return CHK_InputEnable(9, CMD_EnableOrg); }, 0, {}},
        {"enable: alarm on type 20", [] {}, [] { return CHK_InputEnable(1, CMD_EnableAlm); }, -3,
         {Line(kChk, 2, CMD_EnableAlm, 0x10040008, "Not supported axis type")}},
        {"logic: position 1, low byte", [] { CardAct(2).busy[CB_LOGIC_LOW].store(1); },
         [] { return CHK_InputLogic(5, CMD_SetElLogic); }, -3,
         {Line(kChk, 13, CMD_SetElLogic, 0x1004000a, "Cmd run conflict")}},
        // CHK_Move and CHK_LinearMove
        {"move: moving axis", [this] { SetStatus(6, 0); },
         [&] { return CHK_Move(one6, 1, CMD_MoveAbsolute); }, -3,
         {Line(kChk, 13, CMD_MoveAbsolute, 0x1004000d, "Cmd run conflict")}},
        {"move: handwheel bound", [this] { BindHandwheel(6); },
         [&] { return CHK_Move(one6, 1, CMD_MoveRelative); }, -3,
         {Line(kChk, 13, CMD_MoveRelative, 0x1004000d, "Cmd run conflict")}},
        {"move: second of two busy", [] { AxisAct(6).busy[AB_HOME].store(1); },
         [&] { return CHK_Move(two, 2, CMD_MultiMove); }, -3,
         {Line(kChk, 13, CMD_MultiMove, 0x1004000d, "Cmd run conflict")}},
        {"move: standing axes", [] {}, [&] { return CHK_Move(two, 2, CMD_MultiMove); }, 0, {}},
        {"move: no axes", [] {}, [&] { return CHK_Move(two, 0, CMD_MultiMove); }, 0, {}},
        {"linear: moving axis", [this] { SetStatus(5, 0); },
         [&] { return CHK_LinearMove(two, 2, CMD_MoveLinear); }, -3,
         {Line(kChk, 13, CMD_MoveLinear, 0x1004000e, "Cmd run conflict")}},
        // CHK_Stop: only the handwheel refuses
        {"stop: moving axis", [this] { SetStatus(6, 0); },
         [&] { return CHK_Stop(one6, 1, CMD_ImmediateStop); }, 0, {}},
        {"stop: handwheel bound", [this] { BindHandwheel(6); },
         [&] { return CHK_Stop(one6, 1, CMD_ImmediateStop); }, -3,
         {Line(kChk, 13, CMD_ImmediateStop, 0x1004000f, "Cmd run conflict")}},
        {"stop: handwheel set-up on the card", [] { CardAct(2).busy[CB_HANDWHEEL].store(1); },
         [&] { return CHK_Stop(two, 2, CMD_MultiStop); }, -3,
         {Line(kChk, 13, CMD_MultiStop, 0x1004000f, "Cmd run conflict")}},
        {"stop: unreadable handwheel lets it pass",
         [this] {
             // The card's handwheel byte is set here, yet with the read at 0x880 failing, CHK_Stop
             // is expected to admit without a message. With a readable register, the same byte
             // refuses.
             CardAct(2).busy[CB_HANDWHEEL].store(1);
             FailReads(1, 0x880);
         },
         [&] { return CHK_Stop(one6, 1, CMD_Stop); }, 0, {}},
        // CHK_UpdatePosition
        {"update: standing axis", [] {}, [] { return CHK_UpdatePosition(6, 0); }, 1,
         {{2, 0, 0, test::Msg(CMD_UpdatePosition, 0x10040011, "Axis is standstill")}}},
        {"update: relative move, mode 1",
         [this] {
             // On a moving axis whose move kind is relative, update mode 1 is admitted, while mode
             // 0 is refused as a conflict.
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_RELATIVE);
         },
         [] { return CHK_UpdatePosition(6, 1); }, 0, {}},
        {"update: relative move, mode 0x101 as a byte",
         [this] {
             // Only the low byte of the mode is expected to count. 0x101 & 0xFF is 1, so this mode
             // is admitted like mode 1.
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_RELATIVE);
         },
         [] { return CHK_UpdatePosition(6, 0x101); }, 0, {}},
        {"update: relative move, mode 0",
         [this] {
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_RELATIVE);
         },
         [] { return CHK_UpdatePosition(6, 0); }, -3,
         {Line(kChk, 13, CMD_UpdatePosition, 0x10040011, "Cmd run conflict")}},
        {"update: own byte", [] { AxisAct(6).busy[AB_UPDATE_POSITION].store(1); },
         [] { return CHK_UpdatePosition(6, 0); }, -3,
         {Line(kChk, 13, CMD_UpdatePosition, 0x10040011, "Cmd run conflict")}},
        {"update: status all ones counts as moving",
         [this] {
             // A status of 0xFFFFFFFF is expected to act like 0 (moving). With an absolute move,
             // the update is therefore admitted rather than answered as standstill.
             SetStatus(6, 0xFFFFFFFF);
             AxisAct(6).moveKind.store(MK_ABSOLUTE);
         },
         [] { return CHK_UpdatePosition(6, 0); }, 0, {}},
        // CHK_Override and CHK_OverrideEx
        {"override: standing", [] {}, [] { return CHK_Override(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride, 0x10040012, "MoveLinear or standstill")}},
        {"override: linear move",
         [this] {
             // CHK_Override refuses an axis in a linear move with the same text it uses for a
             // standing axis. CHK_OverrideEx admits the linear move and refuses only homing.
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_LINEAR_ABSOLUTE);
         },
         [] { return CHK_Override(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride, 0x10040012, "MoveLinear or standstill")}},
        {"override ex: linear move",
         [this] {
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_LINEAR_ABSOLUTE);
         },
         [] { return CHK_OverrideEx(6); }, 0, {}},
        {"override ex: homing",
         [this] {
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_HOME);
         },
         [] { return CHK_OverrideEx(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride_ex, 0x10040012, "MoveLinear or standstill")}},
        {"override: S-curve",
         [this] {
             SetStatus(6, 0);
             // A read-back of 0x40 with an absolute move gives the S-curve refusal. The read-back
             // of 0 that the all-ones case sets is admitted.
             SetReadBack(6, 0x40);
             AxisAct(6).moveKind.store(MK_ABSOLUTE);
         },
         [] { return CHK_Override(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride, 0x10040012, "S-MoveType can't changespeed")}},
        {"override: read-back unreadable",
         [this] {
             SetStatus(6, 0);
             AxisAct(6).moveKind.store(MK_ABSOLUTE);
             // A failing read at 0x138 is still a -3 refusal under the same numbers, but it is
             // logged with its own text.
             FailReads(1, 0x138);
         },
         [] { return CHK_Override(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride, 0x10040012, "Read Reg14 Error")}},
        {"override: own byte", [] { AxisAct(6).busy[AB_OVERRIDE].store(1); },
         [] { return CHK_OverrideEx(6); }, -3,
         {Line(kChk, 13, CMD_SetOverride_ex, 0x10040012, "Cmd run conflict")}},
        {"override: status all ones counts as moving",
         [this] {
             SetStatus(6, 0xFFFFFFFF);
             SetReadBack(6, 0);
             AxisAct(6).moveKind.store(MK_ABSOLUTE);
         },
         [] { return CHK_Override(6); }, 0, {}},
        // Byte checks
        {"backlash: aux byte", [] { AxisAct(6).busy[AB_BACKLASH_AUX].store(1); },
         [] { return CHK_Backlash(6, CMD_StartBacklash); }, -3,
         {Line(kChk, 13, CMD_StartBacklash, 0x10040016, "Cmd run conflict")}},
        {"backlash: own byte", [] { AxisAct(6).busy[AB_BACKLASH].store(1); },
         [] { return CHK_Backlash(6, CMD_EndBacklash); }, -3,
         {Line(kChk, 13, CMD_EndBacklash, 0x10040016, "Cmd run conflict")}},
        {"pitch: enable byte", [] { AxisAct(6).busy[AB_PITCH_ENABLE].store(1); },
         [] { return CHK_PitchComp(6, CMD_SetAxisLJ); }, -3,
         {Line(kChk, 13, CMD_SetAxisLJ, 0x10040017, "Cmd run conflict")}},
        {"pitch: value byte", [] { AxisAct(6).busy[AB_PITCH_VALUE].store(1); },
         [] { return CHK_PitchValue(6, CMD_SetAxisLJValue); }, -3,
         {Line(kChk, 13, CMD_SetAxisLJValue, 0x10040018, "Cmd run conflict")}},
        {"handwheel: type 20", [] {}, [] { return CHK_Handwheel(2); }, -3,
         {Line(kChk, 2, CMD_SetHandwheelMode, 0x10040019, "Not supported axis type")}},
        {"handwheel: homing axis", [] { AxisAct(6).busy[AB_HOME].store(1); },
         [] { return CHK_Handwheel(6); }, -3,
         {Line(kChk, 13, CMD_SetHandwheelMode, 0x10040019, "Cmd run conflict")}},
        {"handwheel: set-up on the card", [] { CardAct(2).busy[CB_HANDWHEEL].store(1); },
         [] { return CHK_Handwheel(12); }, -3,
         {Line(kChk, 13, CMD_SetHandwheelMode, 0x10040019, "Cmd run conflict")}},
        {"handwheel: stopping axis", [] { AxisAct(6).busy[AB_STOP].store(1); },
         [] { return CHK_Handwheel(6); }, 0, {}},
        {"filter", [] { CardAct(3).busy[CB_INPUT_FILTER].store(1); },
         [] { return CHK_InputFilter(3); }, -3,
         {Line(kChk, 13, CMD_SetInputFilter, 0x10040024, "Cmd run conflict")}},
        {"output", [] { CardAct(1).busy[CB_OUTPUT].store(1); },
         [] { return CHK_Output(1, CMD_WriteByte); }, -3,
         {Line(kChk, 13, CMD_WriteByte, 0x1004001f, "Cmd run conflict")}},
        {"retain: input/output card", [] {}, [] { return CHK_Retain(3, 0x40250001); }, -3,
         {Line(kChk, 2, 0x40250001, 0x10040020, "Not supported card type")}},
        {"retain: clear running", [] { CardAct(2).busy[CB_RETAIN_CLEAR].store(1); },
         [] { return CHK_Retain(2, CMD_WriteRetainValue); }, -3,
         {Line(kChk, 13, CMD_WriteRetainValue, 0x10040020, "Cmd run conflict")}},
        {"retain: free", [] {}, [] { return CHK_Retain(2, CMD_WriteRetainValue); }, 0, {}},
    };
    // Every case starts from the same baseline: state cleared and refilled, axes 5 and 6 standing,
    // axis 6's read-back at 0, card 2's handwheel register zeroed and host faults cleared. A
    // case's setup is therefore its only difference.
    for (const Case& c : cases) {
        MCCP_ResetState();
        test::FillState(cards_);
        SetStatus(5, 1);
        SetStatus(6, 1);
        SetReadBack(6, 0);
        PokeCard(2, cardreg::kHandwheel, 0);
        host_->ClearFaults();
        c.setup();
        // This drops anything that the baseline or setup logged, so the comparison sees only the
        // check's own lines.
        ForgetLog();
        EXPECT_EQ(c.check(), c.result) << c.name;
        EXPECT_EQ(Logged(), c.log) << c.name;
    }
}

TEST_F(AdmissionTest, GroupStopLooksAtEachMembersMotionAndHandwheel) {
    // No members: admitted without a register read.
    EXPECT_EQ(CHK_GroupStop(2, CMD_GroupStop), 0);
    EXPECT_TRUE(host_->Journal().empty());

    const int32_t members[] = {6, 7};
    // This puts axes 6 and 7 in group 2. The state is not reset between the cases below, so each
    // case sets both statuses and move kinds itself.
    MCCP_SetGroupAxes(2, 2, members);
    struct Case {
        const char* name;
        // In every case, a moving member in a linear move is admitted, and one in a point move
        // refuses. An all-ones status on axis 7 leaves the answer taken from axis 6, while the
        // same status on axis 6 is refused.
        uint32_t status6, status7;
        uint32_t kind6, kind7;
        bool bind7;
        int32_t result;
    } cases[] = {
        {"both standing", 1, 1, MK_ABSOLUTE, MK_ABSOLUTE, false, 0},
        {"both in a linear move", 0, 0, MK_LINEAR_ABSOLUTE, MK_LINEAR_RELATIVE, false, 0},
        {"second in a point move", 1, 0, MK_NONE, MK_ABSOLUTE, false, -3},
        {"all ones keeps the first's answer (standing)", 1, 0xFFFFFFFF, MK_NONE, MK_ABSOLUTE, false, 0},
        {"all ones for the first: not standing", 0xFFFFFFFF, 1, MK_ABSOLUTE, MK_NONE, false, -3},
        {"handwheel bound to the second", 1, 1, MK_NONE, MK_NONE, true, -3},
    };
    for (const Case& c : cases) {
        SetStatus(6, c.status6);
        SetStatus(7, c.status7);
        AxisAct(6).moveKind.store(c.kind6);
        AxisAct(7).moveKind.store(c.kind7);
        // The binding persists across iterations, so the handwheel register is zeroed each time
        // before the one case that binds axis 7.
        PokeCard(2, cardreg::kHandwheel, 0);
        if (c.bind7) BindHandwheel(7);
        ForgetLog();
        EXPECT_EQ(CHK_GroupStop(2, CMD_GroupImmediateStop), c.result) << c.name;
        // A refusal is expected to log exactly one conflict line, with the number 0x10040010 and
        // the code passed to the call. An admission logs nothing.
        const std::vector<LogLine> expected =
            c.result != 0 ? std::vector<LogLine>{Line(kChk, 13, CMD_GroupImmediateStop, 0x10040010,
                                                      "Cmd run conflict")}
                          : std::vector<LogLine>{};
        EXPECT_EQ(Logged(), expected) << c.name;
    }
}
