// The input signal handlers and the axis signal and encoder exports on a
// started library: the register effects in the card's journal, the refusals
// of bad numbers, bad values and busy axes with the frame's messages, and the
// system alarm as the virtual card shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/cmdblock.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/signals.h"
#include "core/state.h"
#include "tests/startup/startup_fixture.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;
using test::RegWrite;

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on every Gate wait, so that a gate that is never reached or never opened fails the
// test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(20);

uint32_t AxisReg(uint32_t k, uint32_t r) { return AxisRegAddress(k, r); }

// Fixture cards: TKXC at dial 0 (axes 1-4), the TKXB variant (type 25) at
// dial 1 (axes 5-12), TKXE at dial 2 (card 3).
class Signals : public test::StartedTest {
protected:
    // Builds a command block for code and target axis, puts value at parameter 0 and sends it
    // straight to MCCP_CmdPortal, so the test sees the portal's own result rather than an export's
    // mapped one.
    int32_t Portal(uint32_t code, int32_t target, uint32_t value) {
        CmdBlock b = MakeCmdBlock(code, target);
        b.SetParamU32(0, value);
        return MCCP_CmdPortal(&b);
    }
};

// A gate the journal hook waits at (bounded) until the test opens it.
class Gate {
public:
    // Called from the card access hook. It counts the arrival, wakes WaitArrivals, then blocks the
    // accessing thread until Open or until kBound runs out.
    void Arrive() {
        std::unique_lock<std::mutex> lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_until(lock, Clock::now() + kBound, [this] { return open_; });
    }
    // Returns false if fewer than n arrivals happen within kBound.
    bool WaitArrivals(int n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_until(lock, Clock::now() + kBound, [&] { return arrived_ >= n; });
    }
    // Sets open_ under the mutex, so a thread that is about to wait in Arrive cannot miss it.
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// ---- The handler family --------------------------------------------------------------------

struct Member {
    uint32_t code;
    // True selects the input logic register, false the input enable register.
    bool logic;
    uint32_t masks[4];  // positions 1 (and 5) to 4 (and 8)
};
// Each position in a card half owns seven bits starting at bit 7 × (position − 1): bit 0 ORG, bits
// 1-2 EL, bit 3 ALM and bits 5-6 servo input. For position 2 that gives 0x80, 0x300, 0x400 and
// 0x3000.
constexpr uint32_t kOrg[4] = {0x1, 0x80, 0x4000, 0x200000};
constexpr uint32_t kEl[4] = {0x6, 0x300, 0x18000, 0xC00000};
constexpr uint32_t kAlm[4] = {0x8, 0x400, 0x20000, 0x1000000};
constexpr uint32_t kServo[4] = {0x60, 0x3000, 0x180000, 0xC000000};

const Member kMembers[] = {
    {CMD_EnableEl, false, {kEl[0], kEl[1], kEl[2], kEl[3]}},
    {CMD_EnableOrg, false, {kOrg[0], kOrg[1], kOrg[2], kOrg[3]}},
    {CMD_EnableAlm, false, {kAlm[0], kAlm[1], kAlm[2], kAlm[3]}},
    {CMD_SetElLogic, true, {kEl[0], kEl[1], kEl[2], kEl[3]}},
    {CMD_SetOrgLogic, true, {kOrg[0], kOrg[1], kOrg[2], kOrg[3]}},
    {CMD_SetAlmLogic, true, {kAlm[0], kAlm[1], kAlm[2], kAlm[3]}},
    {CMD_EnableServoInput, false, {kServo[0], kServo[1], kServo[2], kServo[3]}},
    {CMD_SetServoInputLogic, true, {kServo[0], kServo[1], kServo[2], kServo[3]}},
};

// Positions 1 to 8 of the eight-axis card (dial 1). Positions 5 to 8 reuse the masks of 1 to 4,
// but in the high half's register.
TEST_F(Signals, EachMemberWritesTheAxisBitsOfItsCardHalfFromTheShadow) {
    for (const Member& m : kMembers) {
        for (uint32_t k = 1; k <= 8; ++k) {
            const int32_t axis = 4 + static_cast<int32_t>(k);  // the eight-axis card
            const uint32_t half = k >= 5 ? 1 : 0;
            const uint32_t reg =
                m.logic ? cardreg::kAxisInputLogic[half] : cardreg::kAxisInputEnable[half];
            const uint32_t mask = m.masks[(k - 1) % 4];
            // Clearing the shadows each round means the first write carries exactly this
            // position's mask and the second writes 0.
            MCCP_ClearShadows();
            host_->ClearJournal();
            EXPECT_EQ(Portal(m.code, axis, 1), 0);
            EXPECT_EQ(Portal(m.code, axis, 2), 0);  // any value but 1 clears, as 0 does
            EXPECT_EQ(Writes(), (std::vector<RegWrite>{{1, reg, mask}, {1, reg, 0}}))
                << CmdName(m.code) << " position " << k;
        }
    }
}

// All on card 1 (dial 0), enable register 0x82c. EL of axis 2 sets 0x300, ORG of axis 3 adds
// 0x4000, the system alarm adds 0xC0000000, and disabling EL of axis 2 removes 0x300 again,
// leaving 0xC0004000.
TEST_F(Signals, EnablesOfTwoAxesOfAHalfCardAccumulateInOneWord) {
    ASSERT_EQ(AXC_EnableEl(2, 1), 0);
    ASSERT_EQ(AXC_EnableOrg(3, 1), 0);
    ASSERT_EQ(AXC_EnableSysAlm(1, 1), 0);
    ASSERT_EQ(AXC_EnableEl(2, 0), 0);
    // A four-axis card only ever gets the low registers.
    ASSERT_EQ(AXC_SetElLogic(4, 1), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, 0x82c, 0x300},
                                               {0, 0x82c, 0x4300},
                                               {0, 0x82c, 0xC0004300},
                                               {0, 0x82c, 0xC0004000},
                                               {0, 0x824, 0xC00000}}));
}

