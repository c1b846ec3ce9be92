// Speed limit, parameters, servo inputs and servo outputs through the public
// API on a started library: the values stored and read back, the registers
// the card saw, the refusals with their messages, and a move capped by the
// maximum velocity.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/cmdblock.h"
#include "core/regmap.h"
#include "core/state.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;
using test::Line;
using test::LogLine;
using test::RegWrite;

namespace {

// Quiet NaN and the infinity below feed the refusal cases, which expect them to be refused like
// any other out-of-range number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Module field of the log lines for argument refusals, port errors and the not-started refusal;
// kChk below is used instead for the admission refusals, unsupported axis type and command
// conflict.
constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;

// A kept servo word of the eight-axis card: start-up must leave it alone.
constexpr uint32_t kKeptServo = 0x00A5C3u;

// Card 1: TKXC (type 52, dial 0) with axes 1-4, reset by start-up.
// Card 2: TKXD variant (type 57, dial 1) with axes 5-12, keep flag set.
// Card 3: TKXA (type 20, dial 2) with axes 13-16, which has no servo inputs.
class ServoTest : public test::StartedTest {
protected:
    // Card order fixes the host indices: the reset card is index 0, the kept card index 1, the
    // type-20 card index 2. The reset card is preset to 0xFFFF so that a clear by start-up shows
    // as 0; the kept card's keep flag should leave kKeptServo in place.
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec kept = sim::CardSpec::OfType(57, 1);
        kept.presets = {{cardreg::kKeepFlag, 1}, {cardreg::kServoOutputs, kKeptServo}};
        sim::CardSpec reset = sim::CardSpec::OfType(52, 0);
        reset.presets = {{cardreg::kServoOutputs, 0xFFFF}};
        return {reset, kept, sim::CardSpec::OfType(20, 2)};
    }
    // CardOfAxis counts cards from 1 while host_ counts from 0, so axis 6 gives card 2 and index
    // 1.
    static int CardIndexOf(int32_t axis) { return CardOfAxis(axis) - 1; }
    static int PositionOf(int32_t axis) { return static_cast<int>(AxisInCard(axis)); }
    // Reads the servo word straight from the simulated card, bypassing the library, so tests can
    // compare the register with what the exports report.
    uint32_t Servo(int32_t axis) { return host_->Peek(CardIndexOf(axis), cardreg::kServoOutputs); }
};

}  // namespace

// ---- Speed limit and parameters ----------------------------------------------------------

TEST_F(ServoTest, ParametersStartAtTheirDefaultsAndReadBackWhatWasStored) {
    // One stored value to check; write is called first when set, then the parameter is read back
    // and compared exactly.
    struct Step {
        const char* name;
        std::function<int32_t()> write;  // null: read only
        int32_t axis;
        uint32_t param;
        double expected;
    } steps[] = {
        {"max speed after start-up", nullptr, 1, 9, 100000.0},
        {"start speed after start-up", nullptr, 12, 20, 1.0},
        {"AXC_SetMaxSpeed", [] { return AXC_SetMaxSpeed(1, 5000.0); }, 1, 9, 5000.0},
        {"smallest max speed", [] { return AXC_SetMaxSpeed(2, 1e-9); }, 2, 9, 1e-9},
        {"parameter 9", [] { return AXC_WriteParameter(5, 9, 2500.0); }, 5, 9, 2500.0},
        {"parameter 9 negative is stored", [] { return AXC_WriteParameter(5, 9, -5.0); }, 5, 9, -5.0},
        {"parameter 20", [] { return AXC_WriteParameter(12, 20, 250.0); }, 12, 20, 250.0},
        {"other axes keep theirs", nullptr, 11, 20, 1.0},
    };
    // Steps share the library's state and run in order: "other axes keep theirs" reads axis 11
    // only after axis 12's parameter 20 became 250.
    for (const Step& s : steps) {
        if (s.write) {
            EXPECT_EQ(s.write(), 0) << s.name;
        }
        // -1 matches no expected value, so an out-value the read leaves unchanged fails the
        // compare.
        double v = -1.0;
        EXPECT_EQ(AXC_ReadParameter(s.axis, s.param, &v), 0) << s.name;
        EXPECT_EQ(v, s.expected) << s.name;
    }
    // Stored speeds never reach the card.
    EXPECT_TRUE(Writes().empty());
    // None of these calls logs anything, including the negative parameter 9 that AXC_SetMaxSpeed
    // would refuse.
    EXPECT_TRUE(Logged().empty());
}

