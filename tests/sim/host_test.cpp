// The card host as a whole: serving, journal, hooks, faults, the clock, the
// control socket and the tkxsim tool.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "host.h"
#include "kit_fixture.h"
#include "tests/tolvane/cli_fixture.h"
#include "platform.h"
#include "tkx/tolvane.h"

using namespace tkx::sim;

namespace {

// The test process's own pid. It is passed to COM_CLI_Init as the registering process and compared
// with the pid the host records for each access and journal entry.
const uint32_t kSelf = static_cast<uint32_t>(getpid());

using tkx::test::Block;
using tkx::test::ReadCardReg;
using tkx::test::WriteCardReg;

class HostTest : public tkx::test::KitTest {
protected:
    // Ends the client session after every test. This includes one that an ASSERT left early after
    // COM_CLI_Init, so the next test starts without a registration.
    void TearDown() override { COM_CLI_Exit(); }
};

// Values written through one client session are still read back after COM_CLI_Exit and a new
// COM_CLI_Init. So the host, not the session, holds register 0x808 and the output register 0x81C
// of card 1.
TEST_F(HostTest, KeepFlagAndOutputsSurviveARestartOfTheKit) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    ASSERT_EQ(WriteCardReg(1, 0x808, 1), 0);
    ASSERT_EQ(WriteCardReg(1, 0x81C, 0xA5), 0);
    ASSERT_EQ(COM_CLI_Exit(), 0);
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    uint32_t v = 0;
    ASSERT_EQ(ReadCardReg(1, 0x808, &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(ReadCardReg(1, 0x81C, &v), 0);
    EXPECT_EQ(v, 0xA5u);
}

TEST_F(HostTest, OneHostPerKitFolderAndStopRemovesTheDevices) {
    Host host({CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfModel(Model::TKXE, 1)});
    ASSERT_TRUE(host.Start());
    // Of the two cards, only the TKXA one adds a device of the TKXA interface class.
    EXPECT_EQ(tkx::platform::DeviceEnumerate(ModelInterfaceClass(Model::TKXA)).size(), 1u);
    Host other({CardSpec::OfModel(Model::TKXB, 0)});
    // A second host over the same kit folder must refuse to start while the first one serves.
    EXPECT_FALSE(other.Start());
    host.Stop();
    EXPECT_TRUE(tkx::platform::DeviceEnumerate(ModelInterfaceClass(Model::TKXA)).empty());
    // With no host serving, the client's init fails with 16 instead of 0.
    EXPECT_EQ(COM_CLI_Init(0, kSelf), 16);
    ASSERT_TRUE(host.Start());  // serves again
    EXPECT_EQ(COM_CLI_Init(0, kSelf), 0);
}

TEST_F(HostTest, TwoCardsMayNotShareADevice) {
    CardSpec a = CardSpec::OfModel(Model::TKXA, 0), b = CardSpec::OfModel(Model::TKXA, 1);
    // First case: both cards ask for the same explicit device name.
    a.device = b.device = "same";
    Host host({a, b});
    EXPECT_FALSE(host.Start());
    b.device = "card1";  // the default name of the first TKXA card
    // Second case: a falls back to its default name, which b now claims explicitly, so the clash
    // is between an explicit and a default name.
    a.device.clear();
    Host clash({a, b});
    EXPECT_FALSE(clash.Start());
}

TEST_F(HostTest, HookSeesEveryRequestAndAccessBeforeItActs) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    std::mutex m;
    std::vector<Access> seen;
    std::vector<uint32_t> valueWhenSeen;
    // The hook also peeks register 0x900 at the moment of each call. Comparing that value with the
    // access shows whether the write had already been applied. The mutex keeps the vectors whole
    // should the hook run on a thread other than the test's.
    host.SetHook([&](const Access& a) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(a);
        valueWhenSeen.push_back(host.Peek(0, 0x900));
    });
    CliCmdBlock b = Block(5, {1, 0x900, 1, 0x904, 2});
    ASSERT_EQ(COM_CLI_WriteCardMultReg(&b), 0);
    // Removing the hook before the checks stops later accesses from growing the vectors while they
    // are read.
    host.SetHook(nullptr);
    // One Request entry for the multi-register command, then one Write access per register pair.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, AccessKind::Request);
    EXPECT_EQ(seen[0].command, kIoWriteMultiReg);
    EXPECT_EQ(seen[1].kind, AccessKind::Write);
    EXPECT_EQ(seen[1].reg, 0x900u);
    EXPECT_EQ(seen[1].value, 1u);
    EXPECT_EQ(valueWhenSeen[1], 0u);  // not yet applied
    EXPECT_EQ(seen[2].reg, 0x904u);
    // The first write (0x900 = 1) was applied before the hook saw the second access.
    EXPECT_EQ(valueWhenSeen[2], 1u);
    for (const auto& a : seen) EXPECT_EQ(a.pid, kSelf);
}

