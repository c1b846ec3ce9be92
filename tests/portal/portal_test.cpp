// The command portal on virtual cards: dispatch, the unknown-code answer, each
// inline leaf's register traffic in the card's journal, the stop handlers and
// the compensation codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "api/frame.h"
#include "core/compensation.h"
#include "portal_fixture.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;
using test::RegWrite;

namespace {

// Quiet NaN fed to handlers as a double parameter. Most cases below expect it to be refused as
// kPortalBadNumber, while the override case expects a register write of 2.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixture cards: TKXA at dial 0 (axes 1-4), TKXB at dial 1 (axes 5-12).
class PortalLeafTest : public test::PortalTest {
protected:
    // A block with recognisable bytes beyond what a leaf may write.
    static CmdBlock Patterned(uint32_t cmd, int32_t target) {
        CmdBlock b = MakeCmdBlock(cmd, target);
        // Every result byte starts as 0xA5. A word a handler leaves unwritten then reads
        // 0xA5A5A5A5, and a whole-block memcmp against a copy catches any stray write.
        std::memset(b.result, 0xA5, sizeof b.result);
        return b;
    }
    // Takes the caller's block so its result area can be inspected after the call. The overload
    // below builds a throwaway block for cases where only the return code matters.
    int32_t Run(CmdBlock& b) { return MCCP_CmdPortal(&b); }
    int32_t Run(uint32_t cmd, int32_t target) {
        CmdBlock b = MakeCmdBlock(cmd, target);
        return MCCP_CmdPortal(&b);
    }
    // The value written last to an axis register, with the number of writes to it.
    std::vector<uint32_t> WritesTo(int32_t axis, uint32_t reg) {
        // Collects, in journal order, every value written to this axis's register on the card that
        // holds the axis. back() is the last value and size() the number of writes; an axis with
        // no such write yields an empty vector.
        std::vector<uint32_t> out;
        for (const RegWrite& w : Writes())
            if (w.card == CardIndexOf(axis) && w.reg == AxisReg(axis, reg)) out.push_back(w.value);
        return out;
    }
};

// An input/output card after the two axis cards.
class PortalIoCardTest : public PortalLeafTest {
protected:
    // Adds a third card at dial 2. The counts test below expects 12 axes over 3 boards with 0 axes
    // on card 3, so this card adds no axis numbers.
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(24, 1),
                sim::CardSpec::OfType(22, 2)};
    }
};

// The codes this part of the core serves; the rest wait for their families.
const std::set<uint32_t> kServed = {
    CMD_SetOverride, CMD_ReadParameter, CMD_WriteParameter, CMD_ReadActualPosition,
    CMD_ReadActualVelocity, CMD_ReadStatus, CMD_ReadAxisInfo, CMD_Stop, CMD_ImmediateStop,
    CMD_SetPosition, CMD_UpdatePosition, CMD_SetBacklash, CMD_StartBacklash, CMD_EndBacklash,
    CMD_MultiStop, CMD_MultiImmediateStop, CMD_SetAxisLJ, CMD_SetAxisLJValue, CMD_SetOutMode,
    CMD_SetDir, CMD_SetEncoder, CMD_GetEncoder, CMD_WriteAxisRST, CMD_WriteAxisSERVEON,
    CMD_ReadAxisINP, CMD_ReadAxisSRDY, CMD_ReadProfile, CMD_ReadCurDir, CMD_ReadAxisStatus,
    CMD_SetMaxSpeed, CMD_SetOverride_ex, CMD_GroupStop, CMD_GroupImmediateStop,
    CMD_ReadVectorProfile, CMD_EnableSysAlm, CMD_SetSysAlmLogic, CMD_CheckSysAlarm, CMD_GetMaxAxe,
    CMD_GetBoardNum, CMD_GetAxis, CMD_CheckIC, CMD_KeepCardStatus, CMD_ReadAxisRST,
    CMD_ReadAxisSERVEON,
    // Single-axis moves and homing.
    CMD_MoveAbsolute, CMD_MoveRelative, CMD_MoveVelocity, CMD_HomeWithParameter,
    // Multi-axis moves and linear interpolation.
    CMD_MultiMove, CMD_MultiVelocity, CMD_MultiHome, CMD_MoveLinear, CMD_MoveLinearAbsolute,
    CMD_MoveLinearRelative,
    // Input signal configuration and encoder mode.
    CMD_EnableEl, CMD_EnableOrg, CMD_EnableAlm, CMD_SetElLogic, CMD_SetOrgLogic, CMD_SetAlmLogic,
    CMD_EnableServoInput, CMD_SetServoInputLogic, CMD_SetEncoderMode,
    // Position compare, touch probe and handwheel.
    CMD_ComparePulse, CMD_CompareData, CMD_CompareLinearPosition, CMD_CompareStop,
    CMD_ReadCompareStatus, CMD_SetCompareOutput, CMD_TouchProbe, CMD_AbortTrigger,
    CMD_ReadTouchProbeStatus, CMD_SetHandwheelMode_ex, CMD_SetHandwheelMode, CMD_GetHandwheelMode,
    // Card inputs and outputs, special inputs and filters.
    CMD_ReadDigitalInput, CMD_WriteDigitalOutput, CMD_ReadDigitalOutput, CMD_WriteByte,
    CMD_Reserved30050000, CMD_Reserved30060000, CMD_ReadAnalogInput, CMD_ReadByte,
    CMD_SetInputLogic, CMD_ReadOutputByte, CMD_ReadSpecialInput, CMD_ReadDigitalSpecialInput,
    CMD_SetInputFilter, CMD_SetSpecialInputFilter, CMD_ReadSpecialInputPhysicalStatus,
    CMD_ReadInputPhysicalStatus, CMD_ReadInputFilter, CMD_ReadSpecialInputFilter,
    // Retain memory.
    CMD_WriteRetainValue, CMD_ReadRetainValue, CMD_WriteProtectedRetainValue,
    CMD_ReadProtectedRetainValue, CMD_ClearRetainValue_ex, CMD_ClearProtectedRetainlValue_ex,
    CMD_Product_WriteRetainValue, CMD_Product_ReadRetainValue, CMD_Product_ClearRetainValue,
};

// A valid target for a code of the fixture.
int32_t ValidTarget(CmdTarget t) {
    // Axis 2 and card 1 both belong to the first card, group 1 is the lowest group number, and 2
    // serves as a member count. Targets of kind None or Unread receive 0.
    switch (t) {
        case CmdTarget::Axis: return 2;
        case CmdTarget::Count: return 2;
        case CmdTarget::Group: return 1;
        case CmdTarget::Card: return 1;
        case CmdTarget::None:
        case CmdTarget::Unread: return 0;
    }
    // Reached only for a value outside the listed enumerators, which then also gets 0.
    return 0;
}

}  // namespace

// ---- Dispatch ----------------------------------------------------------------------