// Axis 7 is position 3 of host card 1, so its counter is poked there; parameter 18 is read as a
// signed 32-bit value, e.g. 0xFFFFFFF9 reads back as -7.0 and INT32_MIN as -2147483648.0.
TEST_F(ServoTest, ParameterEighteenIsTheCardsPositionCounter) {
    for (int32_t counter : {1234, -7, 0, 0x7FFFFFFF, INT32_MIN}) {
        ASSERT_TRUE(host_->Poke(1, AxisRegAddress(3, axreg::kPosition), static_cast<uint32_t>(counter)));
        // 0.5 equals no counter value, so a skipped store is caught.
        double v = 0.5;
        EXPECT_EQ(AXC_ReadParameter(7, 18, &v), 0);
        EXPECT_EQ(v, static_cast<double>(counter));
    }
    // With the register read failing, the export returns -6, leaves v as it was, and logs one port
    // error with number 2.
    FailRequests(sim::kIoReadReg, 1, AxisRegAddress(3, axreg::kPosition));
    double v = 0.5;
    EXPECT_EQ(AXC_ReadParameter(7, 18, &v), -6);
    EXPECT_EQ(v, 0.5);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(kApi, 2, CMD_ReadParameter, 0x1005005c,
                                                   "MCCP_CmdPortal return error:-1")}));
}

// v is captured by reference in the read cases and must stay 3.0 after every refusal.
TEST_F(ServoTest, SpeedAndParameterExportsRefuseBadNumbers) {
    double v = 3.0;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        uint32_t cmd, fun;
        const char* text;
    } cases[] = {
        {"max speed 0", [] { return AXC_SetMaxSpeed(1, 0.0); }, -2, CMD_SetMaxSpeed, 0x10050058, "Input Parameter error"},
        {"max speed -100", [] { return AXC_SetMaxSpeed(1, -100.0); }, -2, CMD_SetMaxSpeed, 0x10050058, "Input Parameter error"},
        {"max speed 1e-10", [] { return AXC_SetMaxSpeed(1, 1e-10); }, -2, CMD_SetMaxSpeed, 0x10050058, "Input Parameter error"},
        {"max speed NaN", [] { return AXC_SetMaxSpeed(1, kNaN); }, -2, CMD_SetMaxSpeed, 0x10050058, "Input Parameter error"},
        {"max speed infinite", [] { return AXC_SetMaxSpeed(1, kInf); }, -2, CMD_SetMaxSpeed, 0x10050058, "Input Parameter error"},
        {"max speed axis 0", [] { return AXC_SetMaxSpeed(0, 10.0); }, -3, CMD_SetMaxSpeed, 0x10050058, "AxisNo Parameter error"},
        {"write parameter 18", [] { return AXC_WriteParameter(1, 18, 0.0); }, -2, CMD_WriteParameter, 0x1005005b, "Input Parameter error"},
        {"write parameter 7", [] { return AXC_WriteParameter(1, 7, 1.0); }, -2, CMD_WriteParameter, 0x1005005b, "Input Parameter error"},
        {"write parameter NaN", [] { return AXC_WriteParameter(1, 20, kNaN); }, -2, CMD_WriteParameter, 0x1005005b, "Input Parameter error"},
        {"write parameter axis 17", [] { return AXC_WriteParameter(17, 9, 1.0); }, -3, CMD_WriteParameter, 0x1005005b, "AxisNo Parameter error"},
        {"read parameter 7", [&] { return AXC_ReadParameter(1, 7, &v); }, -2, CMD_ReadParameter, 0x1005005c, "Input Parameter error"},
        {"read parameter null", [] { return AXC_ReadParameter(1, 9, nullptr); }, -2, CMD_ReadParameter, 0x1005005c, "Input Parameter error"},
        {"read parameter axis -1", [&] { return AXC_ReadParameter(-1, 9, &v); }, -3, CMD_ReadParameter, 0x1005005c, "AxisNo Parameter error"},
        {"not started", [&] { g_nInitState.store(kInitNone); int32_t r = AXC_ReadParameter(1, 9, &v); g_nInitState.store(kInitDone); return r; },
         -1, CMD_ReadParameter, 0x1005005c, "Board not init and config"},
    };
    for (const Case& c : cases) {
        // The log is emptied per case so each case's single line is compared alone.
        ForgetLog();
        EXPECT_EQ(c.call(), c.result) << c.name;
        // Only the not-started refusal (-1) carries log number 11; the argument refusals carry 0.
        const uint32_t number = c.result == -1 ? 11 : 0;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(kApi, number, c.cmd, c.fun, c.text)})) << c.name;
    }
    // Besides v, the refusals must store nothing: axis 1 still holds the start-up values read
    // below.
    EXPECT_EQ(v, 3.0);
    double max = 0, start = 0;
    ASSERT_EQ(AXC_ReadParameter(1, 9, &max), 0);
    ASSERT_EQ(AXC_ReadParameter(1, 20, &start), 0);
    EXPECT_EQ(max, 100000.0);
    EXPECT_EQ(start, 1.0);
}

