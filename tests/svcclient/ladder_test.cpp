// The service client against a scripted system: the exact order of the
// service-manager calls, connection attempts and messages of the connection
// ladder, the registry's port, and the exchange's failure paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client.h"
#include "dervan_core.h"
#include "kit_fixture.h"
#include "log_capture.h"
#include "tkx/morvish.h"

using namespace tkx::svc;
using namespace tkx::test;
namespace plat = tkx::platform;

namespace {

// The scripted system. Service states move as a service manager would move
// them unless a query script says otherwise.
struct Fake {
    // Every platform call the fake sees is appended here by name, with results folded in as text
    // such as "Query=4" or "connect:24000", so tests can compare the exact order.
    std::vector<std::string> calls;
    // Handle opens and closes are counted so each test can require that every handle the client
    // opened was closed again; CreateService counts an open without adding a call name.
    int opened = 0, closed = 0;

    bool installed = true;
    // The model state that queries report once the scripted queries are used up; StartService,
    // ControlService and CreateService move it.
    uint32_t state = plat::kSvcRunning;
    // Each query pops one scripted state first; scripted answers never change the model state, so
    // later queries fall back to it.
    std::deque<uint32_t> queries;  // results of the next queries, before the model
    // When false, StartService leaves the model in start-pending instead of running, so the
    // client's wait for running never ends on its own.
    bool reachesRunning = true;
    int managerError = 0, createError = 0, startError = 0, stopError = 0, deleteError = 0;
    bool exeExists = true;
    std::string programData = "C:\\ProgramData";

    int regOpenError = 0, regQueryError = 0;
    std::string portValue = "24000";

    int netStartupError = 0;
    // Each connect pops one errno; an empty queue means every further connect succeeds.
    std::deque<int> connectErrors;  // 0 connects; empty: connects
    std::deque<std::pair<plat::NetStatus, int>> sends;  // empty: Ok
    // A scripted entry whose status is Ok does not answer by itself: recv then goes on to deliver
    // the core's answer.
    std::deque<std::pair<plat::NetStatus, int>> recvs;  // empty: the service's answer
    std::vector<Message> sent;
    // The core answers every full-size message the fake accepts for sending, so the tests run
    // against real request handling.
    tkx::dervan::Core core{DefaultStampKey()};
    tkx::dervan::Answer answer;
    bool answered = false;
    // The fake clock starts at 1000 ms and moves only through the sleep function, so time bounds
    // are counted in pauses, not in real time.
    uint64_t now = 1000;

    // The calls that matter for order, without handle opens and closes.
    std::vector<std::string> Steps() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // "Open" also drops the "OpenSCManager failed" and "OpenService failed" entries, so a
            // failed open never shows in Steps; "Reg" drops the three registry calls.
            if (c.rfind("Open", 0) == 0 || c == "Close" || c.rfind("Reg", 0) == 0) continue;
            out.push_back(c);
        }
        return out;
    }
};

// The platform functions below are captureless lambdas, so they reach the current fake through
// this pointer; a test that builds a fresh Fake must point g at it before calling the client.
Fake* g;

plat::ScHandle Open(const char* what) {
    g->calls.push_back(what);
    ++g->opened;
    // Handles are 100 plus the running open count, so the first open returns 101 and none returns
    // 0, which the fake uses as the failure handle.
    return 100 + g->opened;
}