TEST_F(Signals, AnAxisWithoutAPositionOnItsCardIsRefusedWithMinus4) {
    // With the low byte of its id cleared, axis 2 has no position on its card. The refusal comes
    // before any register write and logs module 0x1003, number 2.
    AxisCfg(2).axisId &= ~0xFFu;
    EXPECT_EQ(AXC_EnableEl(2, 1), -4);  // map B passes the portal's -4 on
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(0x1003, 2, CMD_EnableEl, 0x10030006, "Not find axis on card")}));
    EXPECT_TRUE(Writes().empty());
}

TEST_F(Signals, AFailedWriteIsMinus6AndTheShadowKeepsItsNewBits) {
    // Only the first write to 0x82c on dial 0 fails.
    FailRequests(sim::kIoWriteReg, 0, 0x82c, 1);
    EXPECT_EQ(AXC_EnableEl(1, 1), -6);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 2, CMD_EnableEl, 0x10050006,
                                                   "MCCP_CmdPortal return error:-1")}));
    // The next write is 0x7: the EL bits 0x6 that stayed in the shadow after the failed write,
    // plus ORG's 0x1.
    ASSERT_EQ(AXC_EnableOrg(1, 1), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, 0x82c, 0x7}}));
}

TEST_F(Signals, ServoInputLogicDecidesHowTheInPositionInputReads) {
    // Axis 2's servo input is enabled first and its in-position input is switched on.
    ASSERT_EQ(Portal(CMD_EnableServoInput, 2, 1), 0);
    ASSERT_TRUE(host_->SetInput(0, 2, sim::Input::InPosition, true));
    auto inp = [&] {
        CmdBlock b = MakeCmdBlock(CMD_ReadAxisINP, 2);
        EXPECT_EQ(MCCP_CmdPortal(&b), 0);
        return b.ResultWord(0);
    };
    // The input is on: its state bit is 0 (active low), read XOR the logic.
    ASSERT_EQ(Portal(CMD_SetServoInputLogic, 2, 0), 0);
    EXPECT_EQ(inp(), 0u);
    ASSERT_EQ(Portal(CMD_SetServoInputLogic, 2, 1), 0);
    EXPECT_EQ(inp(), 1u);
    // Logic 7 reads like logic 0, because every value but 1 counts as 0.
    ASSERT_EQ(Portal(CMD_SetServoInputLogic, 2, 7), 0);
    EXPECT_EQ(inp(), 0u);
}