TEST_F(PortalLeafTest, ServedCodesAreExactlyThoseOfTheCoreAndCompensation) {
    // Built from the command table rather than from kServed. A code the portal serves that the
    // list lacks, or the reverse, shows up as a set difference.
    std::set<uint32_t> served;
    for (const CmdInfo& c : kCommands)
        if (MCCP_IsCmdServed(c.code)) served.insert(c.code);
    EXPECT_EQ(served, kServed);
    // Pins the number of served codes at 102, so serving another code requires changing both the
    // list and this count.
    EXPECT_EQ(served.size(), 102u);
}

TEST_F(PortalLeafTest, UnknownAndNotYetServedCodesAnswerMinus3WithTheBlockUnchanged) {
    // Five codes absent from the table, including 0 and all ones, plus every table code the portal
    // does not serve.
    std::vector<uint32_t> codes = {0x12345678, 0, 0x10040000, 0x10010001, 0xFFFFFFFF};
    for (const CmdInfo& c : kCommands)
        if (!kServed.count(c.code)) codes.push_back(c.code);
    // Only the five literals may remain, so this check also asserts that every code in kCommands
    // is served. A new unserved table code fails here first.
    ASSERT_EQ(codes.size(), 5u);
    for (uint32_t code : codes) {
        const int i = CmdIndex(code);
        // Codes outside the table (CmdIndex below 0) get target 1. Table codes get a target their
        // kind accepts, so the -3 cannot come from a bad target.
        CmdBlock b = Patterned(code, i < 0 ? 1 : ValidTarget(kCommands[i].target));
        // Fills the parameter area with k*7 bytes so the memcmp below shows that neither the
        // parameters nor the result were touched.
        for (size_t k = 0; k < kCmdAreaBytes; ++k) b.param[k] = static_cast<uint8_t>(k * 7);
        const CmdBlock before = b;
        ForgetLog();
        EXPECT_EQ(Run(b), -3) << std::hex << code;
        EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0) << std::hex << code;
        // Each unknown code logs exactly one line carrying the code itself, which is why the log
        // is forgotten before each run.
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1003, 0, code, 0x10030003,
                                                      "NonExistent Cmdcode")})
            << std::hex << code;
    }
    // Checked once after the loop: no code of the list caused any register read or write.
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(PortalLeafTest, AHomeWithParameterBlockCarriesItsDoublesAt12And28) {
    // The homing handler reads the unaligned doubles where the export puts
    // them: homePos at 0, mode at 8, switchVel at 12, acceleration at 28.
    CmdBlock b = MakeCmdBlock(CMD_HomeWithParameter, 3);
    // Offsets 12 and 28 are not multiples of 8, so these doubles sit unaligned inside the
    // parameter area.
    b.SetParamF64(0, -250.0);
    b.SetParamU32(8, 1);
    b.SetParamF64(12, -800.5);
    b.SetParamF64(20, 0.0);
    b.SetParamF64(28, 25000.0);
    // memcpy reads the doubles at the unaligned offsets without an unaligned pointer access. This
    // proves SetParamF64 put the bytes at 12 and 28 before the handler runs.
    double raw12, raw28;
    std::memcpy(&raw12, b.param + 12, sizeof raw12);
    std::memcpy(&raw28, b.param + 28, sizeof raw28);
    EXPECT_EQ(raw12, -800.5);
    EXPECT_EQ(raw28, 25000.0);
    EXPECT_EQ(Run(b), 0);
    EXPECT_EQ(AxisShd(3).homePosition, -250.0);
    EXPECT_EQ(AxisShd(3).moveDir, kMoveBackward);
    EXPECT_EQ(AxisShd(3).homingActive.load(), 1);
    // Mode 1: home-mode bit 22 inverted against the read-back 0.
    EXPECT_EQ(AxisShd(3).reg[kCommandIndex] & (cmdbit::kHomeMode0 | cmdbit::kHomeMode1), 0u);
    EXPECT_NE(host_->CommandState(0, 3) & cmdbit::kHomeMode0, 0u);
}

// Each case pairs a code with a target outside its kind's range. Axes 0 and 13 fall outside 1-12,
// counts 0 and 9, groups 0 and 17, and card 3 when only two cards exist; the rest are negative or
// far too large.
TEST_F(PortalLeafTest, ATargetThatIsNoValidNumberIsABadNumberWithoutTraffic) {
    struct Case {
        uint32_t cmd;
        int32_t target;
    } cases[] = {
        {CMD_ReadActualPosition, 0}, {CMD_ReadActualPosition, 13}, {CMD_SetOutMode, -1},
        {CMD_MultiStop, 0},          {CMD_MultiStop, 9},           {CMD_MultiImmediateStop, -4},
        {CMD_GroupStop, 0},          {CMD_GroupStop, 17},          {CMD_CheckIC, 3},
        {CMD_KeepCardStatus, 0},     {CMD_ReadAxisRST, 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(c.cmd, c.target), kPortalBadNumber) << std::hex << c.cmd << " " << std::dec << c.target;
    // No case leaves traffic in the journal, so the range check comes before any register access.
    EXPECT_TRUE(host_->Journal().empty());
    // A null block is answered -3 like an unknown code, not with kPortalBadNumber.
    EXPECT_EQ(MCCP_CmdPortal(nullptr), -3);
}

// ---- Override and parameters --------------------------------------------------------

TEST_F(PortalLeafTest, OverrideWritesItsShareOfTheProfileVelocityInSpeedSteps) {
    // With the profile velocity at 50 units, 100 % writes 50 speed steps and 200 % writes 100,
    // while 0 % writes 0. A 1 % share (half a step), a zero speed unit and NaN all expect 2.
    const double unit = 1007.080078125 / 4;
    struct Case {
        uint32_t cmd;
        double percent;
        double unit;
        uint32_t written;
    } cases[] = {
        {CMD_SetOverride, 100.0, unit, 50},   {CMD_SetOverride, 1.0, unit, 2},
        {CMD_SetOverride, 0.0, unit, 0},      {CMD_SetOverride_ex, 100.0, unit, 50},
        {CMD_SetOverride_ex, 200.0, unit, 100}, {CMD_SetOverride, 100.0, 0.0, 2},
        {CMD_SetOverride, kNaN, unit, 2},
    };
    for (const Case& c : cases) {
        // Both values are set again each round because one case sets the unit to 0. The velocity
        // stays 50 * unit from the outer constant, not from c.unit.
        AxisShd(2).speedUnit = c.unit;
        AxisCfg(2).profile.vel = 50 * unit;
        // Clears the journal so Writes() holds only this call's traffic. Every case expects one
        // write to card 0, the card holding axis 2.
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(c.cmd, 2);
        b.SetParamF64(0, c.percent);
        EXPECT_EQ(Run(b), 0);
        EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x154, c.written}}))
            << c.percent << " % at unit " << c.unit;
    }
}

