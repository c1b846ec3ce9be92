// The driver-log fetch: after which exports it runs, how many lines it
// forwards, and that lines are passed on as data.
#include <atomic>
#include <functional>
#include <thread>

#include "cli_fixture.h"

using namespace tkx::test;
using tkx::sim::DriverLogReply;
using tkx::sim::Fault;

namespace {

// Forwarded keeps only the lines the client logs at level 2, module 0x1100, number 18. Banners and
// error lines caught by the same mark are left out, so each test compares the fetched text alone.
class TolvaneDriverLog : public CliTest {
protected:
    // Forwarded driver-log lines (level 2, module 0x1100, number 18).
    static std::vector<std::string> Forwarded(const LogMark& mark) {
        std::vector<std::string> out;
        for (const auto& l : mark.Lines()) {
            if (l.level == 2 && l.module == 0x1100 && l.number == 18) out.push_back(l.text);
        }
        return out;
    }
};

TEST_F(TolvaneDriverLog, FetchedAfterEverySuccessfulRequestInModeZero) {
    // Three devices of two models: TKXA on host cards 0 and 1 and TKXE on host card 2. Each fetch
    // therefore sends two IOCMD_LOG requests, one to the first device of each model.
    ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXA, 1), Card(Model::TKXE, 2)}, 0);
    struct Step {
        const char* name;
        std::function<int32_t()> call;
        size_t fetches;  // IOCMD_LOG requests: one per model with devices, or none
    };
    CliCmdBlock read = Block(3, {2, 0x884});
    CliCmdBlock write = Block(4, {2, 0x81C, 1});
    CliCmdBlock multi = Block(5, {2, 0x81C, 2});
    CliCmdBlock count = Block(1, {});
    CliCmdBlock info = Block(2, {3});
    // Card 4 lies past the three cards, so this read is refused, and the steps below show that a
    // refused request fetches nothing.
    CliCmdBlock bad = Block(3, {4, 0});
    uint32_t words[3];
    const Step steps[] = {
        {"read", [&] { return COM_CLI_ReadCardReg(&read); }, 2},
        {"write", [&] { return COM_CLI_WriteCardReg(&write); }, 2},
        {"multi", [&] { return COM_CLI_WriteCardMultReg(&multi); }, 2},
        {"board count", [&] { return COM_CLI_GetSystemInfo(&count); }, 2},
        {"board info", [&] { return COM_CLI_GetSystemInfo(&info); }, 2},
        {"refused", [&] { return COM_CLI_ReadCardReg(&bad); }, 0},
        {"process ids", [&] { return COM_CLI_GetProcessID(words); }, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The journal is cleared before each step, so the count covers only the requests that one
        // call sends.
        host_->ClearJournal();
        s.call();
        auto logs = host_->Requests(tkx::sim::kIoLog);
        ASSERT_EQ(logs.size(), s.fetches);
        if (s.fetches == 2) {
            EXPECT_EQ(logs[0].card, 0);  // TKXA's first device
            EXPECT_EQ(logs[1].card, 2);  // TKXE
        }
    }

    // A failed transfer fetches nothing.
    Fault f;
    f.command = tkx::sim::kIoReadReg;
    host_->AddFault(f);
    host_->ClearJournal();
    // The injected fault makes the register read fail with -4, and the check below shows that no
    // log request follows it.
    EXPECT_EQ(COM_CLI_ReadCardReg(&read), -4);
    EXPECT_TRUE(host_->Requests(tkx::sim::kIoLog).empty());

    // Exit fetches once more.
    host_->ClearJournal();
    EXPECT_EQ(COM_CLI_Exit(), 0);
    EXPECT_EQ(host_->Requests(tkx::sim::kIoLog).size(), 2u);
}