TEST_F(Signals, TheCardSeesLimitsAsTheEnableAndLogicSayAndStopsOnThem) {
    // A velocity move of axis 1 stops on its positive limit once enabled.
    ASSERT_TRUE(host_->Write(0, AxisReg(1, axreg::kCommand), cmdbit::kStart | cmdbit::kContinuous));
    // The velocity move, started by writing the command register directly, keeps running while the
    // positive limit is closed but not enabled.
    ASSERT_TRUE(host_->SetInput(0, 1, sim::Input::PositiveLimit, true));
    uint32_t st = 0;
    ASSERT_EQ(AXC_ReadAxisReg(1, axreg::kStatus, &st), 0);
    EXPECT_EQ(st & axstat::kStopped, 0u) << "a limit that is not enabled does not stop";
    ASSERT_EQ(AXC_EnableEl(1, 1), 0);
    ASSERT_EQ(AXC_ReadAxisReg(1, axreg::kStatus, &st), 0);
    // Once EL is enabled the card stops the axis, and the status shows stopped, the positive limit
    // and bit 0x8000 together.
    EXPECT_EQ(st & (axstat::kStopped | axstat::kPosLimit | 0x8000u),
              axstat::kStopped | axstat::kPosLimit | 0x8000u);
    // Logic 1 inverts the input: the closed switch reads inactive.
    ASSERT_EQ(AXC_SetElLogic(1, 1), 0);
    // With logic 1 the closed switch no longer shows as the positive limit.
    ASSERT_EQ(AXC_ReadAxisReg(1, axreg::kStatus, &st), 0);
    EXPECT_EQ(st & axstat::kPosLimit, 0u);
}

// ---- Encoder mode ----------------------------------------------------------------------------

TEST(EncoderModeWord, IsBuiltFromTheReadBack) {
    struct Case {
        uint32_t readBack, mode, multiple, direction, word;
    };
    const Case cases[] = {
        // The start-up's set-up: the read-back with all bits but 9-12 and 15 cleared.
        {0xFFFFFFFF, 0, 4, 0, 0x9E00},
        {0x00000000, 0, 4, 0, 0x0000},
        // Multiple 1 inverts bit 9, multiple 2 inverts bit 10.
        {0x00000000, 0, 1, 0, 0x0200},
        {0x00000600, 0, 1, 0, 0x0400},
        {0x00000000, 0, 2, 0, 0x0400},
        {0x00000600, 0, 2, 0, 0x0200},
        // Mode 1: bit 11 inverted, bits 9 and 10 zero, whatever the multiple.
        {0x00000E00, 1, 1, 0, 0x0000},
        {0x00000600, 1, 2, 0, 0x0800},
        {0x00001000, 1, 4, 0, 0x1800},
        // Direction 1 writes bit 15 as the complement of the read-back's.
        {0x00000000, 0, 4, 1, 0x8000},
        {0x00008000, 0, 4, 1, 0x0000},
        {0x00008000, 0, 4, 0, 0x8000},
    };
    // EncoderModeWord is a pure function, so this runs without a card. Case one, for example:
    // 0xFFFFFFFF keeps only bits 9-12 and 15, giving 0x9E00.
    for (const Case& c : cases)
        EXPECT_EQ(EncoderModeWord(c.readBack, c.mode, c.multiple, c.direction), c.word)
            << std::hex << c.readBack << " " << c.mode << " " << c.multiple << " " << c.direction;
}

TEST_F(Signals, SetEncoderModeRewritesTheCommandWordAndCounterExportsReachRegister0x34) {
    // Read-back 0x9A81 keeps bits 9, 11, 12 and 15 (0x9A00). Mode 1 zeroes bits 9 and 10 and
    // inverts 11 to 0, and direction 1 inverts 15 to 0. Only bit 12 is left, which gives 0x1000.
    ASSERT_TRUE(host_->PresetCommandState(0, 3, 0x9A81));
    ASSERT_EQ(AXC_SetEncoderMode(3, 1, 2, 12345, 1), 0);  // the fourth argument is not read
    // -5 goes to the encoder register as its two's complement 0xFFFFFFFB, and GetEncoder reads it
    // back as -5.
    ASSERT_EQ(AXC_SetEncoder(3, -5), 0);
    int32_t count = 0;
    ASSERT_EQ(AXC_GetEncoder(3, &count), 0);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, AxisReg(3, axreg::kCommand),
                                                EncoderModeWord(0x9A81, 1, 2, 1)},
                                               {0, AxisReg(3, axreg::kEncoder), 0xFFFFFFFB}}));
    EXPECT_EQ(EncoderModeWord(0x9A81, 1, 2, 1), 0x1000u);  // bit 12 kept; 11 and 15 inverted to 0
}

// ---- The other exports' register effects -------------------------------------------------------