TEST_F(PortalLeafTest, ReadParameterAnswersMaxStartVelocityAndCounterAndIgnoresOthers) {
    // Poke takes the zero-based card index, so 1 is the second card, which holds axis 7. -5 is
    // stored as its 32-bit two's complement.
    ASSERT_TRUE(host_->Poke(1, AxisReg(7, axreg::kPosition), static_cast<uint32_t>(-5)));
    struct Case {
        uint32_t number;
        double value;
    } cases[] = {{9, 100000.0}, {20, 1.0}, {18, -5.0}};
    for (const Case& c : cases) {
        CmdBlock b = Patterned(CMD_ReadParameter, 7);
        b.SetParamU32(0, c.number);
        EXPECT_EQ(Run(b), 0);
        EXPECT_EQ(b.ResultF64(0), c.value) << c.number;
    }
    // The journal collects reads over all three cases, and only one read appears.
    EXPECT_EQ(ReadRegs(), std::vector<uint32_t>{0x228});  // only parameter 18 reads the card

    // Parameter 7: 0 and the result area untouched.
    host_->ClearJournal();
    // An unknown parameter number returns 0 yet writes no result, which the 0xA5 pattern makes
    // visible.
    CmdBlock b = Patterned(CMD_ReadParameter, 7);
    b.SetParamU32(0, 7);
    const CmdBlock before = b;
    EXPECT_EQ(Run(b), 0);
    EXPECT_EQ(std::memcmp(b.result, before.result, sizeof b.result), 0);
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(PortalLeafTest, WriteParameterAndSetMaxSpeedStoreFiniteSpeedsOnly) {
    // Places the parameter number as u32 at offset 0 and the value as a double at offset 4,
    // matching the read test's layout.
    auto write = [&](uint32_t number, double v) {
        CmdBlock b = MakeCmdBlock(CMD_WriteParameter, 3);
        b.SetParamU32(0, number);
        b.SetParamF64(4, v);
        return Run(b);
    };
    EXPECT_EQ(write(9, 5000.0), 0);
    EXPECT_EQ(write(20, 12.5), 0);
    // Parameter 18 is read only and parameter 7 is not stored. Both return 0 and change neither
    // stored speed.
    EXPECT_EQ(write(18, 1.0), 0);  // read only: nothing changes
    EXPECT_EQ(write(7, 1.0), 0);
    EXPECT_EQ(AxisCfg(3).profile.maxVel, 5000.0);
    EXPECT_EQ(AxisCfg(3).profile.startVel, 12.5);
    // A non-finite speed is refused before storing, so the values from the first two calls
    // survive.
    EXPECT_EQ(write(9, kNaN), kPortalBadNumber);
    EXPECT_EQ(write(20, std::numeric_limits<double>::infinity()), kPortalBadNumber);
    EXPECT_EQ(AxisCfg(3).profile.maxVel, 5000.0);
    EXPECT_EQ(AxisCfg(3).profile.startVel, 12.5);

    // SetMaxSpeed has no number word; its double sits at offset 0.
    CmdBlock b = MakeCmdBlock(CMD_SetMaxSpeed, 3);
    b.SetParamF64(0, 777.0);
    EXPECT_EQ(Run(b), 0);
    EXPECT_EQ(AxisCfg(3).profile.maxVel, 777.0);
    // All writes of this test change only the configuration, never a card register.
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(PortalLeafTest, ReadProfileAndVectorProfileAnswerTheirFiveValues) {
    // Six profile values are set, but the reads return only the first five, 8 bytes apart. The
    // sixth (9.0 here, 50.0 for the group) never appears in a result.
    AxisCfg(4).profile = MotionProfile{2.0, 300.0, 4000.0, 5000.0, 6.0, 9.0};
    CmdBlock b = MakeCmdBlock(CMD_ReadProfile, 4);
    ASSERT_EQ(Run(b), 0);
    const double axis[] = {2.0, 300.0, 4000.0, 5000.0, 6.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.ResultF64(8 * i), axis[i]) << i;

    // Group 5 is set directly through the core, not through the portal, before it is read.
    MCCP_SetGroupProfile(5, MotionProfile{1.5, 10.0, 20.0, 30.0, 40.0, 50.0});
    CmdBlock g = MakeCmdBlock(CMD_ReadVectorProfile, 5);
    ASSERT_EQ(Run(g), 0);
    const double group[] = {1.5, 10.0, 20.0, 30.0, 40.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.ResultF64(8 * i), group[i]) << i;
    // Right after the reset a group reads start velocity 1.0 and zeros.
    CmdBlock fresh = MakeCmdBlock(CMD_ReadVectorProfile, 1);
    ASSERT_EQ(Run(fresh), 0);
    EXPECT_EQ(fresh.ResultF64(0), 1.0);
    EXPECT_EQ(fresh.ResultF64(8), 0.0);
}

// ---- Position, velocity and status ------------------------------------------------------

TEST_F(PortalLeafTest, ActualPositionIsTheSignedCounterPlusTheOffset) {
    // Counter -1000 plus offset 0.5 gives -999.5. The raw register is taken as a signed 32-bit
    // count before the offset is added.
    ASSERT_TRUE(host_->Poke(0, AxisReg(2, axreg::kPosition), static_cast<uint32_t>(-1000)));
    AxisShd(2).positionOffset = 0.5;
    CmdBlock b = MakeCmdBlock(CMD_ReadActualPosition, 2);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(b.ResultF64(0), -999.5);
    // Exactly one read, of the position register poked above.
    EXPECT_EQ(ReadRegs(), std::vector<uint32_t>{0x128});

    // When that single read fails, the call returns -1.
    FailReads(0, 0x128);
    EXPECT_EQ(Run(CMD_ReadActualPosition, 2), -1);
}

TEST_F(PortalLeafTest, ActualVelocityIsSignedByTheDirectionBit) {
    // speedUnit scales the raw step count: 100 steps at 2.0 gives 200.
    AxisShd(1).speedUnit = 2.0;
    struct Case {
        int32_t steps;
        uint32_t status;
        double velocity;
    } cases[] = {
        {100, 0x0, 200.0}, {100, 0x40, -200.0}, {0, 0x40, 0.0}, {-3, 0x0, -6.0},
    };
    // Status bit 0x40 flips the sign, so 100 steps becomes -200. A negative raw count with the bit
    // clear stays negative (-3 gives -6), and 0 stays 0 either way.
    for (const Case& c : cases) {
        SetPlain(1, axreg::kActualSpeed, static_cast<uint32_t>(c.steps));
        SetStatus(1, c.status);
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(CMD_ReadActualVelocity, 1);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(b.ResultF64(0), c.velocity) << c.steps << " " << c.status;
        // Two reads per call in this order, with nothing written.
        EXPECT_EQ(ReadRegs(), (std::vector<uint32_t>{0x2c, 0x3c}));
    }
}

TEST_F(PortalLeafTest, ReadStatusPlacesTheStatusWordBitsInItsSevenWords) {
    // Result words w0..w6 carry status-word bits 6, -, 5, 0, 3, 4, 2.
    struct Case {
        const char* name;
        uint32_t readBack, status;
        int busyByte;  // AxisBusy index set during the call, or -1
        bool bound;
        std::vector<uint32_t> words;
    } cases[] = {
        {"standing after a move", 0, 0x1, -1, false, {0, 0, 0, 0, 0, 1, 0}},
        {"velocity move", 0x20, 0x0, -1, false, {1, 0, 0, 0, 0, 0, 0}},
        {"point move", 0x0, 0x0, -1, false, {0, 0, 1, 0, 0, 0, 0}},
        {"homing", 0x1000000, 0x0, -1, false, {0, 0, 1, 0, 1, 0, 0}},
        {"stop in progress", 0x10, 0x0, -1, false, {0, 0, 1, 0, 0, 0, 1}},
        {"stop busy byte on a standing axis", 0, 0x1, AB_STOP, false, {0, 0, 0, 0, 0, 1, 1}},
        {"move busy byte on a standing axis", 0, 0x1, AB_MOVE_ABSOLUTE, false, {0, 0, 1, 0, 0, 0, 0}},
        {"velocity busy byte", 0, 0x1, AB_MOVE_VELOCITY, false, {1, 0, 0, 0, 0, 0, 0}},
        {"error stop", 0, 0x8001, -1, false, {0, 0, 0, 1, 0, 1, 0}},
        {"handwheel drives the standing axis", 0, 0x1, -1, true, {0, 0, 0, 0, 0, 0, 0}},
    };
    // The table shows a busy byte acting like the read-back. AB_MOVE_VELOCITY on a standing axis
    // gives the same words as read-back 0x20, AB_STOP adds w6, and a bound handwheel clears the w5
    // a standing axis shows otherwise.
    for (const Case& c : cases) {
        SetReadBack(6, c.readBack);
        SetStatus(6, c.status);
        // The handwheel register is cleared every round so a binding from an earlier case cannot
        // carry over. BindHandwheel then sets it only for the case that needs it.
        PokeCard(2, cardreg::kHandwheel, 0);
        if (c.bound) BindHandwheel(6);
        // Busy bytes are set directly on the action record for the duration of the call and reset
        // after the check, so the next case starts idle.
        if (c.busyByte >= 0) AxisAct(6).busy[c.busyByte].store(1);
        // Because of the pattern, all seven words must be written for the comparison to pass; a
        // skipped word would read 0xA5A5A5A5.
        CmdBlock b = Patterned(CMD_ReadStatus, 6);
        EXPECT_EQ(Run(b), 0) << c.name;
        std::vector<uint32_t> words;
        for (size_t w = 0; w < 7; ++w) words.push_back(b.ResultWord(w));
        EXPECT_EQ(words, c.words) << c.name;
        if (c.busyByte >= 0) AxisAct(6).busy[c.busyByte].store(0);
    }
}

TEST_F(PortalLeafTest, StatusThatCannotBeReadIsAFailureNotAllZeros) {
    // Status register, both reads: -1. The handwheel register: -1 as well.
    for (uint32_t reg : {0x13cu, 0x880u}) {
        // For each register in turn, a failing read on card 1 makes the whole call fail. The block
        // stays byte-for-byte unchanged, so no partial result is returned.
        const int id = FailReads(1, reg);
        CmdBlock b = Patterned(CMD_ReadStatus, 6);
        const CmdBlock before = b;
        EXPECT_EQ(Run(b), -1) << std::hex << reg;
        EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
        host_->RemoveFault(id);
    }
    // Only the second read of the status fails.
    sim::Fault f;
    // This fault lets the first matching read through (skip 1) and fails the next one. The status
    // register is read twice, and the second read is checked too.
    f.card = 1;
    f.command = sim::kIoReadReg;
    f.reg = 0x13c;
    f.skip = 1;
    host_->AddFault(f);
    EXPECT_EQ(Run(CMD_ReadStatus, 6), -1);
    host_->ClearFaults();
    // A failed read-back alone is not looked at.
    FailReads(1, 0x138);
    EXPECT_EQ(Run(CMD_ReadStatus, 6), 0);
}

TEST_F(PortalLeafTest, ReadAxisInfoDecodesTheInputsAndFailsWithoutTheStatus) {
    // Status bits 18, 21 and 23 plus the homeDone flag yield the nine words below, all of them
    // written since the block started as 0xA5.
    SetStatus(3, (1u << 18) | (1u << 21) | (1u << 23));
    AxisAct(3).homeDone.store(1);
    CmdBlock b = Patterned(CMD_ReadAxisInfo, 3);
    ASSERT_EQ(Run(b), 0);
    std::vector<uint32_t> words;
    for (size_t w = 0; w < 9; ++w) words.push_back(b.ResultWord(w));
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 0, 1, 1, 1, 0, 0, 0, 0}));
    // Read-back first, then status, both on card 0; axis 3 is the third axis there, hence 0x2xx.
    EXPECT_EQ(ReadRegs(), (std::vector<uint32_t>{0x238, 0x23c}));

    // Without the status the call fails; without the read-back it succeeds.
    FailReads(0, 0x23c);
    EXPECT_EQ(Run(CMD_ReadAxisInfo, 3), -1);
    host_->ClearFaults();
    FailReads(0, 0x238);  // the unused read-back may fail
    EXPECT_EQ(Run(CMD_ReadAxisInfo, 3), 0);
}