const Platform kFake = {
    [] {
        g->calls.push_back("WSAStartup");
        return g->netStartupError;
    },
    [] { g->calls.push_back("WSACleanup"); },
    [](long port, uint32_t, int* error) -> plat::TcpSocket {
        g->calls.push_back("connect:" + std::to_string(port));
        int e = 0;
        if (!g->connectErrors.empty()) {
            e = g->connectErrors.front();
            g->connectErrors.pop_front();
        }
        *error = e;
        // A successful connect always yields socket 7; any scripted nonzero errno yields the
        // invalid socket with that errno.
        return e == 0 ? 7 : plat::kInvalidSocket;
    },
    [](plat::TcpSocket, const void* data, size_t n, uint64_t, int* error) {
        g->calls.push_back("send");
        auto r = std::make_pair(plat::NetStatus::Ok, 0);
        if (!g->sends.empty()) {
            r = g->sends.front();
            g->sends.pop_front();
        }
        *error = r.second;
        // Only an Ok send of a whole message reaches the core and the sent list; a Reset or Failed
        // send is lost, which is what lets tests check that a resend, not the lost send, arrived.
        if (r.first == plat::NetStatus::Ok && n == kMessageSize) {
            Message m;
            std::memcpy(m.data(), data, n);
            g->sent.push_back(m);
            g->answer = g->core.Handle(m);
            g->answered = true;
        }
        return r.first;
    },
    [](plat::TcpSocket, void* data, size_t n, uint64_t, int* error, size_t*) {
        g->calls.push_back("recv");
        if (!g->recvs.empty()) {
            auto r = g->recvs.front();
            g->recvs.pop_front();
            *error = r.second;
            if (r.first != plat::NetStatus::Ok) return r.first;
        }
        // With no pending answer, a core that chose not to reply, or a partial read, recv times
        // out with ETIMEDOUT instead of blocking.
        if (!g->answered || !g->answer.reply || n != kMessageSize) {
            *error = ETIMEDOUT;
            return plat::NetStatus::Timeout;
        }
        std::memcpy(data, g->answer.message.data(), n);
        // Clearing the flag makes each answer deliverable once, so a second recv without a new
        // send times out.
        g->answered = false;
        return plat::NetStatus::Ok;
    },
    [](plat::TcpSocket) { g->calls.push_back("closesocket"); },
    [](std::string_view path, plat::RegKey* key) {
        g->calls.push_back("RegOpenKey");
        // The client must read the port from this exact path; any other path fails the test while
        // the fake still returns key 5.
        EXPECT_EQ(path, "SOFTWARE\\WOW6432Node\\DervanServer");
        *key = 5;
        return g->regOpenError;
    },
    [](plat::RegKey, std::string_view name, char* data, uint32_t* size) {
        g->calls.push_back("RegQueryValue");
        EXPECT_EQ(name, "ServicePort");
        if (g->regQueryError != 0) return g->regQueryError;
        // The value is copied with its terminator; a buffer one byte short of value plus
        // terminator gets the more-data code instead of a truncated port.
        if (g->portValue.size() + 1 > *size) return plat::kRegMoreData;
        std::memcpy(data, g->portValue.c_str(), g->portValue.size() + 1);
        return 0;
    },
    [](plat::RegKey) { g->calls.push_back("RegCloseKey"); },
    [](int* error) -> plat::ScHandle {
        if (g->managerError != 0) {
            *error = g->managerError;
            g->calls.push_back("OpenSCManager failed");
            return 0;
        }
        return Open("OpenSCManager");
    },
    [](plat::ScHandle, std::string_view name, int* error) -> plat::ScHandle {
        EXPECT_EQ(name, "DervanServer");
        if (!g->installed) {
            *error = plat::kScErrDoesNotExist;
            g->calls.push_back("OpenService failed");
            return 0;
        }
        return Open("OpenService");
    },
    [](plat::ScHandle, const plat::ServiceConfig& c, int* error) -> plat::ScHandle {
        g->calls.push_back("CreateService");
        EXPECT_EQ(c.name, "DervanServer");
        EXPECT_EQ(c.displayName, "DervanServer");
        EXPECT_EQ(c.path, g->programData + "\\Dervan.Server\\Debug\\DervanServer.exe");
        // The fields are checked on every create, so a service created with other settings fails
        // whichever test reaches this path.
        EXPECT_EQ(c.startType, 2u);
        EXPECT_EQ(c.serviceType, 0x10u);
        EXPECT_EQ(c.errorControl, 1u);
        EXPECT_EQ(c.account, "LocalSystem");
        if (g->createError != 0) {
            *error = g->createError;
            return 0;
        }
        g->installed = true;
        // A newly created service starts out stopped, which is why the create is followed by
        // "Query=1" and then the full start sequence.
        g->state = plat::kSvcStopped;
        ++g->opened;
        return 200;
    },
    [](plat::ScHandle, uint32_t* state, int*) {
        if (!g->queries.empty()) {
            *state = g->queries.front();
            g->queries.pop_front();
        } else {
            *state = g->state;
        }
        g->calls.push_back("Query=" + std::to_string(*state));
        return true;
    },
    [](plat::ScHandle, int* error) {
        g->calls.push_back("StartService");
        if (g->startError != 0) {
            *error = g->startError;
            return false;
        }
        // StartService moves straight to running, or to start-pending when reachesRunning is
        // false; the start itself still succeeds.
        g->state = g->reachesRunning ? plat::kSvcRunning : plat::kSvcStartPending;
        return true;
    },
    [](plat::ScHandle, uint32_t* state, int* error) {
        g->calls.push_back("ControlService");
        // Stopping a service that is already stopped fails with the not-active code, which the
        // reinstall rung meets when it issues a second ControlService right after kStopSteps.
        if (g->stopError != 0 || g->state == plat::kSvcStopped) {
            *error = g->stopError != 0 ? g->stopError : plat::kScErrNotActive;
            return false;
        }
        g->state = plat::kSvcStopped;
        *state = g->state;
        return true;
    },
    [](plat::ScHandle, int* error) {
        g->calls.push_back("DeleteService");
        if (g->deleteError != 0) {
            *error = g->deleteError;
            return false;
        }
        // Deleting only marks the service uninstalled; the model state is left as it was.
        g->installed = false;
        return true;
    },
    [](plat::ScHandle) {
        g->calls.push_back("Close");
        ++g->closed;
    },
    [](std::string_view name) { return name == "programdata" ? g->programData : std::string(); },
    [](std::string_view path) {
        g->calls.push_back("FileExists");
        EXPECT_EQ(path, g->programData + "\\Dervan.Server\\Debug\\DervanServer.exe");
        return g->exeExists;
    },
    [](uint32_t ms) { g->now += ms; },
    [] { return g->now; },
    [] { return 4242u; },
};