TEST_F(TolvaneDriverLog, NeverFetchedInMode1024) {
    Serve({Card(Model::TKXA, 0), Card(Model::TKXE, 1)});
    // In mode 1024 no export, Reset and Exit included, sends an IOCMD_LOG request, and the mode is
    // passed as the card word of both registrations.
    ASSERT_EQ(COM_CLI_Init(1024, pid_), 0);
    CliCmdBlock read = Block(3, {1, 0});
    CliCmdBlock write = Block(4, {1, 0x81C, 1});
    CliCmdBlock multi = Block(5, {2, 0x81C, 2});
    CliCmdBlock count = Block(1, {});
    CliCmdBlock info = Block(2, {1});
    EXPECT_EQ(COM_CLI_ReadCardReg(&read), 0);
    EXPECT_EQ(COM_CLI_WriteCardReg(&write), 0);
    EXPECT_EQ(COM_CLI_WriteCardMultReg(&multi), 0);
    EXPECT_EQ(COM_CLI_GetSystemInfo(&count), 0);
    EXPECT_EQ(COM_CLI_GetSystemInfo(&info), 0);
    EXPECT_EQ(COM_CLI_Reset(0), 0);
    EXPECT_EQ(COM_CLI_Exit(), 0);
    EXPECT_TRUE(host_->Requests(tkx::sim::kIoLog).empty());
    auto opens = host_->Requests(tkx::sim::kIoOpen);
    ASSERT_EQ(opens.size(), 2u);
    for (const auto& e : opens) EXPECT_EQ(e.cardWord, 1024u);  // the mode goes with each registration
}

TEST_F(TolvaneDriverLog, LineCountsAreCappedAt64) {
    ServeAndInit({Card(Model::TKXA, 0)}, 0);
    const struct {
        uint32_t count;
        size_t forwarded;
    } cases[] = {{0, 0}, {3, 3}, {64, 64}, {70, 64}, {100, 64}, {0xFFFFFFFF, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        DriverLogReply reply;
        reply.lineCount = c.count;
        for (uint32_t i = 0; i < 64; ++i) reply.lines.push_back("line " + std::to_string(i));
        // The reply is queued for host card 0 before the mark is placed, and the read of card 1
        // draws it, so each case sees only its own read's lines.
        host_->QueueDriverLog(self_, 0, reply);
        LogMark mark;
        CliCmdBlock read = Block(3, {1, 0});
        ASSERT_EQ(COM_CLI_ReadCardReg(&read), 0);
        auto lines = Forwarded(mark);
        ASSERT_EQ(lines.size(), c.forwarded);
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
    }
}

TEST_F(TolvaneDriverLog, LinesArePassedOnByteForByte) {
    ServeAndInit({Card(Model::TKXA, 0)}, 0);
    const std::string full(64, 'x');                      // no terminator within its 64 bytes
    const std::string percent = "100% done %s %n %x %%";  // never a format
    // A multibyte UTF-8 text must reach the log unchanged.
    const std::string utf8 = "\xE5\x8D\xA1 card";
    const std::string longer = std::string(64, 'y') + "zzz";  // cut at 64 bytes
    host_->QueueDriverLog(self_, 0, DriverLogReply::Of({full, percent, "", utf8, longer}));
    LogMark mark;
    CliCmdBlock read = Block(3, {1, 0});
    ASSERT_EQ(COM_CLI_ReadCardReg(&read), 0);
    auto lines = mark.Lines();
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, 2);
        EXPECT_EQ(l.module, 0x1100u);
        EXPECT_EQ(l.number, 18u);
        texts.push_back(l.text);
    }
    // The empty line is forwarded as an empty entry, not dropped, and the 67-byte line arrives as
    // its first 64 bytes.
    EXPECT_EQ(texts, (std::vector<std::string>{full, percent, "", utf8, std::string(64, 'y')}));
}