TEST_F(HostTest, FaultsChooseTheirRequestsAndProcesses) {
    Host host({CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfModel(Model::TKXB, 1)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);

    // The second write to 0x60 of axis 1 fails, once.
    Fault f;
    f.command = kIoWriteReg;
    f.reg = 0x60;
    f.skip = 1;
    // skip = 1 lets the first matching write pass and fails the next one. Matching means the same
    // command and register.
    host.AddFault(f);
    EXPECT_EQ(WriteCardReg(1, 0x60, 1), 0);
    EXPECT_EQ(WriteCardReg(1, 0x64, 1), 0);  // another register: not counted
    EXPECT_EQ(WriteCardReg(1, 0x60, 1), -4);
    // The fault is used up after one hit, so the following identical write succeeds.
    EXPECT_EQ(WriteCardReg(1, 0x60, 1), 0);
    EXPECT_EQ(host.CommandState(0, 1), 0u);  // the failed write did nothing: 1 ^ 1

    // Only for another process: this one is not hit.
    Fault other;
    // Limited to another pid. times = -1 makes the fault hit every matching request, yet reads
    // from this process still succeed.
    other.pid = kSelf + 1;
    other.times = -1;
    host.AddFault(other);
    EXPECT_EQ(ReadCardReg(2, 0), 0);
    host.ClearFaults();

    // A card, every time, until removed.
    Fault always;
    // Host card indices start at 0 and client card numbers at 1. Host card 1 is therefore the
    // client's card 2, which fails, while the client's card 1 (host card 0) is untouched.
    always.card = 1;
    always.times = -1;
    // AddFault returns the id that RemoveFault takes.
    int id = host.AddFault(always);
    EXPECT_EQ(ReadCardReg(2, 0), -4);
    EXPECT_EQ(ReadCardReg(2, 0), -4);
    EXPECT_EQ(ReadCardReg(1, 0), 0);
    host.RemoveFault(id);
    EXPECT_EQ(ReadCardReg(2, 0), 0);

    // Failed requests are in the journal, marked.
    auto reqs = host.Requests(kIoReadReg, kSelf);
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_FALSE(reqs[reqs.size() - 3].ok);
    EXPECT_TRUE(reqs.back().ok);
}

TEST_F(HostTest, TheSteppedClockMovesOnlyWhenStepped) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    // The host is never started here. The stepped clock still answers and stays at 0 across a real
    // 5 ms sleep.
    EXPECT_EQ(host.NowUs(), 0u);
    tkx::platform::SleepMs(5);
    EXPECT_EQ(host.NowUs(), 0u);
    host.StepClock(1500);
    EXPECT_EQ(host.NowUs(), 1500u);
    uint64_t cardTime = 0;
    // The card sees the same stepped time as the host.
    host.WithCard(0, [&](Card& c) { cardTime = c.now(); });
    EXPECT_EQ(cardTime, 1500u);

    HostOptions wall;
    wall.wallClock = true;
    // With wallClock set, NowUs follows real time instead.
    Host real({CardSpec::OfModel(Model::TKXA, 0)}, wall);
    const uint64_t t0 = real.NowUs();
    tkx::platform::SleepMs(5);
    EXPECT_GT(real.NowUs(), t0);
}