// The maximum velocity sets the speed multiplier: 1000 pulses/s gives 8248,
// whose 8191 steps top out near 1000 pulses/s, so a faster move runs at it.
TEST_F(ServoTest, AMoveIsCappedByTheMaximumVelocity) {
    // The default maximum is 100 times 1000, and its multiplier 82 is about a hundredth of 8248.
    struct Case {
        double maxSpeed;  // 0: the default
        uint32_t multiplier;
        double top;  // highest speed the move reaches
    } cases[] = {{0.0, 82, 5000.0}, {1000.0, 8248, 1000.0}};
    // The cases share axis 2, so the default case runs first; the maximum of 1000 set in the
    // second case would otherwise stay.
    for (const Case& c : cases) {
        // Axis 2 is position 2 of host card 0, matching the register address and card index
        // searched below.
        const int32_t axis = 2;
        if (c.maxSpeed > 0) {
            ASSERT_EQ(AXC_SetMaxSpeed(axis, c.maxSpeed), 0);
        }
        // Clearing the journal leaves only the move's writes to search; the last write to the
        // multiplier register wins.
        host_->ClearJournal();
        ASSERT_EQ(AXC_MoveVelocity(axis, 5000.0, 1e5, 1e5, 0.0, 1), 0);
        uint32_t multiplier = 0;
        for (const auto& e : host_->Accesses(sim::AccessKind::Write, pid_, 0))
            if (e.reg == AxisRegAddress(2, axreg::kSpeedMultiplier)) multiplier = e.value;
        EXPECT_EQ(multiplier, c.multiplier);
        // The clock runs long enough for the move to settle at its top speed before it is read;
        // the check allows 1% either way.
        host_->StepClock(500000);
        double speed = 0;
        ASSERT_EQ(AXC_ReadActualVelocity(axis, &speed), 0);
        EXPECT_NEAR(speed, c.top, c.top * 0.01) << c.maxSpeed;
        // Stopping and stepping the clock again lets the next case start from rest.
        ASSERT_EQ(AXC_ImmediateStop(axis, 0), 0);
        host_->StepClock(1000);
    }
}

// ---- Servo inputs -------------------------------------------------------------------------

TEST_F(ServoTest, ServoInputsReadZeroUntilEnabledThenTheirStateAfterTheLogic) {
    // With enable 0 the read is always 0; with enable 1, logic 0 reports the state bit as it
    // stands and logic 1 its inverse, e.g. {1, 1, false} reads 1.
    struct Case {
        uint32_t enable, logic;
        bool level;  // the state bit; active low: the input is on while it is 0
        uint32_t expected;
    } cases[] = {
        {0, 0, true, 0}, {0, 1, false, 0}, {1, 0, false, 0},
        {1, 0, true, 1}, {1, 1, true, 0},  {1, 1, false, 1},
    };
    // Low and high halves of the eight-axis card, and the four-axis card.
    for (int32_t axis : {1, 4, 5, 8, 9, 12}) {
        for (const Case& c : cases) {
            ASSERT_EQ(AXC_EnableServoInput(axis, c.enable), 0);
            ASSERT_EQ(AXC_SetServoInputLogic(axis, c.logic), 0);
            // Each pass sets the input under test to !level and the other to level. Since the two
            // inputs always disagree, a read that picks the wrong input gives the wrong answer.
            for (sim::Input in : {sim::Input::InPosition, sim::Input::ServoReady}) {
                const sim::Input other = in == sim::Input::InPosition ? sim::Input::ServoReady
                                                                       : sim::Input::InPosition;
                ASSERT_TRUE(host_->SetInput(CardIndexOf(axis), PositionOf(axis), in, !c.level));
                ASSERT_TRUE(host_->SetInput(CardIndexOf(axis), PositionOf(axis), other, c.level));
                // 7 is neither 0 nor 1, so an unwritten result fails.
                uint32_t v = 7;
                const int32_t r = in == sim::Input::InPosition ? AXC_ReadAxisINP(axis, &v)
                                                               : AXC_ReadAxisSRDY(axis, &v);
                EXPECT_EQ(r, 0);
                EXPECT_EQ(v, c.expected) << "axis " << axis << " enable " << c.enable << " logic "
                                         << c.logic << " level " << c.level << " input "
                                         << sim::InputName(in);
            }
        }
    }
    EXPECT_TRUE(Logged().empty());
}