class SvcLadder : public KitTest {
protected:
    void SetUp() override {
        // g must point at this fixture's fake before SetPlatform, since the first platform call
        // dereferences it.
        g = &fake_;
        SetPlatform(&kFake);
        ClientState& st = State();
        st.connected = false;
        st.socket = plat::kInvalidSocket;
        st.netStarted = false;
        // The executable path is preset, so ConnectServer can be called directly without an
        // Initialize having formed it first.
        st.exePath = fake_.programData + kExeSuffix;
    }
    void TearDown() override {
        // Restoring the null platform after each test keeps the scripted system from reaching
        // later tests.
        SetPlatform(nullptr);
        State().connected = false;
        g = nullptr;
    }
    int32_t Connect() {
        std::lock_guard<tkx::platform::ForkFreeMutex> guard(State().lock);
        // ConnectServer is called directly, without an export, so the helper holds State().lock
        // around it itself.
        return ConnectServer();
    }
    Fake fake_;
};

using Steps = std::vector<std::string>;

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// Stopped (1), start, then running (4): one successful start as the ladder performs it.
const Steps kStartSteps = {"Query=1", "StartService", "Query=4"};
// Running (4), stop, then stopped (1): one successful stop.
const Steps kStopSteps = {"Query=4", "ControlService", "Query=1"};

