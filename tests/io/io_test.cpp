// Digital and analog inputs and outputs through the public API on a started
// library: general inputs by bit and by byte with their logic, the signal
// inputs read as general inputs, outputs by bit and by byte, the analog
// channels per card type, the special inputs, the refusals with their
// messages, two threads writing outputs of one card, and the output shadow
// of a card whose outputs start-up could not read.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/cmdblock.h"
#include "core/io.h"
#include "core/portal.h"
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

constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;

// Card numbers of the fixture (card index = number - 1).
constexpr int32_t kTkxc = 1;   // type 52, axes 1-4
constexpr int32_t kTkxd = 2;   // type 57, axes 5-12 (both halves)
constexpr int32_t kTkxa = 3;   // type 20, axes 13-16
constexpr int32_t kTkxb = 4;   // type 24, axes 17-24
constexpr int32_t kIoCard = 5; // type 22, no axes

std::vector<sim::CardSpec> IoCards() {
    return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(57, 1), sim::CardSpec::OfType(20, 2),
            sim::CardSpec::OfType(24, 3), sim::CardSpec::OfType(22, 4)};
}

class IoTest : public test::StartedTest {
protected:
    std::vector<sim::CardSpec> Cards() override { return IoCards(); }
    static int Index(int32_t card) { return card - 1; }
    uint32_t Reg(int32_t card, uint32_t reg) { return host_->Peek(Index(card), reg); }
    // The axis number at a position of a card of the fixture.
    static int32_t AxisOf(int32_t card, int32_t position) {
        for (int32_t a = 1; a <= kMaxAxes; ++a)
            if (CardOfAxis(a) == card && AxisInCard(a) == static_cast<uint32_t>(position)) return a;
        return 0;
    }
    void ClearBusy() {
        for (int32_t c = 1; c <= 5; ++c)
            for (auto& b : CardAct(c).busy) b.store(0);
    }
};

}  // namespace

TEST_F(IoTest, TheFixtureNumbersItsCardsByDial) {
    for (int32_t card : {kTkxc, kTkxd, kTkxa, kTkxb, kIoCard}) {
        uint32_t axes = 99;
        ASSERT_EQ(AXC_GetAxis(card, &axes), 0);
        EXPECT_EQ(axes, AxesOfType(CardTypeOf(card))) << card;
    }
    EXPECT_EQ(CardTypeOf(kTkxd), 57u);
    EXPECT_EQ(CardTypeOf(kIoCard), 22u);
    EXPECT_EQ(AxisOf(kTkxd, 1), 5);
}

// ---- General inputs --------------------------------------------------------------------------

TEST_F(IoTest, GeneralInputsReadTheirLevelAfterTheLogicByBitAndByByte) {
    for (int32_t card : {kTkxd, kIoCard, kTkxa}) {
        for (int32_t n : {1, 8, 9, 16, 17, 32}) {
            for (uint32_t logic : {0u, 1u}) {
                ASSERT_EQ(AXC_SetInputLogic(card, n, logic), 0);
                for (bool on : {false, true}) {
                    ASSERT_TRUE(host_->SetGeneralInput(Index(card), n, on));
                    uint32_t bit = 7, byte = 0x1FF;
                    ASSERT_EQ(AXC_ReadDigitalInput(card, n, &bit), 0);
                    ASSERT_EQ(AXC_ReadByte(card, (n - 1) / 8 + 1, &byte), 0);
                    // The register bit (active low: 0 while on) XOR the logic.
                    const uint32_t expected = (on ? 0u : 1u) ^ logic;
                    EXPECT_EQ(bit, expected) << "card " << card << " input " << n << " logic " << logic;
                    EXPECT_EQ((byte >> ((n - 1) % 8)) & 1u, expected) << "card " << card << " input " << n;
                    EXPECT_LE(byte, 0xFFu);
                }
                ASSERT_TRUE(host_->SetGeneralInput(Index(card), n, false));
            }
            ASSERT_EQ(AXC_SetInputLogic(card, n, 0), 0);
        }
    }
    EXPECT_TRUE(Logged().empty());
}

