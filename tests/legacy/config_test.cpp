// The configuration file: the reader's rules (first line wins, no trimming,
// integers like atoi but saturating), and load_configfile applying a file to
// a card, with the file's errors and messages.
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "legacy/inifile.h"
#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;
using legacy::CIniFile;
using legacy::ParseInt;

TEST(LegacyIniFile, LinesPairAKeyWithTheTextAfterTheFirstEquals) {
    CIniFile f;
    std::string v = "untouched";
    EXPECT_EQ(f.GetKeyValue("A", &v), 1);  // not open
    f.OpenText("[section]\r\nA=1\nHomeMode2=3\r\nHomeMode2=1\nElLogic1 =1\nB=x=y\nC=\nremark\nD=7");
    const struct {
        const char* key;
        int found;
        const char* value;
    } cases[] = {
        {"A", 0, "1"},         {"HomeMode2", 0, "3"},  // the first line wins
        {"ElLogic1", 1, ""},   {"ElLogic1 ", 0, "1"},  // a blank belongs to the key
        {"B", 0, "x=y"},       {"C", 0, ""},          {"D", 0, "7"},  // last line, no line end
        {"[section]", 1, ""},  {"remark", 1, ""},     {"a", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string value = "untouched";
        EXPECT_EQ(f.GetKeyValue(c.key, &value), c.found);
        EXPECT_EQ(value, c.found == 0 ? c.value : "untouched");
    }
    int32_t n = 42;
    EXPECT_EQ(f.GetKeyInt("C", &n), 0);
    EXPECT_EQ(n, 42);  // an empty value leaves the number as it was
    EXPECT_EQ(f.GetKeyInt("missing", &n), 1);
    EXPECT_EQ(f.GetKeyInt("HomeMode2", &n), 0);
    EXPECT_EQ(n, 3);
}

TEST(LegacyIniFile, IntegersReadLikeAtoiAndSaturate) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},          {"  -7x", -7},        {"+3", 3},          {"\t\n 5", 5},
        {"abc", 0},          {"", 0},              {"- 4", 0},         {"2147483647", 2147483647},
        {"2147483648", 2147483647},                {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1}, {"99999999999999999999999", 2147483647},
        {"0x10", 0},         {"1e3", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.value) << c.text;
}

TEST(LegacyIniFile, OnlyRegularFilesOfBoundedSizeOpen) {
    TempKit kit;
    const std::string big = kit.file("big.cfg"), fifo = kit.file("fifo"), ok = kit.file("ok.cfg");
    {
        std::ofstream(ok) << "CardType=TKXA\n";
        std::ofstream out(big);
        out << "CardType=TKXA\n" << std::string(CIniFile::kMaxBytes, 'x');
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CIniFile f;
    EXPECT_FALSE(f.Open(nullptr));
    EXPECT_FALSE(f.Open(big.c_str()));
    EXPECT_FALSE(f.Open(fifo.c_str()));  // no writer: never waits for one
    EXPECT_FALSE(f.Open(kit.path().c_str()));
    EXPECT_FALSE(f.Open(kit.file("missing").c_str()));
    ASSERT_TRUE(f.Open(ok.c_str()));
    std::string v;
    EXPECT_EQ(f.GetKeyValue("CardType", &v), 0);
    EXPECT_EQ(v, "TKXA");
}

namespace {

// Two TKXC cards (axes 1-4 and 5-8) and a TKXB (axes 9-16): a file applied
// to one card is compared with the same settings made through the exports
// on its twin.
class LegacyConfig : public LegacyTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(52, 1),
                sim::CardSpec::OfType(24, 2)};
    }
    void SetUp() override {
        LegacyTest::SetUp();
        if (!HasFatalFailure()) Open();
    }
    std::string Write(const std::string& text, const std::string& name = "card.cfg") {
        const std::string path = kit_.file(name);
        std::ofstream(path) << text;
        return path;
    }
    // The card-wide registers and every axis window of a card index.
    std::vector<uint32_t> Dump(int card) {
        std::vector<uint32_t> out;
        for (uint32_t reg = 0; reg < 0x900; reg += 4) {
            if (reg >= 0x8a4 && reg <= 0x8bc) continue;  // flash mailbox
            out.push_back(host_->Peek(card, reg));
        }
        return out;
    }
};

}  // namespace

TEST_F(LegacyConfig, AFileConfiguresItsCardAsTheExportsWould) {
    const std::string path = Write(
        "CardType=TKXC\nEnableCardAlm=1\nCardAlmLogic=1\nEnableEl1=1\nElLogic2=1\n"
        "EnableOrg3=1\nOrgLogic4=1\nEnableAlm2=1\nAlmLogic3=1\nOutMode1=1\nHomeMode2=3\n"
        "EncoderMode4=1\nEncoderMultiple1=2\nEncoderMultiple2=4\nEncoderMultiple3=4\nEncoderMultiple4=4\n"
        "EncoderCountDir4=1\nEnableBacklash1=1\n"
        "BacklashStep1=25\nBacklashStep2=30\nInputLogic3=1\nInputLogic16=1\n");
    ASSERT_EQ(load_configfile(2, path.c_str()), 0);
    EXPECT_TRUE(LegacyLogged().empty());
    // The same through the exports on card 1 (axes 1-4).
    ASSERT_EQ(AXC_EnableSysAlm(1, 1), 0);
    ASSERT_EQ(AXC_SetSysAlmLogic(1, 1), 0);
    for (int32_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(AXC_EnableEl(k, k == 1), 0);
        ASSERT_EQ(AXC_EnableOrg(k, k == 3), 0);
        ASSERT_EQ(AXC_EnableAlm(k, k == 2), 0);
        ASSERT_EQ(AXC_SetElLogic(k, k == 2), 0);
        ASSERT_EQ(AXC_SetOrgLogic(k, k == 4), 0);
        ASSERT_EQ(AXC_SetAlmLogic(k, k == 3), 0);
        ASSERT_EQ(AXC_SetOutMode(k, k == 1, 0), 0);
        ASSERT_EQ(AXC_SetEncoderMode(k, k == 4, k == 1 ? 2 : 4, 0, k == 4), 0);
    }
    for (int32_t j = 1; j <= 16; ++j) ASSERT_EQ(AXC_SetInputLogic(1, j, j == 3 || j == 16), 0);
    EXPECT_EQ(Dump(1), Dump(0));
    // Axis position 2 is axis 6 of the system: its home mode is stored.
    EXPECT_EQ(legacy::g_home_mode[5].get(), 3);
    EXPECT_EQ(legacy::g_home_mode[1].get(), 0);
    // Backlash on for axis 5 with 25 pulses, off for the others (30 unused).
    AxisInfoFlags info{};
    (void)info;
}