TEST_F(PortalLeafTest, CurrentDirectionAndRawStatus) {
    struct Case {
        uint32_t status;
        int32_t dir;
    } cases[] = {{0x1, 0}, {0x41, 0}, {0x0, 1}, {0x40, -1}};
    // Bit 0 gives 0 whatever bit 6 says. Otherwise, bit 6 clear means 1 and bit 6 set means -1.
    for (const Case& c : cases) {
        SetStatus(9, c.status);
        CmdBlock b = MakeCmdBlock(CMD_ReadCurDir, 9);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(b.ResultI32(0), c.dir) << c.status;
    }
    SetStatus(9, 0x00C00001);
    CmdBlock s = MakeCmdBlock(CMD_ReadAxisStatus, 9);
    ASSERT_EQ(Run(s), 0);
    // ReadAxisStatus returns the status word as read, all 32 bits.
    EXPECT_EQ(s.ResultWord(0), 0x00C00001u);
    // An all-ones status is answered -1 and leaves the result word at its 0xA5 pattern.
    SetStatus(9, 0xFFFFFFFF);
    CmdBlock bad = Patterned(CMD_ReadAxisStatus, 9);
    EXPECT_EQ(Run(bad), -1);
    EXPECT_EQ(bad.ResultWord(0), 0xA5A5A5A5u);
}

// ---- Position counter and on-the-fly target ---------------------------------------------