Steps Join(std::initializer_list<Steps> parts) {
    Steps out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(SvcLadder, NotInstalledAndNoExecutable) {
    fake_.installed = false;
    fake_.exeExists = false;
    LogMark mark;
    // OpenService fails and no executable exists to install, so the client stops after FileExists
    // with 0x1311 and no CreateService.
    EXPECT_EQ(Connect(), 0x1311);
    EXPECT_EQ(fake_.Steps(), (Steps{"FileExists"}));
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    // The logged code 0x424 is split into module 4 (the bits above the low byte) and number 0x24
    // (the low byte), the same split the other log checks use.
    EXPECT_EQ(errors[0].text, T_OPEN_SERVICE("0x424"));
    EXPECT_EQ(errors[0].module, 4u);
    EXPECT_EQ(errors[0].number, 0x24u);
    EXPECT_EQ(fake_.opened, fake_.closed);
}

TEST_F(SvcLadder, NotInstalledIsInstalledStartedAndConnected) {
    fake_.installed = false;
    LogMark mark;
    EXPECT_EQ(Connect(), 0);
    // The open failure is logged once, then the service is created, queried as stopped, started
    // and connected on the registry's port 24000.
    EXPECT_EQ(fake_.Steps(), Join({{"FileExists", "CreateService", "Query=1"}, kStartSteps, {"connect:24000"}}));
    EXPECT_EQ(Texts(mark.Since()), (std::vector<std::string>{T_OPEN_SERVICE("0x424")}));
    EXPECT_TRUE(State().connected);
    EXPECT_EQ(fake_.opened, fake_.closed);
}

TEST_F(SvcLadder, StoppedIsStartedAndConnectedInTheFirstAttempt) {
    fake_.state = plat::kSvcStopped;
    LogMark mark;
    EXPECT_EQ(Connect(), 0);
    // Two queries before the start sequence both report stopped; no line is logged because a
    // stopped service is no error.
    EXPECT_EQ(fake_.Steps(), Join({{"Query=1", "Query=1"}, kStartSteps, {"connect:24000"}}));
    EXPECT_TRUE(mark.Since().empty());
}

TEST_F(SvcLadder, RunningButRefusingIsRestartedThenReinstalled) {
    for (bool thirdConnects : {false, true}) {
        Fake fresh;
        // Each pass uses its own Fake, so fake_ is untouched and the loop's counts start at zero.
        g = &fresh;
        // Two refusals send the client through restart and then reinstall; the third entry decides
        // whether the reinstalled service is reached.
        fresh.connectErrors = {ECONNREFUSED, ECONNREFUSED, thirdConnects ? 0 : ECONNREFUSED};
        LogMark mark;
        EXPECT_EQ(Connect(), thirdConnects ? 0 : 0x1384);
        // The ladder: connect once, stop and start and connect again, then stop, delete,
        // re-create, start and connect a third time; every rung after a refusal begins from the
        // failure.
        Steps want = Join({{"Query=4", "Query=4", "connect:24000", "Query=4"}, kStopSteps, kStartSteps,
                           {"connect:24000"}, kStopSteps, {"ControlService", "DeleteService"},
                           {"FileExists", "CreateService"}, kStartSteps, {"connect:24000"}});
        EXPECT_EQ(fresh.Steps(), want);
        // One connect-side line per refused attempt: two when the third attempt connects, three
        // when it is refused too.
        std::vector<std::string> texts(thirdConnects ? 2 : 3, T_CONNECT_SIDE("0x6f", "24000"));
        auto errors = mark.Since();
        EXPECT_EQ(Texts(errors), texts);
        for (const auto& e : errors) {
            EXPECT_EQ(e.module, 0u);
            EXPECT_EQ(e.number, 0x6Fu);
        }
        EXPECT_EQ(fresh.opened, fresh.closed);
        EXPECT_EQ(State().connected, thirdConnects);
    }
}

TEST_F(SvcLadder, PausedWhenTheFirstAttemptFails) {
    fake_.connectErrors = {ECONNREFUSED};
    // Two running states let the first connect happen; the refusal is followed by a state of 7, on
    // which the client gives up with 0x1313 without any stop or start.
    fake_.queries = {4, 4, 7, 7};
    LogMark mark;
    EXPECT_EQ(Connect(), 0x1313);
    EXPECT_EQ(fake_.Steps(), (Steps{"Query=4", "Query=4", "connect:24000", "Query=7", "Query=7"}));
    EXPECT_EQ(Texts(mark.Since()), (std::vector<std::string>{T_CONNECT_SIDE("0x6f", "24000")}));
    EXPECT_EQ(fake_.opened, fake_.closed);
}

TEST_F(SvcLadder, StoppedWhenTheFirstAttemptFailsIsStartedAgain) {
    fake_.connectErrors = {ECONNREFUSED};
    // The scripted stopped state after the refusal sends the client straight to a start, without a
    // stop; the start sequence then reads the model state, also stopped.
    fake_.queries = {4, 4, 1};
    fake_.state = plat::kSvcStopped;
    EXPECT_EQ(Connect(), 0);
    EXPECT_EQ(fake_.Steps(), Join({{"Query=4", "Query=4", "connect:24000", "Query=1"}, kStartSteps,
                                   {"connect:24000"}}));
}

TEST_F(SvcLadder, StartPendingAtTheBeginning) {
    fake_.state = plat::kSvcStartPending;
    LogMark mark;
    EXPECT_EQ(Connect(), 0x1313);
    // A start-pending service is queried three times and neither started nor connected; the result
    // is 0x1313 with nothing logged.
    EXPECT_EQ(fake_.Steps(), (Steps{"Query=2", "Query=2", "Query=2"}));
    EXPECT_TRUE(mark.Since().empty());
    EXPECT_EQ(fake_.opened, fake_.closed);
}

TEST_F(SvcLadder, NeverReachingRunningGivesUpAfterTheBound) {
    // The bound of 1000 ms with 20 ms pauses gives 50 pauses and so 51 start-pending queries after
    // StartService.
    setenv("TKX_SVC_STATE_TIMEOUT_MS", "1000", 1);
    fake_.state = plat::kSvcStopped;
    fake_.reachesRunning = false;
    LogMark mark;
    EXPECT_EQ(Connect(), 0x1313);
    EXPECT_TRUE(mark.Since().empty());
    auto steps = fake_.Steps();
    ASSERT_GE(steps.size(), 4u);
    // The first three steps are stopped queries; the fourth must be the single start, with no
    // second StartService during the wait.
    EXPECT_EQ(steps[3], "StartService");
    // 20 ms between polls: the fake clock counts the pauses.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Query=2"), 51);
    EXPECT_EQ(fake_.opened, fake_.closed);
}

TEST_F(SvcLadder, ServiceManagerFailures) {
    struct Case {
        const char* what;
        void (*setup)(Fake&);
        int32_t result;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"manager not opened",
         [](Fake& f) { f.managerError = plat::kScErrAccessDenied; }, 0x1311,
         {T_OPEN_MANAGER("0x5"), T_OPEN_MANAGER("0x5")}},
        {"not created",
         [](Fake& f) {
             f.installed = false;
             f.createError = plat::kScErrAccessDenied;
         },
         0x1311, {T_OPEN_SERVICE("0x424"), T_CREATE_SERVICE("0x5")}},
        {"not started",
         [](Fake& f) {
             f.state = plat::kSvcStopped;
             // The start error 193 appears in the line as 0xc1, the same number in hex.
             f.startError = 193;
         },
         0x1313, {T_START_SERVICE("0xc1")}},
        {"stop refused",
         [](Fake& f) {
             f.connectErrors = {ECONNREFUSED};
             f.stopError = plat::kScErrAccessDenied;
         },
         0x1314, {T_CONNECT_SIDE("0x6f", "24000"), T_CONTROL_SERVICE("0x5")}},
        {"not deleted",
         [](Fake& f) {
             f.connectErrors = {ECONNREFUSED, ECONNREFUSED};
             // Both refusals lead to the reinstall rung, whose failed delete ends the ladder with
             // 0x1312 before any create.
             f.deleteError = plat::kScErrMarkedForDelete;
         },
         0x1312,
         {T_CONNECT_SIDE("0x6f", "24000"), T_CONNECT_SIDE("0x6f", "24000"), T_DELETE_SERVICE("0x430")}},
    };
    for (const auto& c : cases) {
        Fake fresh;
        c.setup(fresh);
        g = &fresh;
        LogMark mark;
        EXPECT_EQ(Connect(), c.result) << c.what;
        EXPECT_EQ(Texts(mark.Since()), c.messages) << c.what;
        EXPECT_EQ(fresh.opened, fresh.closed) << c.what;
    }
}

