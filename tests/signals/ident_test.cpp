// Identification, keep flag, log and version exports, and the four exports
// that do nothing, on virtual cards and the stand-in service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/logversion.h"
#include "core/regmap.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/morvish.h"
#include "tkx/quillog.h"

using namespace tkx;
using test::Line;
using test::LogLine;
using test::RegWrite;

namespace {

// Every card type but TKXC and the TKXB variant (those are the default set's).
class Ident : public test::StartedTest {
protected:
    // Five cards on dials 0 to 4, so card numbers 1 to 5 follow this order. The two version pairs
    // differ so that ReadVersion's card and system sources can be told apart: versionA comes back
    // for source 6 and versionB for source 5.
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec d2 = sim::CardSpec::OfType(57, 0);
        d2.versionA = {3, 1, 4, 1};
        d2.versionB = {1, 0, 5, 9};
        sim::CardSpec d = sim::CardSpec::OfType(56, 1);
        d.versionA = {2, 7, 1, 8};
        d.versionB = {1, 0, 2, 6};
        return {d2, d, sim::CardSpec::OfType(24, 2), sim::CardSpec::OfType(20, 3),
                sim::CardSpec::OfType(22, 4)};
    }
};

class DefaultCards : public test::StartedTest {};
class NotStartedIdent : public test::StartupTest {};

// ---- Card type and FPGA flag ---------------------------------------------------------------

TEST_F(Ident, VariantsReportTheirBaseModelAndTheFpgaFlagTellsThemApart) {
    // One row per card, {type, fpga}. The type 57 spec reads back as 56 with flag 1 and the type
    // 56 spec as 56 with flag 0, so only the FPGA flag separates the variant from its base model.
    const uint32_t expected[][2] = {{56, 1}, {56, 0}, {24, 0}, {20, 0}, {22, 0}};
    for (int32_t card = 1; card <= 5; ++card) {
        // Filled with 0xFFFF so that a call that wrote nothing would show up as a mismatch.
        uint32_t type = 0xFFFF, fpga = 0xFFFF;
        EXPECT_EQ(AXC_ReadCardType(card, &type), 0);
        EXPECT_EQ(AXC_ReadCardFpga(card, &fpga), 0);
        EXPECT_EQ(type, expected[card - 1][0]) << card;
        EXPECT_EQ(fpga, expected[card - 1][1]) << card;
    }
    // The journal stays empty, so type and flag come from data the library already holds rather
    // than from card registers.
    EXPECT_TRUE(host_->Journal().empty()) << "answered without card access";
}

// In the default set, card 1 reads 52 with flag 0 and card 2, the variant, reads 24 with flag 1.
TEST_F(DefaultCards, TypeAndFpgaOfTKXCAndTheTKXBVariant) {
    uint32_t type = 0, fpga = 9;
    ASSERT_EQ(AXC_ReadCardType(1, &type), 0);
    ASSERT_EQ(AXC_ReadCardFpga(1, &fpga), 0);
    EXPECT_EQ(type, 52u);
    EXPECT_EQ(fpga, 0u);
    ASSERT_EQ(AXC_ReadCardType(2, &type), 0);
    ASSERT_EQ(AXC_ReadCardFpga(2, &fpga), 0);
    EXPECT_EQ(type, 24u);
    EXPECT_EQ(fpga, 1u);
}

// Card 0, card -1 and card 4, one past the default set's three cards, are each refused with -2 by
// both readers, and the output keeps its 77.
TEST_F(DefaultCards, AWrongCardNumberIsMinus2AndTheOutputStays) {
    for (int32_t card : {0, 4, -1}) {
        uint32_t type = 77;
        // Clearing the captured log each round leaves exactly the two lines of that round to
        // compare.
        ForgetLog();
        EXPECT_EQ(AXC_ReadCardType(card, &type), -2);
        EXPECT_EQ(AXC_ReadCardFpga(card, &type), -2);
        EXPECT_EQ(type, 77u);
        const LogLine line = Line(0x1005, 0, 0x40210001, 0x10050065, "Card Parameter error");
        EXPECT_EQ(Logged(), (std::vector<LogLine>{line, line}));
    }
}

// ---- Keep flag ---------------------------------------------------------------------------------