// Enable goes to 0x82c for positions 1-4 and to 0x830 for 5-8; logic goes to 0x824 and 0x828 in
// the same way. A position's two bits fall in the same place in either half, as positions 2 and 6
// show.
TEST_F(ServoTest, ServoInputEnableAndLogicWriteBothBitsOfTheAxisInItsHalf) {
    ASSERT_EQ(AXC_EnableServoInput(6, 1), 0);   // card 2 position 2: bits 12, 13 of 0x82c
    ASSERT_EQ(AXC_EnableServoInput(10, 1), 0);  // position 6: bits 12, 13 of 0x830
    ASSERT_EQ(AXC_SetServoInputLogic(12, 1), 0);  // position 8: bits 26, 27 of 0x828
    ASSERT_EQ(AXC_SetServoInputLogic(12, 0), 0);
    // Each call writes the whole register. The logic write of 0 leaves 0, so clearing axis 12
    // removed exactly the two bits set before. No write goes to any card but host index 1.
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{1, 0x82c, 0x3000},
                                               {1, 0x830, 0x3000},
                                               {1, 0x828, 0xC000000},
                                               {1, 0x828, 0}}));
}

// Each case's before step runs ahead of ForgetLog, so only the call's own log is compared; every
// busy byte on cards 1-3 is cleared after each case.
TEST_F(ServoTest, ServoSignalExportsRefuseAsTheirAdmissionSays) {
    uint32_t v = 9;
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<int32_t()> call;
        int32_t result;
        std::vector<LogLine> log;
    } cases[] = {
        {"enable on type 20", [] {}, [] { return AXC_EnableServoInput(13, 1); }, -4,
         {Line(kChk, 2, CMD_EnableServoInput, 0x10040008, "Not supported axis type")}},
        {"logic on type 20", [] {}, [] { return AXC_SetServoInputLogic(16, 0); }, -4,
         {Line(kChk, 2, CMD_SetServoInputLogic, 0x1004000a, "Not supported axis type")}},
        {"INP on type 20", [] {}, [&] { return AXC_ReadAxisINP(13, &v); }, -4,
         {Line(kChk, 2, CMD_ReadAxisINP, 0x10040023, "Not supported axis type")}},
        {"SRDY on type 20", [] {}, [&] { return AXC_ReadAxisSRDY(14, &v); }, -4,
         {Line(kChk, 2, CMD_ReadAxisSRDY, 0x10040023, "Not supported axis type")}},
        {"RST on type 20", [] {}, [] { return AXC_WriteAxisRST(15, 1); }, -4,
         {Line(kChk, 2, CMD_WriteAxisRST, 0x10040008, "Not supported axis type")}},
        {"SERVEON on type 20", [] {}, [] { return AXC_WriteAxisSERVEON(15, 1); }, -4,
         {Line(kChk, 2, CMD_WriteAxisSERVEON, 0x10040008, "Not supported axis type")}},
        {"enable 2", [] {}, [] { return AXC_EnableServoInput(1, 2); }, -2,
         {Line(kApi, 0, CMD_EnableServoInput, 0x10050059, "Input Parameter error")}},
        {"logic 2", [] {}, [] { return AXC_SetServoInputLogic(1, 2); }, -2,
         {Line(kApi, 0, CMD_SetServoInputLogic, 0x1005005a, "Input Parameter error")}},
        {"RST 2", [] {}, [] { return AXC_WriteAxisRST(1, 2); }, -2,
         {Line(kApi, 0, CMD_WriteAxisRST, 0x10050031, "Input Parameter error")}},
        {"SERVEON -1", [] {}, [] { return AXC_WriteAxisSERVEON(1, static_cast<uint32_t>(-1)); }, -2,
         {Line(kApi, 0, CMD_WriteAxisSERVEON, 0x10050033, "Input Parameter error")}},
        {"INP axis 0", [] {}, [&] { return AXC_ReadAxisINP(0, &v); }, -3,
         {Line(kApi, 0, CMD_ReadAxisINP, 0x1005002f, "AxisNo Parameter error")}},
        {"RST read null", [] {}, [] { return AXC_ReadAxisRST(1, nullptr); }, -2,
         {Line(kApi, 0, CMD_ReadAxisRST, 0x1005006d, "Input Parameter error")}},
        {"enable of position 2 while the low enable byte is held",
         [] { CardAct(2).busy[CB_ENABLE_LOW].store(1); }, [] { return AXC_EnableServoInput(6, 1); }, -4,
         {Line(kChk, 13, CMD_EnableServoInput, 0x10040008, "Cmd run conflict")}},
        {"SERVEON of position 2 while the low enable byte is held",
         [] { CardAct(2).busy[CB_ENABLE_LOW].store(1); }, [] { return AXC_WriteAxisSERVEON(6, 1); }, -4,
         {Line(kChk, 13, CMD_WriteAxisSERVEON, 0x10040008, "Cmd run conflict")}},
        {"position 5 is not held by the low byte",
         [] { CardAct(2).busy[CB_ENABLE_LOW].store(1); }, [] { return AXC_EnableServoInput(9, 1); }, 0, {}},
        {"logic of position 6 while the high logic byte is held",
         [] { CardAct(2).busy[CB_LOGIC_HIGH].store(1); }, [] { return AXC_SetServoInputLogic(10, 1); }, -4,
         {Line(kChk, 13, CMD_SetServoInputLogic, 0x1004000a, "Cmd run conflict")}},
        {"servo writes are not refused by another servo write",
         [] { CardAct(2).busy[CB_SERVO_OUTPUT].store(1); }, [] { return AXC_WriteAxisRST(6, 1); }, 0, {}},
        {"no position on the card: map A gives -3",
         [] { AxisCfg(6).axisId &= ~0xFFu; }, [] { return AXC_EnableServoInput(6, 1); }, -3,
         {Line(0x1003, 2, CMD_EnableServoInput, 0x1003005b, "Not find axis on card")}},
    };
    for (const Case& c : cases) {
        // The last case clears axis 6's position byte for the rest of the test, so it must stay
        // last.
        c.before();
        ForgetLog();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(Logged(), c.log) << c.name;
        for (int32_t card = 1; card <= 3; ++card)
            for (auto& b : CardAct(card).busy) b.store(0);
    }
    // No refused read wrote through its pointer.
    EXPECT_EQ(v, 9u);
}