TEST_F(SvcLadder, PortFromTheRegistry) {
    struct Case {
        const char* what;
        int regOpenError, regQueryError;
        const char* value;
        std::vector<std::string> connects;  // attempts actually made
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"a port", 0, 0, "24000", {"connect:24000", "connect:24000", "connect:24000"},
         {T_CONNECT_SIDE("0x6f", "24000"), T_CONNECT_SIDE("0x6f", "24000"), T_CONNECT_SIDE("0x6f", "24000")}},
        {"blanks, sign and trailing text", 0, 0, "  +24001xyz", {"connect:24001", "connect:24001", "connect:24001"},
         {T_CONNECT_SIDE("0x6f", "24001"), T_CONNECT_SIDE("0x6f", "24001"), T_CONNECT_SIDE("0x6f", "24001")}},
        {"23800 is not low", 0, 0, "23800", {"connect:23800", "connect:23800", "connect:23800"},
         {T_CONNECT_SIDE("0x6f", "23800"), T_CONNECT_SIDE("0x6f", "23800"), T_CONNECT_SIDE("0x6f", "23800")}},
        {"23799 is low", 0, 0, "23799", {"connect:23799", "connect:23799", "connect:23799"},
         {T_CONNECT_SIDE("0x6f", "23799"), T_LOW_PORT("23799"), T_CONNECT_SIDE("0x6f", "23799"),
          T_LOW_PORT("23799"), T_CONNECT_SIDE("0x6f", "23799")}},
        {"low port", 0, 0, "8080", {"connect:8080", "connect:8080", "connect:8080"},
         {T_CONNECT_SIDE("0x6f", "8080"), T_LOW_PORT("8080"), T_CONNECT_SIDE("0x6f", "8080"), T_LOW_PORT("8080"),
          T_CONNECT_SIDE("0x6f", "8080")}},
        {"no key", plat::kRegNotFound, 0, "", {},
         {T_CONNECT_SIDE("0x63", "-1"), T_LOW_PORT("-1"), T_CONNECT_SIDE("0x63", "-1"), T_LOW_PORT("-1"),
          T_CONNECT_SIDE("0x63", "-1")}},
        {"value unreadable", 0, plat::kRegNotFound, "", {},
         {T_QUERY_VALUE("0x2"), T_CONNECT_SIDE("0x63", "2"), T_QUERY_VALUE("0x2"), T_LOW_PORT("2"),
          T_CONNECT_SIDE("0x63", "2"), T_QUERY_VALUE("0x2"), T_LOW_PORT("2"), T_CONNECT_SIDE("0x63", "2")}},
        {"not a port", 0, 0, "99999", {},
         {T_CONNECT_SIDE("0x63", "99999"), T_CONNECT_SIDE("0x63", "99999"), T_CONNECT_SIDE("0x63", "99999")}},
        {"no digits", 0, 0, "port", {},
         {T_CONNECT_SIDE("0x63", "0"), T_LOW_PORT("0"), T_CONNECT_SIDE("0x63", "0"), T_LOW_PORT("0"),
          T_CONNECT_SIDE("0x63", "0")}},
        {"huge", 0, 0, "-99999999999", {},
         {T_CONNECT_SIDE("0x63", "-2147483648"), T_LOW_PORT("-2147483648"), T_CONNECT_SIDE("0x63", "-2147483648"),
          T_LOW_PORT("-2147483648"), T_CONNECT_SIDE("0x63", "-2147483648")}},
    };
    for (const auto& c : cases) {
        Fake fresh;
        fresh.regOpenError = c.regOpenError;
        fresh.regQueryError = c.regQueryError;
        fresh.portValue = c.value;
        // Three refusals make every case run all three attempts, so the registry is read and
        // logged once per attempt.
        fresh.connectErrors = {ECONNREFUSED, ECONNREFUSED, ECONNREFUSED};
        g = &fresh;
        LogMark mark;
        EXPECT_EQ(Connect(), 0x1384) << c.what;
        std::vector<std::string> connects;
        for (const auto& s : fresh.calls) {
            if (s.rfind("connect:", 0) == 0) connects.push_back(s);
        }
        // Only ports the client accepts produce connect calls; for a missing key, an unreadable
        // value, 99999, no digits or an overflow, no connect is made and the failure is logged
        // with 0x63.
        EXPECT_EQ(connects, c.connects) << c.what;
        // A port below 23800, including -1, 0 and 2, adds a low-port line between attempts but not
        // after the last; 99999 is not low and adds none. The overflowing value saturates to
        // -2147483648.
        EXPECT_EQ(Texts(mark.Since()), c.messages) << c.what;
    }
}