TEST_F(TolvaneDriverLog, AFailedLogTransferForwardsNoLines) {
    ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXB, 1)}, 0);
    host_->QueueDriverLog(self_, 0, DriverLogReply::Of({"from A"}));
    host_->QueueDriverLog(self_, 1, DriverLogReply::Of({"from B"}));
    // The two faults run in turn on card 0. Each is reported as an IOCMD_LOG error with -4, while
    // the read itself still returns 0.
    for (auto action : {Fault::Action::ShortReply, Fault::Action::Fail}) {
        Fault f;
        f.command = tkx::sim::kIoLog;
        f.card = 0;
        f.action = action;
        f.value = 8;  // the line count arrives, the lines do not
        host_->AddFault(f);
        LogMark mark;
        CliCmdBlock read = Block(3, {1, 0});
        ASSERT_EQ(COM_CLI_ReadCardReg(&read), 0);  // the fetch never changes the result
        auto errors = mark.Errors();
        ASSERT_GE(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, "IOCMD_LOG TKXAError");
        EXPECT_EQ(errors[0].number, static_cast<uint32_t>(-4));
        auto forwarded = Forwarded(mark);
        // TKXB's fetch goes on all the same.
        if (action == Fault::Action::ShortReply) {
            EXPECT_EQ(forwarded, std::vector<std::string>{"from B"});
        } else {
            // The single reply queued for TKXB is used up by the ShortReply pass, so the Fail pass
            // has no TKXB lines to forward.
            EXPECT_TRUE(forwarded.empty());
        }
    }
}

TEST_F(TolvaneDriverLog, FetchesFromSeveralThreadsNeverMixTheirLines) {
    ServeAndInit({Card(Model::TKXA, 0)}, 0);
    // That makes sixty reads, each drawing its own queued three-line reply from host card 0.
    constexpr int kThreads = 4, kRounds = 15;  // 180 lines: within the log's 256 records
    for (int i = 0; i < kThreads * kRounds; ++i) {
        std::vector<std::string> lines;
        for (int k = 0; k < 3; ++k) lines.push_back("reply " + std::to_string(i) + " line " + std::to_string(k));
        host_->QueueDriverLog(self_, 0, DriverLogReply::Of(lines));
    }
    LogMark mark;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            for (int r = 0; r < kRounds; ++r) {
                CliCmdBlock read = Block(3, {1, 0});
                // failures is atomic because all four threads may increment it at once.
                if (COM_CLI_ReadCardReg(&read) != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto forwarded = Forwarded(mark);
    ASSERT_EQ(forwarded.size(), static_cast<size_t>(3 * kThreads * kRounds));
    // Each reply's three lines arrive together and in order.
    for (size_t i = 0; i < forwarded.size(); i += 3) {
        // head is the "reply N" prefix of a group's first line. All three lines must carry the
        // same N with line numbers 0 to 2, so no other fetch's lines can sit between them.
        const std::string head = forwarded[i].substr(0, forwarded[i].find(" line "));
        for (int k = 0; k < 3; ++k) EXPECT_EQ(forwarded[i + k], head + " line " + std::to_string(k));
    }
}

}  // namespace

TEST_F(TolvaneDriverLog, FetchesOfTwoThreadsRunSideBySide) {
    ServeAndInit({Card(Model::TKXA, 0)}, 0);
    // The host holds the first driver-log request until the second thread's
    // whole read (request and fetch) is done; one shared buffer would make
    // the second thread wait for the first fetch, and the hook would never
    // be released.
    std::atomic<int> logs{0};
    std::atomic<bool> release{false};
    // The hook stalls only the first IOCMD_LOG request. fetch_add returns the earlier count, which
    // is 0 only once, and that request waits up to 20000 × 1 ms, 20 s, for release.
    host_->SetHook([&](const tkx::sim::Access& a) {
        if (a.kind != AccessKind::Request || a.command != tkx::sim::kIoLog) return;
        if (logs.fetch_add(1) != 0) return;
        for (int i = 0; i < 20000 && !release; ++i) usleep(1000);
    });
    std::atomic<int32_t> first{99};
    std::thread held([&] {
        CliCmdBlock b = Block(3, {1, 0x884});
        first = COM_CLI_ReadCardReg(&b);
    });
    while (logs.load() == 0) usleep(1000);
    CliCmdBlock b = Block(3, {1, 0x884});
    EXPECT_EQ(COM_CLI_ReadCardReg(&b), 0);
    // Both fetches reached the host, so the second did not wait for the first.
    EXPECT_EQ(logs.load(), 2);
    EXPECT_EQ(first.load(), 99);  // the first read is still held in its fetch
    release = true;
    held.join();
    EXPECT_EQ(first.load(), 0);
    // The hook captures locals of this scope by reference, so it is removed before they go away.
    host_->SetHook(nullptr);
}