TEST_F(HostTest, ControlRequestsReachTheHost) {
    Host host({CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfType(25, 1)});
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(COM_CLI_Init(1024, kSelf), 0);
    std::string reply;
    ASSERT_TRUE(ControlRequest("peek 1 0x884", &reply));
    // The control socket answers "ok" and the value in hex, ended by a newline.
    EXPECT_EQ(reply, "ok 0x50062101\n");
    ASSERT_TRUE(ControlRequest("poke 0 0x808 1", &reply));
    EXPECT_EQ(host.Peek(0, 0x808), 1u);
    ASSERT_TRUE(ControlRequest("preset 0 2 0x81", &reply));
    EXPECT_EQ(host.CommandState(0, 2), 0x81u);
    ASSERT_TRUE(ControlRequest("input 0 3 plimit 1", &reply));
    EXPECT_TRUE(host.GetInput(0, 3, Input::PositiveLimit));
    ASSERT_TRUE(ControlRequest("clock step 2500", &reply));
    EXPECT_EQ(reply, "ok 2500\n");
    ASSERT_TRUE(ControlRequest("fault add card=1 command=3 times=all", &reply));
    // The reply carries the new fault's id.
    EXPECT_EQ(reply, "ok 1\n");
    ASSERT_TRUE(ControlRequest("status", &reply));
    EXPECT_NE(reply.find("card 1 TKXB type=25 dial=1 axes=8"), std::string::npos);
    EXPECT_NE(reply.find("  axis 2 S=0x81"), std::string::npos);
    EXPECT_NE(reply.find("inputs=plimit"), std::string::npos);
    const char* bad[] = {"peek 2 0", "peek 0 0x10000", "poke 0 0x802 1", "input 0 5 origin 1", "frobnicate",
                         "fault add action=explode", "clock step -1"};
    // Each bad line still gets a reply, so ControlRequest returns true. The reply must begin with
    // "error ".
    for (const char* line : bad) {
        ASSERT_TRUE(ControlRequest(line, &reply)) << line;
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << line << ": " << reply;
    }
    // The socket fault (host card 1, command 3, every time) fails this read of client card 2.
    EXPECT_EQ(ReadCardReg(2, 0), -4);  // the fault set through the socket
    ASSERT_TRUE(ControlRequest("journal", &reply));
    // The journal lists the refused read with the word "failed".
    EXPECT_NE(reply.find(" IOCMD_READ_REG reg=0x0 value=0x0 failed\n"), std::string::npos);
}

// Kills a forked server that the test did not reap (an assertion returned
// early), so that no process outlives the test.
struct ServerGuard {
    // A reference to the test's own variable. The test sets it to -1 once it has reaped the
    // server, which makes the destructor do nothing.
    pid_t& pid;
    ~ServerGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Looks 10 ms apart for a stopped server to end: 30 s, as a busy machine
// (sanitizers, parallel tests) can hold its exit for seconds.
constexpr int kStopWaitLooks = 3000;

// Runs the tkxsim tool with arguments; its exit status and output (both
// streams).
int Tool(const std::string& args, std::string* out) {
    // Runs the tool to completion and returns its exit status.
    return tkx::test::RunProgram(TKX_SIM_TOOL, args, out);
}

TEST_F(HostTest, TkxsimServesACardSetAsAProcess) {
    std::string out;
    // Before any server runs, "status" exits with 1.
    EXPECT_EQ(Tool("status", &out), 1);  // nobody serves yet
    pid_t server = tkx::test::SpawnProgram(
        TKX_SIM_TOOL, {TKX_SIM_TOOL, "serve", "--cards", TKX_EXAMPLE_CARDS, "--clock", "stepped"});
    ASSERT_GT(server, 0);
    ServerGuard guard{server};
    bool up = false;
    // Polls "status" up to 500 times, 10 ms apart (about 5 s), until the spawned server answers.
    for (int i = 0; i < 500 && !up; ++i) {
        up = Tool("status", &out) == 0;
        if (!up) tkx::platform::SleepMs(10);
    }
    ASSERT_TRUE(up) << out;
    EXPECT_NE(out.find("card 2 TKXE type=22 dial=2 axes=0"), std::string::npos) << out;

    ASSERT_EQ(COM_CLI_Init(0, kSelf), 0);
    int32_t n = 0;
    COM_CLI_GetCardNum(&n);
    // The example card set holds three cards.
    EXPECT_EQ(n, 3);
    // The tool numbers cards from 0, so its card 1 is the client's card 2.
    EXPECT_EQ(Tool("poke 1 0x900 0x77", &out), 0);
    uint32_t v = 0;
    EXPECT_EQ(ReadCardReg(2, 0x900, &v), 0);
    EXPECT_EQ(v, 0x77u);
    EXPECT_EQ(Tool("peek 0 0x800", &out), 0);
    EXPECT_EQ(out, "ok 0x5\n");  // the example set's preset
    EXPECT_EQ(Tool("registrations", &out), 0);
    EXPECT_NE(out.find("card 0 pid=" + std::to_string(kSelf) + " mode=0 index=1"), std::string::npos) << out;
    EXPECT_EQ(Tool("journal", &out), 0);
    EXPECT_NE(out.find("write IOCMD_WRITE_MULTI_REG reg=0x8A8 (mailboxA.address) value=0xFF8000"), std::string::npos);
    // A card the set does not have makes the tool exit with 1.
    EXPECT_EQ(Tool("peek 9 0", &out), 1);
    ASSERT_EQ(COM_CLI_Exit(), 0);

    EXPECT_EQ(Tool("stop", &out), 0);
    int status = 0;
    // Waits for the server to exit after "stop". Once reaped, server becomes -1 so the guard
    // leaves it alone.
    for (int i = 0; i < kStopWaitLooks; ++i) {
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            break;
        }
        tkx::platform::SleepMs(10);
    }
    // Still running after 30 s: it is killed and reaped here, and the test fails.
    if (server > 0) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
        server = -1;
        FAIL() << "tkxsim serve did not stop";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A server that stopped cleanly leaves no TKXA device behind.
    EXPECT_TRUE(tkx::platform::DeviceEnumerate(ModelInterfaceClass(Model::TKXA)).empty());
}

