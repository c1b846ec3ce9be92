// AXC_Init and AXC_Exit through the public API, on virtual cards and the
// stand-in card service: the card set checks, the register set-up of each
// card and axis as the card's journal shows it, the keep flag, every failure
// with its message, what a failure leaves open (nothing), and the shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "build_stamp.h"
#include "core/cmdblock.h"
#include "core/locks.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/workthread.h"
#include "platform/vcard/compare.h"
#include "startup_fixture.h"

using namespace tkx;
using namespace tkx::core;
using test::LogLine;
using test::MakeCard;
using test::RegWrite;

namespace {

LogLine StartupLine(uint32_t number, const std::string& text) { return {3, 0x1005, number, text}; }
LogLine ErrorLine(uint32_t number, const std::string& text) { return {2, 0x1005, number, text}; }

bool Contains(const std::vector<LogLine>& lines, const LogLine& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

uint32_t AxisReg(uint32_t k, uint32_t r) { return AxisRegAddress(k, r); }

class Startup : public test::StartupTest {
protected:
    // Nothing of a start-up is left open, and the library is not started.
    void ExpectNothingOpenAfterExit() {
        EXPECT_EQ(g_nInitState.load(), kInitNone);
        EXPECT_FALSE(MCCP_StartupResourcesOpen());
        EXPECT_FALSE(MCCP_WorkThreadRunning());
        // A registration that the client could not end ends with its connection,
        // which the host sees close on its serving thread: waited for (bounded).
        const uint64_t deadline = platform::MonotonicMs() + 10000;
        for (int c = 0; c < host_->CardCount(); ++c) {
            while (host_->IsRegistered(c, pid_) && platform::MonotonicMs() < deadline)
                platform::SleepMs(5);
            EXPECT_FALSE(host_->IsRegistered(c, pid_)) << c;
        }
    }
    // Turns the handwheel of the TKXC card; the position of the axis it moved (0: none).
    int TurnWheel(int64_t pulses) {
        int moved = 0;
        EXPECT_TRUE(host_->WithCard(0, [&](sim::Card& c) {
            moved = c.Find<sim::HandwheelUnit>()->Turn(c, pulses);
        }));
        return moved;
    }
    // The start-up wrote position 0 to every axis of the cards given (card
    // index, axes on it).
    void ExpectAxesSetUp(const std::vector<std::pair<int, uint32_t>>& cards) {
        for (const auto& [card, axes] : cards) {
            std::vector<uint32_t> zeroed;
            for (const RegWrite& w : Writes(card))
                for (uint32_t k = 1; k <= axes; ++k)
                    if (w.reg == AxisReg(k, axreg::kPosition) && w.value == 0) zeroed.push_back(k);
            std::vector<uint32_t> all;
            for (uint32_t k = 1; k <= axes; ++k) all.push_back(k);
            EXPECT_EQ(zeroed, all) << "card " << card;
        }
    }
    // The same after a failed start, which also forgets the cards it had begun to file.
    void ExpectNothingOpen() {
        ExpectNothingOpenAfterExit();
        EXPECT_EQ(g_state.cardCount.load(), 0);
        EXPECT_EQ(g_state.axisCount.load(), 0);
    }
};

// ---- A start ------------------------------------------------------------------------

TEST_F(Startup, StartsWithBannersAndSetsUpEveryCardThatIsNotKept) {
    // Servo and reset bits set on both axis cards, bits above them too.
    ASSERT_TRUE(host_->Poke(0, cardreg::kServoOutputs, 0x12345678));
    ASSERT_TRUE(host_->Poke(1, cardreg::kServoOutputs, 0x0000FFFF));
    ASSERT_TRUE(host_->Poke(0, cardreg::kOutputs, 0xFF));
    ASSERT_TRUE(host_->Poke(2, cardreg::kOutputs, 0xA5));
    // Axis 1 reads back mode, encoder and direction bits set.
    ASSERT_TRUE(host_->PresetCommandState(0, 1, 0x9F80));

    ASSERT_EQ(AXC_Init(), 0);

    const std::string built = std::string(tkx::BuildDate()) + ", " + tkx::BuildTime() + "[]";
    const std::vector<LogLine> banners = {
        {0x20, 0x1005, 0, "ZTV"}, {0x20, 0x1005, 1, "V1.3.0.1430"}, {0x20, 0x1005, 19, built}};
    const auto logged = Logged();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(std::vector<LogLine>(logged.begin(), logged.begin() + 3), banners);
    EXPECT_EQ(logged.size(), 3u) << "a clean start logs only its banners";

    EXPECT_EQ(g_nInitState.load(), kInitDone);
    EXPECT_EQ(g_state.cardCount.load(), 3);
    EXPECT_EQ(g_state.axisCount.load(), 12);
    EXPECT_TRUE(MCCP_WorkThreadRunning());

    std::vector<RegWrite> expected = {
        {0, cardreg::kOutputs, 0}, {0, cardreg::kServoOutputs, 0x12340000},
        {1, cardreg::kOutputs, 0}, {1, cardreg::kServoOutputs, 0},
    };
    // TKXC axes: output mode 1 (bit 8 copied), position 0, encoder 0, encoder
    // mode 0 with multiple 4 and direction 0 (bits 9-12 and 15 copied).
    for (uint32_t k = 1; k <= 4; ++k) {
        const bool first = k == 1;
        expected.push_back({0, AxisReg(k, axreg::kCommand), first ? 0x100u : 0u});
        expected.push_back({0, AxisReg(k, axreg::kPosition), 0});
        expected.push_back({0, AxisReg(k, axreg::kEncoder), 0});
        expected.push_back({0, AxisReg(k, axreg::kCommand), first ? 0x9E00u : 0u});
    }
    // Type 25 axes: no encoder set-up. The I/O card is left alone.
    for (uint32_t k = 1; k <= 8; ++k) {
        expected.push_back({1, AxisReg(k, axreg::kCommand), 0});
        expected.push_back({1, AxisReg(k, axreg::kPosition), 0});
    }
    EXPECT_EQ(Writes(), expected);

    // The output shadows: 0 on the cards set up, the card's own on the I/O card.
    EXPECT_EQ(CardShd(1).outputs, 0u);
    EXPECT_EQ(CardShd(3).outputs, 0xA5u);
    EXPECT_EQ(CardShd(1).servoOutputs, 0x12340000u);
}

TEST_F(Startup, ASecondInitReturns1AndLogsNothing) {
    ASSERT_EQ(AXC_Init(), 0);
    host_->ClearJournal();
    ForgetLog();
    EXPECT_EQ(AXC_Init(), 1);
    EXPECT_TRUE(Logged().empty());
    EXPECT_TRUE(host_->Journal().empty());
}

TEST_F(Startup, ExitThenInitStartsAfreshWithClearedShadowsAndState) {
    Start();
    // EL of axis 2 sets 0x300 in the enable shadow of card 1.
    ASSERT_EQ(AXC_EnableEl(2, 1), 0);
    ASSERT_EQ(AXC_Exit(), 0);
    EXPECT_EQ(g_nInitState.load(), kInitNone);
    EXPECT_FALSE(MCCP_WorkThreadRunning());

    Start();
    // Home of axis 3: the shadow started from zero again.
    ASSERT_EQ(AXC_EnableOrg(3, 1), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, cardreg::kAxisInputEnable[0], 0x4000}}));
    EXPECT_EQ(g_state.axisConfig[0].profile.maxVel, kDefaultMaxVel);
}