TEST_F(Signals, OutModeDirectionAndPositionReachTheCard) {
    // Start-up set output mode 1: read-back bit 8 is 0, copied.
    ASSERT_EQ(AXC_SetOutMode(1, 0, 0), 0);   // bit 8 inverted
    ASSERT_EQ(AXC_SetOutMode(2, 1, 12345), 0);  // bit 8 copied; the reserved value is not read
    // SetDir writes the command word just as SetOutMode does: direction -1 inverts bit 7 and
    // direction 1 copies it.
    ASSERT_EQ(AXC_SetDir(1, -1), 0);         // bit 7 inverted
    ASSERT_EQ(AXC_SetDir(2, 1), 0);          // bit 7 copied
    // Axis 6 is position 2 of the card on dial 1. 1500.0 is written as 1500 and -2.0 as its two's
    // complement 0xFFFFFFFE.
    ASSERT_EQ(AXC_SetPosition(6, 1, 1500.0), 0);
    ASSERT_EQ(AXC_SetPosition(6, 0, -2.0), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, AxisReg(1, axreg::kCommand), 0x100},
                                               {0, AxisReg(2, axreg::kCommand), 0},
                                               {0, AxisReg(1, axreg::kCommand), 0x80},
                                               {0, AxisReg(2, axreg::kCommand), 0},
                                               {1, AxisReg(2, axreg::kPosition), 1500},
                                               {1, AxisReg(2, axreg::kPosition), 0xFFFFFFFE}}));
}

TEST_F(Signals, SystemAlarmFollowsEnableLogicAndTheInputPair) {
    uint32_t alarm = 7;
    // Card 2 is on dial 1. With no inputs set the alarm reads 0.
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    EXPECT_EQ(alarm, 0u);
    // An active input alone does not raise the alarm while the system alarm is not enabled.
    ASSERT_TRUE(host_->SetSystemAlarmInputs(1, 0x1));
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    EXPECT_EQ(alarm, 0u) << "not enabled";
    ASSERT_EQ(AXC_EnableSysAlm(2, 1), 0);
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    EXPECT_EQ(alarm, 1u);
    ASSERT_EQ(AXC_SetSysAlmLogic(2, 1), 0);  // both inputs active while off now: the second one is
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    EXPECT_EQ(alarm, 1u);
    // Setting both inputs through the control channel clears the alarm under logic 1.
    EXPECT_EQ(host_->Control("sysalarm 1 3"), "ok\n");  // as `tkxsim sysalarm 1 3`
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    EXPECT_EQ(alarm, 0u);
    // Enable and logic each write bits 30-31 (0xC0000000) of their low half register on dial 1.
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{1, 0x82c, 0xC0000000}, {1, 0x824, 0xC0000000}}));
}

// ---- Refusals ------------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    // The export call to make, its expected result, and the single log line it must leave.
    std::function<int32_t()> call;
    int32_t result;
    LogLine line;
};

// Gives gtest the case name when it prints a Refusal, instead of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SignalRefusals : public Signals, public ::testing::WithParamInterface<Refusal> {};