TEST_F(HostTest, TkxsimServeMovesAxesInRealTimeAndWatchShowsThem) {
    std::string out;
    // No --clock option is given, so the server runs on real time and the axis moves between tool
    // calls.
    pid_t server = tkx::test::SpawnProgram(TKX_SIM_TOOL, {TKX_SIM_TOOL, "serve", "--cards", TKX_EXAMPLE_CARDS});
    ASSERT_GT(server, 0);
    ServerGuard guard{server};
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = Tool("status", &out) == 0;
        if (!up) tkx::platform::SleepMs(10);
    }
    ASSERT_TRUE(up) << out;
    // Axis 2 of card 0: 60000 pulses at 10 steps of 1007 pulses/s (about 6 s,
    // so that the two tool calls after the start see it move on a busy machine).
    for (const char* w : {"write 0 0x100 60000", "write 0 0x11c 1", "write 0 0x108 10", "write 0 0x160 0x1"}) {
        EXPECT_EQ(Tool(w, &out), 0) << w << ": " << out;
    }
    EXPECT_EQ(Tool("axis 0 2", &out), 0);
    EXPECT_NE(out.find(" state=moving move=point"), std::string::npos) << out;
    EXPECT_EQ(Tool("watch 0 2 50 60", &out), 0) << out;
    // One line per look while it moved, the last once it stood at its count.
    EXPECT_NE(out.find(" state=moving"), std::string::npos) << out;
    // The last "S=" begins the final line of the watch output. Position and state are checked from
    // there on.
    const size_t last = out.rfind("S=");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(out.find("position=60000 speed=0", last), std::string::npos) << out;
    EXPECT_NE(out.find("state=stopped", last), std::string::npos) << out;
    EXPECT_EQ(Tool("watch 0 9", &out), 1);
    // A negative origin width is refused with exit status 1.
    EXPECT_EQ(Tool("trips 0 2 plimit=100 owidth=-1", &out), 1);
    EXPECT_EQ(Tool("trips 0 2 plimit=100", &out), 0);
    EXPECT_EQ(out, "ok origin=1000 owidth=0 plimit=100\n");
    // A counter write of the kit renames the place: the reply says where the switches now trip.
    EXPECT_EQ(Tool("write 0 0x128 0", &out), 0) << out;
    EXPECT_EQ(Tool("trips 0 2", &out), 0);
    EXPECT_EQ(out, "ok origin=1000 owidth=0 plimit=100 counter-offset=-60000\n");

    // Here the server is only reaped after "stop"; its exit status is not checked.
    EXPECT_EQ(Tool("stop", &out), 0);
    int status = 0;
    for (int i = 0; i < kStopWaitLooks; ++i) {
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            break;
        }
        tkx::platform::SleepMs(10);
    }
    if (server > 0) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
        server = -1;
        FAIL() << "tkxsim serve did not stop";
    }
}

}  // namespace
