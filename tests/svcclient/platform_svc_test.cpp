// The platform's loopback sockets, registry and service manager.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"
#include "service_fixture.h"

using namespace tkx::platform;
using namespace tkx::test;

namespace {

// Counts the entries of /proc/self/fd, which include the descriptor opendir holds and the . and ..
// entries; only the difference between two calls means anything.
int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class SvcNet : public KitTest {};

// Ports outside 1 to 65535 must fail with the no-port error, and a free port where nothing listens
// must be refused; the equal descriptor counts show that neither path kept a socket open.
TEST_F(SvcNet, FailedConnectsLeaveNoSocket) {
    int before = OpenFds();
    int error = 0;
    for (long port : {0L, -1L, 65536L, 70000L}) {
        EXPECT_EQ(TcpConnect(port, 1000, &error), kInvalidSocket) << port;
        EXPECT_EQ(error, NetErrorNoPort()) << port;
    }
    // TcpFindFreePort returns 0 on failure; the port it gives is free, so the connect below finds
    // nothing listening.
    uint16_t free = TcpFindFreePort();
    ASSERT_NE(free, 0);
    EXPECT_EQ(TcpConnect(free, 1000, &error), kInvalidSocket);
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(OpenFds(), before);
}

TEST_F(SvcNet, PiecesAreGatheredAndAClosedPeerIsAReset) {
    int error = 0;
    // Port 0 lets the system choose, and TcpLocalPort reads the chosen port back.
    TcpSocket listener = TcpListen(0, 4, &error);
    ASSERT_NE(listener, kInvalidSocket) << error;
    uint16_t port = TcpLocalPort(listener);
    TcpSocket client = TcpConnect(port, 1000, &error);
    ASSERT_NE(client, kInvalidSocket);
    TcpSocket peer = TcpAccept(listener, 1000, &error);
    ASSERT_NE(peer, kInvalidSocket);

    // The writer sends 100, 300 and 112 bytes with 30 ms pauses, so the single 512-byte receive
    // must gather three separate arrivals.
    std::thread writer([&] {
        char data[512];
        std::memset(data, 'z', sizeof data);
        int e = 0;
        TcpSend(peer, data, 100, MonotonicMs() + 1000, &e);
        SleepMs(30);
        TcpSend(peer, data + 100, 300, MonotonicMs() + 1000, &e);
        SleepMs(30);
        TcpSend(peer, data + 400, 112, MonotonicMs() + 1000, &e);
    });
    char in[512] = {};
    size_t got = 0;
    // Deadlines are absolute times on the monotonic clock, not durations.
    EXPECT_EQ(TcpRecv(client, in, sizeof in, MonotonicMs() + 5000, &error, &got), NetStatus::Ok);
    EXPECT_EQ(got, 512u);
    writer.join();

    // Half a message, then the peer closes: a reset, not a short success.
    TcpSend(peer, in, 200, MonotonicMs() + 1000, &error);
    // With 200 bytes delivered and the peer closed, a receive asking for 512 reports Reset and
    // still leaves got at 200.
    TcpClose(peer);
    EXPECT_EQ(TcpRecv(client, in, sizeof in, MonotonicMs() + 5000, &error, &got), NetStatus::Reset);
    EXPECT_EQ(got, 200u);
    // A send to the closed peer: a reset, and no signal ends the process.
    EXPECT_EQ(TcpSend(client, in, sizeof in, MonotonicMs() + 1000, &error), NetStatus::Reset);
    // The second send must report Reset as well, so the result stays the same on repeated calls
    // after the reset.
    EXPECT_EQ(TcpSend(client, in, sizeof in, MonotonicMs() + 1000, &error), NetStatus::Reset);
    TcpClose(client);
    TcpClose(listener);
}

// With nothing sent, a 50 ms deadline gives Timeout with ETIMEDOUT; TcpAbort then ends the peer so
// that the client's next send sees ECONNRESET.
TEST_F(SvcNet, AbortResetsAndASilentPeerTimesOut) {
    int error = 0;
    TcpSocket listener = TcpListen(0, 4, &error);
    TcpSocket client = TcpConnect(TcpLocalPort(listener), 1000, &error);
    TcpSocket peer = TcpAccept(listener, 1000, &error);
    ASSERT_NE(peer, kInvalidSocket);
    char buf[16];
    EXPECT_EQ(TcpRecv(client, buf, sizeof buf, MonotonicMs() + 50, &error), NetStatus::Timeout);
    EXPECT_EQ(error, ETIMEDOUT);
    TcpAbort(peer);
    // The pause lets the abort reach the client before it sends.
    SleepMs(20);
    EXPECT_EQ(TcpSend(client, buf, sizeof buf, MonotonicMs() + 1000, &error), NetStatus::Reset);
    EXPECT_EQ(error, ECONNRESET);
    TcpClose(client);
    TcpClose(listener);
}

class SvcRegistry : public KitTest {};

TEST_F(SvcRegistry, ValuesKeysAndErrors) {
    const char* key = "SOFTWARE\\WOW6432Node\\DervanServer";
    RegKey k = 0;
    // The kit starts with no registry file, so any open fails with not-found until a value is
    // written.
    EXPECT_EQ(RegOpenKey(key, &k), kRegNotFound) << "no registry file yet";
    ASSERT_EQ(RegSetValue(key, "ServicePort", "24000"), kRegOk);
    ASSERT_EQ(RegSetValue("Other\\Key", "A", "x=y"), kRegOk);
    // Value names compare without case, so this write replaces the 24000 set above, and the query
    // below reads 24001.
    ASSERT_EQ(RegSetValue(key, "SERVICEPORT", "24001"), kRegOk) << "names ignore case";
    struct stat st {};
    // The registry lives in the kit folder's registry file, which must have mode 0600.
    ASSERT_EQ(stat(kit_.file("registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Key paths also compare without case.
    ASSERT_EQ(RegOpenKey("software\\wow6432node\\dervanserver", &k), kRegOk);
    char buf[64];
    uint32_t size = sizeof buf;
    EXPECT_EQ(RegQueryValue(k, "ServicePort", buf, &size), kRegOk);
    EXPECT_STREQ(buf, "24001");
    // size comes back as the text length plus its terminator: "24001" has 5 characters, so 6.
    EXPECT_EQ(size, 6u);
    size = 3;
    // A 3-byte buffer is too small, so the result is kRegMoreData and size is set to the 6 bytes
    // needed.
    EXPECT_EQ(RegQueryValue(k, "ServicePort", buf, &size), kRegMoreData);
    EXPECT_EQ(size, 6u);
    size = sizeof buf;
    EXPECT_EQ(RegQueryValue(k, "Missing", buf, &size), kRegNotFound);
    RegCloseKey(k);
    // Once RegCloseKey has run, the same handle value is refused.
    EXPECT_EQ(RegQueryValue(k, "ServicePort", buf, &size), kRegInvalidHandle);

    // A newline, '=' or a leading '[' in a name, or a newline in a value, is refused with
    // kRegBadData; '=' in a value is accepted, as "x=y" above shows.
    for (auto bad : {std::make_pair("A\nB", "v"), std::make_pair("A=B", "v"), std::make_pair("[A", "v"),
                     std::make_pair("A", "v\nw")}) {
        EXPECT_EQ(RegSetValue(key, bad.first, bad.second), kRegBadData) << bad.first;
    }
    // The delete succeeds once; a second delete finds nothing, and the other key keeps its value.
    EXPECT_EQ(RegDeleteKey(key), kRegOk);
    EXPECT_EQ(RegOpenKey(key, &k), kRegNotFound);
    EXPECT_EQ(RegDeleteKey(key), kRegNotFound);
    ASSERT_EQ(RegOpenKey("Other\\Key", &k), kRegOk);
    size = sizeof buf;
    // The name "a" finds the value that was written as "A".
    EXPECT_EQ(RegQueryValue(k, "a", buf, &size), kRegOk);
    EXPECT_STREQ(buf, "x=y");
    RegCloseKey(k);
}

// manager_ keeps the manager handle that Service() opens, so TearDown can close it; the service
// handle it returns is the test's to close.
class SvcManager : public ServiceTest {
protected:
    ScHandle Service() {
        int e = 0;
        // manager_ holds a single handle, and only the one held when TearDown runs is closed
        // there.
        manager_ = ScOpenManager(&e);
        return ScOpenService(manager_, "DervanServer", &e);
    }
    void TearDown() override {
        ScClose(manager_);
        ServiceTest::TearDown();
    }
    ScHandle manager_ = 0;
};

TEST_F(SvcManager, RecordsStatesAndErrors) {
    int e = 0;
    ScHandle m = ScOpenManager(&e);
    ASSERT_NE(m, 0);
    // Before Install nothing is registered, so the open fails with does-not-exist; a name
    // containing a path part is refused as invalid.
    EXPECT_EQ(ScOpenService(m, "DervanServer", &e), 0);
    EXPECT_EQ(e, kScErrDoesNotExist);
    EXPECT_EQ(ScOpenService(m, "../x", &e), 0);
    EXPECT_EQ(e, kScErrInvalidName);

    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->Install());
    ServiceConfig again;
    again.name = "DervanServer";
    again.path = svc_->exePath();
    // Creating a second service under an existing name returns 0 and sets kScErrExists.
    EXPECT_EQ(ScCreateService(m, again, &e), 0);
    EXPECT_EQ(e, kScErrExists);

    ScHandle s = ScOpenService(m, "DervanServer", &e);
    ASSERT_NE(s, 0);
    uint32_t state = 0;
    EXPECT_TRUE(ScQueryState(s, &state, &e));
    EXPECT_EQ(state, kSvcStopped);
    // Stopping a stopped service fails with not-active, and starting a running one fails with
    // already-running.
    EXPECT_FALSE(ScControlStop(s, &state, &e));
    EXPECT_EQ(e, kScErrNotActive);
    ASSERT_TRUE(ScStart(s, &e)) << e;
    EXPECT_FALSE(ScStart(s, &e));
    EXPECT_EQ(e, kScErrAlreadyRunning);
    uint64_t deadline = MonotonicMs() + 10000;
    while (ScQueryState(s, &state, &e) && state != kSvcRunning && MonotonicMs() < deadline) SleepMs(5);
    EXPECT_EQ(state, kSvcRunning);

    // A forced state covers the real one until it is cleared.
    ASSERT_TRUE(ScForceState("DervanServer", kSvcPaused));
    EXPECT_TRUE(ScQueryState(s, &state, &e));
    EXPECT_EQ(state, kSvcPaused);
    // Forcing state 0 clears the override.
    ASSERT_TRUE(ScForceState("DervanServer", 0));

    // A service whose process died reads as stopped.
    auto rec = ReadPrivateFile(kit_.file("svc/DervanServer.svc"), 4096);
    ASSERT_TRUE(rec);
    pid_t pid = static_cast<pid_t>(std::stol(rec->substr(rec->find("pid=") + 4)));
    kill(pid, SIGKILL);
    deadline = MonotonicMs() + 10000;
    while (ScQueryState(s, &state, &e) && state != kSvcStopped && MonotonicMs() < deadline) SleepMs(5);
    EXPECT_EQ(state, kSvcStopped);

    // Delete: gone for new opens; the old handle still works until closed.
    EXPECT_TRUE(ScDelete(s, &e));
    // A second delete through the same handle fails.
    EXPECT_FALSE(ScDelete(s, &e));
    EXPECT_EQ(ScOpenService(m, "DervanServer", &e), 0);
    EXPECT_EQ(e, kScErrDoesNotExist);
    ScClose(s);
    EXPECT_FALSE(ScQueryState(s, &state, &e));
    EXPECT_EQ(e, kScErrInvalidHandle);
    ScClose(m);
}

TEST_F(SvcManager, StartStopAndTheExecutableChecks) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    ScHandle s = Service();
    int e = 0;
    uint32_t state = 0;
    // ScControlStop may return while the stop is still pending, so either state is accepted, and
    // the loop then waits for stopped.
    ASSERT_TRUE(ScControlStop(s, &state, &e));
    EXPECT_TRUE(state == kSvcStopPending || state == kSvcStopped);
    uint64_t deadline = MonotonicMs() + 10000;
    while (ScQueryState(s, &state, &e) && state != kSvcStopped && MonotonicMs() < deadline) SleepMs(5);
    EXPECT_EQ(state, kSvcStopped);

    // The executable is checked again at each start.
    std::string exe = TranslatePath(svc_->exePath());
    // Mode 0777 makes the file writable by group and others; the next start is refused with
    // access-denied and the state stays stopped.
    ASSERT_EQ(chmod(exe.c_str(), 0777), 0);
    EXPECT_FALSE(ScStart(s, &e));
    EXPECT_EQ(e, kScErrAccessDenied);
    EXPECT_TRUE(ScQueryState(s, &state, &e));
    EXPECT_EQ(state, kSvcStopped);
    ScClose(s);

    // A relative path counts as not found, while a folder and a file without execute permission
    // count as access-denied; mode 0700 passes.
    EXPECT_EQ(ScCheckExecutable("relative/path"), kScErrFileNotFound);
    EXPECT_EQ(ScCheckExecutable(kit_.file("missing")), kScErrFileNotFound);
    EXPECT_EQ(ScCheckExecutable(kit_.path()), kScErrAccessDenied) << "a folder";
    ASSERT_EQ(chmod(exe.c_str(), 0644), 0);
    EXPECT_EQ(ScCheckExecutable(svc_->exePath()), kScErrAccessDenied) << "not executable";
    ASSERT_EQ(chmod(exe.c_str(), 0700), 0);
    // exePath is in backslash form and ScCheckExecutable takes it as it stands, while chmod needs
    // the path from TranslatePath.
    EXPECT_EQ(ScCheckExecutable(svc_->exePath()), 0) << "backslashes are translated";
}

}  // namespace