TEST_F(SvcLadder, ThePortMessageSplitsThePort) {
    fake_.portValue = "8080";
    // Only the first connect is refused, so the second attempt connects and exactly two lines are
    // logged: the refusal and the low-port line.
    fake_.connectErrors = {ECONNREFUSED};
    LogMark mark;
    EXPECT_EQ(Connect(), 0);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 2u);
    // The low-port line carries the port itself split like a code: 8080 is 0x1F90, so module 31
    // and number 144.
    EXPECT_EQ(errors[1].module, 8080u >> 8);
    EXPECT_EQ(errors[1].number, 8080u & 0xFF);

    // The port -1 of a missing key: module 0xFFFF, number 0xFF.
    Fake fresh;
    fresh.regOpenError = plat::kRegNotFound;
    fresh.connectErrors = {ECONNREFUSED, ECONNREFUSED, ECONNREFUSED};
    g = &fresh;
    LogMark noKey;
    EXPECT_EQ(Connect(), 0x1384);
    errors = noKey.Since();
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[1].text, T_LOW_PORT("-1"));
    // Port -1 is all ones, so the split gives module 0xFFFF and number 0xFF.
    EXPECT_EQ(errors[1].module, 0xFFFFu);
    EXPECT_EQ(errors[1].number, 0xFFu);
}

// ---- The exports over the scripted system ---------------------------------

TEST_F(SvcLadder, SocketLibraryFailure) {
    fake_.netStartupError = 10091;
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0x1381);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 2u);
    // The startup error 10091 is 0x276b, split into module 0x27 and number 0x6B; the initialize
    // line then carries its own result 0x1381 as 0x13 and 0x81.
    EXPECT_EQ(errors[0].text, T_WINSOCK("0x276b"));
    EXPECT_EQ(errors[0].module, 0x27u);
    EXPECT_EQ(errors[0].number, 0x6Bu);
    EXPECT_EQ(errors[1].text, T_INITIALIZE("0x1381"));
    EXPECT_EQ(errors[1].module, 0x13u);
    EXPECT_EQ(errors[1].number, 0x81u);
    // No WSACleanup follows a failed startup, and no connect or service call is made.
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"WSAStartup"}));
}

TEST_F(SvcLadder, InitializeSendsTheAttachAndFormsThePath) {
    ASSERT_EQ(VSC_Initialize(), 0);
    ASSERT_EQ(fake_.sent.size(), 1u);
    const Message& m = fake_.sent[0];
    EXPECT_EQ(Get16(&m[kReqCommand]), 0x400);
    // The attach carries one parameter, value 1, followed by the value the fake's last platform
    // function returns.
    EXPECT_EQ(Get16(&m[kReqParamLength]), 1);
    EXPECT_EQ(Get32(&m[kReqData]), 1u);
    EXPECT_EQ(Get32(&m[kReqData + 4]), 4242u);
    EXPECT_EQ(State().exePath, "C:\\ProgramData\\Dervan.Server\\Debug\\DervanServer.exe");
    EXPECT_EQ(VSC_Exit(), 0);
    // The detach sent by Exit carries value 0 and no parameter but the same 4242.
    EXPECT_EQ(Get32(&fake_.sent[1][kReqData]), 0u);
    EXPECT_EQ(Get16(&fake_.sent[1][kReqParamLength]), 0);
    EXPECT_EQ(Get32(&fake_.sent[1][kReqData + 4]), 4242u);
    EXPECT_EQ(fake_.calls.back(), "WSACleanup");
    State().exePath.clear();
    // With the path cleared, Initialize forms it again from the programdata variable and the
    // executable suffix.
    ASSERT_EQ(VSC_Initialize(), 0);
    EXPECT_EQ(State().exePath, "C:\\ProgramData\\Dervan.Server\\Debug\\DervanServer.exe");
}

