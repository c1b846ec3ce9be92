// What the tkxsim tool answers when something is wrong: its own message,
// naming the argument or the reason, on one line, never the host's protocol
// line; and `tkxsim wait` and `--version`.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "files.h"
#include "host.h"
#include "kit_fixture.h"
#include "regnames.h"
#include "tests/tolvane/cli_fixture.h"
#include "tkx/tolvane.h"

using tkx::sim::ControlRequest;
using tkx::sim::Host;

namespace {

// Runs the tkxsim tool with arguments; its exit status and output (both
// streams). A tool that does not end within two minutes (a serve that should
// have refused) is ended: status 124.
int Tool(const std::string& args, std::string* out, const std::string& env = "") {
    // The env argument carries one NAME=value setting for the tool's run, as the kit-folder cases
    // below pass TKX_HOME=... to point the tool at another folder.
    return tkx::test::RunProgram(TKX_SIM_TOOL, args, out, env);
}

// One expected outcome of a tool run: the whole argument string, the exit status, and the first
// line. In the cases below, status 2 marks a missing or unexpected argument, status 1 a value or
// state the tool refuses, and 0 success.
struct Case {
    std::string args;
    int status;
    std::string first;  // the first line of the output, exactly
};

// Fixture for running the tool against the kit folder that KitTest provides; kit_.file(name) gives
// a path inside that folder and kit_.path() the folder itself.
class ToolTest : public tkx::test::KitTest {
protected:
    // Runs each case and makes three checks: the status, the exact first line, and that the string
    // "error " appears nowhere in the whole output, not only on its first line.
    void Expect(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            std::string out;
            EXPECT_EQ(Tool(c.args, &out), c.status) << c.args << ": " << out;
            // find returns npos when there is no newline, and substr(0, npos) then takes the whole
            // output, so an output without a newline is compared whole.
            EXPECT_EQ(out.substr(0, out.find('\n')), c.first) << c.args << ": " << out;
            EXPECT_EQ(out.find("error "), std::string::npos) << c.args << ": " << out;
        }
    }
    // A failed ASSERT here returns only from this helper; the test that called it goes on running.
    void WriteFile(const std::string& name, const std::string& text) {
        ASSERT_TRUE(tkx::platform::WriteFileAtomic(kit_.file(name), text, 0600));
    }
};