// ---- Servo outputs ------------------------------------------------------------------------

TEST_F(ServoTest, StartUpClearedTheServoWordOfTheResetCardAndKeptTheOther) {
    // The reset card's servo word was cleared from its 0xFFFF preset, while the kept card still
    // holds kKeptServo.
    EXPECT_EQ(Servo(1), 0u);
    EXPECT_EQ(Servo(5), kKeptServo);
    // The reads are active low: RST comes from bit k+7 and SERVEON from bit k-1, and a set bit
    // reads 0. For axis 6 (k 2) in 0x00A5C3, bit 1 is set so SERVEON reads 0, and bit 9 is clear
    // so RST reads 1.
    for (int32_t axis = 1; axis <= 12; ++axis) {
        const uint32_t word = Servo(axis);
        const uint32_t k = AxisInCard(axis);
        uint32_t rst = 9, on = 9;
        EXPECT_EQ(AXC_ReadAxisRST(axis, &rst), 0);
        EXPECT_EQ(AXC_ReadAxisSERVEON(axis, &on), 0);
        EXPECT_EQ(rst, (word >> (k + 7)) & 1u ? 0u : 1u) << axis;
        EXPECT_EQ(on, (word >> (k - 1)) & 1u ? 0u : 1u) << axis;
    }
}