TEST_F(IoTest, SignalInputsReadAsGeneralInputsOnBothHalvesWhileNotEnabled) {
    // Positions 2 and 6 of the eight-axis card: origin at bit 7 of their half,
    // in-position at bit 12; the fifth input (bit 11) never reads.
    struct Case {
        int32_t position;
        sim::Input input;
        int32_t number;  // general input number
        int32_t byte;    // byte number holding it
        uint32_t bitInByte;
    } cases[] = {
        {2, sim::Input::Origin, 40, 5, 7},
        {2, sim::Input::InPosition, 45, 6, 4},
        {6, sim::Input::Origin, 72, 9, 7},
        {6, sim::Input::ServoReady, 78, 10, 5},
        {8, sim::Input::NegativeLimit, 88, 11, 7},
    };
    for (const Case& c : cases) {
        const int32_t axis = AxisOf(kTkxd, c.position);
        for (uint32_t logic : {0u, 1u}) {
            ASSERT_EQ(AXC_SetInputLogic(kTkxd, c.number, logic), 0);
            for (bool on : {false, true}) {
                ASSERT_TRUE(host_->SetInput(Index(kTkxd), c.position, c.input, on));
                uint32_t v = 7, byte = 0x1FF;
                ASSERT_EQ(AXC_ReadDigitalInput(kTkxd, c.number, &v), 0);
                ASSERT_EQ(AXC_ReadByte(kTkxd, c.byte, &byte), 0);
                EXPECT_EQ(v, (on ? 0u : 1u) ^ logic) << c.number;  // the state bit (0: on) XOR the logic
                EXPECT_EQ((byte >> c.bitInByte) & 1u, v) << c.number;
            }
            ASSERT_EQ(AXC_SetInputLogic(kTkxd, c.number, 0), 0);
        }
        // Enabled as an axis input, the bit reads 0 and its logic is not changed.
        ASSERT_TRUE(host_->SetInput(Index(kTkxd), c.position, c.input, true));
        if (c.input == sim::Input::Origin)
            ASSERT_EQ(AXC_EnableOrg(axis, 1), 0);
        else if (c.input == sim::Input::NegativeLimit)
            ASSERT_EQ(AXC_EnableEl(axis, 1), 0);
        else
            ASSERT_EQ(AXC_EnableServoInput(axis, 1), 0);
        host_->ClearJournal();
        EXPECT_EQ(AXC_SetInputLogic(kTkxd, c.number, 1), 0);
        EXPECT_TRUE(Writes().empty()) << c.number;
        uint32_t v = 7, byte = 0x1FF;
        ASSERT_EQ(AXC_ReadDigitalInput(kTkxd, c.number, &v), 0);
        ASSERT_EQ(AXC_ReadByte(kTkxd, c.byte, &byte), 0);
        EXPECT_EQ(v, 0u) << c.number;
        EXPECT_EQ((byte >> c.bitInByte) & 1u, 0u) << c.number;
        ASSERT_TRUE(host_->SetInput(Index(kTkxd), c.position, c.input, false));
    }
    // The fifth inputs: 44 and 76 always 0, masked in their bytes.
    for (int32_t position : {3, 4, 5, 6}) {
        ASSERT_TRUE(host_->SetInput(Index(kTkxd), position, sim::Input::Special, true));
    }
    for (int32_t n : {44, 51, 76, 83}) {
        uint32_t v = 7;
        ASSERT_EQ(AXC_ReadDigitalInput(kTkxd, n, &v), 0);
        EXPECT_EQ(v, 0u) << n;
    }
    uint32_t byte = 0;
    ASSERT_EQ(AXC_ReadByte(kTkxd, 7, &byte), 0);  // bit 18 of the first half: bit 2 of byte 3
    EXPECT_EQ(byte & 0x4u, 0u);
}

TEST_F(IoTest, EveryUnmaskedSignalBitOfAByteReadsAfterTheLogic) {
    // All logic bits of the axes of the first half set and all their inputs
    // on (state bits 0): every bit of bytes 5 to 8 reads 1 except the fifth
    // inputs; bits 28-31 (no axis, logic 0) read their state bits, 1 (off).
    for (int32_t n = 33; n <= 60; ++n) ASSERT_EQ(AXC_SetInputLogic(kTkxd, n, 1), 0);
    for (int position = 1; position <= 4; ++position)
        for (int i = 0; i < sim::kInputCount; ++i)
            ASSERT_TRUE(host_->SetInput(Index(kTkxd), position, static_cast<sim::Input>(i), true));
    const uint32_t expected[4] = {0xEF, 0xF7, 0xFB, 0xFD};
    for (int32_t j = 5; j <= 8; ++j) {
        uint32_t v = 0;
        ASSERT_EQ(AXC_ReadByte(kTkxd, j, &v), 0);
        EXPECT_EQ(v, expected[j - 5]) << "byte " << j;
    }
}

// ---- Outputs ---------------------------------------------------------------------------------

