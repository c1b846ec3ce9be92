// How requests are served: in the requesting threads on the cards' shared
// state, from many threads and cards at once; a host process that stalls
// delays no request (requests need no host thread) and keeps the process's
// registration, one that dies ends the serving; the tool reads a journal of
// any length whole.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host.h"
#include "kit_fixture.h"
#include "tests/tolvane/cli_fixture.h"
#include "platform.h"
#include "tkx/tolvane.h"

using tkx::sim::AccessKind;
using tkx::sim::CardSpec;
using tkx::sim::ControlRequest;
using tkx::sim::Host;
using tkx::sim::Model;

namespace {

const uint32_t kSelf = static_cast<uint32_t>(getpid());

using tkx::test::Block;
using tkx::test::ReadCardReg;
using tkx::test::WriteCardReg;

// The largest request: a multi-write of 512 words (255 register pairs).
int32_t WriteLargest(uint32_t card) {
    std::vector<uint32_t> p{card};
    for (uint32_t i = 0; i < 255; ++i) {
        p.push_back(0x900);
        p.push_back(i);
    }
    p.push_back(8);
    CliCmdBlock b = Block(5, p);
    return COM_CLI_WriteCardMultReg(&b);
}

class ServeTest : public tkx::test::KitTest {
protected:
    void TearDown() override {
        COM_CLI_Exit();
        StopServer();
        unsetenv("TKX_IO_TIMEOUT_MS");
    }
    // Runs `tkxsim serve` on the example card set as a process of its own.
    bool StartServer() {
        server_ = tkx::test::SpawnProgram(
            TKX_SIM_TOOL, {TKX_SIM_TOOL, "serve", "--cards", TKX_EXAMPLE_CARDS, "--clock", "stepped"});
        std::string reply;
        for (int i = 0; i < 1000; ++i) {
            if (ControlRequest("status", &reply, 1000)) return true;
            tkx::platform::SleepMs(10);
        }
        return false;
    }
    // Stops the host process and waits until it stands still (a signal's
    // stop takes effect a moment after kill returns).
    bool HaltServer() {
        int status = 0;
        return kill(server_, SIGSTOP) == 0 && waitpid(server_, &status, WUNTRACED) == server_ &&
               WIFSTOPPED(status);
    }
    void StopServer() {
        if (server_ > 0) {
            kill(server_, SIGCONT);
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }
    pid_t server_ = -1;
};

TEST_F(ServeTest, RequestsOfManyThreadsOnSeveralCardsAreAllServedAndJournalled) {
    Host host({CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfModel(Model::TKXB, 1),
               CardSpec::OfModel(Model::TKXE, 2)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    host.ClearJournal();
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const uint32_t card = 1 + static_cast<uint32_t>(t % 3);
            const uint32_t reg = 0x900 + 4u * static_cast<uint32_t>(t);
            for (int i = 0; i < kRounds; ++i) {
                uint32_t v = 0;
                if (WriteCardReg(card, reg, static_cast<uint32_t>(i)) != 0 || ReadCardReg(card, reg, &v) != 0 ||
                    v != static_cast<uint32_t>(i)) {
                    failures++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every request and access is in the journal once, in one order.
    auto journal = host.Journal();
    EXPECT_EQ(journal.size(), size_t{kThreads} * kRounds * 4);
    std::set<uint64_t> seqs;
    for (size_t i = 0; i < journal.size(); ++i) {
        seqs.insert(journal[i].seq);
        if (i > 0) {
            EXPECT_LT(journal[i - 1].seq, journal[i].seq);
        }
    }
    EXPECT_EQ(seqs.size(), journal.size());
    EXPECT_EQ(host.Accesses(AccessKind::Write, kSelf).size(), size_t{kThreads} * kRounds);
}

// A request that needed the stalled host would fail after its bound of 5 s,
// far beyond what a loaded machine delays one.
TEST_F(ServeTest, AStalledHostDelaysNoRequestAndKeepsTheRegistration) {
    setenv("TKX_IO_TIMEOUT_MS", "5000", 1);
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCardReg(1, 0x800, &v), 0);
    EXPECT_EQ(v, 5u);  // the example set's preset

    // While the host process stands still, requests of several threads are
    // served all the same: they run in the requesting threads.
    ASSERT_TRUE(HaltServer());
    uint32_t ident = 0;
    ASSERT_EQ(ReadCardReg(1, 0x884, &ident), 0);
    EXPECT_NE(ident, 5u);
    EXPECT_EQ(WriteLargest(1), 0);
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&served, t] {
            const uint32_t reg = 0x904 + 4u * static_cast<uint32_t>(t);
            for (uint32_t i = 0; i < 20; ++i) {
                uint32_t got = 0;
                if (WriteCardReg(1, reg, i) != 0 || ReadCardReg(1, reg, &got) != 0 || got != i) break;
                ++served;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), 80);
    ASSERT_EQ(kill(server_, SIGCONT), 0);

    // The process stays registered all the while and is served on.
    std::string reply;
    const std::string registered = "card 0 pid=" + std::to_string(kSelf) + " mode=1024";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(ControlRequest("registrations", &reply));
        ASSERT_NE(reply.find(registered), std::string::npos) << i << ": " << reply;
        tkx::platform::SleepMs(20);
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ReadCardReg(1, 0x800, &v), 0) << i;
        EXPECT_EQ(v, 5u);
    }
    EXPECT_EQ(WriteCardReg(1, 0x904, 0x1234), 0);
    ASSERT_EQ(ReadCardReg(1, 0x904, &v), 0);
    EXPECT_EQ(v, 0x1234u);
}

TEST_F(ServeTest, AHostThatDiesEndsTheServingWithinTheBound) {
    const uint64_t boundMs = 20000;
    setenv("TKX_IO_TIMEOUT_MS", std::to_string(boundMs).c_str(), 1);
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    ASSERT_EQ(ReadCardReg(1, 0x800), 0);
    ASSERT_TRUE(HaltServer());
    std::atomic<int32_t> largest{1}, read{1};
    const uint64_t t0 = tkx::platform::MonotonicMs();
    std::thread a([&] { largest = WriteLargest(1); });
    std::thread b([&] { read = ReadCardReg(2, 0x884); });
    a.join();
    b.join();
    EXPECT_EQ(largest.load(), 0);  // served though the host stands still
    EXPECT_EQ(read.load(), 0);
    kill(server_, SIGKILL);  // never resumed
    waitpid(server_, nullptr, 0);
    server_ = -1;
    tkx::platform::SleepMs(5);  // a request looks at the host's end once a millisecond at most
    EXPECT_EQ(ReadCardReg(1, 0x800), -4);  // the host's end was noticed: nobody serves now
    EXPECT_EQ(WriteLargest(2), -4);
    EXPECT_LT(tkx::platform::MonotonicMs() - t0, boundMs);
}

// Runs the tkxsim tool with arguments; its exit status and output.
int Tool(const std::string& args, std::string* out) {
    std::string cmd = tkx::test::ShellCommand(TKX_SIM_TOOL) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    out->clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServeTest, TheToolReadsAJournalOfMegabytesWhole) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    for (int i = 0; i < 12000; ++i) ASSERT_EQ(ReadCardReg(1, 0x884), 0);
    const size_t entries = host.Journal().size();
    std::string out;
    ASSERT_EQ(Tool("journal", &out), 0) << out.substr(0, 200);
    EXPECT_GT(out.size(), size_t{1} << 20);  // over 1 MiB (line lengths vary with the pid)
    size_t lines = 0;
    for (char c : out) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, entries + 1);  // every entry and the final "ok"
    EXPECT_EQ(out.compare(out.size() - 3, 3, "ok\n"), 0);
}

}  // namespace