// ---- The card set -----------------------------------------------------------------------

struct CardSetCase {
    const char* name;
    std::vector<CardInfo> records;
    int count;  // -1: the number of records
    int32_t result;
    LogLine message;  // a line the start-up logged (empty text: none)
    int32_t axes;     // on success
};

void PrintTo(const CardSetCase& c, std::ostream* os) { *os << c.name; }

class StartupCardSet : public Startup, public ::testing::WithParamInterface<CardSetCase> {};

TEST_P(StartupCardSet, IsCheckedAsTheServiceReportsIt) {
    const CardSetCase& c = GetParam();
    ServeRecords(c.records, c.count);
    const int32_t r = AXC_Init();
    EXPECT_EQ(r, c.result);
    if (!c.message.text.empty()) {
        EXPECT_TRUE(Contains(Logged(), c.message)) << testing::PrintToString(Logged());
    }
    if (c.result == 0) {
        EXPECT_EQ(g_state.axisCount.load(), c.axes);
        return;
    }
    ExpectNothingOpen();
    // A retry reports its own failure again (nothing was left open).
    ForgetLog();
    EXPECT_EQ(AXC_Init(), c.result);
    if (!c.message.text.empty()) {
        EXPECT_TRUE(Contains(Logged(), c.message));
    }
    ExpectNothingOpen();
    EXPECT_EQ(AXC_Exit(), -1);  // nothing open: the closed client's answer
}