TEST_F(IoTest, OutputsAreActiveLowByBitAndByByte) {
    for (int32_t card : {kTkxd, kTkxb, kIoCard}) {
        ASSERT_EQ(AXC_WriteByte(card, 1, 0), 0);
        ASSERT_EQ(AXC_WriteByte(card, 2, 0), 0);
        ASSERT_EQ(AXC_WriteByte(card, 3, 0), 0);
        ASSERT_EQ(AXC_WriteByte(card, 4, 0), 0);
        EXPECT_EQ(Reg(card, cardreg::kOutputs), 0xFFFFFFFFu) << card;
        for (int32_t n : {1, 5, 12, 16, 24, 32}) {
            const uint32_t bit = 1u << (n - 1);
            for (uint32_t value : {1u, 0u, 1u}) {
                const uint32_t before = Reg(card, cardreg::kOutputs);
                ASSERT_EQ(AXC_WriteDigitalOutput(card, n, value), 0);
                EXPECT_EQ(Reg(card, cardreg::kOutputs), value ? before & ~bit : before | bit)
                    << "card " << card << " output " << n;
                uint32_t v = 7, byte = 0x1FF;
                ASSERT_EQ(AXC_ReadDigitalOutput(card, n, &v), 0);
                ASSERT_EQ(AXC_ReadOutputByte(card, (n - 1) / 8 + 1, &byte), 0);
                EXPECT_EQ(v, value ? 0u : 1u) << "card " << card << " output " << n;
                EXPECT_EQ((byte >> ((n - 1) % 8)) & 1u, v);
            }
        }
        // Byte 2 with 0x0F: bits 8-11 switched on (0), 12-15 off (1), others kept.
        const uint32_t before = Reg(card, cardreg::kOutputs);
        ASSERT_EQ(AXC_WriteByte(card, 2, 0x0F), 0);
        EXPECT_EQ(Reg(card, cardreg::kOutputs), (before & ~0xFF00u) | 0xF000u) << card;
        uint32_t byte = 0;
        ASSERT_EQ(AXC_ReadOutputByte(card, 2, &byte), 0);
        EXPECT_EQ(byte, 0xF0u);
        ASSERT_EQ(AXC_WriteByte(card, 4, 255), 0);
        EXPECT_EQ(Reg(card, cardreg::kOutputs) >> 24, 0u) << card;
    }
    EXPECT_TRUE(Logged().empty());
}

// Two threads write different outputs of one card at the same time (each
// retrying while the other's write is in): neither loses a write. The servo
// outputs of two axes of one card, which no busy byte keeps apart, likewise.
TEST_F(IoTest, TwoThreadsWritingOutputsOfOneCardLoseNeitherWrite) {
    struct Case {
        const char* name;
        std::function<int32_t(int, uint32_t)> write;  // thread t writes value
        std::function<bool(int, uint32_t)> shows;     // the card holds thread t's value
    } cases[] = {
        {"digital outputs",
         [](int t, uint32_t v) { return AXC_WriteDigitalOutput(kTkxd, t == 0 ? 3 : 30, v); },
         [this](int t, uint32_t v) {
             const uint32_t bit = 1u << (t == 0 ? 2 : 29);
             return ((Reg(kTkxd, cardreg::kOutputs) & bit) == 0) == (v == 1);
         }},
        {"output bytes",
         [](int t, uint32_t v) { return AXC_WriteByte(kTkxd, t == 0 ? 1 : 4, static_cast<int32_t>(v * 0x5A)); },
         [this](int t, uint32_t v) {
             const uint32_t byte = (Reg(kTkxd, cardreg::kOutputs) >> (t == 0 ? 0 : 24)) & 0xFF;
             return byte == ((v * 0x5A) ^ 0xFF);
         }},
        {"digital outputs through the portal, without the busy byte",
         [](int t, uint32_t v) {
             CmdBlock b = MakeCmdBlock(CMD_WriteDigitalOutput, kTkxd);
             b.SetParamU32(0, t == 0 ? 7 : 26);
             b.SetParamU32(4, v);
             return MCCP_CmdPortal(&b);
         },
         [this](int t, uint32_t v) {
             const uint32_t bit = 1u << (t == 0 ? 6 : 25);
             return ((Reg(kTkxd, cardreg::kOutputs) & bit) == 0) == (v == 1);
         }},
        {"servo-on of two axes",
         [](int t, uint32_t v) { return AXC_WriteAxisSERVEON(t == 0 ? 5 : 12, v); },
         [this](int t, uint32_t v) {
             const uint32_t bit = 1u << (t == 0 ? 0 : 7);
             return ((Reg(kTkxd, cardreg::kServoOutputs) & bit) == 0) == (v == 1);
         }},
    };
    constexpr int kWrites = 150;
    for (const Case& c : cases) {
        std::atomic<int> refusedOther{0};
        uint32_t last[2] = {0, 0};
        auto run = [&](int t) {
            for (int i = 0; i < kWrites; ++i) {
                const uint32_t v = static_cast<uint32_t>((i + t) % 2);
                int32_t r;
                while ((r = c.write(t, v)) == -4) {
                }
                if (r != 0) refusedOther.fetch_add(1);
                last[t] = v;
            }
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        EXPECT_EQ(refusedOther.load(), 0) << c.name;
        EXPECT_TRUE(c.shows(0, last[0])) << c.name;
        EXPECT_TRUE(c.shows(1, last[1])) << c.name;
    }
}

TEST_F(IoTest, AnOutputWriteThatCannotReachTheCardIsMinus6AndClearsItsByte) {
    FailRequests(sim::kIoWriteReg, Index(kIoCard), cardreg::kOutputs, 1);
    EXPECT_EQ(AXC_WriteDigitalOutput(kIoCard, 1, 1), -6);
    EXPECT_EQ(CardAct(kIoCard).busy[CB_OUTPUT].load(), 0);
    FailRequests(sim::kIoReadReg, Index(kIoCard), cardreg::kOutputs, 1);
    uint32_t v = 7;
    EXPECT_EQ(AXC_ReadOutputByte(kIoCard, 1, &v), -6);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  Line(kApi, 2, CMD_WriteDigitalOutput, 0x10050027, "MCCP_CmdPortal return error:-1"),
                  Line(kApi, 2, CMD_ReadOutputByte, 0x10050029, "MCCP_CmdPortal return error:-1")}));
}