TEST_F(Ident, KeepCardStatusWritesTheValueOnEveryCardType) {
    // Every card type accepts the keep flag. The expected writes name dials 0 to 4, one below the
    // card numbers 1 to 5.
    for (int32_t card = 1; card <= 5; ++card) EXPECT_EQ(AXC_KeepCardStatus(card, 7), 0) << card;
    std::vector<RegWrite> expected;
    for (int card = 0; card < 5; ++card) expected.push_back({card, core::cardreg::kKeepFlag, 7});
    EXPECT_EQ(Writes(), expected);
    // Card 6 lies past the five cards and logs one parameter error under the keep flag's own
    // identifiers.
    EXPECT_EQ(AXC_KeepCardStatus(6, 1), -2);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            Line(0x1005, 0, 0x40290001, 0x1005006c, "Card Parameter error")}));
}

TEST_F(DefaultCards, KeepCardStatusConflictsWithItselfAndMapsACardFailure) {
    // Setting the busy byte by hand acts as if another KeepCardStatus were inside its portal call,
    // so this call gets -4 and logs number 13. The byte has to be cleared before the failure half
    // below, or that call would also conflict.
    tkx::core::CardAct(1).busy[tkx::core::CB_KEEP_STATUS].store(1);
    EXPECT_EQ(AXC_KeepCardStatus(1, 1), -4);
    tkx::core::CardAct(1).busy[tkx::core::CB_KEEP_STATUS].store(0);
    // One failed write of the keep flag register on dial 0 comes back as -6, and the logged text
    // carries the portal's -1.
    FailRequests(sim::kIoWriteReg, 0, core::cardreg::kKeepFlag, 1);
    EXPECT_EQ(AXC_KeepCardStatus(1, 1), -6);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{Line(0x1004, 13, 0x40290001, 0x10040026, "Cmd run conflict"),
                                    Line(0x1005, 2, 0x40290001, 0x1005006c,
                                         "MCCP_CmdPortal return error:-1")}));
}

// ---- Log --------------------------------------------------------------------------------------

TEST_F(DefaultCards, ReadLastLogGivesTheCodeAndTextOfTheLastRefusal) {
    // The refused SetDir leaves the record that ReadLastLog then reports.
    ASSERT_EQ(AXC_SetDir(1, 0), -2);
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[100];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(AXC_ReadLastLog(0, &level, &code, text, &present), 0);
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(level, 2);
    // 0x100500 is LogCode(0x1005, 0): the module shifted left by 8 with number 0 in the low byte.
    // The text carries the command and function identifiers in front of the message.
    EXPECT_EQ(code, 0x100500u);
    EXPECT_STREQ(text, "CMD=0x10360001, FUN=0x10050005, Input Parameter error");

    // After AXC_Exit, EnableEl refuses with -1 (number 11). ReadLog with index -1 still answers
    // and returns that newest record.
    ASSERT_EQ(AXC_Exit(), 0);
    ASSERT_EQ(AXC_EnableEl(1, 1), -1);
    ASSERT_EQ(AXC_ReadLog(0, -1, &level, &code, text, &present), 0);
    EXPECT_EQ(code, 0x10050Bu) << "module 0x1005 with number 11";
    EXPECT_STREQ(text, "CMD=0x103a0001, FUN=0x10050006, Board not init and config");
}

// Only 100 bytes of the 150-byte text are copied and no terminator is written after them, so byte
// 100 keeps its '#'.
TEST_F(DefaultCards, TheTextIsCopiedAsStoredWithoutATerminatorBeyond100Bytes) {
    const std::string longText(150, 'L');
    // LOG_SetLog stores a record directly, with level 2, module 0x1003 and number 0, which gives
    // code 0x100300.
    LOG_SetLog(2, 0x1003, 0, longText.c_str(), static_cast<uint32_t>(longText.size()));
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[101];
    text[100] = '#';
    ASSERT_EQ(AXC_ReadLastLog(0, &level, &code, text, &present), 0);
    EXPECT_EQ(code, 0x100300u);
    EXPECT_EQ(std::string(text, 100), std::string(100, 'L'));
    EXPECT_EQ(text[100], '#');
}

// After ResetLog there is no record: present is set to 0, while level, code and every byte of text
// keep their fill values.
TEST_F(DefaultCards, WithoutARecordOnlyPresentIsWritten) {
    ASSERT_EQ(AXC_ResetLog(), 0);
    uint8_t level = 9;
    uint32_t code = 9, present = 9;
    char text[100];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(AXC_ReadLastLog(0, &level, &code, text, &present), 0);
    EXPECT_EQ(present, 0u);
    EXPECT_EQ(level, 9);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(text[99], 'x');
}

