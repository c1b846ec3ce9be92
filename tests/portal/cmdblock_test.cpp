// The command block's packed areas and the table of the 102 command codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "core/cmdblock.h"
#include "core/portal.h"
#include "tkx/ravik.h"

using namespace tkx::core;

namespace {

// The bytes of an area at an offset, as a double.
double RawF64(const uint8_t* area, size_t off) {
    // memcpy copies the eight bytes whatever their alignment. The tests read doubles at offsets
    // such as 4, 12 and 28, which are not multiples of 8.
    double v;
    std::memcpy(&v, area + off, sizeof v);
    return v;
}

}  // namespace

TEST(CmdBlock, HomeWithParameterCarriesUnalignedDoublesAt12And28) {
    // The later checks expect MakeCmdBlock to set the code and target and to leave both areas
    // zeroed.
    CmdBlock b = MakeCmdBlock(CMD_HomeWithParameter, 3);
    // The fields lie back to back: a double at 0, a 32-bit word at 8, then doubles at 12, 20 and
    // 28. The last double ends at byte 36.
    b.SetParamF64(0, 1500.25);
    b.SetParamU32(8, 2);
    b.SetParamF64(12, 800.5);    // switch velocity
    b.SetParamF64(20, 10.0);     // zero velocity
    b.SetParamF64(28, 25000.0);  // acceleration
    // The raw bytes and the typed getters must agree, so each setter stores the value's native
    // bytes at exactly the given offset.
    EXPECT_EQ(RawF64(b.param, 12), 800.5);
    EXPECT_EQ(RawF64(b.param, 28), 25000.0);
    EXPECT_EQ(b.ParamU32(8), 2u);
    EXPECT_EQ(b.ParamF64(12), 800.5);
    EXPECT_EQ(b.ParamF64(28), 25000.0);
    // Nothing spills outside the five fields.
    for (size_t i = 36; i < kCmdAreaBytes; ++i) ASSERT_EQ(b.param[i], 0) << i;
    for (uint8_t r : b.result) ASSERT_EQ(r, 0);
    // The block carries CMD_HomeWithParameter's literal code and the target passed to
    // MakeCmdBlock.
    EXPECT_EQ(b.cmd, 0x102a0001u);
    EXPECT_EQ(b.target, 3);
}

TEST(CmdBlock, ReadTouchProbeStatusAnswersAtResultOffsets4And12) {
    CmdBlock b = MakeCmdBlock(CMD_ReadTouchProbeStatus, 1);
    // The result area holds a word at 0 and doubles at 4 and 12, so neither double is on an 8-byte
    // boundary.
    b.SetResultWord(0, 1);
    b.SetResultF64(4, -123.0);
    b.SetResultF64(12, 456.0);
    EXPECT_EQ(b.ResultWord(0), 1u);
    EXPECT_EQ(RawF64(b.result, 4), -123.0);
    EXPECT_EQ(RawF64(b.result, 12), 456.0);
}

TEST(CmdBlock, AccessBeyondAnAreaReadsZeroAndWritesNothing) {
    // Code 0 and target 0 are enough here, because only the bounds of the areas are tested.
    CmdBlock b = MakeCmdBlock(0, 0);
    CmdBlock before = b;
    // Each out-of-range write must be dropped whole, not cut down to the bytes that fit.
    b.SetParamF64(505, 1.0);  // 505 + 8 > 512
    b.SetResultWord(128, 7);  // byte 512
    // At the largest offset, offset + 4 wraps around to 3, and the block must still stay
    // unchanged.
    b.SetParamU32(static_cast<size_t>(-1), 7);
    // Word numbers whose byte offset 4 * n would wrap to 0 and 4.
    const size_t wrapsToZero = static_cast<size_t>(1) << (sizeof(size_t) * 8 - 2);
    b.SetResultWord(wrapsToZero, 7);
    b.SetResultI32(wrapsToZero + 1, 7);
    // A byte comparison of the whole block shows that none of the five writes landed.
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    // Word 0 holds 9 while word wrapsToZero must still read 0, so the read does not alias byte 0.
    b.SetResultWord(0, 9);
    EXPECT_EQ(b.ResultWord(wrapsToZero), 0u);
    EXPECT_EQ(b.ResultI32(wrapsToZero), 0);
    // This clears word 0 again before the parameter checks.
    b.SetResultWord(0, 0);
    // 504 + 8 = 512 exactly fills the area, so this write lands and reads back. At 505 the read
    // gives 0 instead.
    b.SetParamF64(504, 2.0);  // the last double that fits
    EXPECT_EQ(b.ParamF64(504), 2.0);
    EXPECT_EQ(b.ParamF64(505), 0.0);
}