// shift places SERVEON in the low byte and RST eight bits higher in the same word.
TEST_F(ServoTest, EachServoOutputChangesOnlyItsOwnBitAndReadsBackTheValueWritten) {
    struct Output {
        const char* name;
        int32_t (*write)(int32_t, uint32_t);
        int32_t (*read)(int32_t, uint32_t*);
        uint32_t shift;  // bit of position k: k - 1 + shift
    } outputs[] = {{"SERVEON", AXC_WriteAxisSERVEON, AXC_ReadAxisSERVEON, 0},
                   {"RST", AXC_WriteAxisRST, AXC_ReadAxisRST, 8}};
    for (const Output& o : outputs) {
        for (int32_t axis = 1; axis <= 12; ++axis) {
            const uint32_t bit = 1u << (AxisInCard(axis) - 1 + o.shift);
            // The sequence 1, 0, 1 makes both transitions happen whatever the bit held before.
            for (uint32_t value : {1u, 0u, 1u}) {
                const uint32_t before = Servo(axis);
                ASSERT_EQ(o.write(axis, value), 0) << o.name << " axis " << axis;
                const uint32_t after = Servo(axis);
                // Writing 1 clears the axis's bit and 0 sets it. Comparing with the word read just
                // before shows that no other bit moved.
                EXPECT_EQ(after, value ? before & ~bit : before | bit) << o.name << " axis " << axis;
                uint32_t v = 7;
                ASSERT_EQ(o.read(axis, &v), 0);
                EXPECT_EQ(v, value) << o.name << " axis " << axis;
            }
        }
    }
    // The type-20 card answers the reads though it refuses the writes.
    uint32_t v = 7;
    // The type-20 card answers the read with 1 even though the earlier refusal cases reject its
    // writes.
    EXPECT_EQ(AXC_ReadAxisSERVEON(13, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(Logged().empty());
}

TEST_F(ServoTest, AServoOutputThatCannotReachTheCardIsMinus6) {
    // Failing the write of the servo register makes SERVEON return -6; the read failure then makes
    // RST return -6 without touching v.
    FailRequests(sim::kIoWriteReg, 1, cardreg::kServoOutputs, 1);
    EXPECT_EQ(AXC_WriteAxisSERVEON(5, 1), -6);
    FailRequests(sim::kIoReadReg, 1, cardreg::kServoOutputs, 1);
    uint32_t v = 7;
    EXPECT_EQ(AXC_ReadAxisRST(5, &v), -6);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  Line(kApi, 2, CMD_WriteAxisSERVEON, 0x10050033, "MCCP_CmdPortal return error:-1"),
                  Line(kApi, 2, CMD_ReadAxisRST, 0x1005006d, "MCCP_CmdPortal return error:-1")}));
    // The servo busy byte is released even though the write failed.
    EXPECT_EQ(CardAct(2).busy[CB_SERVO_OUTPUT].load(), 0);
}

// While a servo export's write reaches the card, the busy byte of its family
// and card half is set, and only that one; afterwards every byte is clear.
TEST_F(ServoTest, EachServoWriterHoldsItsOwnBusyByteDuringItsWrite) {
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        uint32_t reg;
        uint32_t byte;
    } cases[] = {
        {"enable, position 2", [] { return AXC_EnableServoInput(6, 1); }, 0x82c, CB_ENABLE_LOW},
        {"enable, position 6", [] { return AXC_EnableServoInput(10, 1); }, 0x830, CB_ENABLE_HIGH},
        {"logic, position 3", [] { return AXC_SetServoInputLogic(7, 1); }, 0x824, CB_LOGIC_LOW},
        {"logic, position 6", [] { return AXC_SetServoInputLogic(10, 1); }, 0x828, CB_LOGIC_HIGH},
        {"SERVEON, position 7", [] { return AXC_WriteAxisSERVEON(11, 1); }, 0x820, CB_SERVO_OUTPUT},
        {"RST, position 1", [] { return AXC_WriteAxisRST(5, 1); }, 0x820, CB_SERVO_OUTPUT},
    };
    for (const Case& c : cases) {
        std::vector<int> seen;
        // The hook samples every busy byte of card 2 each time host card 1's target register is
        // written. A second write would add a second sample and fail the compare.
        host_->SetHook([&](const sim::Access& a) {
            if (a.kind != sim::AccessKind::Write || a.card != 1 || a.reg != c.reg) return;
            for (int b = 0; b < kCardBusyCount; ++b) seen.push_back(CardAct(2).busy[b].load());
        });
        EXPECT_EQ(c.call(), 0) << c.name;
        // The hook is removed before the checks so that no later access adds samples.
        host_->SetHook(nullptr);
        std::vector<int> expected(kCardBusyCount, 0);
        expected[c.byte] = 1;
        EXPECT_EQ(seen, expected) << c.name;
        // Once the call returns, every busy byte is clear again.
        for (const auto& b : CardAct(2).busy) EXPECT_EQ(b.load(), 0) << c.name;
    }
}