// Records are stored through LOG_SetLog because the library is not started here. Index -2 reaches
// the second newest record, "first", whose code is LogCode(0x1004, 13) = 0x10040D.
TEST_F(NotStartedIdent, ReadLogWorksInEveryStateAndHandsAnyIndexOn) {
    LOG_SetLog(2, 0x1004, 13, "first", 5);
    LOG_SetLog(2, 0x1005, 2, "second", 6);
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[100] = {};
    ASSERT_EQ(AXC_ReadLog(0, -2, &level, &code, text, &present), 0);
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(code, 0x10040Du);
    EXPECT_STREQ(text, "first");
    // Indices the logging library cannot serve answer present 0 only.
    for (int32_t index : {0, 1, 100, -100000, static_cast<int32_t>(0x80000000)}) {
        uint32_t c = 5, p = 5;
        ASSERT_EQ(AXC_ReadLog(0, index, &level, &c, text, &p), 0) << index;
        EXPECT_EQ(p, 0u) << index;
        EXPECT_EQ(c, 5u) << index;
    }
    // Before the start AXC_ReadLastLog refuses, AXC_ReadLog does not.
    ForgetLog();
    // Before the start, ReadLastLog refuses with -1 and number 11. ReadLog refuses module 1 with
    // -2 and number 0, under its own identifiers.
    EXPECT_EQ(AXC_ReadLastLog(0, &level, &code, text, &present), -1);
    EXPECT_EQ(AXC_ReadLog(1, -1, &level, &code, text, &present), -2);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  Line(0x1005, 11, 0x400f0001, 0x1005004f, "Board not init and config"),
                  Line(0x1005, 0, 0x400c0001, 0x10050050, "Input Parameter error")}));
    // ResetLog also works before the start and empties the log, so index -1 then finds no record.
    EXPECT_EQ(AXC_ResetLog(), 0);
    EXPECT_EQ(AXC_ReadLog(0, -1, &level, &code, text, &present), 0);
    EXPECT_EQ(present, 0u);
}

// Module 1 and a null level pointer each produce the same ReadLastLog line. ReadLog's null text
// pointer is logged under ReadLog's own identifiers.
TEST_F(DefaultCards, ReadLastLogRefusesAModuleAndNullOutputs) {
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[100] = {};
    EXPECT_EQ(AXC_ReadLastLog(1, &level, &code, text, &present), -2);
    EXPECT_EQ(AXC_ReadLastLog(0, nullptr, &code, text, &present), -2);
    EXPECT_EQ(AXC_ReadLog(0, -1, &level, &code, nullptr, &present), -2);
    const LogLine last = Line(0x1005, 0, 0x400f0001, 0x1005004f, "Input Parameter error");
    EXPECT_EQ(Logged(), (std::vector<LogLine>{last, last,
                                              Line(0x1005, 0, 0x400c0001, 0x10050050,
                                                   "Input Parameter error")}));
}

// ---- Versions ----------------------------------------------------------------------------------

std::vector<uint32_t> V(const uint32_t (&v)[4]) { return {v[0], v[1], v[2], v[3]}; }

// The selector's low byte picks the source and its high byte the card or index. Source 2 gives the
// library's four words, {1,3,0,1430}. 0x0205 gives card 2's versionB, 0x0106 card 1's versionA,
// and 0x0007 the service's first four words as VSC_ReadServerVersion reports them.
TEST_F(Ident, VersionsOfTheLibraryTheCardsAndTheService) {
    uint32_t v[4] = {}, count = 0;
    ASSERT_EQ(AXC_ReadVersion(2, v, &count), 0);
    EXPECT_EQ(V(v), (std::vector<uint32_t>{1, 3, 0, 1430}));
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(AXC_ReadVersion(0x0205, v, &count), 0);
    EXPECT_EQ(V(v), (std::vector<uint32_t>{1, 0, 2, 6})) << "system version of card 2";
    ASSERT_EQ(AXC_ReadVersion(0x0106, v, &count), 0);
    EXPECT_EQ(V(v), (std::vector<uint32_t>{3, 1, 4, 1})) << "card version of card 1";
    uint32_t words[14] = {};
    char text[64] = {};
    ASSERT_EQ(VSC_ReadServerVersion(0, words, 4, text, 40), 0);
    ASSERT_EQ(AXC_ReadVersion(0x0007, v, &count), 0);
    EXPECT_EQ(V(v), (std::vector<uint32_t>{words[0], words[1], words[2], words[3]}));
    EXPECT_EQ(AXC_ReadVersion(0x0307, v, &count), 0) << "index 3 asks the service";
    EXPECT_TRUE(Logged().empty()) << testing::PrintToString(Logged());
}