TEST(CommandTable, HoldsThe102CodesWithTheirNamesFamiliesAndTargets) {
    EXPECT_EQ(kCmdCount, 102);
    std::set<std::string> names;
    for (const CmdInfo& c : kCommands) {
        const std::string name = c.name;
        // rfind at position 0 can only match at the start, so this tests the CMD_ prefix.
        EXPECT_EQ(name.rfind("CMD_", 0), 0u) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        const uint32_t family = CmdFamilyOf(c.code);
        EXPECT_TRUE(family == kFamilyAxis || family == kFamilyGroup || family == kFamilyCardIo ||
                    family == kFamilySystem)
            << name;
        // The low 16 bits of every code are expected to be 0 or 1.
        EXPECT_LE(c.code & 0xFFFFu, 1u) << name;
        // The pointer difference is the entry's position, so CmdIndex must map each code back to
        // its own table slot.
        EXPECT_EQ(CmdIndex(c.code), &c - kCommands) << name;
        // Card input/output commands address a card.
        if (family == kFamilyCardIo) {
            // Every code in the card input/output family must address a card.
            EXPECT_EQ(c.target, CmdTarget::Card) << name;
        }
    }
    // A few codes and names as the senders know them.
    struct Case {
        uint32_t code;
        const char* name;
        CmdTarget target;
    } cases[] = {
        {0x10010000, "CMD_SetOverride", CmdTarget::Axis},
        {0x102d0001, "CMD_MultiMove", CmdTarget::Count},
        {0x104b0001, "CMD_GetHandwheelMode", CmdTarget::Unread},
        {0x10500000, "CMD_SetOverride_ex", CmdTarget::Axis},
        {0x20060000, "CMD_GroupStop", CmdTarget::Group},
        {0x20170001, "CMD_MoveLinear", CmdTarget::Count},
        {0x30050000, "CMD_Reserved30050000", CmdTarget::Card},
        {0x40180001, "CMD_GetMaxAxe", CmdTarget::None},
        {0x40270001, "CMD_ClearProtectedRetainlValue_ex", CmdTarget::Card},
        {0x401f0001, "CMD_Product_WriteRetainValue", CmdTarget::Card},
        {0x40310001, "CMD_ReadAxisSERVEON", CmdTarget::Axis},
    };
    for (const Case& c : cases) {
        // Each sample code must be found, and its entry must carry the name and target listed
        // here.
        const int32_t i = CmdIndex(c.code);
        ASSERT_GE(i, 0) << c.name;
        EXPECT_STREQ(kCommands[i].name, c.name);
        EXPECT_EQ(kCommands[i].target, c.target) << c.name;
    }
    // Codes absent from the table, including 0 and all ones, must give index -1 and a null name.
    for (uint32_t unknown : {0u, 0x10040000u, 0x10010001u, 0x50000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CmdIndex(unknown), -1) << std::hex << unknown;
        EXPECT_EQ(CmdName(unknown), nullptr);
    }
}