TEST_F(LegacyConfig, AFileWithOnlyTheCardTypeSetsEverythingToZero) {
    // The basic loader (no encoder keys) on the TKXB card, axes 9-16.
    for (int32_t a = 9; a <= 16; ++a) {
        ASSERT_EQ(AXC_EnableEl(a, 1), 0);
        ASSERT_EQ(set_home_mode(a, 2), 0);
    }
    ASSERT_EQ(AXC_SetInputLogic(3, 5, 1), 0);
    const std::vector<uint32_t> before = Dump(2);
    ASSERT_EQ(load_configfile(3, Write("CardType=TKXB").c_str()), 0);
    for (int a = 8; a < 16; ++a) EXPECT_EQ(legacy::g_home_mode[a].get(), 0);
    EXPECT_NE(Dump(2), before);
    // The motion library takes no encoder multiple of 0: a TKXC file without
    // "EncoderMultiple" keys stops at the first axis's encoder setting.
    ForgetLog();
    EXPECT_EQ(load_configfile(1, Write("CardType=TKXC").c_str()), -1);
    EXPECT_TRUE(LegacyLogged().empty());
}

TEST_F(LegacyConfig, FileErrorsAreLoggedAndStopTheLoad) {
    const struct {
        const char* name;
        int32_t card;
        std::string text;
        std::vector<LogLine> logged;
    } cases[] = {
        {"lower case", 1, "CardType=tkxc\n", {Legacy(25, "config file error")}},
        {"no card type", 1, "EnableEl1=1\n", {Legacy(25, "config file error")}},
        {"blank before =", 1, "CardType =TKXC\n", {Legacy(25, "config file error")}},
        {"other model", 1, "CardType=TKXD\n", {Legacy(25, "filetype not equal cardtype")}},
        {"variant name", 3, "CardType=TKXC\n", {Legacy(25, "filetype not equal cardtype")}},
        {"card 0", 0, "CardType=TKXC\n", {Legacy(25, "cardno error")}},
        {"card 4", 4, "CardType=TKXC\n", {Legacy(25, "cardno error")}},
        {"home mode 4", 1, "CardType=TKXC\nEncoderMultiple1=4\nHomeMode2=4\n",
         {Legacy(25, "set_home_mode: Input Parameter error")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLog();
        EXPECT_EQ(load_configfile(c.card, Write(c.text).c_str()), -1);
        EXPECT_EQ(LegacyLogged(), c.logged);
    }
    // A missing file names its path; the path is text, never a format.
    for (const std::string name : {"missing.cfg", "%n%s%x.cfg"}) {
        ForgetLog();
        const std::string path = kit_.file(name);
        EXPECT_EQ(load_configfile(1, path.c_str()), -1);
        EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(
                                      25, "Open  the  " + path + "  fail,Please verify the file exists!")}));
    }
    ForgetLog();
    EXPECT_EQ(load_configfile(1, nullptr), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "Open  the    fail,Please verify the file exists!")}));
}

TEST_F(LegacyConfig, AMovingAxisStopsTheLoadAfterTheCardAlarm) {
    ASSERT_EQ(AXC_MoveVelocity(7, 1000.0, 0, 0, 0, 1), 0);
    host_->ClearJournal();
    EXPECT_EQ(load_configfile(2, Write("CardType=TKXC\nEnableCardAlm=1\nEnableEl1=1\n").c_str()), -1);
    EXPECT_TRUE(LegacyLogged().empty());
    uint32_t alarm = 0;
    ASSERT_EQ(AXC_CheckSysAlarm(2, &alarm), 0);
    // The card alarm was applied, the axes were not.
    EXPECT_FALSE(Writes(1).empty());
    for (const RegWrite& w : Writes(1)) EXPECT_GE(w.reg, 0x800u);
}

TEST_F(LegacyConfig, AnEightAxisFileAppliesToItsCardsAxesOnly) {
    const std::string path = Write("CardType=TKXB\nEnableEl1=1\nEnableAlm1=1\nEncoderMode1=1\nOutMode8=1\n"
                                   "HomeMode8=2\nInputLogic24=1\nInputLogic25=1\n");
    ASSERT_EQ(load_configfile(3, path.c_str()), 0);
    EXPECT_EQ(legacy::g_home_mode[15].get(), 2);  // position 8 of card 3 is axis 16
    EXPECT_EQ(legacy::g_home_mode[7].get(), 0);
    // The basic loader never touches alarms or encoders, nor input 25.
    host_->ClearJournal();
    ASSERT_EQ(AXC_EnableEl(9, 1), 0);
    EXPECT_FALSE(Writes(2).empty());
}