TEST_F(ToolTest, WrongArgumentsAreNamedByTheToolOnOneLine) {
    std::string error;
    auto host = Host::FromFile(TKX_EXAMPLE_CARDS, &error);
    ASSERT_TRUE(host) << error;
    // The host must be serving for the cards and faults the cases name, and its presence is what
    // makes the last case's serve refuse with "another card host already serves".
    ASSERT_TRUE(host->Start());
    Expect({
        {"ginput 0 33 1", 1, "tkxsim ginput: INPUT \"33\" is not a general input 1..32"},
        {"ginput 0 3 2", 1, "tkxsim ginput: LEVEL \"2\" is not 0 or 1"},
        {"ginput 0 3x 1", 1, "tkxsim ginput: INPUT \"3x\" is not a general input 1..32"},
        {"peek 0 0x884 7", 2, "tkxsim peek: unexpected argument \"7\""},
        {"journal --card x", 1,
         "tkxsim journal: CARD \"x\" is not a card number from 0 (tkxsim status lists the cards)"},
        {"journal --card 3", 1, "tkxsim journal: no card 3 (the card set has cards 0..2)"},
        {"journal --all", 2, "tkxsim journal: unexpected argument \"--all\""},
        {"journal clear 1", 2, "tkxsim journal: unexpected argument \"1\""},
        {"journal --card", 2, "tkxsim journal: CARD missing"},
        {"journal --no-log --card", 2, "tkxsim journal: CARD missing"},
        {"log", 2, "tkxsim log: PID missing"},
        {"log 0 0", 2, "tkxsim log: COUNT missing"},
        {"log 0 0 x", 1, "tkxsim log: COUNT \"x\" is not a line count 0..0xffffffff"},
        {"log 0 7 1", 1, "tkxsim log: CARD 7: the card set has cards 0..2"},
        {"log 1 0 0xffffffff", 0, "ok"},  // the whole range the tool names; for a process that never fetches
        {"log 0 1 1 a b", 1, "tkxsim log: 2 LINEs for a COUNT of 1 (a reply holds at most COUNT lines, and at most 64)"},
        {"log 0 1 1 " + std::string(65, 'x'), 1, "tkxsim log: LINE 1 has 65 bytes (at most 64)"},
        {"axis 0 9", 1, "tkxsim axis: AXIS 9: card 0 has 4 axes"},
        {"axis 2 0x10", 1, "tkxsim axis: AXIS 0x10: card 2 has 0 axes"},
        {"axis 0 0", 1, "tkxsim axis: AXIS \"0\" is not an axis number 1..8 on its card"},
        {"analog 0 3 1", 1, "tkxsim analog: card 0 (TKXA, type 20) has analog inputs 1..2"},
        {"analog 2 1 1", 1, "tkxsim analog: card 2 (TKXE, type 22) has no analog inputs"},
        {"analog 0 5 1", 1, "tkxsim analog: CHANNEL \"5\" is not an analog channel 1..4"},
        {"flash 0 C 0", 1, "tkxsim flash: CHANNEL \"C\" is not A or B"},
        {"flash dump 0 A 0 5000", 1, "tkxsim flash: COUNT \"5000\" is not a word count 1..4096"},
        {"flash hold 0 A maybe", 1, "tkxsim flash: the setting \"maybe\" is not on or off"},
        {"flash fail 0 B 0x100 0", 1, "tkxsim flash: OPCODE \"0x100\" is not an opcode 0..0xff"},
        {"boardcount TKXQ 2", 1,
         "tkxsim boardcount: MODEL \"TKXQ\" is not a card model: TKXA, TKXB, TKXC, TKXD or TKXE"},
        {"boardcount TKXA many", 1, "tkxsim boardcount: N \"many\" is not a card count 0..0xffffffff or off"},
        {"peek 0 0x3", 1, "tkxsim peek: REG \"0x3\" is not a multiple of 4"},
        {"peek 0 0x10000", 1, "tkxsim peek: REG \"0x10000\" is not a register offset 0..0xfffc, a multiple of 4"},
        {"peek 3 0x884", 1, "tkxsim peek: CARD 3: the card set has cards 0..2"},
        {"axis 2 1", 1, "tkxsim axis: AXIS 1: card 2 has 0 axes"},
        {"fault remove 99", 1, "tkxsim fault: no fault 99"},
        {"fault drop 1", 1, "tkxsim fault: the subcommand \"drop\" is not add, remove or clear"},
        {"fault add card=x", 1, "tkxsim fault: bad fault field: card=x"},
        {"clock step", 2, "tkxsim clock: US missing"},
        {"serve --cards " + std::string(TKX_EXAMPLE_CARDS), 1,
         "tkxsim serve: another card host already serves " + kit_.path() + " (`tkxsim stop` ends it)"},
    });
    // A refusal prints one line only.
    std::string out;
    // Compared whole, newline included, so any second line of output fails the check.
    EXPECT_EQ(Tool("peek 3 0x884", &out), 1);
    EXPECT_EQ(out, "tkxsim peek: CARD 3: the card set has cards 0..2\n");
    // Fault ids that exist are removed.
    ASSERT_EQ(Tool("fault add card=0", &out), 0);
    // The argument string is built from the add's output before this call overwrites out.
    EXPECT_EQ(Tool("fault remove " + out.substr(3), &out), 0) << out;
    // The forms that are right do what they say.
    EXPECT_EQ(Tool("analog 0 2 17", &out), 0) << out;
    EXPECT_EQ(Tool("analog 1 4 18", &out), 0) << out;
    // Analog channel n sits at 0x8e0 + 4*(n-1): channel 2 of card 0 gives 0x8e4, and channel 4 of
    // card 1 gives 0x8ec. Card 1 takes channel 4, while card 0 refuses channel 3.
    EXPECT_EQ(host->Peek(0, 0x8e4), 17u);
    EXPECT_EQ(host->Peek(1, 0x8ec), 18u);
    // Queues two lines on card 1; they reach the client's driver log once COM_CLI_Init runs below.
    EXPECT_EQ(Tool("log 0 1 2 one two", &out), 0) << out;
    // A LINE is one argument, spaces and all, and may be empty.
    EXPECT_EQ(Tool("log 0 1 3 ' a line  with spaces' '' '100%'", &out), 0) << out;
    // Set before COM_CLI_Init, so that the lines the client logs while it runs follow the mark.
    tkx::test::LogMark mark;
    // A journal clear with more words clears nothing.
    ASSERT_EQ(COM_CLI_Init(0, static_cast<uint32_t>(getpid())), 0);
    ASSERT_EQ(tkx::test::WriteCardReg(1, 0x808, 0), 0);
    ASSERT_EQ(COM_CLI_Exit(), 0);
    std::vector<std::string> forwarded;  // the driver-log lines (module 0x1100, number 18)
    for (const auto& l : mark.Lines()) {
        if (l.module == 0x1100 && l.number == 18) forwarded.push_back(l.text);
    }
    // Both queues come out in the order they were queued: first the two lines of the first log
    // command, then the three of the second.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"one", "two", " a line  with spaces", "", "100%"}));
    ASSERT_FALSE(host->Journal().empty());
    const size_t before = host->Journal().size();
    // Each malformed clear is refused with status 2 and leaves the journal at its earlier size;
    // only the bare form below empties it.
    EXPECT_EQ(Tool("journal clear 1", &out), 2);
    EXPECT_EQ(Tool("journal clear --raw", &out), 2);
    EXPECT_EQ(Tool("journal --no-log clear", &out), 2);
    EXPECT_EQ(host->Journal().size(), before);
    EXPECT_EQ(Tool("journal clear", &out), 0) << out;
    EXPECT_TRUE(host->Journal().empty());
}