// Every refusal returns its own result, logs exactly one line and sends no register write.
TEST_P(SignalRefusals, AreRefusedWithOneMessageAndNothingSent) {
    const Refusal& r = GetParam();
    EXPECT_EQ(r.call(), r.result);
    EXPECT_EQ(Logged(), std::vector<LogLine>{r.line});
    EXPECT_TRUE(Writes().empty());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* kInput = "Input Parameter error";
const char* kAxisNo = "AxisNo Parameter error";
const char* kCardNo = "CardNo Parameter error";
const char* kAxisType = "Not supported axis type";

// Param builds the frame's parameter refusals (module 0x1005, number 0). Check builds the check
// refusals of module 0x1004 with their number: 2 for an unsupported type, 13 for a conflict.
LogLine Param(uint32_t cmd, uint32_t fun, const char* text) { return Line(0x1005, 0, cmd, fun, text); }
LogLine Check(uint32_t number, uint32_t cmd, uint32_t fun, const char* text) {
    return Line(0x1004, number, cmd, fun, text);
}

// Value errors return -2, axes 0 and 13 (there are twelve axes) return -3, and bad card numbers
// return -2. Card 3, the TKXE, and the type 25 axes 5 to 12 are refused with -4 when the command
// does not fit them. 3e9 is beyond the range of a signed 32-bit counter.
const std::vector<Refusal> kRefusals = {
    {"DirZero", [] { return AXC_SetDir(1, 0); }, -2, Param(0x10360001, 0x10050005, kInput)},
    {"DirTwo", [] { return AXC_SetDir(1, 2); }, -2, Param(0x10360001, 0x10050005, kInput)},
    {"OutModeTwo", [] { return AXC_SetOutMode(1, 2, 0); }, -2, Param(0x10350001, 0x10050004, kInput)},
    {"EncoderMultiple3", [] { return AXC_SetEncoderMode(1, 0, 3, 0, 0); }, -2,
     Param(0x10370001, 0x10050010, kInput)},
    {"EncoderDirection2", [] { return AXC_SetEncoderMode(1, 0, 4, 0, 2); }, -2,
     Param(0x10370001, 0x10050010, kInput)},
    {"EncoderMode2", [] { return AXC_SetEncoderMode(1, 2, 4, 0, 0); }, -2,
     Param(0x10370001, 0x10050010, kInput)},
    {"EnableTwo", [] { return AXC_EnableEl(1, 2); }, -2, Param(0x103a0001, 0x10050006, kInput)},
    {"LogicNegative", [] { return AXC_SetOrgLogic(1, 0xFFFFFFFF); }, -2,
     Param(0x103e0001, 0x1005000a, kInput)},
    {"SysAlarmLogicTwo", [] { return AXC_SetSysAlmLogic(1, 2); }, -2,
     Param(0x40160001, 0x1005000d, kInput)},
    {"PositionNaN", [] { return AXC_SetPosition(1, 0, kNaN); }, -2,
     Param(0x10140000, 0x1005000f, kInput)},
    {"PositionBeyondTheCounter", [] { return AXC_SetPosition(1, 0, 3e9); }, -2,
     Param(0x10140000, 0x1005000f, kInput)},
    {"GetEncoderNullOut", [] { return AXC_GetEncoder(1, nullptr); }, -2,
     Param(0x10390001, 0x10050011, kInput)},
    {"AxisZero", [] { return AXC_EnableAlm(0, 1); }, -3, Param(0x103c0001, 0x10050008, kAxisNo)},
    {"Axis13", [] { return AXC_SetEncoder(13, 0); }, -3, Param(0x10380001, 0x10050012, kAxisNo)},
    {"SysAlarmCard0", [] { return AXC_EnableSysAlm(0, 1); }, -2, Param(0x40150001, 0x1005000c, kCardNo)},
    {"SysAlarmCardCountPlus1", [] { return AXC_SetSysAlmLogic(4, 0); }, -2,
     Param(0x40160001, 0x1005000d, kCardNo)},
    {"CheckSysAlarmCard6",
     [] {
         uint32_t a = 0;
         return AXC_CheckSysAlarm(6, &a);
     },
     -2, Param(0x40170001, 0x1005000e, "6 3 CardNo Parameter error")},
    {"EnableSysAlmOnTheIoCard", [] { return AXC_EnableSysAlm(3, 1); }, -4,
     Check(2, 0x40150001, 0x10040009, "Not supported card type")},
    {"SetSysAlmLogicOnTheIoCard", [] { return AXC_SetSysAlmLogic(3, 1); }, -4,
     Check(2, 0x40160001, 0x1004000b, "Not supported card type")},
    {"CheckSysAlarmOnTheIoCard",
     [] {
         uint32_t a = 0;
         return AXC_CheckSysAlarm(3, &a);
     },
     -4, Check(2, 0x40170001, 0x1005000e, "Not supported card type")},
    // Type 25 refuses the encoder and alarm commands.
    {"SetEncoderModeOnType25", [] { return AXC_SetEncoderMode(5, 0, 4, 0, 0); }, -4,
     Check(2, 0x10370001, 0x10040005, kAxisType)},
    {"SetEncoderOnType25", [] { return AXC_SetEncoder(5, 0); }, -4,
     Check(2, 0x10380001, 0x10040006, kAxisType)},
    {"GetEncoderOnType25",
     [] {
         int32_t c = 0;
         return AXC_GetEncoder(12, &c);
     },
     -4, Check(2, 0x10390001, 0x10040025, kAxisType)},
    {"EnableAlmOnType25", [] { return AXC_EnableAlm(9, 1); }, -4,
     Check(2, 0x103c0001, 0x10040008, kAxisType)},
    {"SetAlmLogicOnType25", [] { return AXC_SetAlmLogic(6, 0); }, -4,
     Check(2, 0x103f0001, 0x1004000a, kAxisType)},
};

// Each case is named after its name field, so a failure shows which refusal broke.
INSTANTIATE_TEST_SUITE_P(Cases, SignalRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterparts of the refusals: direction ±1, out mode 1 with any reserved value, multiples 1,
// 2 and 4 with any fourth argument, the alarm on the TKXC's axis 4, and EL and ORG on the type 25
// axis 12.
TEST_F(Signals, AcceptedValuesAndTheTypesThatSupportTheAlarmAndEncoder) {
    EXPECT_EQ(AXC_SetDir(1, -1), 0);
    EXPECT_EQ(AXC_SetDir(1, 1), 0);
    EXPECT_EQ(AXC_SetOutMode(1, 1, 0xFFFFFFFF), 0);
    for (uint32_t multiple : {1u, 2u, 4u}) EXPECT_EQ(AXC_SetEncoderMode(1, 0, multiple, 99, 1), 0);
    EXPECT_EQ(AXC_EnableAlm(4, 1), 0);
    EXPECT_EQ(AXC_SetAlmLogic(4, 1), 0);
    EXPECT_EQ(AXC_EnableEl(12, 1), 0);
    EXPECT_EQ(AXC_SetOrgLogic(12, 0), 0);
    EXPECT_TRUE(Logged().empty()) << testing::PrintToString(Logged());
}

// Argument refusals, type refusals and a failed register read all leave the caller's variable as
// it was.
TEST_F(Signals, ReadersLeaveTheCallersVariableAloneOnFailure) {
    int32_t count = 0x5A5A5A5A;
    EXPECT_EQ(AXC_GetEncoder(13, &count), -3);
    EXPECT_EQ(AXC_GetEncoder(5, &count), -4);
    FailRequests(sim::kIoReadReg, 0, AxisReg(1, axreg::kEncoder), 1);
    EXPECT_EQ(AXC_GetEncoder(1, &count), -6);
    EXPECT_EQ(count, 0x5A5A5A5A);
    uint32_t alarm = 0xA5A5A5A5;
    EXPECT_EQ(AXC_CheckSysAlarm(3, &alarm), -4);
    // CheckSysAlarm on card 1 reads the status register of axis 1 on dial 0, so one failed read
    // there turns into -6.
    FailRequests(sim::kIoReadReg, 0, AxisReg(1, axreg::kStatus), 1);
    EXPECT_EQ(AXC_CheckSysAlarm(1, &alarm), -6);
    EXPECT_EQ(alarm, 0xA5A5A5A5u);
}

// ---- Busy axes and card halves ---------------------------------------------------------------------

TEST_F(Signals, SetPositionIsRefusedWhileOutModeRunsTheAxisMovesOrTheHandwheelHoldsIt) {
    // Thread t runs SetOutMode on axis 2 and the hook stops it at its read of the command
    // read-back. While t waits there, axis 2's out-mode busy byte stays set.
    Gate gate;
    // The out-mode rewrite of axis 2 waits at its read of the read-back.
    host_->SetHook([&gate](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Read && a.card == 0 && a.reg == AxisReg(2, axreg::kCommandReadBack))
            gate.Arrive();
    });
    // Starts at 99 so that a thread that never finished would not pass as 0.
    std::atomic<int32_t> first{99};
    std::thread t([&] { first = AXC_SetOutMode(2, 1, 0); });
    ASSERT_TRUE(gate.WaitArrivals(1));
    ForgetLog();
    // The conflict is logged with number 13 under SetPosition's own identifiers.
    EXPECT_EQ(AXC_SetPosition(2, 0, 10.0), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Check(13, 0x10140000, 0x10040007, "Cmd run conflict")}));
    // The gate is opened before the join, or t would stay blocked until kBound ran out.
    gate.Open();
    t.join();
    host_->SetHook(nullptr);
    EXPECT_EQ(first.load(), 0);
    // The busy byte is cleared again once the out-mode call has returned.
    EXPECT_EQ(AxisAct(2).busy[AB_OUT_MODE].load(), 0);

    // Moving.
    ASSERT_TRUE(host_->Write(0, AxisReg(3, axreg::kCommand), cmdbit::kStart | cmdbit::kContinuous));
    // Axis 3, started through a direct command write, is moving, so SetPosition on it conflicts.
    ForgetLog();
    EXPECT_EQ(AXC_SetPosition(3, 0, 10.0), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Check(13, 0x10140000, 0x10040007, "Cmd run conflict")}));
    // Bound to the handwheel.
    ASSERT_TRUE(host_->Poke(0, cardreg::kHandwheel, 1u | (3u << 1)));
    // The value poked into the handwheel register holds axis 4, which is then refused, while axis
    // 1 on the same card is still accepted.
    EXPECT_EQ(AXC_SetPosition(4, 0, 10.0), -4);
    EXPECT_EQ(AXC_SetPosition(1, 0, 10.0), 0);
}