TEST_F(PortalLeafTest, SetPositionWritesTheTruncatedCounterOnAPlainAxis) {
    // The selector word 1 goes at offset 0 and the position double at 4. Values truncate toward
    // zero (1234.9 to 1234, -0.5 to 0). -2147483648 still fits int32 and is written as 0x80000000,
    // while 3e9 and NaN fail with no write.
    struct Case {
        double position;
        int32_t result;
        std::vector<RegWrite> writes;
    } cases[] = {
        {1234.9, 0, {{0, 0x128, 1234}}},
        {-0.5, 0, {{0, 0x128, 0}}},
        {-2147483648.0, 0, {{0, 0x128, 0x80000000}}},
        {3e9, kPortalBadNumber, {}},
        {kNaN, kPortalBadNumber, {}},
    };
    for (const Case& c : cases) {
        // Cleared per case so an empty expected list really means no write.
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(CMD_SetPosition, 2);
        b.SetParamU32(0, 1);
        b.SetParamF64(4, c.position);
        EXPECT_EQ(Run(b), c.result) << c.position;
        EXPECT_EQ(Writes(), c.writes) << c.position;
    }
}

TEST_F(PortalLeafTest, SetPositionOnACompensatedAxisMovesTheOffset) {
    // With pitch compensation on, SetPosition leaves the counter alone and stores the position as
    // an offset instead.
    AxisCfg(2).pitchEnabled = 1;
    CmdBlock b = MakeCmdBlock(CMD_SetPosition, 2);
    b.SetParamU32(0, 1);
    b.SetParamF64(4, 250.0);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(AxisShd(2).positionOffset, 250.0);
    EXPECT_TRUE(Writes().empty());

    // Selector 0: the offset from the logical position (counter 100 here).
    ASSERT_TRUE(host_->Poke(0, 0x128, 100));
    b.SetParamU32(0, 0);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(AxisShd(2).positionOffset, 150.0);
    EXPECT_TRUE(Writes().empty());
    FailReads(0, 0x128);
    EXPECT_EQ(Run(b), -1);
}

TEST_F(PortalLeafTest, UpdatePositionOnAPlainAxisWritesTheTargetThenFilesIt) {
    // Relative mode adds this last position. Mode 1 with 500 writes 1500, and -2000.7 + 1000 =
    // -1000.7 truncates to -1000.
    AxisShd(5).lastPosition = 1000.0;
    struct Case {
        uint32_t mode;
        double position;
        uint8_t sCurve;
        uint32_t written;
        uint8_t pending;
    } cases[] = {
        {0, 500.0, 0, 500, 0},
        {1, 500.0, 0, 1500, 0},
        {1, -2000.7, 0, static_cast<uint32_t>(-1000), 0},
        {0, 42.0, 1, 42, 1},
    };
    for (const Case& c : cases) {
        // The global flag is reset each round so its value shows only what this call set. Only the
        // case with sCurveActive 1 sets it together with the axis's own pending flag.
        g_bPendingUpdate.store(0);
        host_->ClearJournal();
        AxisShd(5).sCurveActive = c.sCurve;
        CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, 5);
        b.SetParamU32(0, c.mode);
        b.SetParamF64(4, c.position);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x50, c.written}}));
        EXPECT_EQ(AxisShd(5).updatePending.load(), c.pending);
        EXPECT_EQ(g_bPendingUpdate.load(), c.pending);
        // pendingTarget holds the untruncated absolute target in every case, even when nothing is
        // pending: 1000 + position in mode 1, the position itself in mode 0.
        EXPECT_EQ(AxisShd(5).pendingTarget, (c.mode == 1 ? 1000.0 : 0.0) + c.position);
    }
}

TEST_F(PortalLeafTest, AFailedTargetWriteLeavesTheEarlierPendingChange) {
    AxisShd(5).sCurveActive = 0;
    AxisShd(5).updatePending.store(1);
    AxisShd(5).pendingTarget = 777.0;
    g_bPendingUpdate.store(1);
    // The target write fails, and the call returns -1 without touching the pending state set up
    // above.
    FailWrites(1, 0x50);
    CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, 5);
    b.SetParamF64(4, 10.0);
    EXPECT_EQ(Run(b), -1);
    EXPECT_EQ(AxisShd(5).updatePending.load(), 1);
    EXPECT_EQ(AxisShd(5).pendingTarget, 777.0);
    EXPECT_EQ(g_bPendingUpdate.load(), 1u);
}

TEST_F(PortalLeafTest, UpdatePositionOnACompensatedAxisAddsTheCompensation) {
    // Table from 0 in steps of 1000: 0, 4, 10; the move started at 1000.
    AxisConfig& cfg = AxisCfg(5);
    // Spacing 1000 with three points puts 0 at 0, 4 at 1000 and 10 at 2000. The relative target
    // 1000 + 500 = 1500 lies midway between the last two, hence the 7 added on the card.
    cfg.pitchEnabled = 1;
    cfg.pitchSpacing = 1000.0;
    cfg.pitchPoints = 3;
    cfg.pitchPos[0] = 0.0;
    cfg.pitchPos[1] = 4.0;
    cfg.pitchPos[2] = 10.0;
    AxisShd(5).lastPosition = 1000.0;
    CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, 5);
    b.SetParamU32(0, 1);
    b.SetParamF64(4, 500.0);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x50, 1507}}));  // 1500 + 7
    // The shadow keeps the uncompensated target; only the card register receives the corrected
    // one.
    EXPECT_EQ(AxisShd(5).pendingTarget, 1500.0);
}

// ---- Command-word rewrites and the stops --------------------------------------------------

TEST_F(PortalLeafTest, SingleBitRewritesCopyOrInvertTheirBit) {
    // Axis 10 is the sixth axis of card 1, so its read-back and command word are 0x538 and 0x560,
    // 0x500 above axis 1's 0x38 and 0x60 in the stop test. For out mode and direction, the written
    // word carries only the rewritten bit (0x1FF gives 0x100).
    struct Case {
        const char* name;
        uint32_t cmd;
        int32_t value;
        uint32_t readBack;
        uint32_t written;
    } cases[] = {
        {"out mode 1 copies bit 8", CMD_SetOutMode, 1, 0x1FF, 0x100},
        {"out mode 0 inverts bit 8", CMD_SetOutMode, 0, 0x100, 0},
        {"out mode 2 inverts bit 8", CMD_SetOutMode, 2, 0x0, 0x100},
        {"direction 1 copies bit 7", CMD_SetDir, 1, 0x80, 0x80},
        {"direction -1 inverts bit 7", CMD_SetDir, -1, 0x0, 0x80},
        {"direction -1 inverts a set bit 7", CMD_SetDir, -1, 0xFF, 0},
        {"immediate stop on 0x83", CMD_ImmediateStop, 0, 0x83, 0x0},
        {"immediate stop on 0x81", CMD_ImmediateStop, 0, 0x81, 0x2},
        {"decelerating stop on 0x12", CMD_Stop, 0, 0x12, 0x2},
        {"decelerating stop on 0", CMD_Stop, 0, 0x0, 0x10},
    };
    for (const Case& c : cases) {
        SetReadBack(10, c.readBack);
        // Preset to several bits, so the check afterwards shows the handler sets the mask to bit
        // 24 alone instead of adding to it.
        AxisShd(10).dirtyMask = 0x1F;
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(c.cmd, 10);
        b.SetParamI32(0, c.value);
        EXPECT_EQ(Run(b), 0) << c.name;
        EXPECT_EQ(ReadRegs(), std::vector<uint32_t>{0x538}) << c.name;
        EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x560, c.written}})) << c.name;
        // The written word is also kept in shadow slot 24.
        EXPECT_EQ(AxisShd(10).reg[24], c.written) << c.name;
        EXPECT_EQ(AxisShd(10).dirtyMask, 1u << 24) << c.name;
    }
}