TEST_F(SvcLadder, FailedAttachReleasesEverything) {
    // The core answers the attach with result 5, which Initialize returns as it is after closing
    // the socket and the socket library.
    fake_.core.AddFaults({{tkx::dervan::FaultKind::Result, 5}});
    EXPECT_EQ(VSC_Initialize(), 5);
    EXPECT_FALSE(State().connected);
    Steps tail(fake_.calls.end() - 2, fake_.calls.end());
    EXPECT_EQ(tail, (Steps{"closesocket", "WSACleanup"}));
    int32_t count;
    // After a failed attach the client is detached, so reads fail with 0x1383 without touching the
    // network.
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1383);
}

TEST_F(SvcLadder, ExitWhoseDetachCannotBeSentStillCloses) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.sends = {{plat::NetStatus::Failed, EBADF}};
    LogMark mark;
    // The detach cannot be sent, yet Exit still closes the socket and the socket library and
    // returns 0x1393.
    EXPECT_EQ(VSC_Exit(), 0x1393);
    Steps tail(fake_.calls.end() - 3, fake_.calls.end());
    EXPECT_EQ(tail, (Steps{"send", "closesocket", "WSACleanup"}));
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    // EBADF appears in the text in hex, while module and number come from the result 0x1393, not
    // from the errno.
    EXPECT_EQ(errors[0].text, T_SEND("0x9"));
    EXPECT_EQ(errors[0].module, 0x13u);
    EXPECT_EQ(errors[0].number, 0x93u);
    EXPECT_EQ(VSC_Exit(), 0x1383);
}

// A detach on a connection the service has closed never installs or starts a
// service: with the service stopped it fails as a send does; a service that
// runs (it closed the connection while idle) is connected to again.
TEST_F(SvcLadder, ADetachOnAResetConnectionStartsNoService) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.calls.clear();
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}};
    fake_.state = plat::kSvcStopped;
    LogMark mark;
    EXPECT_EQ(VSC_Exit(), 0x1393);
    // A stopped service is queried once and left stopped; the result and line are those of a
    // failed send, with ECONNRESET shown as 0x68.
    EXPECT_EQ(fake_.Steps(), (Steps{"send", "Query=1", "closesocket", "WSACleanup"}));
    EXPECT_EQ(Texts(mark.Since()), (std::vector<std::string>{T_SEND("0x68")}));
    EXPECT_EQ(VSC_Exit(), 0x1383);

    fake_.state = plat::kSvcRunning;
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.calls.clear();
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}};
    LogMark again;
    EXPECT_EQ(VSC_Exit(), 0);
    // A running service is connected to again and the detach is resent and answered, so Exit
    // returns 0 and logs nothing.
    EXPECT_EQ(fake_.Steps(), (Steps{"send", "Query=4", "closesocket", "connect:24000", "send", "recv",
                                    "closesocket", "WSACleanup"}));
    EXPECT_TRUE(again.Since().empty());
}

TEST_F(SvcLadder, ResetSendReconnectsAndResendsTheSameRequest) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.calls.clear();
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}};
    int32_t count = -1;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 0);
    // One reset send leads to two running queries, closing the old socket, one new connect and a
    // resend that is answered.
    EXPECT_EQ(fake_.Steps(), (Steps{"send", "Query=4", "Query=4", "closesocket", "connect:24000", "send", "recv"}));
    ASSERT_EQ(fake_.sent.size(), 2u) << "the reset send never arrived; the resend did";
    EXPECT_EQ(Get16(&fake_.sent[1][kReqCommand]), 0x401) << "no new attach";
    // sent[0] is the attach from Initialize; the resend's sequence follows it by one, so the lost
    // send and the resend share one sequence number.
    EXPECT_EQ(Get32(&fake_.sent[1][kReqSeq]), Get32(&fake_.sent[0][kReqSeq]) + 1);
}