// A busy byte blocks only its own family (enable or logic) and its own half of the card. The
// system alarm setters of card 1 use the low enable byte.
TEST_F(Signals, AnEnableOrLogicCommandOfAHalfCardHoldsOffTheNextOfThatHalfOnly) {
    // As while a command of the family is in its portal call on the low half
    // of the eight-axis card (card 2, axes 5-12).
    CardAct(2).busy[CB_ENABLE_LOW].store(1);
    EXPECT_EQ(AXC_EnableEl(8, 1), -4);  // position 4
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Check(13, 0x103a0001, 0x10040008, "Cmd run conflict")}));
    EXPECT_EQ(AXC_EnableOrg(9, 1), 0);     // position 5: the high half
    EXPECT_EQ(AXC_SetOrgLogic(8, 1), 0);   // the logic family
    CardAct(2).busy[CB_ENABLE_LOW].store(0);
    CardAct(2).busy[CB_LOGIC_HIGH].store(1);
    ForgetLog();
    // The high logic byte blocks axis 9 (position 5) but not axis 8.
    EXPECT_EQ(AXC_SetElLogic(9, 1), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Check(13, 0x103d0001, 0x1004000a, "Cmd run conflict")}));
    EXPECT_EQ(AXC_SetElLogic(8, 1), 0);
    CardAct(2).busy[CB_LOGIC_HIGH].store(0);
    // The system alarm setters share the low bytes.
    CardAct(1).busy[CB_ENABLE_LOW].store(1);
    ForgetLog();
    EXPECT_EQ(AXC_EnableSysAlm(1, 1), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Check(13, 0x40150001, 0x10040009, "Cmd run conflict")}));
    CardAct(1).busy[CB_ENABLE_LOW].store(0);
    // Only the accepted calls wrote: ORG enable of axis 9 to the high enable register 0x830 (bit 0
    // of position 5), then ORG and EL logic of axis 8 to 0x824 (0x200000, then 0xE00000).
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{1, 0x830, 0x1}, {1, 0x824, 0x200000},
                                               {1, 0x824, 0xE00000}}));
}