// ---- Analog inputs ---------------------------------------------------------------------------

TEST_F(IoTest, AnalogChannelsAsEachCardTypeHasThem) {
    for (int ch = 1; ch <= 4; ++ch) {
        ASSERT_TRUE(host_->SetAnalogInput(Index(kTkxa), ch, 100u + ch));
        ASSERT_TRUE(host_->SetAnalogInput(Index(kTkxb), ch, 0xFFFFF000u + ch));
    }
    struct Case {
        int32_t card, channel;
        int32_t result;
        uint32_t value;       // on success
        const char* message;  // after "CMD=..., FUN=..., "; null: none
        uint32_t module;
    } cases[] = {
        {kTkxa, 1, 0, 101, nullptr, 0},
        {kTkxa, 2, 0, 102, nullptr, 0},
        {kTkxa, 3, -2, 0, "Input Parameter error", kApi},
        {kTkxa, 0, -2, 0, "Input Parameter error", kApi},
        {kTkxb, 1, 0, 0xFFFFF001u, nullptr, 0},
        {kTkxb, 4, 0, 0xFFFFF004u, nullptr, 0},
        {kTkxb, 5, -2, 0, "Input Parameter error", kApi},
        {kTkxb, -1, -2, 0, "Input Parameter error", kApi},
        {kTkxc, 1, -4, 0, "Not supported card type:34 ", kApi},
        {kTkxd, 1, -4, 0, "Not supported card type:38 ", kApi},
        {kIoCard, 1, -4, 0, "Not supported card type:16 ", kApi},
        {0, 1, -2, 0, "Card Parameter error", kApi},
        {6, 1, -2, 0, "Card Parameter error", kApi},
    };
    for (const Case& c : cases) {
        ForgetLog();
        uint32_t v = 0xABCD;
        EXPECT_EQ(AXC_ReadAnalogInput(c.card, c.channel, &v), c.result)
            << "card " << c.card << " channel " << c.channel;
        EXPECT_EQ(v, c.result == 0 ? c.value : 0xABCDu);
        std::vector<LogLine> log;
        if (c.message != nullptr) log.push_back(Line(c.module, 0, CMD_ReadAnalogInput, 0x1005002a, c.message));
        EXPECT_EQ(Logged(), log) << "card " << c.card << " channel " << c.channel;
    }
    // The card keeps the values a driver write would change.
    ASSERT_EQ(AXC_WriteCardReg(kTkxa, cardreg::AnalogInput(1), 5), 0);
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadAnalogInput(kTkxa, 1, &v), 0);
    EXPECT_EQ(v, 101u);
}

// The TKXB variant has the four channels of TKXB; TKXD (56) has none.
class AnalogVariantTest : public test::StartedTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(25, 0), sim::CardSpec::OfType(56, 1)};
    }
};

