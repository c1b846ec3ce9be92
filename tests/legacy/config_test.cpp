// The configuration file: the reader's rules (first line wins, no trimming,
// integers like atoi but saturating), and load_configfile applying a file to
// a card, with the file's errors and messages.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    // Pulse counts written to the axis at a position of a card index.
    std::vector<uint32_t> PulseCounts(int card, int position) {
        std::vector<uint32_t> out;
        for (const RegWrite& w : Writes(card))
            if (w.reg == static_cast<uint32_t>(position - 1) * sim::reg::kAxisWindow + sim::reg::kPulseCount)
                out.push_back(w.value);
        return out;
    }
    // The card-wide registers and every axis window of a card index.
    // commandWords false: without the axes' command words, which hold the
    // last toggles written (their state reads back at 0x38), so that cards
    // brought to one state along different paths compare equal.
    std::vector<uint32_t> Dump(int card, bool commandWords = true) {
        std::vector<uint32_t> out;
        for (uint32_t reg = 0; reg < 0x900; reg += 4) {
            if (reg >= 0x8a4 && reg <= 0x8bc) continue;  // flash mailbox
            if (!commandWords && reg < 0x800 && reg % sim::reg::kAxisWindow == sim::reg::kCommandWord) continue;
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
    ASSERT_EQ(set_backlash(6, 7.0), 0);  // on before the load, which ends it
    ASSERT_EQ(start_backlash(6), 0);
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
    // Backlash on for axis 5 with 25 pulses (taken up on the reversal), off
    // for axis 6 (30 is not applied).
    for (int32_t axis : {5, 6}) {
        SCOPED_TRACE(axis);
        host_->ClearJournal();
        for (double distance : {100.0, -100.0}) {
            ASSERT_EQ(con_pmove(axis, distance), 0);
            ASSERT_TRUE(RunUntilDone({axis}));
        }
        EXPECT_EQ(PulseCounts(1, axis - 4), (std::vector<uint32_t>{100, axis == 5 ? 125u : 100u}));
    }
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
    // An encoder multiple of 0 is not sent: the full loader's file with only
    // the card type loads too.
    ForgetLog();
    EXPECT_EQ(load_configfile(1, Write("CardType=TKXC").c_str()), 0);
    EXPECT_TRUE(Logged().empty());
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
    // A path that names something other than a readable file says why it
    // was refused.
    const std::string big = kit_.file("big.cfg"), fifo = kit_.file("fifo.cfg");
    {
        std::ofstream out(big);
        out << "CardType=TKXC\n" << std::string(CIniFile::kMaxBytes, 'x');
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* why;
    } refused[] = {
        {big, "it is larger than 1048576 bytes!"},
        {fifo, "it is not a regular file!"},
        {kit_.path(), "it is not a regular file!"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        ForgetLog();
        EXPECT_EQ(load_configfile(1, r.path.c_str()), -1);
        EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "Open  the  " + r.path + "  fail," + r.why)}));
    }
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
    // The basic loader never touches alarms or encoders, nor input 25: the
    // cards get the same writes as from the file without those keys.
    const std::string without =
        Write("CardType=TKXB\nEnableEl1=1\nOutMode8=1\nHomeMode8=2\nInputLogic24=1\n", "without.cfg");
    std::vector<RegWrite> writes[2];
    for (int i = 0; i < 2; ++i) {
        host_->ClearJournal();
        ASSERT_EQ(load_configfile(3, (i == 0 ? path : without).c_str()), 0);
        writes[i] = Writes();
    }
    EXPECT_FALSE(writes[0].empty());
    EXPECT_EQ(writes[0], writes[1]);
    EXPECT_TRUE(Logged().empty());
}

namespace {

// Every model: TKXD (axes 1-8), TKXA (axes 9-12, after an eight-axis card),
// TKXC (axes 13-16) and the I/O card TKXE.
class LegacyConfigModels : public LegacyConfig {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(56, 0), sim::CardSpec::OfType(20, 1), sim::CardSpec::OfType(52, 2),
                sim::CardSpec::OfType(22, 3)};
    }
};

}  // namespace