// While an enable or logic export is in its portal call it holds the busy
// byte of its axis's card half: axis 8 the low, axis 9 the high one of card 2
// (the TKXB variant, which has no alarm input).
TEST_F(Signals, EnableAndLogicExportsHoldTheBusyByteOfTheirOwnHalf) {
    // lowByte is the busy index of the low half, and the high half's byte is the next index, so
    // half 1 expects 1 << (lowByte + 1).
    const struct {
        const char* name;
        int32_t(TKX_CALL* call)(int32_t axis, uint32_t value);
        uint32_t lowByte;
    } exports[] = {
        {"EnableEl", AXC_EnableEl, CB_ENABLE_LOW},
        {"EnableOrg", AXC_EnableOrg, CB_ENABLE_LOW},
        {"SetElLogic", AXC_SetElLogic, CB_LOGIC_LOW},
        {"SetOrgLogic", AXC_SetOrgLogic, CB_LOGIC_LOW},
    };
    // Each write to card 2: its register and the bytes 0-3 of card 2 set then.
    std::mutex m;
    // Pairs of register and busy byte mask, guarded by m because both the hook and the test body
    // use them.
    std::vector<std::pair<uint32_t, int>> seen;
    // For every write on dial 1, records which of card 2's enable and logic busy bytes are set at
    // that moment.
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind != sim::AccessKind::Write || a.card != 1) return;
        int bytes = 0;
        for (uint32_t b = CB_ENABLE_LOW; b <= CB_LOGIC_HIGH; ++b)
            if (CardAct(2).busy[b].load() != 0) bytes |= 1 << b;
        std::lock_guard<std::mutex> guard(m);
        seen.emplace_back(a.reg, bytes);
    });
    for (const auto& e : exports) {
        for (const auto& [axis, half] : {std::pair{8, 0u}, std::pair{9, 1u}}) {
            SCOPED_TRACE(std::string(e.name) + " axis " + std::to_string(axis));
            {
                std::lock_guard<std::mutex> guard(m);
                seen.clear();
            }
            // On failure, prints StartRecord(0) along with the message.
            ASSERT_EQ(e.call(axis, 1), 0) << StartRecord(0);
            std::lock_guard<std::mutex> guard(m);
            std::string all;
            for (const auto& [reg, bytes] : seen) all += std::to_string(reg) + ":" + std::to_string(bytes) + " ";
            // Exactly one write per export, and during it only its own half's byte is set.
            ASSERT_EQ(seen.size(), 1u) << all;
            EXPECT_EQ(seen[0].second, 1 << (e.lowByte + half)) << all;
        }
    }
    host_->SetHook(nullptr);
}

