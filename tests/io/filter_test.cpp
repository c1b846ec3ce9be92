// Input filters through the public API on a started library: settings sent
// through the card's filter mailbox and read back, the acknowledge a setter
// returns, a card that does not acknowledge or answer, and the numbers each
// card type admits (none for the special inputs of the input/output card).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/cmdblock.h"
#include "core/io.h"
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

// Module codes of expected log lines: kApi for an export's own parameter and transfer errors, kChk
// for the run-conflict check.
constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kChk = 0x1004;

// Card numbers as the API sees them, in the order Cards() lists the simulated cards.
constexpr int32_t kTkxc = 1;    // type 52
constexpr int32_t kTkxd = 2;    // type 57
constexpr int32_t kTkxa = 3;    // type 20
constexpr int32_t kTkxb = 4;    // type 24
constexpr int32_t kIoCard = 5;  // type 22

class FilterTest : public test::StartedTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(57, 1), sim::CardSpec::OfType(20, 2),
                sim::CardSpec::OfType(24, 3), sim::CardSpec::OfType(22, 4)};
    }
    // API card numbers start at 1, simulated card indices at 0.
    static int Index(int32_t card) { return card - 1; }
    // refuse makes the card reject settings, wrong makes it answer reads with another code, delay
    // holds back its answers for that many reads.
    void Control(int32_t card, bool refuse, bool wrong, uint32_t delay) {
        sim::FilterControl c;
        c.refuse = refuse;
        c.wrongCode = wrong;
        c.delayReads = delay;
        ASSERT_TRUE(host_->SetFilterControl(Index(card), c));
    }
    // Only writes to the filter request register are kept: the words the card's mailbox received.
    std::vector<RegWrite> Requests(int32_t card) {
        std::vector<RegWrite> out;
        for (const RegWrite& w : Writes(Index(card)))
            if (w.reg == cardreg::kFilterRequest) out.push_back(w);
        return out;
    }
};

}  // namespace

TEST_F(FilterTest, GeneralInputFiltersAreSetAndReadBackByGroup) {
    struct Case {
        int32_t card, input;
        uint32_t time;
        int half;          // the group the input belongs to
        uint32_t request;  // the word the card got
    } cases[] = {
        {kTkxa, 12, 40, 0, 0x00110028},
        {kTkxc, 16, 0, 0, 0x00110000},
        {kTkxb, 12, 500, 0, 0x001101F4},
        {kTkxb, 13, 100, 1, 0x01110064},
        {kTkxd, 16, 65000, 0, 0x0011FDE8},
        {kTkxd, 17, 7, 1, 0x01110007},
        {kIoCard, 16, 9, 0, 0x00110009},
    };
    // A request word packs the half in bit 24, code 0x11 (17) in bits 16 to 23 and the time below:
    // 0x01110064 is half 1, code 17, time 100; 0x001101F4 is half 0, time 500.
    for (const Case& c : cases) {
        host_->ClearJournal();
        EXPECT_EQ(AXC_SetInputFilter(c.card, c.input, c.time), 1) << c.card << "/" << c.input;
        EXPECT_EQ(Requests(c.card), (std::vector<RegWrite>{{Index(c.card), 0x868, c.request}}));
        // The acknowledge came from the word of the group's half.
        bool ackRead = false;
        for (const auto& e : host_->Accesses(sim::AccessKind::Read, pid_, Index(c.card)))
            ackRead = ackRead || e.reg == cardreg::kFilterAck[c.half];
        EXPECT_TRUE(ackRead) << c.card << "/" << c.input;
        // The card files a general input's time under code 17 of its half; TKXB input 13 and TKXD
        // input 17 fall in half 1.
        EXPECT_EQ(host_->FilterTime(Index(c.card), c.half, 17), c.time);
        uint32_t t = 0xABCD;
        EXPECT_EQ(AXC_ReadInputFilter(c.card, c.input, &t), 0);
        EXPECT_EQ(t, c.time) << c.card << "/" << c.input;
    }
    EXPECT_TRUE(Logged().empty());
}

TEST_F(FilterTest, SpecialInputFiltersUseTheCodeOfTheirSignalAndHalf) {
    struct Case {
        uint32_t number;
        uint32_t code;
        int half;
    } cases[] = {
        {1, 38, 0},  {2, 18, 0},  {3, 22, 0},  {4, 26, 0},  {6, 30, 0},  {7, 34, 0},
        {8, 39, 0},  {28, 37, 0}, {31, 42, 0}, {32, 43, 0}, {33, 38, 1}, {40, 39, 1},
        {47, 40, 1}, {60, 37, 1},
    };
    uint32_t time = 100;
    // Numbers 33 to 60 reuse the codes of 1 to 28 in half 1: 33 and 1 take code 38, 40 and 8 code
    // 39, 60 and 28 code 37.
    for (const Case& c : cases) {
        // The time differs in each case, so a time filed earlier cannot pass for the new one.
        ++time;
        host_->ClearJournal();
        EXPECT_EQ(AXC_SetSpecialInputFilter(kTkxd, c.number, time), 1) << c.number;
        const uint32_t word = (c.half != 0 ? 1u << 24 : 0) | c.code << 16 | time;
        EXPECT_EQ(Requests(kTkxd), (std::vector<RegWrite>{{Index(kTkxd), 0x868, word}})) << c.number;
        EXPECT_EQ(host_->FilterTime(Index(kTkxd), c.half, c.code), time) << c.number;
        uint32_t t = 0;
        EXPECT_EQ(AXC_ReadSpecialInputFilter(kTkxd, static_cast<int32_t>(c.number), &t), 0);
        EXPECT_EQ(t, time) << c.number;
    }
    // Four-axis cards: numbers 1 to 32.
    EXPECT_EQ(AXC_SetSpecialInputFilter(kTkxa, 32, 5), 1);
    // Number 32 on a four-axis card uses code 43 in half 0, as on TKXD.
    EXPECT_EQ(host_->FilterTime(Index(kTkxa), 0, 43), 5u);
    EXPECT_TRUE(Logged().empty());
}