// Refused selectors: sources 0, 8 and 0xFF; sources 5 and 6 with card 0 or card 4, past the three
// default cards; and the service with index 4, where index 3 was accepted. Every refusal leaves v
// and count untouched, and so does a null v.
TEST_F(DefaultCards, AVersionSelectorOutOfRangeIsMinus2) {
    uint32_t v[4] = {9, 9, 9, 9}, count = 9;
    for (uint32_t selector : {0x0000u, 0x0008u, 0x00FFu, 0x0005u, 0x0405u, 0x0006u, 0x0407u}) {
        ForgetLog();
        EXPECT_EQ(AXC_ReadVersion(selector, v, &count), -2) << std::hex << selector;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 0, 0x400d0001, 0x10050052,
                                                       "Input Parameter error")}))
            << std::hex << selector;
    }
    EXPECT_EQ(V(v), (std::vector<uint32_t>{9, 9, 9, 9}));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(AXC_ReadVersion(2, nullptr, &count), -2);
}

TEST_F(DefaultCards, AFailingVersionSourceIsMinus4WithItsCode) {
    // The service fault "result 85" makes the service source fail. ReadVersion returns -4, puts 85
    // in the logged text and writes no output.
    svc_->Faults("result 85\n");
    uint32_t v[4] = {9, 9, 9, 9}, count = 9;
    EXPECT_EQ(AXC_ReadVersion(0x0107, v, &count), -4);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1005, 0, 0x400d0001, 0x10050052,
                                                   "ReadVersion error:85")}));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(V(v), (std::vector<uint32_t>{9, 9, 9, 9}));
}

// Before the start each of these four returns -1 and logs number 11. The type and FPGA readers
// share one pair of identifiers.
TEST_F(NotStartedIdent, VersionAndIdentificationNeedTheStart) {
    uint32_t v[4] = {}, count = 0, type = 0;
    EXPECT_EQ(AXC_ReadVersion(2, v, &count), -1);
    EXPECT_EQ(AXC_ReadCardType(1, &type), -1);
    EXPECT_EQ(AXC_ReadCardFpga(1, &type), -1);
    EXPECT_EQ(AXC_KeepCardStatus(1, 1), -1);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{
                  Line(0x1005, 11, 0x400d0001, 0x10050052, "Board not init and config"),
                  Line(0x1005, 11, 0x40210001, 0x10050065, "Board not init and config"),
                  Line(0x1005, 11, 0x40210001, 0x10050065, "Board not init and config"),
                  Line(0x1005, 11, 0x40290001, 0x1005006c, "Board not init and config")}));
}

// ---- The exports that do nothing -----------------------------------------------------------------

TEST_F(NotStartedIdent, TheFourNoOpExportsReturn0InEveryState) {
    // The first round runs before AXC_Init and the second after it. Clearing the journal and the
    // log after the start leaves only the no-op calls' traces for the final checks, and there are
    // none.
    for (int round = 0; round < 2; ++round) {
        int32_t v = 0x1234;
        EXPECT_EQ(AXC_ReadAnalogOutput(1, 1, &v), 0);
        // Even a negative card, axis 99 and a null output return 0, and v is never written.
        EXPECT_EQ(AXC_ReadAnalogOutput(-5, 99, nullptr), 0);
        EXPECT_EQ(v, 0x1234);
        EXPECT_EQ(AXC_WriteAnalogOutput(1, 1, 5), 0);
        EXPECT_EQ(AXC_LoadConfigurefile(), 0);
        EXPECT_EQ(AXC_WriteAxisCL(), 0);
        if (round == 0) {
            ASSERT_EQ(AXC_Init(), 0);
            host_->ClearJournal();
            ForgetLog();
        }
    }
    EXPECT_TRUE(Logged().empty());
    EXPECT_TRUE(Writes().empty());
}

TEST(LogCode, IsTheModuleShiftedBy8WithTheNumbersLowByte) {
    EXPECT_EQ(core::LogCode(0x1005, 11), 0x10050Bu);
    EXPECT_EQ(core::LogCode(0x1003, 0), 0x100300u);
    // Only the number's low byte is kept: 0x10D contributes 0x0D.
    EXPECT_EQ(core::LogCode(0x1004, 0x10D), 0x10040Du);
}

}  // namespace