TEST_F(Signals, BusyBytesAreClearAfterEveryExportWhateverItsResult) {
    // Only the first write to 0x830 on dial 1 fails, so the second EnableEl of axis 10 succeeds.
    FailRequests(sim::kIoWriteReg, 1, 0x830, 1);
    EXPECT_EQ(AXC_EnableEl(10, 1), -6);
    EXPECT_EQ(AXC_EnableEl(10, 1), 0);
    EXPECT_EQ(AXC_SetEncoder(1, 3), 0);
    EXPECT_EQ(AXC_SetPosition(1, 0, 3.0), 0);
    EXPECT_EQ(AXC_EnableSysAlm(2, 1), 0);
    EXPECT_EQ(AXC_KeepCardStatus(1, 0), 0);
    // Every busy byte of all twelve axes and three cards is 0 again after the failed and the
    // successful calls alike.
    for (int32_t a = 1; a <= 12; ++a)
        for (uint32_t b = 0; b < kAxisBusyCount; ++b) EXPECT_EQ(AxisAct(a).busy[b].load(), 0) << a << " " << b;
    for (int32_t c = 1; c <= 3; ++c)
        for (uint32_t b = 0; b < kCardBusyCount; ++b) EXPECT_EQ(CardAct(c).busy[b].load(), 0) << c << " " << b;
}

// ---- Before the start --------------------------------------------------------------------------

class NotStarted : public test::StartupTest {};

TEST_F(NotStarted, EveryExportReturnsMinus1WithItsOwnCodeAndIdentifier) {
    struct Case {
        std::function<int32_t()> call;
        uint32_t cmd, fun;
    };
    // u and i are captured by reference for the two readers' outputs.
    uint32_t u = 0;
    int32_t i = 0;
    // Each export refuses with -1 before the start and logs number 11 under its own command and
    // function identifiers.
    const Case cases[] = {
        {[] { return AXC_SetOutMode(1, 1, 0); }, 0x10350001, 0x10050004},
        {[] { return AXC_SetDir(1, 1); }, 0x10360001, 0x10050005},
        {[] { return AXC_EnableEl(1, 1); }, 0x103a0001, 0x10050006},
        {[] { return AXC_EnableOrg(1, 1); }, 0x103b0001, 0x10050007},
        {[] { return AXC_EnableAlm(1, 1); }, 0x103c0001, 0x10050008},
        {[] { return AXC_SetElLogic(1, 1); }, 0x103d0001, 0x10050009},
        {[] { return AXC_SetOrgLogic(1, 1); }, 0x103e0001, 0x1005000a},
        {[] { return AXC_SetAlmLogic(1, 1); }, 0x103f0001, 0x1005000b},
        {[] { return AXC_EnableSysAlm(1, 1); }, 0x40150001, 0x1005000c},
        {[] { return AXC_SetSysAlmLogic(1, 1); }, 0x40160001, 0x1005000d},
        {[&] { return AXC_CheckSysAlarm(1, &u); }, 0x40170001, 0x1005000e},
        {[] { return AXC_SetPosition(1, 0, 0.0); }, 0x10140000, 0x1005000f},
        {[] { return AXC_SetEncoderMode(1, 0, 4, 0, 0); }, 0x10370001, 0x10050010},
        {[&] { return AXC_GetEncoder(1, &i); }, 0x10390001, 0x10050011},
        {[] { return AXC_SetEncoder(1, 0); }, 0x10380001, 0x10050012},
    };
    for (const Case& c : cases) {
        ForgetLog();
        EXPECT_EQ(c.call(), -1) << std::hex << c.cmd;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 11, c.cmd, c.fun, "Board not init and config")}))
            << std::hex << c.cmd;
    }
    // No refused call reached a card register.
    EXPECT_TRUE(host_->Journal().empty());
}

}  // namespace