// A setter answers with the card's acknowledge bit: 0 when the card did not
// take the setting, or has not acknowledged it yet. A read that gets no
// answer with its code fails.
TEST_F(FilterTest, TheCardsAcknowledgeAndAnswerDecide) {
    struct Case {
        const char* name;
        bool refuse, wrong;
        uint32_t delay;
        int32_t set;   // setter's result
        int32_t read;  // reader's result
    } cases[] = {
        {"answering", false, false, 0, 1, 0},
        {"refusing", true, false, 0, 0, 0},
        {"answering a read late, within the second try", false, false, 1, 0, 0},
        {"answering too late", false, false, 2, 0, -6},
        {"answering with another code", false, true, 0, 1, -6},
    };
    // One delayed read means the setter sees no acknowledge yet while the reader succeeds on its
    // retry; two make the reader fail with -6 and log the portal error.
    for (const Case& c : cases) {
        Control(kTkxd, c.refuse, c.wrong, c.delay);
        ForgetLog();
        EXPECT_EQ(AXC_SetInputFilter(kTkxd, 20, 300), c.set) << c.name;
        EXPECT_EQ(AXC_SetSpecialInputFilter(kTkxd, 41, 300), c.set) << c.name;
        uint32_t t = 0xABCD;
        EXPECT_EQ(AXC_ReadInputFilter(kTkxd, 20, &t), c.read) << c.name;
        EXPECT_EQ(AXC_ReadSpecialInputFilter(kTkxd, 41, &t), c.read) << c.name;
        if (c.read == 0) {
            // A refusing card reads back 0, since it never stored 300.
            EXPECT_EQ(t, c.refuse ? 0u : 300u) << c.name;
            EXPECT_TRUE(Logged().empty()) << c.name;
        } else {
            EXPECT_EQ(t, 0xABCDu) << c.name;
            EXPECT_EQ(Logged(), (std::vector<LogLine>{
                                    Line(kApi, 2, CMD_ReadInputFilter, 0x10050066,
                                         "MCCP_CmdPortal return error:-1"),
                                    Line(kApi, 2, CMD_ReadSpecialInputFilter, 0x10050067,
                                         "MCCP_CmdPortal return error:-1")}))
                << c.name;
        }
        // Control and card are restored after each case so refusals and stored times do not carry
        // into the next.
        Control(kTkxd, false, false, 0);
        ASSERT_TRUE(host_->WithCard(Index(kTkxd), [](sim::Card& card) { card.Reset(); }));
    }
}

TEST_F(FilterTest, AFailedAcknowledgeReadIsMinus6WithTheRegisterLayersCode) {
    // Input 13 on TKXB is in half 1, so failing one read of kFilterAck[1] hits the acknowledge:
    // the log shows the register layer's -2 while the export returns -6.
    FailRequests(sim::kIoReadReg, Index(kTkxb), cardreg::kFilterAck[1], 1);
    EXPECT_EQ(AXC_SetInputFilter(kTkxb, 13, 100), -6);
    // Failing the request write instead shows as a portal error in the log.
    FailRequests(sim::kIoWriteReg, Index(kTkxb), cardreg::kFilterRequest, 1);
    EXPECT_EQ(AXC_SetSpecialInputFilter(kTkxb, 1, 100), -6);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(kApi, 2, CMD_SetInputFilter, 0x1005005f, "DIO_ReadCardReg return error:-2"),
                            Line(kApi, 2, CMD_SetSpecialInputFilter, 0x10050060,
                                 "MCCP_CmdPortal return error:-1")}));
    // The busy slot is released after the failed transfer, so a later setting is not taken for a
    // conflict.
    EXPECT_EQ(CardAct(kTkxb).busy[CB_INPUT_FILTER].load(), 0);
}