TEST_F(PortalLeafTest, StopsFailWhenTheReadBackCannotBeRead) {
    // Axis 1 is the first axis of card 0. When its read-back fails, neither stop writes anything.
    FailReads(0, 0x38);
    EXPECT_EQ(Run(CMD_Stop, 1), -1);
    EXPECT_EQ(Run(CMD_ImmediateStop, 1), -1);
    EXPECT_TRUE(Writes().empty());
    CmdBlock b = MakeCmdBlock(CMD_Stop, 1);
    host_->ClearFaults();
    FailWrites(0, 0x60);
    // The stop handlers are also called directly with a failing command-word write, and both
    // report -1. A null block gives -1 here, where the portal gives -3.
    EXPECT_EQ(MCCP_Stop(&b), -1);
    EXPECT_EQ(MCCP_ImmediateStop(&b), -1);
    EXPECT_EQ(MCCP_Stop(nullptr), -1);
}

TEST_F(PortalLeafTest, AMultiAxisStopWhoseSecondMemberFailsStillStopsTheThird) {
    // Count 3 with members 2, 3 and 6. Axis 3's write fails, but axes 2 and 6 are still written in
    // member order, and the call returns -1.
    for (uint32_t cmd : {CMD_MultiStop, CMD_MultiImmediateStop}) {
        host_->ClearFaults();
        host_->ClearJournal();
        const int id = FailWrites(0, 0x260);  // axis 3's command word
        CmdBlock b = MakeCmdBlock(cmd, 3);
        b.SetParamI32(0, 2);
        b.SetParamI32(4, 3);
        b.SetParamI32(8, 6);
        EXPECT_EQ(Run(b), -1);
        // With the read-back at 0, a decelerating stop writes 0x10 and an immediate stop 0x2,
        // matching the single-axis cases.
        const uint32_t word = cmd == CMD_MultiStop ? 0x10 : 0x2;
        EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x160, word}, {1, 0x160, word}}));
        host_->RemoveFault(id);
    }
    // A member that is no axis fails; the others are stopped.
    host_->ClearJournal();
    // Count 2 with member 40, which is no axis, followed by axis 1. The bad member makes the
    // result -1, but axis 1 still gets its stop.
    CmdBlock b = MakeCmdBlock(CMD_MultiImmediateStop, 2);
    b.SetParamI32(0, 40);
    b.SetParamI32(4, 1);
    EXPECT_EQ(Run(b), -1);
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{0, 0x60, 0x2}}));
}

TEST_F(PortalLeafTest, GroupStopsStopEveryMemberAndAnEmptyGroupTouchesNothing) {
    // Group 4 has no members yet, so both group stops succeed with an empty journal.
    EXPECT_EQ(Run(CMD_GroupStop, 4), 0);
    EXPECT_EQ(Run(CMD_GroupImmediateStop, 4), 0);
    EXPECT_TRUE(host_->Journal().empty());

    const int32_t members[] = {5, 6, 7};
    // Axes 5, 6 and 7 are the first three axes of card 1, hence command words 0x60, 0x160 and
    // 0x260 under card index 1.
    ASSERT_EQ(MCCP_SetGroupAxes(4, 3, members), 0);
    FailWrites(1, 0x60);  // axis 5
    // Failing axis 5 drops its write from the journal but not those of axes 6 and 7.
    EXPECT_EQ(Run(CMD_GroupStop, 4), -1);
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x160, 0x10}, {1, 0x260, 0x10}}));
    host_->ClearFaults();
    host_->ClearJournal();
    // With the faults cleared, all three members get the immediate-stop word 0x2.
    EXPECT_EQ(Run(CMD_GroupImmediateStop, 4), 0);
    EXPECT_EQ(Writes(),
              std::vector<RegWrite>({{1, 0x60, 0x2}, {1, 0x160, 0x2}, {1, 0x260, 0x2}}));
    // An immediate stop with a failing member still stops the others (bit 1
    // inverted against their read-back 0x2 now).
    FailWrites(1, 0x60);
    host_->ClearJournal();
    EXPECT_EQ(Run(CMD_GroupImmediateStop, 4), -1);
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x160, 0x0}, {1, 0x260, 0x0}}));
}

TEST_F(PortalLeafTest, EveryStopDropsADeferredTargetAlsoWhenItsWriteFails) {
    const int32_t members[] = {5};
    // Group 4 holds only axis 5, so every stop kind reaches the axis with the pending target.
    ASSERT_EQ(MCCP_SetGroupAxes(4, 1, members), 0);
    const uint32_t stops[] = {CMD_Stop,      CMD_ImmediateStop, CMD_MultiStop,
                              CMD_MultiImmediateStop, CMD_GroupStop, CMD_GroupImmediateStop};
    for (bool failing : {false, true}) {
        for (uint32_t cmd : stops) {
            host_->ClearFaults();
            // Each round first files a deferred target: with sCurveActive set, UpdatePosition
            // marks the axis pending.
            AxisShd(5).sCurveActive = 1;
            CmdBlock update = MakeCmdBlock(CMD_UpdatePosition, 5);
            update.SetParamF64(4, 42.0);
            ASSERT_EQ(Run(update), 0);
            ASSERT_EQ(AxisShd(5).updatePending.load(), 1);
            if (failing) FailWrites(1, 0x60);  // axis 5's command word
            const CmdInfo& info = kCommands[CmdIndex(cmd)];
            // The target follows the code's kind: axis 5, group 4, or a member count of 1 for the
            // multi-axis stops. Their only member, axis 5, sits at offset 0.
            CmdBlock stop = MakeCmdBlock(cmd, info.target == CmdTarget::Axis    ? 5
                                              : info.target == CmdTarget::Group ? 4
                                                                                : 1);
            stop.SetParamI32(0, 5);
            EXPECT_EQ(Run(stop), failing ? -1 : 0) << std::hex << cmd;
            // The pending target is dropped whether the stop's write went through or failed.
            EXPECT_EQ(AxisShd(5).updatePending.load(), 0) << std::hex << cmd << " " << failing;
        }
    }
}

TEST_F(PortalLeafTest, EncoderCounterIsWrittenAndRead) {
    CmdBlock set = MakeCmdBlock(CMD_SetEncoder, 8);
    // -5 lands on the card as 0xFFFFFFFB, and GetEncoder reads the same register back as -5.
    set.SetParamI32(0, -5);
    ASSERT_EQ(Run(set), 0);
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{1, 0x334, 0xFFFFFFFB}}));
    CmdBlock get = MakeCmdBlock(CMD_GetEncoder, 8);
    ASSERT_EQ(Run(get), 0);
    EXPECT_EQ(get.ResultI32(0), -5);
}