// A file of each model applied to its card leaves the card's registers as
// the same settings made through the exports do, from the state a file with
// only the card type leaves.
TEST_F(LegacyConfigModels, AFileOfEachModelConfiguresItsCardAsTheExportsWould) {
    struct Case {
        const char* model;
        int32_t card;
        const char* settings;
        std::function<void()> exports;
        std::vector<std::pair<int32_t, int32_t>> homeModes;  // axis, stored home mode
    };
    const Case cases[] = {
        {"TKXD", 1,
         "EnableCardAlm=0\nCardAlmLogic=1\nEnableEl3=1\nEnableOrg2=1\nEnableAlm8=1\nAlmLogic5=1\nElLogic7=1\n"
         "OrgLogic6=1\nOutMode8=1\nHomeMode8=3\nEncoderMode6=1\nEncoderMultiple6=2\nEncoderCountDir8=1\n"
         "EncoderMultiple8=1\nInputLogic1=1\nInputLogic32=1\nInputLogic33=1\n",
         [] {
             EXPECT_EQ(AXC_SetSysAlmLogic(1, 1), 0);
             EXPECT_EQ(AXC_EnableEl(3, 1), 0);
             EXPECT_EQ(AXC_EnableOrg(2, 1), 0);
             EXPECT_EQ(AXC_EnableAlm(8, 1), 0);
             EXPECT_EQ(AXC_SetAlmLogic(5, 1), 0);
             EXPECT_EQ(AXC_SetElLogic(7, 1), 0);
             EXPECT_EQ(AXC_SetOrgLogic(6, 1), 0);
             EXPECT_EQ(AXC_SetOutMode(8, 1, 0), 0);
             EXPECT_EQ(AXC_SetEncoderMode(6, 1, 2, 0, 0), 0);
             EXPECT_EQ(AXC_SetEncoderMode(8, 0, 1, 0, 1), 0);
             EXPECT_EQ(AXC_SetInputLogic(1, 1, 1), 0);
             EXPECT_EQ(AXC_SetInputLogic(1, 32, 1), 0);
         },
         {{8, 3}, {1, 0}}},
        // Positions 1-4 are axes 9-12; no alarm or encoder keys, 12 inputs.
        {"TKXA", 2,
         "EnableCardAlm=1\nCardAlmLogic=0\nElLogic1=1\nEnableEl2=1\nOrgLogic3=1\nEnableOrg4=1\nOutMode4=1\n"
         "HomeMode1=2\nEnableAlm1=1\nAlmLogic1=1\nEncoderMode1=1\nInputLogic12=1\nInputLogic13=1\n",
         [] {
             EXPECT_EQ(AXC_EnableSysAlm(2, 1), 0);
             EXPECT_EQ(AXC_SetElLogic(9, 1), 0);
             EXPECT_EQ(AXC_EnableEl(10, 1), 0);
             EXPECT_EQ(AXC_SetOrgLogic(11, 1), 0);
             EXPECT_EQ(AXC_EnableOrg(12, 1), 0);
             EXPECT_EQ(AXC_SetOutMode(12, 1, 0), 0);
             EXPECT_EQ(AXC_SetInputLogic(2, 12, 1), 0);
         },
         {{9, 2}, {5, 0}}},
        // The input logic of 16 inputs only.
        {"TKXE", 4, "EnableCardAlm=1\nEnableEl1=1\nHomeMode1=3\nInputLogic1=1\nInputLogic13=1\nInputLogic16=1\n",
         [] {
             EXPECT_EQ(AXC_SetInputLogic(4, 1, 1), 0);
             EXPECT_EQ(AXC_SetInputLogic(4, 13, 1), 0);
             EXPECT_EQ(AXC_SetInputLogic(4, 16, 1), 0);
         },
         {{1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const int index = c.card - 1;
        const std::string bare = Write(std::string("CardType=") + c.model, "bare.cfg");
        ASSERT_EQ(load_configfile(c.card, bare.c_str()), 0);
        const std::vector<uint32_t> cleared = Dump(index, false);
        const std::string path = Write(std::string("CardType=") + c.model + "\n" + c.settings);
        ASSERT_EQ(load_configfile(c.card, path.c_str()), 0);
        EXPECT_TRUE(Logged().empty());
        const std::vector<uint32_t> loaded = Dump(index, false);
        EXPECT_NE(loaded, cleared);
        for (auto [axis, mode] : c.homeModes) EXPECT_EQ(legacy::g_home_mode[axis - 1].get(), mode) << axis;
        ASSERT_EQ(load_configfile(c.card, bare.c_str()), 0);
        c.exports();
        EXPECT_EQ(Dump(index, false), loaded);
    }
}

// An encoder multiple that reads as 0 is not sent: the card keeps its own,
// and the mode and count direction of the file are applied with it.
TEST_F(LegacyConfigModels, AnEncoderMultipleOfZeroLeavesTheCardsOwn) {
    constexpr uint32_t kMultiple = 3u << 9, kMode = 1u << 11, kDirection = 1u << 15;
    const struct {
        const char* model;
        int32_t card, first, axes;
    } cards[] = {{"TKXD", 1, 1, 8}, {"TKXC", 3, 13, 4}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.model);
        const auto state = [&](int32_t k) { return host_->CommandState(c.card - 1, k); };
        // Each position in mode 1, direction 1, with multiple 1, 2 or 4.
        std::vector<uint32_t> multiple;
        for (int32_t k = 1; k <= c.axes; ++k) {
            const uint32_t m = k % 3 == 1 ? 1 : k % 3 == 2 ? 2 : 4;
            ASSERT_EQ(AXC_SetEncoderMode(c.first + k - 1, 0, m, 0, 1), 0);
            ASSERT_EQ(AXC_SetEncoderMode(c.first + k - 1, 1, 4, 0, 1), 0);  // mode 1 keeps the multiple
            ASSERT_EQ(state(k) & (kMode | kDirection), kMode | kDirection);
            multiple.push_back(state(k) & kMultiple);
        }
        ASSERT_NE(multiple[0], multiple[1]);
        ASSERT_NE(multiple[1], multiple[2]);
        // Only the card type: mode 0 and direction 0 everywhere.
        ForgetLog();
        ASSERT_EQ(load_configfile(c.card, Write(std::string("CardType=") + c.model).c_str()), 0);
        EXPECT_TRUE(Logged().empty());
        for (int32_t k = 1; k <= c.axes; ++k) {
            EXPECT_EQ(state(k) & (kMode | kDirection), 0u) << k;
            EXPECT_EQ(state(k) & kMultiple, multiple[k - 1]) << k;
        }
        // Mode and direction given, the multiple empty or 0.
        const std::string text = std::string("CardType=") + c.model +
                                 "\nEncoderMode2=1\nEncoderCountDir2=1\nEncoderMultiple2=\nEncoderCountDir3=1\n"
                                 "EncoderMultiple3=0\n";
        ASSERT_EQ(load_configfile(c.card, Write(text).c_str()), 0);
        EXPECT_TRUE(Logged().empty());
        const uint32_t want[] = {0, kMode | kDirection, kDirection, 0};
        for (int32_t k = 1; k <= c.axes; ++k) {
            EXPECT_EQ(state(k) & (kMode | kDirection), want[k <= 3 ? k - 1 : 3]) << k;
            EXPECT_EQ(state(k) & kMultiple, multiple[k - 1]) << k;
        }
    }
}