TEST_F(AnalogVariantTest, TypeTwentyFiveHasFourChannelsAndFiftySixNone) {
    for (int ch = 1; ch <= 4; ++ch) {
        ASSERT_TRUE(host_->SetAnalogInput(0, ch, 7u * ch));
        uint32_t v = 0;
        EXPECT_EQ(AXC_ReadAnalogInput(1, ch, &v), 0);
        EXPECT_EQ(v, 7u * ch);
    }
    uint32_t v = 99;
    EXPECT_EQ(AXC_ReadAnalogInput(1, 5, &v), -2);
    EXPECT_EQ(AXC_ReadAnalogInput(2, 1, &v), -4);
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 0, CMD_ReadAnalogInput, 0x1005002a, "Input Parameter error"),
                            Line(kApi, 0, CMD_ReadAnalogInput, 0x1005002a, "Not supported card type:38 ")}));
}

// ---- Special inputs --------------------------------------------------------------------------

TEST_F(IoTest, SpecialInputsGiveTheEffectiveStatesOfEachHalf) {
    const int idx = Index(kTkxd);
    // Position 2: origin enabled and active; positive limit active but not enabled.
    ASSERT_EQ(AXC_EnableOrg(AxisOf(kTkxd, 2), 1), 0);
    ASSERT_TRUE(host_->SetInput(idx, 2, sim::Input::Origin, true));
    ASSERT_TRUE(host_->SetInput(idx, 2, sim::Input::PositiveLimit, true));
    // Position 3: fifth input (no enable needed); position 4: in-position and
    // servo ready enabled, logic 1, in-position on (state bit 0: reads 1),
    // servo ready off (state bit 1: reads 0).
    ASSERT_TRUE(host_->SetInput(idx, 3, sim::Input::Special, true));
    ASSERT_EQ(AXC_EnableServoInput(AxisOf(kTkxd, 4), 1), 0);
    ASSERT_EQ(AXC_SetServoInputLogic(AxisOf(kTkxd, 4), 1), 0);
    ASSERT_TRUE(host_->SetInput(idx, 4, sim::Input::InPosition, true));
    // Position 7: alarm enabled and active; the system alarm pair enabled,
    // logic 0: the first input off (state bit 1) reads 1, the second, on, 0.
    ASSERT_EQ(AXC_EnableAlm(AxisOf(kTkxd, 7), 1), 0);
    ASSERT_TRUE(host_->SetInput(idx, 7, sim::Input::Alarm, true));
    ASSERT_EQ(AXC_EnableSysAlm(kTkxd, 1), 0);
    ASSERT_TRUE(host_->SetSystemAlarmInputs(idx, 2));
    // In-position of position 1 and servo-ready of position 5 switched on but
    // not enabled: they read inactive.
    ASSERT_TRUE(host_->SetInput(idx, 1, sim::Input::InPosition, true));
    ASSERT_TRUE(host_->SetInput(idx, 5, sim::Input::ServoReady, true));

    const uint32_t low = (1u << 7) | (1u << 18) | (1u << 26) | (1u << 30);
    const uint32_t high = (1u << 17) | (1u << 30);
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadSpecialInput(kTkxd, 1, &v), 0);
    EXPECT_EQ(v, low);
    ASSERT_EQ(AXC_ReadSpecialInput(kTkxd, 2, &v), 0);
    EXPECT_EQ(v, high);
    for (int32_t n = 1; n <= 64; ++n) {
        uint32_t bit = 7;
        ASSERT_EQ(AXC_ReadDigitalSpecialInput(kTkxd, n, &bit), 0);
        uint32_t expected = 0;
        if (n <= 32 && n != 29 && n != 30) expected = (low >> (n - 1)) & 1u;
        if (n > 32 && n <= 60) expected = (high >> (n - 33)) & 1u;
        EXPECT_EQ(bit, expected) << "special input " << n;
    }
    // The raw registers.
    ASSERT_EQ(AXC_ReadSpecialInputPhysicalStatus(kTkxd, 1, &v), 0);
    EXPECT_EQ(v, Reg(kTkxd, cardreg::kAxisInputState[0]));
    EXPECT_EQ(v & (1u << 8), 0u);  // the positive limit of position 2, on (0), not enabled
    ASSERT_EQ(AXC_ReadSpecialInputPhysicalStatus(kTkxd, 2, &v), 0);
    EXPECT_EQ(v, Reg(kTkxd, cardreg::kAxisInputState[1]));
    ASSERT_TRUE(host_->SetGeneralInputs(Index(kTkxd), 0x80000001u));  // inputs 1 and 32 on
    ASSERT_EQ(AXC_ReadInputPhysicalStatus(kTkxd, &v), 0);
    EXPECT_EQ(v, 0x7FFFFFFEu);
    EXPECT_TRUE(Logged().empty());
}