TEST_F(SvcLadder, FailedReconnectionLeavesTheClientDetached) {
    for (bool countRead : {true, false}) {
        Fake fresh;
        g = &fresh;
        ASSERT_EQ(VSC_Initialize(), 0);
        fresh.sends = {{plat::NetStatus::Reset, ECONNRESET}};
        // The reconnection after the reset meets three refusals, so the read returns 0x1384.
        fresh.connectErrors = {ECONNREFUSED, ECONNREFUSED, ECONNREFUSED};
        LogMark mark;
        int32_t count = 0;
        CardInfo info{};
        EXPECT_EQ(countRead ? VSC_ReadCardCount(&count) : VSC_ReadCardInfo(1, &info), 0x1384);
        auto errors = mark.Since();
        // Both reads log the three refusals; only the count read adds a reconnection-failure line,
        // carrying module 0x13 and number 0x84.
        ASSERT_EQ(errors.size(), countRead ? 4u : 3u);
        if (countRead) {
            EXPECT_EQ(errors[3].text, T_CONNECT_MODULE("0x1384"));
            EXPECT_EQ(errors[3].module, 0x13u);
            EXPECT_EQ(errors[3].number, 0x84u);
        }
        EXPECT_EQ(fresh.calls.back(), "WSACleanup") << "nothing is held while detached";
        // Once detached, every export fails with 0x1383 until a new Initialize attaches again.
        EXPECT_EQ(VSC_ReadCardCount(&count), 0x1383);
        EXPECT_EQ(VSC_ReadServerVersion(0, nullptr, 0, nullptr, 0), 0x1383);
        LogMark exitMark;
        EXPECT_EQ(VSC_Exit(), 0x1383);
        EXPECT_EQ(Texts(exitMark.Since()), (std::vector<std::string>{T_EXIT("0x1383")}));
        fresh.connectErrors.clear();
        // With connects allowed again, a new attach and detach succeed on the same fake.
        EXPECT_EQ(VSC_Initialize(), 0);
        EXPECT_EQ(VSC_Exit(), 0);
    }
}

TEST_F(SvcLadder, ReconnectionThatCannotStartTheServiceClosesTheOldSocket) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}};
    fake_.state = plat::kSvcStopped;
    fake_.startError = plat::kScErrAccessDenied;
    fake_.calls.clear();
    CardInfo info{};
    // The reconnection cannot start the stopped service, so the read returns the ladder's 0x1313
    // and the old socket is closed with the socket library.
    EXPECT_EQ(VSC_ReadCardInfo(1, &info), 0x1313);
    Steps tail(fake_.calls.end() - 2, fake_.calls.end());
    EXPECT_EQ(tail, (Steps{"closesocket", "WSACleanup"}));
    EXPECT_EQ(VSC_Exit(), 0x1383);
}

// The reconnection-failure line of the count reads prints the result of the
// reconnection and carries module 0x13 and number 0x84 whatever it is.
TEST_F(SvcLadder, TheReconnectionFailureLineKeepsItsModuleAndNumber) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}};
    fake_.state = plat::kSvcStopped;
    fake_.startError = plat::kScErrAccessDenied;
    LogMark mark;
    int32_t count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1313);
    const auto errors = mark.Since();
    ASSERT_FALSE(errors.empty());
    // The text shows the reconnection's result, 0x1313, while module and number stay 0x13 and
    // 0x84.
    EXPECT_EQ(errors.back().text, T_CONNECT_MODULE("0x1313"));
    EXPECT_EQ(errors.back().module, 0x13u);
    EXPECT_EQ(errors.back().number, 0x84u);
}

TEST_F(SvcLadder, SendFailureAfterReconnection) {
    ASSERT_EQ(VSC_Initialize(), 0);
    fake_.sends = {{plat::NetStatus::Reset, ECONNRESET}, {plat::NetStatus::Reset, EPIPE}};
    LogMark mark;
    int32_t count = 0;
    // The first reset is followed by a reconnection; the second reset, on the resend, is not
    // retried and ends the read with 0x1393, logging only the EPIPE send line.
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1393);
    EXPECT_EQ(Texts(mark.Since()), (std::vector<std::string>{T_SEND("0x20")}));
}

TEST_F(SvcLadder, AcceptedReplyWithAResultStillFills) {
    tkx::dervan::CardSet set;
    set.count = set.physicalCount = 3;
    set.cards = set.physicalCards = {CardInfo{}, CardInfo{}, CardInfo{}};
    // Card numbers start at 1, so this card is the one ReadCardInfo(2) returns.
    set.cards[1].physicalNo = 9;
    fake_.core.SetCards(set);
    ASSERT_EQ(VSC_Initialize(), 0);
    // Two faults make both following replies carry result 7 while still holding the card data.
    fake_.core.AddFaults({{tkx::dervan::FaultKind::Result, 7}, {tkx::dervan::FaultKind::Result, 7}});
    int32_t count = 0;
    // The read returns the reply's result 7, but the count from the reply is still filled in.
    EXPECT_EQ(VSC_ReadCardCount(&count), 7);
    EXPECT_EQ(count, 3);
    CardInfo info{};
    EXPECT_EQ(VSC_ReadCardInfo(2, &info), 7);
    EXPECT_EQ(info.physicalNo, 9);
}

}  // namespace
