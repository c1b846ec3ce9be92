// Registrations per process: several processes (one of the other width) on
// one host, a process that dies, and requests from unregistered processes.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "platform.h"

using namespace tkx::test;

namespace {

// A helper process with pipes to its standard input and output.
class Helper {
public:
    bool Start(const std::string& exe) {
        int in[2], out[2];
        // Both pipes must exist before spawning, since the child's setup below copies ends of
        // both.
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        // qemu-i386 runs the other width.
        pid_ = SpawnProgram(exe, {exe}, [&] {
            // In the child, dup2 comes before close: stdin becomes the read end of `in` and stdout
            // the write end of `out`. Closing the four originals afterwards leaves the child only
            // fds 0 and 1 on these pipes.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
        });
        // The parent closes the child's ends. If it kept the write end of `out`, reading `from_`
        // could never see end of file after the child exits.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        return pid_ > 0 && to_ && from_;
    }
    // Reads one line of at most 255 characters and drops one trailing newline. On end of file or a
    // read error it returns an empty string, which no expected reply equals. A longer line would
    // be split across calls.
    std::string Line() {
        char buf[256] = {};
        if (!std::fgets(buf, sizeof buf, from_)) return std::string();
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string Ask(const std::string& line) {
        std::fprintf(to_, "%s\n", line.c_str());
        // `to_` is a buffered stdio stream. Without the flush the helper might never receive the
        // command, and Line would block waiting for its answer.
        std::fflush(to_);
        return Line();
    }
    // SIGKILL, then waitpid so the child is reaped. Setting pid_ to -1 turns later Kill and Wait
    // calls, and the one in the destructor, into no-ops.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // For a helper that ends on its own after "exit"; it only reaps the child and sends no signal.
    void Wait() {
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Unset, pid_ is -1, which this cast turns into 0xFFFFFFFF.
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    // The child is killed before the streams are closed.
    ~Helper() {
        Kill();
        if (to_) fclose(to_);
        if (from_) fclose(from_);
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

bool Exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// Waits (bounded) until the registration of pid on card is as wanted.
bool WaitRegistered(Host& host, int card, uint32_t pid, bool wanted) {
    // This is a bounded poll: 1000 rounds of 5 ms sleeps, about 5 s, before reporting failure.
    for (int i = 0; i < 1000; ++i) {
        if (host.IsRegistered(card, pid) == wanted) return true;
        tkx::platform::SleepMs(5);
    }
    return false;
}

class TolvaneProcesses : public CliTest {};

TEST_F(TolvaneProcesses, ProcessesOfBothWidthsAreRegisteredEachOnItsOwn) {
    ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXE, 1)}, 0);
    // Helpers address cards by 1-based number, so "read 2 0x900" below reaches host card index 1,
    // where this value was poked.
    host_->Poke(1, 0x900, 0xC0FFEE);

    std::vector<std::unique_ptr<Helper>> helpers;
    for (const char* exe : {TKX_CLI_HELPER_SAME, TKX_CLI_HELPER_OTHER}) {
        if (!Exists(exe)) {
            // The other width is built by the full test command only.
            std::printf("skipping missing helper %s\n", exe);
            continue;
        }
        SCOPED_TRACE(exe);
        auto h = std::make_unique<Helper>();
        ASSERT_TRUE(h->Start(exe));
        // A helper's first line is its init result and its own pid, e.g. "init 0 4242" for pid
        // 4242.
        ASSERT_EQ(h->Line(), "init 0 " + std::to_string(h->pid()));
        EXPECT_EQ(h->Ask("read 2 0x900"), "read 0 0xC0FFEE");
        helpers.push_back(std::move(h));
    }
    // If neither helper binary exists, the checks below would prove nothing, so the test stops
    // here.
    ASSERT_FALSE(helpers.empty());

    // Every process at once: the test and its helpers, each registered.
    for (int card = 0; card < 2; ++card) {
        EXPECT_TRUE(host_->IsRegistered(card, self_));
        for (const auto& h : helpers) EXPECT_TRUE(host_->IsRegistered(card, h->pid())) << card;
    }
    for (const auto& h : helpers) {
        auto reads = host_->Accesses(AccessKind::Read, h->pid(), 1);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().reg, 0x900u);
        // Every read request the host saw from a helper carries that helper's own pid in its
        // block.
        for (const auto& e : host_->Requests(tkx::sim::kIoReadReg, h->pid())) EXPECT_EQ(e.blockPid, h->pid());
    }