const std::vector<CardSetCase> kCardSets = {
    {"Dials0And2", {MakeCard(0, 52, 52), MakeCard(2, 25, 25)}, -1, -6,
     ErrorLine(3, "Config Card2 Info is inconsistent with Load Card Info"), 0},
    {"Dials1Then0", {MakeCard(1, 25, 25), MakeCard(0, 52, 52), MakeCard(2, 22, 22)}, -1, 0, {}, 12},
    {"DuplicateDial", {MakeCard(1, 52, 52), MakeCard(1, 25, 25)}, -1, -6,
     StartupLine(9, "Card Dial switch is  duplicate"), 0},
    {"AxisCardThenIoCard", {MakeCard(0, 20, 20), MakeCard(1, 22, 22)}, -1, 0, {}, 4},
    {"IoCardBeforeAxisCard", {MakeCard(0, 22, 22), MakeCard(1, 20, 20)}, -1, -6,
     StartupLine(9, "TKXE Card Dial switch error: 1"), 0},
    {"DialAbove4", {MakeCard(0, 52, 52), MakeCard(5, 25, 25)}, -1, -6,
     ErrorLine(9, "Card PhysicalNo error: 5"), 0},
    {"FirmwareDiffers", {MakeCard(0, 52, 56)}, -1, -5,
     StartupLine(8, "Card Firmware != PhysicalCardType, 34, 38"), 0},
    {"NoCard", {}, 0, -4, StartupLine(12, "ReadCardCount error, no card:0"), 0},
    {"SixCards", {MakeCard(0, 52, 52)}, 6, -4, StartupLine(13, "ReadCardCount error, more card:6"), 0},
    // Without dial 0 the empty slot 0 must not pass as a card of type 0.
    {"MissingDial0", {MakeCard(1, 20, 20)}, -1, -6,
     ErrorLine(3, "Config Card1 Info is inconsistent with Load Card Info"), 0},
    {"MoreThan32Axes",
     {MakeCard(0, 24, 24), MakeCard(1, 24, 24), MakeCard(2, 56, 56), MakeCard(3, 57, 57),
      MakeCard(4, 25, 25)},
     -1, -6, ErrorLine(3, "Config Card5 Info has more than 32 axes"), 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupCardSet, ::testing::ValuesIn(kCardSets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTopology, AnEmptySlotNeverStandsInForACard) {
    MCCP_ResetState();
    g_state.cardCount.store(2);
    g_state.cardInfo[0] = MakeCard(0, 20, 20);
    g_state.cardInfo[1] = MakeCard(1, 24, 24);
    EXPECT_EQ(MCCP_BuildTopology(0x3), 0);
    EXPECT_EQ(g_state.axisCount.load(), 12);
    EXPECT_EQ(g_state.cardEntry[1].typeWord, (24u << 8) | 1u);
    EXPECT_EQ(g_state.axisConfig[4].axisId, ((24u << 8 | 1u) << 16) | 1u);
    EXPECT_EQ(g_state.axisConfig[11].cardNo, 2);
    EXPECT_EQ(g_state.axisConfig[11].devIndex, 1u);

    // Five cards of 32 axes together are accepted.
    MCCP_ResetState();
    g_state.cardCount.store(5);
    const uint8_t types[] = {52, 25, 56, 20, 24};
    for (uint8_t i = 0; i < 5; ++i) g_state.cardInfo[i] = MakeCard(i, types[i], types[i]);
    EXPECT_EQ(MCCP_BuildTopology(0x1F), 0);
    EXPECT_EQ(g_state.axisCount.load(), 32);
    EXPECT_EQ(g_state.axisConfig[31].cardNo, 5);
    EXPECT_EQ(g_state.axisConfig[31].axisId & 0xFF, 8u);

    // The same records with slot 0 not filed: card 1 is not there.
    MCCP_ResetState();
    g_state.cardCount.store(2);
    g_state.cardInfo[1] = MakeCard(1, 24, 24);
    EXPECT_EQ(MCCP_BuildTopology(0x2), -2);
    EXPECT_EQ(g_state.axisCount.load(), 0);
    MCCP_ResetState();
}

// ---- Failures of the steps ------------------------------------------------------------------

TEST_F(Startup, ServiceClientFailureIsMinus2) {
    svc_->Faults("result 5\n");  // the attach
    EXPECT_EQ(AXC_Init(), -2);
    EXPECT_TRUE(Contains(Logged(), StartupLine(5, "VSC_Initialize error, return 5")));
    ExpectNothingOpen();
    EXPECT_EQ(AXC_Init(), 0);  // the service answers again
}

// A kit folder that others may write is refused: the service manager's
// records cannot be reached, and the log (not only stderr) says why.
TEST_F(Startup, AKitFolderRefusedForItsModeIsNamedInTheLog) {
    ASSERT_EQ(chmod(kit_.path().c_str(), 0777), 0);
    const uint64_t from = QLT_Sequence();
    EXPECT_EQ(AXC_Init(), -2);
    ASSERT_EQ(chmod(kit_.path().c_str(), 0700), 0);
    const std::string note = "card service: the service manager cannot be opened: refusing the kit folder \"" +
                             kit_.path() + "\": group or others may write to it (mode 0777)";
    int notes = 0;
    for (uint64_t s = from + 1; s <= QLT_Sequence(); ++s) {
        QlWholeRecord r{};
        if (QLT_GetRecordBySeq(s, &r) == 0 && r.level == 1 && r.module == 0x13 &&
            std::string(r.text, r.length) == note)
            ++notes;
    }
    EXPECT_EQ(notes, 1) << note;
    EXPECT_TRUE(Contains(Logged(), StartupLine(5, "VSC_Initialize error, return 4881")));
    ExpectNothingOpen();
    EXPECT_EQ(AXC_Init(), 0);
}

TEST_F(Startup, DriverPackageClientFailureIsMinus1AndDetachesFromTheService) {
    sim::Fault f;
    f.command = sim::kIoOpen;
    f.action = sim::Fault::Action::OpenAnswer;
    f.value = 0;
    f.pid = pid_;
    f.times = 1;
    host_->AddFault(f);
    EXPECT_EQ(AXC_Init(), -1);
    EXPECT_TRUE(Contains(Logged(), StartupLine(4, "COM_CLI_Init error, return -6")));
    ExpectNothingOpen();
    // Detached: the next start attaches again instead of failing with -2.
    EXPECT_EQ(AXC_Init(), 0);
}

TEST_F(Startup, MutexThatCannotBeCreatedIsMinus3AndClosesBothClients) {
    // A folder where the mutex's lock file would be.
    ASSERT_EQ(mkdir(platform::KitPath("lock/mutex.lock").c_str(), 0700), 0);
    EXPECT_EQ(AXC_Init(), -3);
    EXPECT_TRUE(Contains(Logged(), StartupLine(6, "DIO_Init error, return -1")));
    ExpectNothingOpen();
    ForgetLog();
    EXPECT_EQ(AXC_Init(), -3) << "a retry reports its own failure";
    EXPECT_TRUE(Contains(Logged(), StartupLine(6, "DIO_Init error, return -1")));
    ASSERT_EQ(rmdir(platform::KitPath("lock/mutex.lock").c_str()), 0);
    EXPECT_EQ(AXC_Init(), 0);
}

TEST_F(Startup, CardCountOrRecordNotReadIsMinus4) {
    svc_->Faults("none\nresult 9\n");  // attach, count
    EXPECT_EQ(AXC_Init(), -4);
    EXPECT_TRUE(Contains(Logged(), StartupLine(7, "ReadCardCount error, return 9")));
    ExpectNothingOpen();

    ForgetLog();
    svc_->Faults("none\nnone\nnone\nresult 11\n");  // attach, count, record 1, record 2
    EXPECT_EQ(AXC_Init(), -4);
    EXPECT_TRUE(Contains(Logged(), StartupLine(7, "ReadCardInfo error, return 11")));
    ExpectNothingOpen();
}

TEST_F(Startup, WorkThreadThatCannotStartIsMinus7AndReleasesEverything) {
    MCCP_RefuseNextWorkThreadStart();
    EXPECT_EQ(AXC_Init(), -7);
    EXPECT_TRUE(Contains(Logged(), StartupLine(10, "Creat work thread error")));
    ExpectNothingOpen();
    EXPECT_EQ(AXC_Init(), 0);
}

struct SetupFailure {
    const char* name;
    uint32_t command;  // driver command of the failing request
    int card;
    uint32_t reg;
    uint32_t skip;
    std::vector<LogLine> lines;  // logged in this order (among others)
};

void PrintTo(const SetupFailure& c, std::ostream* os) { *os << c.name; }

class StartupSetupFailure : public Startup, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(StartupSetupFailure, IsMinus8AndLeavesTheLibraryStarted) {
    const SetupFailure& c = GetParam();
    FailRequests(c.command, c.card, c.reg, 1, c.skip);
    EXPECT_EQ(AXC_Init(), -8);
    const auto logged = Logged();
    size_t at = 0;
    for (const auto& l : logged)
        if (at < c.lines.size() && l == c.lines[at]) ++at;
    EXPECT_EQ(at, c.lines.size()) << testing::PrintToString(logged);
    EXPECT_EQ(g_nInitState.load(), kInitDone);
    EXPECT_TRUE(MCCP_WorkThreadRunning());
    EXPECT_EQ(AXC_Init(), 1);
    uint32_t type = 0;
    EXPECT_EQ(AXC_ReadCardType(2, &type), 0);
    EXPECT_EQ(type, 24u);
    EXPECT_EQ(AXC_Exit(), 0);
    ExpectNothingOpenAfterExit();
}

const std::vector<SetupFailure> kSetupFailures = {
    {"KeepFlagUnread", sim::kIoReadReg, 1, cardreg::kKeepFlag, 0,
     {ErrorLine(15, "-2=DIO_ReadCardReg(2,0x808) error")}},
    {"OutputsNotWritten", sim::kIoWriteReg, 0, cardreg::kOutputs, 0,
     {ErrorLine(14, "-2=DIO_WriteCardReg(1,0x81c,0) error")}},
    {"ServoWordUnread", sim::kIoReadReg, 0, cardreg::kServoOutputs, 0,
     {ErrorLine(15, "-2=DIO_ReadCardReg(1,0x820) error")}},
    {"ServoWordNotWritten", sim::kIoWriteReg, 1, cardreg::kServoOutputs, 0,
     {ErrorLine(14, "-2=DIO_WriteCardReg(2,0x820,0) error")}},
    {"HandwheelUnread", sim::kIoReadReg, 0, cardreg::kHandwheel, 0,
     {ErrorLine(15, "-2=DIO_ReadCardReg(1,0x880) error")}},
    {"KeepFlagOfAnAxisUnread", sim::kIoReadReg, 0, cardreg::kKeepFlag, 1,
     {ErrorLine(15, "-2=DIO_ReadCardReg(1,0x808) error")}},
    {"OutModeFailed", sim::kIoReadReg, 0, 0x238, 0,
     {{2, 0x1005, 2, test::Msg(CMD_SetOutMode, 0x10050004, "MCCP_CmdPortal return error:-1")},
      ErrorLine(14, "-6=AXC_SetOutMode(3,1,0) error")}},
    {"PositionNotWritten", sim::kIoWriteReg, 1, 0x128, 0,
     {ErrorLine(14, "-2=DIO_WriteAxisReg(6,0x28,0) error")}},
    {"EncoderNotWritten", sim::kIoWriteReg, 0, 0x034, 0,
     {{2, 0x1005, 2, test::Msg(CMD_SetEncoder, 0x10050012, "MCCP_CmdPortal return error:-1")},
      ErrorLine(3, "-6=AXC_SetEncoder(1) error")}},
    {"EncoderModeFailed", sim::kIoReadReg, 0, 0x138, 1,
     {{2, 0x1005, 2, test::Msg(CMD_SetEncoderMode, 0x10050010, "MCCP_CmdPortal return error:-1")},
      ErrorLine(3, "-6=AXC_SetEncoderMode(2,0,4,0,0) error")}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupSetupFailure, ::testing::ValuesIn(kSetupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The keep flag ------------------------------------------------------------------------

TEST_F(Startup, AKeptCardKeepsItsStateAndItsShadowsStartFromIt) {
    ASSERT_TRUE(host_->Poke(0, cardreg::kKeepFlag, 1));
    ASSERT_TRUE(host_->Poke(0, cardreg::kOutputs, 0xF0F0));
    ASSERT_TRUE(host_->Poke(0, cardreg::kServoOutputs, 0x0303));
    ASSERT_TRUE(host_->Poke(0, cardreg::kAxisInputEnable[0], 0x300));
    ASSERT_TRUE(host_->Poke(0, cardreg::kHandwheelRatio, 2500));
    ASSERT_TRUE(host_->Poke(0, cardreg::kHandwheel, 0x6));  // axis 4 chosen, wheel off
    ASSERT_TRUE(host_->Poke(0, AxisReg(2, axreg::kPosition), 1234));
    ASSERT_TRUE(host_->Poke(0, AxisReg(2, axreg::kEncoder), 77));
    ASSERT_TRUE(host_->PresetCommandState(0, 2, 0x8900));

    ASSERT_EQ(AXC_Init(), 0);
    // Nothing is written to the kept card; the other axis card is set up.
    EXPECT_TRUE(Writes(0).empty()) << testing::PrintToString(Writes(0));
    EXPECT_FALSE(Writes(1).empty());
    EXPECT_EQ(host_->Peek(0, cardreg::kOutputs), 0xF0F0u);
    EXPECT_EQ(host_->Peek(0, cardreg::kServoOutputs), 0x0303u);
    EXPECT_EQ(host_->Peek(0, AxisReg(2, axreg::kPosition)), 1234u);
    EXPECT_EQ(host_->Peek(0, AxisReg(2, axreg::kEncoder)), 77u);
    EXPECT_EQ(host_->CommandState(0, 2), 0x8900u);

    // A later write of one bit leaves the card's other bits as they were.
    host_->ClearJournal();
    ASSERT_EQ(AXC_EnableOrg(3, 1), 0);
    CmdBlock servo = MakeCmdBlock(CMD_WriteAxisSERVEON, 3);
    servo.SetParamU32(0, 0);  // servo off: sets bit 2
    ASSERT_EQ(MCCP_CmdPortal(&servo), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, cardreg::kAxisInputEnable[0], 0x4300},
                                               {0, cardreg::kServoOutputs, 0x0307}}));
    EXPECT_EQ(CardShd(1).outputs, 0xF0F0u);
    EXPECT_EQ(CardShd(1).handwheelRatio, 2500u);
    EXPECT_EQ(CardShd(1).handwheel, 0x6u);
}

TEST_F(Startup, AKeptCardWhoseRegistersCannotBeReadIsMinus8) {
    ASSERT_TRUE(host_->Poke(1, cardreg::kKeepFlag, 1));
    FailRequests(sim::kIoReadReg, 1, cardreg::kCompareControl[1], 1);
    EXPECT_EQ(AXC_Init(), -8);
    EXPECT_TRUE(Contains(Logged(), ErrorLine(15, "-2=DIO_ReadCardReg(2,0x840) error")));
    EXPECT_EQ(g_nInitState.load(), kInitDone);
}

// A card lock that cannot be taken (here: the starting thread holds the lock
// of a higher card, which the lock order refuses) fails the set-up of a card
// with the message of the register access it guards.
TEST_F(Startup, ACardLockThatCannotBeTakenIsMinus8WithItsMessage) {
    const struct {
        const char* name;
        uint32_t keep;
        LogLine line;
    } cases[] = {
        {"set up", 0, ErrorLine(14, "-1=DIO_WriteCardReg(1,0x81c,0) error")},
        {"kept", 1, ErrorLine(15, "-1=DIO_ReadCardReg(1,0x81c) error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host_->Poke(0, cardreg::kKeepFlag, c.keep));
        ForgetLog();
        {
            CardLockGuard ioCard(3);
            ASSERT_TRUE(ioCard);
            EXPECT_EQ(AXC_Init(), -8);
        }
        EXPECT_TRUE(Contains(Logged(), c.line)) << testing::PrintToString(Logged());
        ASSERT_EQ(AXC_Exit(), 0);
    }
}

// A failed read of the outputs at start-up ends that step: the cards after it
// keep an output shadow of 0 (the I/O card, which nothing else sets up).
TEST_F(Startup, AFailedReadOfTheOutputsLeavesTheLaterShadowsAt0) {
    ASSERT_TRUE(host_->Poke(2, cardreg::kOutputs, 0xA5));
    FailRequests(sim::kIoReadReg, 1, cardreg::kOutputs, 1);
    ASSERT_EQ(AXC_Init(), 0);
    EXPECT_EQ(CardShd(3).outputs, 0u);
    for (const auto& e : host_->Accesses(sim::AccessKind::Read, pid_, 2))
        EXPECT_NE(e.reg, cardreg::kOutputs);
}

TEST_F(Startup, KeepCardStatusIsReadByTheNextStart) {
    Start();
    ASSERT_EQ(AXC_KeepCardStatus(1, 1), 0);
    ASSERT_EQ(AXC_Exit(), 0);
    host_->ClearJournal();
    ASSERT_EQ(AXC_Init(), 0);
    EXPECT_TRUE(Writes(0).empty());
}

// ---- Shutdown ------------------------------------------------------------------------------

TEST_F(Startup, ExitStopsMovingAndHandwheelBoundAxesAtOnce) {
    Start();
    // Axis 1 runs a velocity move; axis 6 (position 2 of card 2) is bound to
    // the handwheel while it stands.
    ASSERT_TRUE(host_->Write(0, AxisReg(1, axreg::kCommand), cmdbit::kStart | cmdbit::kContinuous));
    ASSERT_NE(host_->Peek(0, AxisReg(1, axreg::kStatus)) & axstat::kStopped, axstat::kStopped);
    ASSERT_TRUE(host_->Poke(1, cardreg::kHandwheel, 1u | (1u << 1)));
    host_->ClearJournal();

    // The binding is released (its position kept) before the bound axis stops.
    EXPECT_EQ(AXC_Exit(), 0);
    EXPECT_EQ(Writes(), (std::vector<RegWrite>{{0, AxisReg(1, axreg::kCommand), 2},
                                               {1, cardreg::kHandwheel, 1u << 1},
                                               {1, AxisReg(2, axreg::kCommand), 2}}));
    EXPECT_EQ(host_->Peek(0, AxisReg(1, axreg::kStatus)) & axstat::kStopped, axstat::kStopped);
}

// A binding made through the library ends with it: the wheel moves nothing
// after exit, and the next start sets up every axis.
TEST_F(Startup, ExitReleasesTheHandwheelAndTheNextStartSetsUpEveryAxis) {
    Start();
    ASSERT_EQ(AXC_SetHandwheelMode(1, 2, 0, 10, 1), 0);
    ASSERT_EQ(TurnWheel(3), 2);
    ASSERT_EQ(AXC_Exit(), 0);
    EXPECT_EQ(host_->Peek(0, cardreg::kHandwheel) & 0xFu, 0x2u);
    EXPECT_EQ(TurnWheel(3), 0);
    EXPECT_EQ(static_cast<int32_t>(host_->Peek(0, AxisReg(2, axreg::kPosition))), 30);

    host_->ClearJournal();
    ForgetLog();
    EXPECT_EQ(AXC_Init(), 0);
    ExpectAxesSetUp({{0, 4}, {1, 8}});
    EXPECT_EQ(Logged().size(), 3u) << testing::PrintToString(Logged());  // the banners
}

// A binding a process left when it ended without AXC_Exit: released by the
// next start on a card that is not kept (the other bits of the register
// stay), kept with the rest of a kept card's state.
TEST_F(Startup, AStartReleasesAHandwheelLeftOnACardThatIsNotKept) {
    const uint32_t left = 0x100u | (1u << 1) | 1u;  // axis 2 bound, a bit above the binding
    for (uint32_t keep : {0u, 1u}) {
        SCOPED_TRACE(keep);
        ASSERT_TRUE(host_->Poke(0, cardreg::kKeepFlag, keep));
        ASSERT_TRUE(host_->Poke(0, cardreg::kHandwheel, left));
        host_->ClearJournal();
        ForgetLog();
        EXPECT_EQ(AXC_Init(), 0);
        EXPECT_EQ(Logged().size(), 3u) << testing::PrintToString(Logged());  // the banners
        if (keep == 0) {
            EXPECT_EQ(host_->Peek(0, cardreg::kHandwheel), left & ~1u);
            ExpectAxesSetUp({{0, 4}, {1, 8}});
            EXPECT_EQ(TurnWheel(3), 0);
        } else {
            EXPECT_EQ(host_->Peek(0, cardreg::kHandwheel), left);
            EXPECT_TRUE(Writes(0).empty()) << testing::PrintToString(Writes(0));
            ExpectAxesSetUp({{1, 8}});
            EXPECT_EQ(TurnWheel(3), 2);
        }
        ASSERT_EQ(AXC_Exit(), 0);
    }
}

TEST_F(Startup, AFailingServiceDetachStillTakesEverythingDown) {
    Start();
    svc_->Faults("result 3\n");  // the detach
    EXPECT_EQ(AXC_Exit(), -2);
    ExpectNothingOpenAfterExit();
    EXPECT_EQ(AXC_Init(), 0);
}

TEST_F(Startup, AFailingDriverPackageExitStillTakesEverythingDown) {
    Start();
    FailRequests(sim::kIoExit, 0, -1, 1);
    EXPECT_EQ(AXC_Exit(), -1);
    ExpectNothingOpenAfterExit();
    EXPECT_EQ(AXC_Init(), 0);
}

// Mended: the failure of a start is its newest record. What it had opened is
// released first: closing the driver-package client forwards the driver's
// log lines, which would otherwise follow the failure.
TEST_F(Startup, TheFailureOfAStartIsItsNewestRecord) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        int32_t result;
        const char* text;
    } cases[] = {
        {"mutex",
         [] { ASSERT_EQ(mkdir(platform::KitPath("lock/mutex.lock").c_str(), 0700), 0); },
         [] { ASSERT_EQ(rmdir(platform::KitPath("lock/mutex.lock").c_str()), 0); }, -3,
         "DIO_Init error, return -1"},
        {"card count", [this] { svc_->Faults("none\nresult 9\n"); }, [] {}, -4,
         "ReadCardCount error, return 9"},
        {"work thread", [] { MCCP_RefuseNextWorkThreadStart(); }, [] {}, -7,
         "Creat work thread error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Driver lines for every fetch of the driver log (one per model at
        // start and at close).
        for (int card = 0; card < 3; ++card)
            for (int i = 0; i < 4; ++i)
                host_->QueueDriverLog(pid_, card, sim::DriverLogReply::Of({"driver line"}));
        c.arrange();
        EXPECT_EQ(AXC_Init(), c.result);
        c.undo();
        uint8_t level = 0;
        uint32_t code = 0, present = 0;
        char text[100] = {};
        ASSERT_EQ(AXC_ReadLog(0, -1, &level, &code, text, &present), 0);
        EXPECT_EQ(present, 1u);
        EXPECT_EQ(std::string(text, strnlen(text, sizeof text)), c.text);
        EXPECT_EQ(code >> 8, 0x1005u);
    }
}

// Mended: without an open client AXC_Exit answers -1, as the closed client
// does, and calls none.
TEST_F(Startup, ExitWithoutAnOpenClientAnswersMinus1) {
    EXPECT_EQ(AXC_Exit(), -1);  // before any start
    svc_->Faults("result 5\n");
    ASSERT_EQ(AXC_Init(), -2);  // step 4
    host_->ClearJournal();
    EXPECT_EQ(AXC_Exit(), -1);
    EXPECT_TRUE(host_->Journal().empty());
    Start();
    EXPECT_EQ(AXC_Exit(), 0);
    EXPECT_EQ(AXC_Exit(), -1);  // a second exit
    EXPECT_EQ(g_nInitState.load(), kInitNone);
}

TEST_F(Startup, AnExitThatFailsAtTwoStepsReturnsTheFirstFailure) {
    Start();
    FailRequests(sim::kIoExit, 0, -1, 1);
    svc_->Faults("result 3\n");  // the detach
    EXPECT_EQ(AXC_Exit(), -1);
    ExpectNothingOpenAfterExit();
}

TEST_F(Startup, ExitAfterAFailedStartCallsNoClient) {
    svc_->Faults("none\nresult 9\n");
    ASSERT_EQ(AXC_Init(), -4);
    host_->ClearJournal();
    const size_t requests = svc_->Journal(3).size();  // attach, count, detach
    EXPECT_EQ(AXC_Exit(), -1);
    EXPECT_TRUE(host_->Journal().empty());
    EXPECT_EQ(svc_->Journal().size(), requests);
}

TEST_F(Startup, TheTablesStayAfterExitForTheRegisterExports) {
    Start();
    ASSERT_EQ(AXC_Exit(), 0);
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadAxisReg(1, axreg::kStatus, &v), -2);  // the client is closed
    EXPECT_EQ(AXC_WriteAxisReg(1, axreg::kStatus, 0), -6);  // the mutex is closed
    EXPECT_EQ(AXC_ReadAxisReg(13, axreg::kStatus, &v), -1);
    EXPECT_EQ(AXC_SetDir(1, 1), -1);
}

}  // namespace