// tkxsim status gives each card's numbers in the motion library too: card
// dial + 1, axes across the cards in the order of their dials, whatever the
// order of the file.
TEST_F(ToolTest, StatusShowsTheLibraryNumbersOfEachCard) {
    // The file lists the cards in the order B, E, A with dials 1, 2, 0, so the file order and the
    // dial order differ.
    WriteFile("order.cards", "card TKXB dial=1\ncard TKXE dial=2\ncard TKXA dial=0\n");
    std::string error;
    auto host = Host::FromFile(kit_.file("order.cards"), &error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(host->Start());
    std::string out;
    ASSERT_EQ(Tool("status", &out), 0) << out;
    // Status numbers cards in file order, but the library numbers follow the dials. TKXA (dial 0)
    // becomes library card 1 with axes 1..4. TKXB (dial 1) becomes card 2, and its 8 axes follow
    // as 5..12. TKXE has no axes, shown as "-".
    for (const char* line : {"card 0 TKXB type=24 dial=1 axes=8 library-card=2 library-axes=5..12 device=",
                             "card 1 TKXE type=22 dial=2 axes=0 library-card=3 library-axes=- device=",
                             "card 2 TKXA type=20 dial=0 axes=4 library-card=1 library-axes=1..4 device="}) {
        // The leading "\n" makes each expected text match only at the start of a line; the device
        // path after "device=" is left unchecked.
        EXPECT_NE(out.find(std::string("\n") + line), std::string::npos) << line << "\n" << out;
    }
}

// A card set that the driver serves but the motion library refuses: the
// status says so and why, in the words of the library's rules; the
// driver-package client refuses the sets that AXC_Init answers -1 for.
TEST_F(ToolTest, StatusWarnsOfACardSetTheMotionLibraryRefuses) {
    // Each case pairs a card-set file with the exact warning text and whether COM_CLI_Init fails
    // on it.
    const struct {
        const char* cards;
        const char* warning;  // null: none
        bool clientRefuses;
    } cases[] = {
        {"card TKXB dial=3\n", "dial 3: the library needs dial 0 on a single card (AXC_Init answers -1)", true},
        {"card TKXA dial=0\ncard TKXB dial=3\n",
         "dials 0, 3: the library needs the dials 0..1, each once, without a gap (AXC_Init answers -1)", true},
        {"card TKXB dial=1\ncard TKXE dial=2\ncard TKXA dial=0\n", nullptr, false},
        {"card TKXE dial=0\ncard TKXA dial=1\n",
         "the I/O card 0 has dial 0, below axis card 1's dial 1: the library needs the I/O card's dial above "
         "every axis card's (AXC_Init answers -6)",
         false},
        {"card TKXA dial=0\ncard TKXA dial=1\ncard TKXB dial=2\ncard TKXC dial=3\ncard TKXD dial=4\n",
         "5 cards, 5 of them axis cards: the library takes at most 5 cards, 4 of them axis cards (AXC_Init "
         "answers -1)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cards);
        WriteFile("set.cards", c.cards);
        std::string error;
        auto host = Host::FromFile(kit_.file("set.cards"), &error);
        ASSERT_TRUE(host) << error;
        ASSERT_TRUE(host->Start());
        std::string out;
        ASSERT_EQ(Tool("status", &out), 0) << out;
        // Used only for the no-warning case. The others look for the exact warning line directly
        // followed by the closing "\nok\n".
        const size_t at = out.find("\nwarning: ");
        if (c.warning == nullptr) {
            EXPECT_EQ(at, std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(std::string("\nwarning: AXC_Init refuses this card set: ") + c.warning + "\nok\n"),
                      std::string::npos)
                << out;
        }
        // The client fails exactly the sets whose warning names AXC_Init answering -1. The -6
        // case, an I/O card dialled below an axis card, still initialises.
        const int32_t r = COM_CLI_Init(0, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(r != 0, c.clientRefuses) << r;
        // Exit only follows an Init that succeeded, and Stop ends this case's host before the next
        // file is written and served.
        if (r == 0) COM_CLI_Exit();
        host->Stop();
    }
    // A kit folder that is refused: the tool says so, not that no host serves it.
    const std::string open = kit_.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to make the folder really writable
    // by everyone.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::string out;
    EXPECT_EQ(Tool("status", &out, "TKX_HOME=" + open), 1);
    EXPECT_NE(out.find("tkxsim: the kit folder cannot be used"), std::string::npos) << out;
    // The refusal must name the folder, not fall through to the message for a missing host.
    EXPECT_EQ(out.find("no card host serves"), std::string::npos) << out;
}

// The journal names the registers (one table, the names of
// docs/VIRTUAL_CARDS.md), picks a card and leaves out the log fetches.
TEST_F(ToolTest, TheJournalNamesRegistersPicksACardAndLeavesOutLogFetches) {
    // An empty name means RegisterName gives none: unnamed gaps (0x804, 0x024, 0x8b8, 0x900), the
    // end of the compare tables (0x5000), offsets past 0xfffc, and 0x802, which is not a multiple
    // of 4.
    const std::pair<uint32_t, const char*> names[] = {
        {0x000, "axis1.pulse-count"}, {0x128, "axis2.position"},   {0x73c, "axis8.status"},
        {0x800, "ic-check"},          {0x804, ""},                 {0x7fc, ""},
        {0x760, "axis8.command-word"}, {0x808, "keep-flag"},       {0x8a4, "mailboxA.command"},
        {0x8dc, "mailboxB.busy"},     {0x8e0, "analog-1"},         {0x1004, "compare1.table[1]"},
        {0x3000, "compare2.table[0]"}, {0x4ffc, "compare2.table[2047]"},
        {0x024, ""}, {0x8a8 + 0x10, ""}, {0x900, ""}, {0x5000, ""}, {0x10000, ""}, {0x802, ""},
    };
    for (const auto& [reg, name] : names) EXPECT_EQ(tkx::sim::RegisterName(reg), name) << reg;

    std::string error;
    auto host = Host::FromFile(TKX_EXAMPLE_CARDS, &error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(host->Start());
    // One driver-log line is queued, so that the mode-0 Init below makes IOCMD_LOG fetches that
    // show up in the journal.
    host->QueueDriverLog(0, 0, tkx::sim::DriverLogReply::Of({"one line"}));
    ASSERT_EQ(COM_CLI_Init(0, static_cast<uint32_t>(getpid())), 0);  // mode 0 fetches the log
    // The client's card 1 is the host's card 0 here: the journal lines below report card=0 for
    // this write and card=1 for the write to card 2.
    ASSERT_EQ(tkx::test::WriteCardReg(1, 0x128, 7), 0);
    uint32_t read = 0;
    ASSERT_EQ(tkx::test::ReadCardReg(1, 0x800, &read), 0);
    // 0x904 has no name, so its journal lines carry no parenthesised register name.
    ASSERT_EQ(tkx::test::WriteCardReg(2, 0x904, 9), 0);
    ASSERT_EQ(COM_CLI_Exit(), 0);
    // Splits on '\n' and drops any text after the last newline.
    auto lines = [](const std::string& out) {
        std::vector<std::string> v;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            v.push_back(out.substr(at, end - at));
        }
        return v;
    };
    // Counts the lines that contain part, each line at most once however often part occurs in it.
    auto count = [&lines](const std::string& out, const std::string& part) {
        size_t n = 0;
        for (const auto& l : lines(out)) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    };
    std::string all, raw, noLog, one;
    ASSERT_EQ(Tool("journal", &all), 0) << all;
    ASSERT_EQ(Tool("journal --raw", &raw), 0) << raw;
    ASSERT_EQ(Tool("journal --no-log", &noLog), 0) << noLog;
    ASSERT_EQ(Tool("journal --card 1 --no-log", &one), 0) << one;
    // Each access is journaled twice, once as the client's request and once as the card's write or
    // read, both carrying the same register and value.
    EXPECT_EQ(count(all, " card=0 write IOCMD_WRITE_REG reg=0x128 (axis2.position) value=0x7 ok"), 1u) << all;
    EXPECT_EQ(count(all, " card=1 write IOCMD_WRITE_REG reg=0x904 value=0x9 ok"), 1u) << all;
    EXPECT_EQ(count(all, " card=0 request IOCMD_WRITE_REG reg=0x128 (axis2.position) value=0x7 ok"), 1u) << all;
    // A read request names its register too; 0x800 and above are the card's.
    EXPECT_EQ(count(all, " card=0 request IOCMD_READ_REG reg=0x800 (ic-check) value=0x5 ok"), 1u) << all;
    EXPECT_EQ(count(all, " card=0 read IOCMD_READ_REG reg=0x800 (ic-check) value=0x5 ok"), 1u) << all;
    EXPECT_EQ(count(raw, " card=0 write IOCMD_WRITE_REG reg=0x128 value=0x7 ok"), 1u) << raw;
    // --raw leaves out every register name, so no "(" appears anywhere.
    EXPECT_EQ(count(raw, "("), 0u);
    EXPECT_GT(count(all, " IOCMD_LOG "), 0u);
    EXPECT_EQ(count(noLog, " IOCMD_LOG "), 0u);
    // --no-log drops exactly the IOCMD_LOG lines and nothing else: its line count plus theirs
    // equals the full count.
    EXPECT_EQ(lines(noLog).size() + count(all, " IOCMD_LOG "), lines(all).size());
    EXPECT_EQ(count(one, " card=1 "), lines(one).size() - 1) << one;  // and the closing "ok"
    EXPECT_EQ(count(one, " IOCMD_WRITE_REG reg=0x904"), 2u) << one;   // the request and its write
    std::string help;
    ASSERT_EQ(Tool("help journal", &help), 0);
    EXPECT_NE(help.find("usage: tkxsim journal [--card CARD] [--no-log] [--raw] | clear\n"), std::string::npos) << help;
    EXPECT_NE(help.find("docs/VIRTUAL_CARDS.md"), std::string::npos) << help;
    EXPECT_NE(help.find("share/doc/tkx/VIRTUAL_CARDS.md in an installed kit"), std::string::npos) << help;
}

TEST_F(ToolTest, ServeRefusesCardSetsItCannotServeAndSaysWhy) {
    // A file holding only a comment line, two cards sharing dial 1, and a folder named like a card
    // file; missing.cards is never written.
    WriteFile("empty.cards", "# nothing\n");
    WriteFile("same-dial.cards", "card TKXA dial=1\ncard TKXB dial=1\n");
    ASSERT_EQ(mkdir(kit_.file("folder.cards").c_str(), 0700), 0);
    Expect({
        {"serve --cards " + kit_.file("missing.cards"), 1,
         "tkxsim serve: cannot read " + kit_.file("missing.cards") + ": No such file or directory"},
        {"serve --cards " + kit_.file("folder.cards"), 1,
         "tkxsim serve: cannot read " + kit_.file("folder.cards") + ": it is a folder, not a card-set file"},
        {"serve --cards " + kit_.file("empty.cards"), 1,
         "tkxsim serve: " + kit_.file("empty.cards") + ": no cards (a card set needs at least one \"card\" line)"},
        {"serve --cards " + kit_.file("same-dial.cards"), 1,
         "tkxsim serve: " + kit_.file("same-dial.cards") +
             ": cards 0 and 1 both have dial 1 (each card needs a dial of its own)"},
        {"wait 1", 1,
         "tkxsim wait: no card host serves " + kit_.path() + " after 1 s (start one with tkxsim serve --cards FILE &)"},
    });
    // A kit folder that is no folder: the platform says why, the tool that
    // it cannot serve there.
    WriteFile("plain", "x");
    std::string out;
    EXPECT_EQ(Tool("serve --cards " + std::string(TKX_EXAMPLE_CARDS), &out, "TKX_HOME=" + kit_.file("plain")), 1);
    EXPECT_NE(out.find("tkxsim serve: the kit folder cannot be used"), std::string::npos) << out;
}

TEST_F(ToolTest, WaitReturnsOnceTheHostServesWithItsServicePort) {
    // The server runs in the background (argv includes the program itself), while wait gets up to
    // 60 s to see it serving.
    pid_t server = tkx::test::SpawnProgram(TKX_SIM_TOOL, {TKX_SIM_TOOL, "serve", "--cards", TKX_EXAMPLE_CARDS});
    ASSERT_GT(server, 0);
    std::string out;
    const int waited = Tool("wait 60", &out);
    std::string status;
    const bool served = ControlRequest("status", &status);
    std::string port;
    // Only checks that the registry file exists and can be read, up to 4096 bytes; its content is
    // not looked at.
    const bool hasPort = tkx::platform::ReadPrivateFile(kit_.file("registry"), 4096).has_value();
    // The host is stopped and reaped before any check runs, so the spawned server never outlives
    // the test whatever the checks find.
    Tool("stop", &port);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(waited, 0) << out;
    // The port number after "card service port " is not checked, only the sentence that leads to
    // it.
    EXPECT_NE(out.find("tkxsim: a card host serves " + kit_.path() + "; card service port "), std::string::npos)
        << out;
    EXPECT_TRUE(served);
    EXPECT_TRUE(hasPort);
}

TEST_F(ToolTest, VersionNamesTheKit) {
    std::string out;
    EXPECT_EQ(Tool("--version", &out), 0);
    // TKX_VERSION joins the literals at compile time; the output must be exactly this one line.
    EXPECT_EQ(out, "tkxsim " TKX_VERSION " (TKX kit)\n");
}

}  // namespace