// Every command code against its literal value and its name, as the senders
// of command blocks know them.
TEST(CommandTable, EveryCodeHasItsLiteralValue) {
    // Each row pairs an enum constant with a literal and a name. The constant must equal the
    // literal, and CmdName of the literal must return the name.
    const struct {
        uint32_t code;
        uint32_t literal;
        const char* name;
    } codes[] = {
        {CMD_SetOverride, 0x10010000, "CMD_SetOverride"},
        {CMD_ReadParameter, 0x10020000, "CMD_ReadParameter"},
        {CMD_WriteParameter, 0x10030000, "CMD_WriteParameter"},
        {CMD_ReadActualPosition, 0x10050000, "CMD_ReadActualPosition"},
        {CMD_ReadActualVelocity, 0x10060000, "CMD_ReadActualVelocity"},
        {CMD_ReadStatus, 0x10070000, "CMD_ReadStatus"},
        {CMD_ReadAxisInfo, 0x10090000, "CMD_ReadAxisInfo"},
        {CMD_Stop, 0x100d0000, "CMD_Stop"},
        {CMD_TouchProbe, 0x100e0000, "CMD_TouchProbe"},
        {CMD_AbortTrigger, 0x100f0000, "CMD_AbortTrigger"},
        {CMD_ReadTouchProbeStatus, 0x100f0001, "CMD_ReadTouchProbeStatus"},
        {CMD_ImmediateStop, 0x10100000, "CMD_ImmediateStop"},
        {CMD_MoveAbsolute, 0x10110000, "CMD_MoveAbsolute"},
        {CMD_MoveRelative, 0x10120000, "CMD_MoveRelative"},
        {CMD_MoveVelocity, 0x10130000, "CMD_MoveVelocity"},
        {CMD_SetPosition, 0x10140000, "CMD_SetPosition"},
        {CMD_UpdatePosition, 0x10200001, "CMD_UpdatePosition"},
        {CMD_ComparePulse, 0x10220001, "CMD_ComparePulse"},
        {CMD_CompareData, 0x10230001, "CMD_CompareData"},
        {CMD_CompareLinearPosition, 0x10240001, "CMD_CompareLinearPosition"},
        {CMD_CompareStop, 0x10270001, "CMD_CompareStop"},
        {CMD_ReadCompareStatus, 0x10280001, "CMD_ReadCompareStatus"},
        {CMD_SetBacklash, 0x10290001, "CMD_SetBacklash"},
        {CMD_HomeWithParameter, 0x102a0001, "CMD_HomeWithParameter"},
        {CMD_StartBacklash, 0x102b0001, "CMD_StartBacklash"},
        {CMD_EndBacklash, 0x102c0001, "CMD_EndBacklash"},
        {CMD_MultiMove, 0x102d0001, "CMD_MultiMove"},
        {CMD_MultiVelocity, 0x102e0001, "CMD_MultiVelocity"},
        {CMD_MultiHome, 0x102f0001, "CMD_MultiHome"},
        {CMD_MultiStop, 0x10300001, "CMD_MultiStop"},
        {CMD_MultiImmediateStop, 0x10310001, "CMD_MultiImmediateStop"},
        {CMD_SetAxisLJ, 0x10320001, "CMD_SetAxisLJ"},
        {CMD_SetAxisLJValue, 0x10330001, "CMD_SetAxisLJValue"},
        {CMD_SetHandwheelMode, 0x10340001, "CMD_SetHandwheelMode"},
        {CMD_SetOutMode, 0x10350001, "CMD_SetOutMode"},
        {CMD_SetDir, 0x10360001, "CMD_SetDir"},
        {CMD_SetEncoderMode, 0x10370001, "CMD_SetEncoderMode"},
        {CMD_SetEncoder, 0x10380001, "CMD_SetEncoder"},
        {CMD_GetEncoder, 0x10390001, "CMD_GetEncoder"},
        {CMD_EnableEl, 0x103a0001, "CMD_EnableEl"},
        {CMD_EnableOrg, 0x103b0001, "CMD_EnableOrg"},
        {CMD_EnableAlm, 0x103c0001, "CMD_EnableAlm"},
        {CMD_SetElLogic, 0x103d0001, "CMD_SetElLogic"},
        {CMD_SetOrgLogic, 0x103e0001, "CMD_SetOrgLogic"},
        {CMD_SetAlmLogic, 0x103f0001, "CMD_SetAlmLogic"},
        {CMD_WriteAxisRST, 0x10400001, "CMD_WriteAxisRST"},
        {CMD_WriteAxisSERVEON, 0x10420001, "CMD_WriteAxisSERVEON"},
        {CMD_ReadAxisINP, 0x10430001, "CMD_ReadAxisINP"},
        {CMD_ReadAxisSRDY, 0x10440001, "CMD_ReadAxisSRDY"},
        {CMD_ReadProfile, 0x10460001, "CMD_ReadProfile"},
        {CMD_ReadCurDir, 0x10470001, "CMD_ReadCurDir"},
        {CMD_ReadAxisStatus, 0x10480001, "CMD_ReadAxisStatus"},
        {CMD_EnableServoInput, 0x10490001, "CMD_EnableServoInput"},
        {CMD_SetServoInputLogic, 0x104a0001, "CMD_SetServoInputLogic"},
        {CMD_GetHandwheelMode, 0x104b0001, "CMD_GetHandwheelMode"},
        {CMD_SetMaxSpeed, 0x104c0001, "CMD_SetMaxSpeed"},
        {CMD_SetCompareOutput, 0x104d0001, "CMD_SetCompareOutput"},
        {CMD_SetOverride_ex, 0x10500000, "CMD_SetOverride_ex"},
        {CMD_SetHandwheelMode_ex, 0x10510001, "CMD_SetHandwheelMode_ex"},
        {CMD_GroupStop, 0x20060000, "CMD_GroupStop"},
        {CMD_GroupImmediateStop, 0x20070000, "CMD_GroupImmediateStop"},
        {CMD_MoveLinearAbsolute, 0x20080000, "CMD_MoveLinearAbsolute"},
        {CMD_MoveLinearRelative, 0x20090000, "CMD_MoveLinearRelative"},
        {CMD_ReadVectorProfile, 0x20160001, "CMD_ReadVectorProfile"},
        {CMD_MoveLinear, 0x20170001, "CMD_MoveLinear"},
        {CMD_ReadDigitalInput, 0x30010000, "CMD_ReadDigitalInput"},
        {CMD_WriteDigitalOutput, 0x30020000, "CMD_WriteDigitalOutput"},
        {CMD_ReadDigitalOutput, 0x30030000, "CMD_ReadDigitalOutput"},
        {CMD_WriteByte, 0x30040000, "CMD_WriteByte"},
        {CMD_Reserved30050000, 0x30050000, "CMD_Reserved30050000"},
        {CMD_Reserved30060000, 0x30060000, "CMD_Reserved30060000"},
        {CMD_ReadAnalogInput, 0x30070000, "CMD_ReadAnalogInput"},
        {CMD_ReadByte, 0x30080000, "CMD_ReadByte"},
        {CMD_SetInputLogic, 0x300b0001, "CMD_SetInputLogic"},
        {CMD_ReadOutputByte, 0x300c0001, "CMD_ReadOutputByte"},
        {CMD_ReadSpecialInput, 0x300d0001, "CMD_ReadSpecialInput"},
        {CMD_ReadDigitalSpecialInput, 0x300e0001, "CMD_ReadDigitalSpecialInput"},
        {CMD_SetInputFilter, 0x300f0001, "CMD_SetInputFilter"},
        {CMD_SetSpecialInputFilter, 0x30100001, "CMD_SetSpecialInputFilter"},
        {CMD_ReadSpecialInputPhysicalStatus, 0x30110001, "CMD_ReadSpecialInputPhysicalStatus"},
        {CMD_ReadInputPhysicalStatus, 0x30120001, "CMD_ReadInputPhysicalStatus"},
        {CMD_ReadInputFilter, 0x30130001, "CMD_ReadInputFilter"},
        {CMD_ReadSpecialInputFilter, 0x30140001, "CMD_ReadSpecialInputFilter"},
        {CMD_WriteRetainValue, 0x40080001, "CMD_WriteRetainValue"},
        {CMD_ReadRetainValue, 0x40090001, "CMD_ReadRetainValue"},
        {CMD_WriteProtectedRetainValue, 0x400a0001, "CMD_WriteProtectedRetainValue"},
        {CMD_ReadProtectedRetainValue, 0x400b0001, "CMD_ReadProtectedRetainValue"},
        {CMD_EnableSysAlm, 0x40150001, "CMD_EnableSysAlm"},
        {CMD_SetSysAlmLogic, 0x40160001, "CMD_SetSysAlmLogic"},
        {CMD_CheckSysAlarm, 0x40170001, "CMD_CheckSysAlarm"},
        {CMD_GetMaxAxe, 0x40180001, "CMD_GetMaxAxe"},
        {CMD_GetBoardNum, 0x40190001, "CMD_GetBoardNum"},
        {CMD_GetAxis, 0x401a0001, "CMD_GetAxis"},
        {CMD_CheckIC, 0x401b0001, "CMD_CheckIC"},
        {CMD_Product_WriteRetainValue, 0x401f0001, "CMD_Product_WriteRetainValue"},
        {CMD_Product_ReadRetainValue, 0x40200001, "CMD_Product_ReadRetainValue"},
        {CMD_ClearRetainValue_ex, 0x40240001, "CMD_ClearRetainValue_ex"},
        {CMD_ClearProtectedRetainlValue_ex, 0x40270001, "CMD_ClearProtectedRetainlValue_ex"},
        {CMD_Product_ClearRetainValue, 0x40280001, "CMD_Product_ClearRetainValue"},
        {CMD_KeepCardStatus, 0x40290001, "CMD_KeepCardStatus"},
        {CMD_ReadAxisRST, 0x40300001, "CMD_ReadAxisRST"},
        {CMD_ReadAxisSERVEON, 0x40310001, "CMD_ReadAxisSERVEON"},
    };
    // The list must be as long as the table, 102 rows, before the rows are compared.
    ASSERT_EQ(std::size(codes), static_cast<size_t>(kCmdCount));
    for (const auto& c : codes) {
        EXPECT_EQ(c.code, c.literal) << c.name;
        EXPECT_STREQ(CmdName(c.literal), c.name);
    }
}