    // The last helper dies: it loses its registrations; the others keep theirs.
    Helper& dying = *helpers.back();
    const uint32_t dead = dying.pid();
    dying.Kill();
    for (int card = 0; card < 2; ++card) {
        EXPECT_TRUE(WaitRegistered(*host_, card, dead, false)) << card;
        EXPECT_TRUE(host_->IsRegistered(card, self_));
    }
    // The Helper was already killed, so its destructor only closes the streams.
    helpers.pop_back();
    for (const auto& h : helpers) {
        EXPECT_EQ(h->Ask("read 1 0x884"), "read 0 0x0");
        EXPECT_EQ(h->Ask("exit"), "exit 0");
        h->Wait();
        EXPECT_FALSE(host_->IsRegistered(0, h->pid()));
    }
    // The test process itself is still registered after the helpers are gone, so its own read of
    // card 2 succeeds.
    CliCmdBlock b = Block(3, {2, 0x900});
    EXPECT_EQ(COM_CLI_ReadCardReg(&b), 0);
}

// Serve without init: the test opens the device itself and sends raw blocks, so no registration
// exists at first.
TEST_F(TolvaneProcesses, RequestsOfAnUnregisteredProcessAreRefused) {
    Serve({Card(Model::TKXA, 0)});
    tkx::platform::OpenError err;
    auto dev = tkx::platform::DeviceOpen(host_->DevicePath(0), &err);
    ASSERT_NE(dev, tkx::platform::kInvalidDevice);
    // Sends a block whose in and out sizes are both sizeof b. It counts as success only if the
    // call succeeds and a whole block comes back. The reply word is copied out even on failure.
    auto request = [dev](uint32_t command, std::vector<uint32_t> params, uint32_t* reply) {
        CliCmdBlock b = Block(command, params);
        uint32_t returned = 0;
        bool ok = tkx::platform::DeviceIoControl(dev, 0x222000, &b, sizeof b, sizeof b, &returned) &&
                  returned == sizeof b;
        if (reply) *reply = ReplyWord(b);
        return ok;
    };
    uint32_t index = 0;
    // Before any kIoOpen, both a register read and a board count request are refused.
    EXPECT_FALSE(request(tkx::sim::kIoReadReg, {1, 0}, nullptr));
    EXPECT_FALSE(request(tkx::sim::kGetBoardNum, {}, nullptr));
    // kIoOpen with mode 0 registers the process and replies with index 1.
    EXPECT_TRUE(request(tkx::sim::kIoOpen, {0}, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(request(tkx::sim::kIoReadReg, {1, 0}, nullptr));
    EXPECT_TRUE(request(tkx::sim::kIoExit, {}, nullptr));
    // After kIoExit the process is unregistered again, so the same read is refused.
    EXPECT_FALSE(request(tkx::sim::kIoReadReg, {1, 0}, nullptr));
    EXPECT_TRUE(request(tkx::sim::kIoExit, {}, nullptr));  // ending nothing is no error
    // The same index to every process, and again after a new registration.
    EXPECT_TRUE(request(tkx::sim::kIoOpen, {1024}, &index));
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(host_->Registrations(0).size(), 1u);
    EXPECT_EQ(host_->Registrations(0)[0].mode, 1024u);
    // Closing the last connection ends the registration.
    tkx::platform::DeviceClose(dev);
    // The registration's end is polled for rather than checked once right after the close.
    EXPECT_TRUE(WaitRegistered(*host_, 0, self_, false));
}

TEST_F(TolvaneProcesses, AHeldRequestNeverBlocksTheOtherThreads) {
    ServeAndInit({Card(Model::TKXA, 0)}, 1024);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The hook runs for each card access. For reads of register 0x100 it parks the serving thread
    // until release is set, or for at most 10 s.
    host_->SetHook([&](const tkx::sim::Access& a) {
        if (a.kind != AccessKind::Read || a.reg != 0x100) return;
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    std::thread first([] {
        CliCmdBlock b = Block(3, {1, 0x100});
        EXPECT_EQ(COM_CLI_ReadCardReg(&b), 0);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The writes must start only after the read is certainly parked; otherwise they could
        // finish before it and prove nothing.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    // While the first read is held, other threads are served.
    for (int i = 0; i < 5; ++i) {
        CliCmdBlock b = Block(4, {1, 0x200, static_cast<uint32_t>(i)});
        EXPECT_EQ(COM_CLI_WriteCardReg(&b), 0);
    }
    // The held read is not in the journal yet: it appears only after the hook returns.
    EXPECT_TRUE(host_->Accesses(AccessKind::Read).empty());
    {
        // release is set under the mutex, so the hook's predicate cannot miss it between its check
        // and its wait.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    // The hook is cleared only after join, once no access can still be running inside it.
    host_->SetHook(nullptr);
    auto j = host_->Accesses(AccessKind::Read);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].reg, 0x100u);
    EXPECT_EQ(host_->Accesses(AccessKind::Write).size(), 5u);
}

}  // namespace