// ---- Servo signals ------------------------------------------------------------------------

TEST_F(PortalLeafTest, ServoOutputsClearTheirBitForOneAndSetItForZero) {
    // Axis 2 is position 2 on card 0, and axis 12 is position 8 on card 1. Servo-on is bit
    // position minus one (bits 1 and 7), and reset is bit 9 for position 2. Value 0 sets the bit
    // and any non-zero value, 7 included, clears it; bits set earlier are kept, hence 0x202.
    struct Case {
        uint32_t cmd;
        int32_t axis;
        uint32_t value;
        RegWrite write;
    } cases[] = {
        {CMD_WriteAxisRST, 2, 0, {0, 0x820, 0x200}},          // reset of position 2: bit 9
        {CMD_WriteAxisSERVEON, 2, 0, {0, 0x820, 0x202}},      // servo-on: bit 1
        {CMD_WriteAxisRST, 2, 1, {0, 0x820, 0x002}},
        {CMD_WriteAxisSERVEON, 12, 0, {1, 0x820, 0x80}},      // position 8 of card 2
        {CMD_WriteAxisSERVEON, 12, 7, {1, 0x820, 0x00}},
    };
    for (const Case& c : cases) {
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(c.cmd, c.axis);
        b.SetParamU32(0, c.value);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(Writes(), std::vector<RegWrite>{c.write});
    }
    // Read back: the inverse of the bit.
    struct Read {
        uint32_t cmd;
        uint32_t reg820;
        uint32_t word;
    } reads[] = {
        {CMD_ReadAxisRST, 0x200, 0}, {CMD_ReadAxisRST, 0x0, 1},
        {CMD_ReadAxisSERVEON, 0x2, 0}, {CMD_ReadAxisSERVEON, 0x200, 1},
    };
    for (const Read& r : reads) {
        // PokeCard numbers cards from 1, so card 1 is the one holding axis 2.
        PokeCard(1, 0x820, r.reg820);
        CmdBlock b = MakeCmdBlock(r.cmd, 2);
        // Each read answers 1 when its bit is clear and 0 when it is set.
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(b.ResultWord(0), r.word) << std::hex << r.cmd << " " << r.reg820;
    }
}

TEST_F(PortalLeafTest, ServoInputsReadZeroWhileDisabledAndFollowTheLogicOtherwise) {
    // Axis 6 is position 2 of card 2: INP bit 12, SRDY bit 13 of 0x82c / 0x834.
    host_->ClearJournal();
    // Nothing has enabled the servo inputs yet, so INP answers 0 after reading only the enable
    // register.
    CmdBlock b = Patterned(CMD_ReadAxisINP, 6);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(b.ResultWord(0), 0u);
    EXPECT_EQ(ReadRegs(), std::vector<uint32_t>{0x82c});  // no state read

    // INP on (state bit 0, active low), SRDY off (state bit 1): the state bit
    // XOR the logic.
    PokeCard(2, 0x82c, (1u << 12) | (1u << 13));
    ASSERT_TRUE(host_->SetInput(1, 2, sim::Input::InPosition, true));
    struct Case {
        uint32_t cmd;
        uint8_t logic;
        uint32_t word;
    } cases[] = {
        {CMD_ReadAxisINP, 0, 0}, {CMD_ReadAxisINP, 1, 1},
        {CMD_ReadAxisSRDY, 0, 1}, {CMD_ReadAxisSRDY, 1, 0},
    };
    for (const Case& c : cases) {
        // Flipping the logic inverts each answer: INP reads 0 with logic 0 and 1 with logic 1, and
        // SRDY does the opposite.
        AxisShd(6).servoInputLogic = c.logic;
        host_->ClearJournal();
        CmdBlock r = MakeCmdBlock(c.cmd, 6);
        ASSERT_EQ(Run(r), 0);
        EXPECT_EQ(r.ResultWord(0), c.word);
        // Once enabled, every read adds the state register after the enable register.
        EXPECT_EQ(ReadRegs(), (std::vector<uint32_t>{0x82c, 0x834}));
    }
    // Position 6 of the card uses the high registers, bit 12.
    PokeCard(2, 0x830, 1u << 12);
    ASSERT_TRUE(host_->SetInput(1, 6, sim::Input::InPosition, true));
    host_->ClearJournal();
    CmdBlock high = MakeCmdBlock(CMD_ReadAxisINP, 10);
    ASSERT_EQ(Run(high), 0);
    EXPECT_EQ(high.ResultWord(0), 0u);  // on: state bit 0, logic 0
    EXPECT_EQ(ReadRegs(), (std::vector<uint32_t>{0x830, 0x838}));
}

// ---- Card-wide --------------------------------------------------------------------------------

TEST_F(PortalIoCardTest, SystemAlarmBitsKeepTheOtherBitsOfTheShadow) {
    // CardShd(1) is the first card, whose registers appear under index 0 in the journal.
    CardShd(1).axisInputEnable[0] = 0x5;
    CardShd(1).axisInputLogic[0] = 0xC0000003;
    struct Case {
        uint32_t cmd;
        uint32_t word;
        RegWrite write;
    } cases[] = {
        {CMD_EnableSysAlm, 1, {0, 0x82c, 0xC0000005}},
        {CMD_EnableSysAlm, 2, {0, 0x82c, 0x5}},
        {CMD_SetSysAlmLogic, 0, {0, 0x824, 0x3}},
        {CMD_SetSysAlmLogic, 1, {0, 0x824, 0xC0000003}},
    };
    // EnableSysAlm 1 ORs the two top bits into the enable shadow 0x5, and 2 clears them.
    // SetSysAlmLogic 0 clears them from the logic shadow 0xC0000003, and 1 keeps them. Each call
    // writes one register with the low bits unchanged.
    for (const Case& c : cases) {
        host_->ClearJournal();
        CmdBlock b = MakeCmdBlock(c.cmd, 1);
        b.SetParamU32(0, c.word);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(Writes(), std::vector<RegWrite>{c.write});
    }
}