TEST(MultiParam, IsEightDoublesThenEightIntegers) {
    // Eight 8-byte doubles make 64 bytes and eight 32-bit integers make 32 more, so 96 means the
    // struct has no padding.
    static_assert(sizeof(MultiParam) == 96);
    MultiParam p{};
    // dValue[7] sits at 7 * 8 = 56, and iValue[0] follows the doubles at 64.
    p.dValue[7] = 1.5;
    p.iValue[0] = -3;
    uint8_t raw[96];
    std::memcpy(raw, &p, sizeof raw);
    EXPECT_EQ(RawF64(raw, 56), 1.5);
    int32_t first;
    std::memcpy(&first, raw + 64, sizeof first);
    EXPECT_EQ(first, -3);
}

TEST(OverrideSteps, TableOfPercentagesVelocitiesAndUnits) {
    // This step size is used by every case except the unit-0 ones, and the velocities are given as
    // multiples of it.
    const double unit = 1007.080078125 / 8;  // one speed step at multiplier 8
    // The expected steps are percent times velocity divided by unit. 100 % of 50 units gives 50
    // and 10 % gives 5, but 1 %, 2 % and 4 % (0.5, 1 and 2 units) all expect 2. 0 % with a unit
    // gives 0, and results are capped at 8191. A unit of 0, a NaN velocity or a negative quotient
    // gives 2.
    struct Case {
        const char* name;
        double percent, velocity, unit;
        uint32_t steps;
    } cases[] = {
        {"100 % of 50 units", 100, 50 * unit, unit, 50},
        {"1 % of 50 units is half a unit", 1, 50 * unit, unit, 2},
        {"0 % pauses", 0, 50 * unit, unit, 0},
        {"2 % of 50 units", 2, 50 * unit, unit, 2},
        {"4 % of 50 units", 4, 50 * unit, unit, 2},
        {"10 % of 50 units", 10, 50 * unit, unit, 5},
        {"a value above 8191 is capped", 10000, 8191 * unit, unit, 8191},
        {"a quotient beyond the integers is capped", 1e300, 1e300, unit, 8191},
        {"no profile yet (unit 0)", 100, 50 * unit, 0.0, 2},
        {"no profile yet, 0 %", 0, 0, 0.0, 2},
        {"velocity that is no number", 100, std::nan(""), unit, 2},
        {"negative quotient", -50, 50 * unit, unit, 2},
    };
    // Each case is checked on its own, and its name is printed on failure.
    for (const Case& c : cases)
        EXPECT_EQ(MCCP_OverrideSteps(c.percent, c.velocity, c.unit), c.steps) << c.name;
}