TEST_F(FilterTest, FilterNumbersAreCheckedByCardTypeForSettingAndReadingAlike) {
    uint32_t t = 0x77;
    // Number 5 with time 70000 yields the time error, so the time is checked before the number;
    // 65001 is already too long, 65000 passes.
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        uint32_t cmd, fun;
        const char* text;  // null: nothing logged
    } cases[] = {
        {"general 13 on TKXA", [] { return AXC_SetInputFilter(kTkxa, 13, 100); }, -2, CMD_SetInputFilter, 0x1005005f, "BitNo Parameter error"},
        {"general 0", [] { return AXC_SetInputFilter(kTkxd, 0, 100); }, -2, CMD_SetInputFilter, 0x1005005f, "BitNo Parameter error"},
        {"general 33 on TKXD", [&] { return AXC_ReadInputFilter(kTkxd, 33, &t); }, -2, CMD_ReadInputFilter, 0x10050066, "BitNo Parameter error"},
        {"general 25 on TKXB", [&] { return AXC_ReadInputFilter(kTkxb, 25, &t); }, -2, CMD_ReadInputFilter, 0x10050066, "BitNo Parameter error"},
        {"general 17 on the I/O card", [] { return AXC_SetInputFilter(kIoCard, 17, 1); }, -2, CMD_SetInputFilter, 0x1005005f, "BitNo Parameter error"},
        {"time 65001", [] { return AXC_SetInputFilter(kTkxd, 1, 65001); }, -2, CMD_SetInputFilter, 0x1005005f, "Time Parameter error"},
        {"card 0", [] { return AXC_SetInputFilter(0, 1, 1); }, -2, CMD_SetInputFilter, 0x1005005f, "Card Parameter error"},
        {"special 33 on TKXC", [] { return AXC_SetSpecialInputFilter(kTkxc, 33, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special 61 on TKXD", [] { return AXC_SetSpecialInputFilter(kTkxd, 61, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special time before the fifth input", [] { return AXC_SetSpecialInputFilter(kTkxd, 5, 70000); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "Time Parameter error"},
        {"special fifth input", [] { return AXC_SetSpecialInputFilter(kTkxd, 5, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special 29", [] { return AXC_SetSpecialInputFilter(kTkxa, 29, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special read 30 on TKXD", [&] { return AXC_ReadSpecialInputFilter(kTkxd, 30, &t); }, -2, CMD_ReadSpecialInputFilter, 0x10050067, "BitNo Parameter error"},
        {"special read 0", [&] { return AXC_ReadSpecialInputFilter(kTkxd, 0, &t); }, -2, CMD_ReadSpecialInputFilter, 0x10050067, "BitNo Parameter error"},
        {"special read 33 on TKXA", [&] { return AXC_ReadSpecialInputFilter(kTkxa, 33, &t); }, -2, CMD_ReadSpecialInputFilter, 0x10050067, "BitNo Parameter error"},
        {"special set on the I/O card", [] { return AXC_SetSpecialInputFilter(kIoCard, 1, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special set 200 on the I/O card", [] { return AXC_SetSpecialInputFilter(kIoCard, 200, 1); }, -2, CMD_SetSpecialInputFilter, 0x10050060, "BitNo Parameter error"},
        {"special read on the I/O card", [&] { return AXC_ReadSpecialInputFilter(kIoCard, 2, &t); }, -2, CMD_ReadSpecialInputFilter, 0x10050067, "BitNo Parameter error"},
        {"null time", [] { return AXC_ReadInputFilter(kTkxd, 1, nullptr); }, -2, CMD_ReadInputFilter, 0x10050066, "Input Parameter error"},
        {"set while another setting runs", [] { CardAct(kTkxd).busy[CB_INPUT_FILTER].store(1); return AXC_SetSpecialInputFilter(kTkxd, 1, 1); },
         -4, CMD_SetInputFilter, 0x10040024, "Cmd run conflict"},
    };
    // Each case must be refused before the card is used: no request on any of the five cards, and
    // t still 0x77.
    for (const Case& c : cases) {
        ForgetLog();
        host_->ClearJournal();
        t = 0x77;
        const int32_t r = c.call();
        // Busy flags are cleared right after the call so the conflict case's preset flag reaches
        // no later case.
        for (auto& b : CardAct(kTkxd).busy) b.store(0);
        EXPECT_EQ(r, c.result) << c.name;
        // A conflict is logged by kChk with number 13 and CMD_SetInputFilter even for the special
        // setter, which was blocked by the same CB_INPUT_FILTER slot; parameter errors log under
        // kApi with number 0.
        const uint32_t module = c.result == -4 ? kChk : kApi;
        const uint32_t number = c.result == -4 ? 13 : 0;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(module, number, c.cmd, c.fun, c.text)})) << c.name;
        EXPECT_EQ(t, 0x77u) << c.name;
        for (int32_t card = 1; card <= 5; ++card) EXPECT_TRUE(Requests(card).empty()) << c.name;
    }
    // 65000 is a time; a fifth input reads 0 without asking the card.
    EXPECT_EQ(AXC_SetInputFilter(kTkxd, 1, 65000), 1);
    host_->ClearJournal();
    t = 0x77;
    EXPECT_EQ(AXC_ReadSpecialInputFilter(kTkxd, 5, &t), 0);
    EXPECT_EQ(t, 0u);
    EXPECT_TRUE(Requests(kTkxd).empty());
}