TEST_F(PortalIoCardTest, SystemAlarmIsBit19OfTheFirstAxisAndAbsentOnTheIoCard) {
    // Axis 5 is the first axis of the second card. Bit 19 of its status alone gives alarm 1, read
    // from register 0x3c of card index 1 only.
    SetStatus(5, 1u << 19);
    CmdBlock b = MakeCmdBlock(CMD_CheckSysAlarm, 2);
    ASSERT_EQ(Run(b), 0);
    EXPECT_EQ(b.ResultWord(0), 1u);
    EXPECT_EQ(ReadRegs(1), std::vector<uint32_t>{0x3c});
    host_->ClearJournal();
    // Card 3 has no axes, so there is no first axis to read, and the call fails without traffic.
    EXPECT_EQ(Run(CMD_CheckSysAlarm, 3), -1);
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(PortalIoCardTest, CountsAxesOfACardIcValueAndKeepFlag) {
    // Targets here are card numbers from 1, and the counts come without any register access, as
    // the empty journal afterwards shows.
    struct Count {
        uint32_t cmd;
        int32_t target;
        int32_t word;
    } counts[] = {
        {CMD_GetMaxAxe, 0, 12}, {CMD_GetBoardNum, 0, 3}, {CMD_GetAxis, 1, 4},
        {CMD_GetAxis, 2, 8},    {CMD_GetAxis, 3, 0},
    };
    for (const Count& c : counts) {
        CmdBlock b = MakeCmdBlock(c.cmd, c.target);
        ASSERT_EQ(Run(b), 0);
        EXPECT_EQ(b.ResultI32(0), c.word) << std::hex << c.cmd << " " << c.target;
    }
    EXPECT_TRUE(host_->Journal().empty());

    // With 0x1234 in register 0x800 of card 2, CheckIC answers 4.
    PokeCard(2, 0x800, 0x1234);
    CmdBlock ic = MakeCmdBlock(CMD_CheckIC, 2);
    ASSERT_EQ(Run(ic), 0);
    EXPECT_EQ(ic.ResultWord(0), 4u);
    CmdBlock keep = MakeCmdBlock(CMD_KeepCardStatus, 3);
    keep.SetParamU32(0, 1);
    ASSERT_EQ(Run(keep), 0);
    // Card 3 appears as index 2 in the journal, and a failing write of this register turns the
    // result into -1.
    EXPECT_EQ(Writes(), std::vector<RegWrite>({{2, 0x808, 1}}));
    FailWrites(2, 0x808);
    EXPECT_EQ(Run(keep), -1);
}

// ---- Compensation codes --------------------------------------------------------------------

TEST_F(PortalLeafTest, CompensationCodesReachTheirLeaves) {
    // Backlash is stored in the configuration. StartBacklash then sets the shadow state to 2, and
    // EndBacklash sets it back to 0.
    CmdBlock backlash = MakeCmdBlock(CMD_SetBacklash, 4);
    backlash.SetParamF64(0, 12.5);
    ASSERT_EQ(Run(backlash), 0);
    EXPECT_EQ(AxisCfg(4).backlash, 12.5);
    ASSERT_EQ(Run(CMD_StartBacklash, 4), 0);
    EXPECT_EQ(AxisShd(4).backlashState, 2);
    ASSERT_EQ(Run(CMD_EndBacklash, 4), 0);
    EXPECT_EQ(AxisShd(4).backlashState, 0);

    // Selector 1 at offset 0 enables pitch compensation, and the double at 4 sets its spacing.
    // None of these codes touch the card.
    CmdBlock lj = MakeCmdBlock(CMD_SetAxisLJ, 4);
    lj.SetParamU32(0, 1);
    lj.SetParamF64(4, 100.0);
    ASSERT_EQ(Run(lj), 0);
    EXPECT_EQ(AxisCfg(4).pitchEnabled, 1u);
    EXPECT_EQ(AxisCfg(4).pitchSpacing, 100.0);
    EXPECT_TRUE(host_->Journal().empty());

    // Point 5 at or below point 4: -9 with its message, the value stays.
    CmdBlock value = MakeCmdBlock(CMD_SetAxisLJValue, 4);
    value.SetParamU32(0, 5);
    value.SetParamF64(4, -100.0);
    ForgetLog();
    EXPECT_EQ(Run(value), -9);
    EXPECT_EQ(AxisCfg(4).pitchPos[5], -100.0);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1003, 3, CMD_SetAxisLJValue, 0x10030031,
                                                  "Pitch compensation value error")});
    // Index 100 is out of the table's range and is answered as a bad number rather than -9.
    value.SetParamU32(0, 100);
    EXPECT_EQ(Run(value), kPortalBadNumber);
    // The NaN backlash is refused, and the stored 12.5 stays.
    backlash.SetParamF64(0, kNaN);
    EXPECT_EQ(Run(backlash), kPortalBadNumber);
    EXPECT_EQ(AxisCfg(4).backlash, 12.5);
}

// ---- Numbers that cannot be used -----------------------------------------------------------

TEST_F(PortalLeafTest, UnusableNumbersAreAnsweredWithTheCodeThatMapAMakesMinus2) {
    // -2 is the key mismatch of the protected retain clear (the export's -7);
    // a bad number must reach the caller as "parameter out of range".
    EXPECT_EQ(api::MapPortalResult(api::ResultMap::A, kPortalBadNumber, 0, 0), -2);
    // Axes 3 and 6 get pitch compensation, so the compensated SetPosition and UpdatePosition rows
    // and the end-backlash row on axis 6 run with it on.
    for (int32_t axis : {3, 6}) AxisCfg(axis).pitchEnabled = 1;
    AxisCfg(6).backlash = 3e9;  // the corrected counter leaves the 32-bit range
    AxisShd(6).backlashDir = 1;  // the standing axis counts as moving forward
    struct Case {
        const char* name;
        uint32_t cmd;
        int32_t axis;
        uint32_t word;      // u32 at parameter offset 0
        size_t at;          // offset of the double
        double value;
    } cases[] = {
        {"plain set position", CMD_SetPosition, 2, 1, 4, 3e9},
        {"compensated set position", CMD_SetPosition, 3, 1, 4, kNaN},
        {"plain update position", CMD_UpdatePosition, 5, 0, 4, -3e9},
        {"compensated update position", CMD_UpdatePosition, 3, 0, 4, 3e9},
        {"backlash", CMD_SetBacklash, 4, 0, 0, std::numeric_limits<double>::infinity()},
        {"end backlash", CMD_EndBacklash, 6, 0, 0, 0.0},
        {"pitch spacing", CMD_SetAxisLJ, 4, 1, 4, kNaN},
        {"pitch index", CMD_SetAxisLJValue, 4, 100, 4, 1.0},
        {"pitch value", CMD_SetAxisLJValue, 4, 3, 4, -std::numeric_limits<double>::infinity()},
        {"write parameter", CMD_WriteParameter, 4, 9, 4, kNaN},
        {"maximum speed", CMD_SetMaxSpeed, 4, 0, 0, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        host_->ClearJournal();
        ForgetLog();
        CmdBlock b = MakeCmdBlock(c.cmd, c.axis);
        b.SetParamU32(0, c.word);
        // The double is written after the word, so in rows with at 0 it overwrites the word, which
        // then has no effect.
        b.SetParamF64(c.at, c.value);
        // Every row must fail with the bad-number code, which map A turns into -2. No row may
        // write a register or log anything.
        const int32_t r = Run(b);
        EXPECT_EQ(r, kPortalBadNumber) << c.name;
        EXPECT_EQ(api::MapPortalResult(api::ResultMap::A, r, c.cmd, 0), -2) << c.name;
        EXPECT_TRUE(Writes().empty()) << c.name;
        EXPECT_TRUE(Logged().empty()) << c.name;
    }
}