TEST(ResultChanges, OfTheHandlerFamilies) {
    // Each case gives a command code, the result the check returned, and the answer
    // MCCP_ChangeResult must give.
    struct Case {
        uint32_t code;
        int32_t result, answer;
    } cases[] = {
        {CMD_MoveAbsolute, -3, -4},       {CMD_MoveRelative, -3, -4},
        {CMD_MoveRelative, -2, -2},       {CMD_MultiMove, -3, -4},
        {CMD_MultiVelocity, -3, -3},      {CMD_MoveLinear, -3, -5},
        {CMD_MoveLinearAbsolute, -3, -5}, {CMD_MoveLinearRelative, -3, -5},
        {CMD_EnableEl, -2, -4},           {CMD_SetServoInputLogic, -2, -4},
        {CMD_EnableEl, -3, -3},           {CMD_SetEncoderMode, -2, -2},
        {CMD_Stop, -3, -3},               {0x12345678, -3, -3},
        {CMD_MoveAbsolute, 0, 0},
    };
    // Single- and multi-axis moves turn -3 into -4, and linear moves turn -3 into -5. CMD_EnableEl
    // and CMD_SetServoInputLogic turn -2 into -4. Every other pairing here, including 0 and an
    // unknown code, keeps its result.
    for (const Case& c : cases)
        EXPECT_EQ(MCCP_ChangeResult(c.code, c.result), c.answer) << std::hex << c.code;
}
