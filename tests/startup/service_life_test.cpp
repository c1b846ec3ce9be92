// The card service lives only as long as a card host serves its kit folder:
// a start-up that finds no host leaves no service behind, a detach after the
// host stopped starts none, the service gets only the environment a service
// manager gives, and the tool names the executable the manager starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "platform.h"
#include "service.h"
#include "service_fixture.h"
#include "tkx/ravik.h"

namespace {

using namespace tkx;

constexpr const char* kService = "DervanServer";

// The process that runs the service now (0: none, or not installed).
long ServicePid() {
    long pid = 0;
    std::string path;
    if (!platform::ScRecordedProgram(kService, &path, &pid)) return 0;
    return pid;
}

bool Installed() { return platform::ScRecordedProgram(kService, nullptr, nullptr); }

// Runs the tkxsim tool with arguments; its exit status and output (both
// streams).
int Tool(const std::string& args, std::string* out) {
    return test::RunProgram(TKX_SIM_TOOL, args, out);
}

class ServiceLife : public test::KitTest {
protected:
    void SetUp() override {
        svc_ = std::make_unique<test::ServiceKit>(kit_);
        // Not tied to the test process: the service follows the card host.
        unsetenv("TKX_SERVICE_WATCH_PID");
    }
    void TearDown() override {
        AXC_Exit();
        if (host_ > 0) {
            kill(host_, SIGKILL);
            waitpid(host_, nullptr, 0);
        }
        svc_.reset();
    }
    // `tkxsim serve` of the example set as a process, and `tkxsim wait`.
    bool Serve() {
        host_ = test::SpawnProgram(TKX_SIM_TOOL, {TKX_SIM_TOOL, "serve", "--cards", TKX_EXAMPLE_CARDS});
        std::string out;
        return host_ > 0 && Tool("wait 60", &out) == 0;
    }
    // Waits (bounded) until no process runs the service.
    bool ServiceEnds(uint32_t ms) {
        const uint64_t deadline = platform::MonotonicMs() + ms;
        while (ServicePid() != 0) {
            if (platform::MonotonicMs() >= deadline) return false;
            platform::SleepMs(50);
        }
        return true;
    }
    std::unique_ptr<test::ServiceKit> svc_;
    pid_t host_ = -1;
};

TEST_F(ServiceLife, AStartUpWithoutAHostLeavesNoServiceRunning) {
    // A port in the registry, the service installed by AXC_Init, no host.
    EXPECT_EQ(AXC_Init(), -1);
    ASSERT_TRUE(Installed());
    EXPECT_TRUE(ServiceEnds(60000)) << "the service outlived the start-up that found no host";
    std::string last = platform::ScLastLogLine(kService);
    EXPECT_NE(last.find("no card host serves"), std::string::npos) << last;
}

TEST_F(ServiceLife, TheServiceStaysWhileAHostServes) {
    ASSERT_TRUE(Serve());
    ASSERT_EQ(AXC_Init(), 0);
    const long pid = ServicePid();
    ASSERT_NE(pid, 0);
    // Longer than a service without a host lasts (10 s).
    platform::SleepMs(12000);
    EXPECT_EQ(ServicePid(), pid);
    AXC_Exit();
    ASSERT_EQ(AXC_Init(), 0);
    EXPECT_EQ(ServicePid(), pid) << "the same service served the next start";
}

TEST_F(ServiceLife, AnExitAfterTheHostStoppedStartsNoService) {
    ASSERT_TRUE(Serve());
    ASSERT_EQ(AXC_Init(), 0);
    ASSERT_NE(ServicePid(), 0);
    std::string out;
    ASSERT_EQ(Tool("stop", &out), 0) << out;
    int status = 0;
    ASSERT_EQ(waitpid(host_, &status, 0), host_);
    host_ = -1;
    // The host stopped the service as it ended; the exit's detach finds the
    // connection gone and leaves it so.
    ASSERT_FALSE(Installed());
    AXC_Exit();
    EXPECT_FALSE(Installed()) << "the detach installed the service again";
    EXPECT_EQ(ServicePid(), 0);
}

TEST_F(ServiceLife, TheServiceRunsWithTheEnvironmentOfAServiceManager) {
    ASSERT_TRUE(Serve());
    // The application's environment: none of it but the kit's settings.
    setenv("LD_DEBUG", "statistics", 1);
    setenv("TKX_APP_ONLY", "1", 1);
    setenv("TKX_IO_TIMEOUT_MS", "4000", 1);
    const int r = AXC_Init();
    unsetenv("LD_DEBUG");
    unsetenv("TKX_APP_ONLY");
    unsetenv("TKX_IO_TIMEOUT_MS");
    ASSERT_EQ(r, 0);
    const long pid = ServicePid();
    ASSERT_NE(pid, 0);
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::set<std::string> env;
    std::string entry;
    while (std::getline(in, entry, '\0')) env.insert(entry);
    EXPECT_EQ(env, (std::set<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "TKX_HOME=" + kit_.path(), "TKX_SERVICE_NAME=DervanServer",
                                           "TKX_IO_TIMEOUT_MS=4000"}));
    std::ifstream log(platform::ScLogPath(kService));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find("runtime linker statistics"), std::string::npos) << text.str();
}

TEST_F(ServiceLife, StatusNamesTheExecutableTheServiceManagerStarts) {
    ASSERT_TRUE(Serve());
    ASSERT_EQ(AXC_Init(), 0);
    const long pid = ServicePid();
    ASSERT_NE(pid, 0);
    // The tool's own program-data folder is another one.
    std::string out;
    EXPECT_EQ(Tool("service status", &out), 0);
    const std::string exe = platform::TranslatePath(svc_->exePath());
    EXPECT_NE(out.find("card service DervanServer: running"), std::string::npos) << out;
    EXPECT_NE(out.find("executable: " + exe + " (process " + std::to_string(pid) + ")"), std::string::npos)
        << out;
    setenv("programdata", "/nonexistent/programdata", 1);
    EXPECT_EQ(Tool("service status", &out), 0);
    setenv("programdata", svc_->programData().c_str(), 1);
    EXPECT_NE(out.find("executable: " + exe), std::string::npos) << out;
}

}  // namespace