// A status word that cannot be read is a failure, not an inactive limit; a
// position without an axis is not read at all.
TEST_F(IoTest, ASpecialInputReadFailsWhenAStatusCannotBeReadButSkipsAbsentAxes) {
    ASSERT_EQ(AXC_EnableEl(AxisOf(kTkxd, 6), 1), 0);
    ASSERT_TRUE(host_->SetInput(Index(kTkxd), 6, sim::Input::PositiveLimit, true));
    FailRequests(sim::kIoReadReg, Index(kTkxd), AxisRegAddress(6, axreg::kStatus));
    uint32_t v = 7;
    EXPECT_EQ(AXC_ReadSpecialInput(kTkxd, 2, &v), -6);
    EXPECT_EQ(AXC_ReadDigitalSpecialInput(kTkxd, 41, &v), -6);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  Line(kApi, 2, CMD_ReadSpecialInput, 0x1005002d, "MCCP_CmdPortal return error:-1"),
                  Line(kApi, 2, CMD_ReadDigitalSpecialInput, 0x1005002e, "MCCP_CmdPortal return error:-1")}));
    // The first half reads no status of position 6.
    EXPECT_EQ(AXC_ReadSpecialInput(kTkxd, 1, &v), 0);
    host_->ClearFaults();
    EXPECT_EQ(AXC_ReadDigitalSpecialInput(kTkxd, 41, &v), 0);  // position 6, positive limit
    EXPECT_EQ(v, 1u);

    // The input/output card has no axes: its signal registers alone, both halves.
    ASSERT_TRUE(host_->Poke(Index(kIoCard), cardreg::kAxisInputEnable[1], 0x60));
    ASSERT_TRUE(host_->Poke(Index(kIoCard), cardreg::kAxisInputState[1], 0x7F));
    host_->ClearJournal();
    ForgetLog();
    for (int32_t half : {1, 2}) {
        EXPECT_EQ(AXC_ReadSpecialInput(kIoCard, half, &v), 0);
        EXPECT_EQ(v, half == 2 ? 0x60u : 0u);
    }
    for (const auto& e : host_->Accesses(sim::AccessKind::Read, pid_, Index(kIoCard)))
        EXPECT_GE(e.reg, 0x800u) << "an axis register was read";
    EXPECT_TRUE(Logged().empty());
}

// ---- Refusals --------------------------------------------------------------------------------

