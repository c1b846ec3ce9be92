// The command block's packed areas and the table of the 102 command codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "core/cmdblock.h"
#include "core/portal.h"
#include "tkx/ravik.h"

using namespace tkx::core;

namespace {

// The bytes of an area at an offset, as a double.
double RawF64(const uint8_t* area, size_t off) {
    double v;
    std::memcpy(&v, area + off, sizeof v);
    return v;
}

}  // namespace

TEST(CmdBlock, HomeWithParameterCarriesUnalignedDoublesAt12And28) {
    CmdBlock b = MakeCmdBlock(CMD_HomeWithParameter, 3);
    b.SetParamF64(0, 1500.25);
    b.SetParamU32(8, 2);
    b.SetParamF64(12, 800.5);    // switch velocity
    b.SetParamF64(20, 10.0);     // zero velocity
    b.SetParamF64(28, 25000.0);  // acceleration
    EXPECT_EQ(RawF64(b.param, 12), 800.5);
    EXPECT_EQ(RawF64(b.param, 28), 25000.0);
    EXPECT_EQ(b.ParamU32(8), 2u);
    EXPECT_EQ(b.ParamF64(12), 800.5);
    EXPECT_EQ(b.ParamF64(28), 25000.0);
    // Nothing spills outside the five fields.
    for (size_t i = 36; i < kCmdAreaBytes; ++i) ASSERT_EQ(b.param[i], 0) << i;
    for (uint8_t r : b.result) ASSERT_EQ(r, 0);
    EXPECT_EQ(b.cmd, 0x102a0001u);
    EXPECT_EQ(b.target, 3);
}

TEST(CmdBlock, ReadTouchProbeStatusAnswersAtResultOffsets4And12) {
    CmdBlock b = MakeCmdBlock(CMD_ReadTouchProbeStatus, 1);
    b.SetResultWord(0, 1);
    b.SetResultF64(4, -123.0);
    b.SetResultF64(12, 456.0);
    EXPECT_EQ(b.ResultWord(0), 1u);
    EXPECT_EQ(RawF64(b.result, 4), -123.0);
    EXPECT_EQ(RawF64(b.result, 12), 456.0);
}

TEST(CmdBlock, AccessBeyondAnAreaReadsZeroAndWritesNothing) {
    CmdBlock b = MakeCmdBlock(0, 0);
    CmdBlock before = b;
    b.SetParamF64(505, 1.0);  // 505 + 8 > 512
    b.SetResultWord(128, 7);  // byte 512
    b.SetParamU32(static_cast<size_t>(-1), 7);
    // Word numbers whose byte offset 4 * n would wrap to 0 and 4.
    const size_t wrapsToZero = static_cast<size_t>(1) << (sizeof(size_t) * 8 - 2);
    b.SetResultWord(wrapsToZero, 7);
    b.SetResultI32(wrapsToZero + 1, 7);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    b.SetResultWord(0, 9);
    EXPECT_EQ(b.ResultWord(wrapsToZero), 0u);
    EXPECT_EQ(b.ResultI32(wrapsToZero), 0);
    b.SetResultWord(0, 0);
    b.SetParamF64(504, 2.0);  // the last double that fits
    EXPECT_EQ(b.ParamF64(504), 2.0);
    EXPECT_EQ(b.ParamF64(505), 0.0);
}

TEST(CommandTable, HoldsThe102CodesWithTheirNamesFamiliesAndTargets) {
    EXPECT_EQ(kCmdCount, 102);
    std::set<std::string> names;
    for (const CmdInfo& c : kCommands) {
        const std::string name = c.name;
        EXPECT_EQ(name.rfind("CMD_", 0), 0u) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        const uint32_t family = CmdFamilyOf(c.code);
        EXPECT_TRUE(family == kFamilyAxis || family == kFamilyGroup || family == kFamilyCardIo ||
                    family == kFamilySystem)
            << name;
        EXPECT_LE(c.code & 0xFFFFu, 1u) << name;
        EXPECT_EQ(CmdIndex(c.code), &c - kCommands) << name;
        // Card input/output commands address a card.
        if (family == kFamilyCardIo) {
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
        const int32_t i = CmdIndex(c.code);
        ASSERT_GE(i, 0) << c.name;
        EXPECT_STREQ(kCommands[i].name, c.name);
        EXPECT_EQ(kCommands[i].target, c.target) << c.name;
    }
    for (uint32_t unknown : {0u, 0x10040000u, 0x10010001u, 0x50000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CmdIndex(unknown), -1) << std::hex << unknown;
        EXPECT_EQ(CmdName(unknown), nullptr);
    }
}

TEST(MultiParam, IsEightDoublesThenEightIntegers) {
    static_assert(sizeof(MultiParam) == 96);
    MultiParam p{};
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
    const double unit = 1007.080078125 / 8;  // one speed step at multiplier 8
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
    for (const Case& c : cases)
        EXPECT_EQ(MCCP_OverrideSteps(c.percent, c.velocity, c.unit), c.steps) << c.name;
}

TEST(ResultChanges, OfTheHandlerFamilies) {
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
    for (const Case& c : cases)
        EXPECT_EQ(MCCP_ChangeResult(c.code, c.result), c.answer) << std::hex << c.code;
}