TEST_F(IoTest, NumbersAreCheckedByCardTypeWithEachExportsMessage) {
    uint32_t v = 0x77;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        uint32_t module, number, cmd, fun;
        const char* text;  // null: nothing logged
    } cases[] = {
        {"byte 9 on TKXC", [&] { return AXC_ReadByte(kTkxc, 9, &v); }, -2, kApi, 0, CMD_ReadByte, 0x10050023, "ByteNo Parameter error"},
        {"byte 0 on TKXA", [&] { return AXC_ReadByte(kTkxa, 0, &v); }, -2, kApi, 0, CMD_ReadByte, 0x10050023, "ByteNo Parameter error"},
        {"byte 13 on TKXB", [&] { return AXC_ReadByte(kTkxb, 13, &v); }, -2, kApi, 0, CMD_ReadByte, 0x10050023, "ByteNo Parameter error"},
        {"byte 9 on TKXB", [&] { return AXC_ReadByte(kTkxb, 9, &v); }, 0, 0, 0, 0, 0, nullptr},
        {"byte 13 on the I/O card is not checked", [&] { return AXC_ReadByte(kIoCard, 13, &v); }, 0, 0, 0, 0, 0, nullptr},
        {"input 65 on TKXA", [&] { return AXC_ReadDigitalInput(kTkxa, 65, &v); }, -2, kApi, 0, CMD_ReadDigitalInput, 0x10050025, "BitNo Parameter error"},
        {"input 97 on TKXD", [&] { return AXC_ReadDigitalInput(kTkxd, 97, &v); }, -2, kApi, 0, CMD_ReadDigitalInput, 0x10050025, "BitNo Parameter error"},
        {"input 200 on the I/O card", [&] { return AXC_ReadDigitalInput(kIoCard, 200, &v); }, 0, 0, 0, 0, 0, nullptr},
        {"input card 0", [&] { return AXC_ReadDigitalInput(0, 1, &v); }, -2, kApi, 0, CMD_ReadDigitalInput, 0x10050025, "Card Parameter error"},
        {"logic of input 97", [] { return AXC_SetInputLogic(kTkxd, 97, 1); }, -2, kApi, 0, CMD_SetInputLogic, 0x10050026, "Input Parameter error"},
        {"logic 2", [] { return AXC_SetInputLogic(kTkxd, 1, 2); }, -2, kApi, 0, CMD_SetInputLogic, 0x10050026, "Input Parameter error"},
        {"output 33", [] { return AXC_WriteDigitalOutput(kTkxd, 33, 1); }, -2, kApi, 0, CMD_WriteDigitalOutput, 0x10050027, "Input Parameter error"},
        {"output value 2", [] { return AXC_WriteDigitalOutput(kTkxd, 1, 2); }, -2, kApi, 0, CMD_WriteDigitalOutput, 0x10050027, "Input Parameter error"},
        {"output byte 5", [] { return AXC_WriteByte(kTkxd, 5, 1); }, -2, kApi, 0, CMD_WriteByte, 0x10050028, "Input Parameter error"},
        {"output byte value -1", [] { return AXC_WriteByte(kTkxd, 1, -1); }, -2, kApi, 0, CMD_WriteByte, 0x10050028, "Input Parameter error"},
        {"output byte value 256", [] { return AXC_WriteByte(kTkxd, 1, 256); }, -2, kApi, 0, CMD_WriteByte, 0x10050028, "Input Parameter error"},
        {"output byte card 6", [] { return AXC_WriteByte(6, 1, 1); }, -2, kApi, 0, CMD_WriteByte, 0x10050028, "Card Parameter error"},
        {"read output 0", [&] { return AXC_ReadDigitalOutput(kTkxd, 0, &v); }, -2, kApi, 0, CMD_ReadDigitalOutput, 0x10050024, "BitNo Parameter error"},
        {"read output byte 5", [&] { return AXC_ReadOutputByte(kTkxd, 5, &v); }, -2, kApi, 0, CMD_ReadOutputByte, 0x10050029, "ByteNo Parameter error"},
        {"special half 2 on TKXC", [&] { return AXC_ReadSpecialInput(kTkxc, 2, &v); }, -2, kApi, 0, CMD_ReadSpecialInput, 0x1005002d, "Input Parameter error"},
        {"special half 3 on TKXD", [&] { return AXC_ReadSpecialInput(kTkxd, 3, &v); }, -2, kApi, 0, CMD_ReadSpecialInput, 0x1005002d, "Input Parameter error"},
        {"special card 0", [&] { return AXC_ReadSpecialInput(0, 1, &v); }, -2, kApi, 0, CMD_ReadSpecialInput, 0x1005002d, "CardNo Parameter error"},
        {"special input 33 on TKXA", [&] { return AXC_ReadDigitalSpecialInput(kTkxa, 33, &v); }, -2, kApi, 0, CMD_ReadDigitalSpecialInput, 0x1005002e, "Bitno Parameter error"},
        {"special input 65 on TKXB", [&] { return AXC_ReadDigitalSpecialInput(kTkxb, 65, &v); }, -2, kApi, 0, CMD_ReadDigitalSpecialInput, 0x1005002e, "Bitno Parameter error"},
        {"physical half 2 on TKXA", [&] { return AXC_ReadSpecialInputPhysicalStatus(kTkxa, 2, &v); }, -2, kApi, 0, CMD_ReadSpecialInputPhysicalStatus, 0x10050063, "Input Parameter error"},
        {"physical card 9", [&] { return AXC_ReadSpecialInputPhysicalStatus(9, 1, &v); }, -2, kApi, 0, CMD_ReadSpecialInputPhysicalStatus, 0x10050063, "CardNo Parameter error"},
        {"general physical card -1", [&] { return AXC_ReadInputPhysicalStatus(-1, &v); }, -2, kApi, 0, CMD_ReadInputPhysicalStatus, 0x10050064, "Card Parameter error"},
        {"null out", [] { return AXC_ReadByte(kTkxd, 1, nullptr); }, -2, kApi, 0, CMD_ReadByte, 0x10050023, "Input Parameter error"},
        {"output while another output write runs", [] { CardAct(kTkxd).busy[CB_OUTPUT].store(1); return AXC_WriteByte(kTkxd, 1, 1); },
         -4, kChk, 13, CMD_WriteByte, 0x1004001f, "Cmd run conflict"},
        {"logic while another logic write runs", [] { CardAct(kIoCard).busy[CB_INPUT_LOGIC].store(1); return AXC_SetInputLogic(kIoCard, 1, 1); },
         -4, kChk, 13, CMD_SetInputLogic, 0x1004001e, "Cmd run conflict"},
        {"not started", [&] { g_nInitState.store(kInitNone); int32_t r = AXC_ReadByte(kTkxd, 1, &v); g_nInitState.store(kInitDone); return r; },
         -1, kApi, 11, CMD_ReadByte, 0x10050023, "Board not init and config"},
    };
    for (const Case& c : cases) {
        ForgetLog();
        v = 0x77;
        const int32_t r = c.call();
        ClearBusy();
        EXPECT_EQ(r, c.result) << c.name;
        std::vector<LogLine> log;
        if (c.text != nullptr) log.push_back(Line(c.module, c.number, c.cmd, c.fun, c.text));
        EXPECT_EQ(Logged(), log) << c.name;
        if (r != 0) {
            EXPECT_EQ(v, 0x77u) << c.name;
        }
    }
}

TEST_F(IoTest, PhysicalStatusReadsReportTheRegisterLayersOwnCode) {
    FailRequests(sim::kIoReadReg, Index(kTkxd), cardreg::kGeneralInputs, 1);
    FailRequests(sim::kIoReadReg, Index(kTkxd), cardreg::kAxisInputState[1], 1);
    uint32_t v = 7;
    EXPECT_EQ(AXC_ReadInputPhysicalStatus(kTkxd, &v), -6);
    EXPECT_EQ(AXC_ReadSpecialInputPhysicalStatus(kTkxd, 2, &v), -6);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 2, CMD_ReadInputPhysicalStatus, 0x10050064, "MCCP_CmdPortal return error:-2"),
                            Line(kApi, 2, CMD_ReadSpecialInputPhysicalStatus, 0x10050063,
                                 "MCCP_CmdPortal return error:-2")}));
}

// ---- The output shadow after start-up ----------------------------------------------------------

class IoStartTest : public test::StartupTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        auto cards = IoCards();
        cards[4].presets = {{cardreg::kOutputs, 0xFFFF0FF0u}};  // the I/O card: outputs 1-4 and 13-16 on
        return cards;
    }
};

// Start-up could not read the outputs (from the first card on): the I/O
// card, which start-up does not reset, reads its outputs before the first
// change instead of switching on every other output.
TEST_F(IoStartTest, OutputsStartUpCouldNotReadAreReadBeforeTheirFirstChange) {
    FailRequests(sim::kIoReadReg, 0, cardreg::kOutputs, 1);
    ASSERT_EQ(AXC_Init(), 0);
    EXPECT_TRUE(MCCP_OutputsUnknown(kIoCard));
    EXPECT_FALSE(MCCP_OutputsUnknown(kTkxd));  // reset by start-up
    EXPECT_EQ(host_->Peek(4, cardreg::kOutputs), 0xFFFF0FF0u);

    // The re-read fails: the change fails and nothing is written.
    FailRequests(sim::kIoReadReg, 4, cardreg::kOutputs, 1);
    host_->ClearJournal();
    ForgetLog();
    EXPECT_EQ(AXC_WriteDigitalOutput(kIoCard, 5, 1), -6);
    EXPECT_TRUE(Writes(4).empty());
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(kApi, 2, CMD_WriteDigitalOutput, 0x10050027,
                                                   "MCCP_CmdPortal return error:-1")}));
    EXPECT_TRUE(MCCP_OutputsUnknown(kIoCard));

    // Now it reads them and changes only output 5.
    host_->ClearJournal();
    EXPECT_EQ(AXC_WriteDigitalOutput(kIoCard, 5, 1), 0);
    EXPECT_EQ(Writes(4), (std::vector<RegWrite>{{4, cardreg::kOutputs, 0xFFFF0FE0u}}));
    EXPECT_FALSE(MCCP_OutputsUnknown(kIoCard));
    ASSERT_EQ(AXC_WriteByte(kIoCard, 3, 0xFF), 0);  // outputs 17-24 on
    EXPECT_EQ(host_->Peek(4, cardreg::kOutputs), 0xFF000FE0u);
}

TEST_F(IoStartTest, OutputsStartUpReadKeepTheirBitsOnTheFirstChange) {
    ASSERT_EQ(AXC_Init(), 0);
    EXPECT_FALSE(MCCP_OutputsUnknown(kIoCard));
    host_->ClearJournal();
    EXPECT_EQ(AXC_WriteDigitalOutput(kIoCard, 16, 0), 0);
    EXPECT_EQ(Writes(4), (std::vector<RegWrite>{{4, cardreg::kOutputs, 0xFFFF8FF0u}}));
    for (const auto& e : host_->Accesses(sim::AccessKind::Read, pid_, 4))
        EXPECT_NE(e.reg, cardreg::kOutputs) << "the known shadow is not read again";
}
