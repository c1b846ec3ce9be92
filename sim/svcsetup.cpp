/*
 * Sets up the kit folder's card service through the platform's service-manager wrappers and its
 * registry file. PrepareServicePort stores a free TCP port under the registry value that
 * ServicePort reads back. StartService calls it first. When the manager does not know the service,
 * StartService installs it from the program-data folder, then starts it and polls its state until
 * it runs, stops or times out. State opens and closes its own handles on each call, so any
 * function may query it at any point. StopService removes the service, and ServiceStatus gathers
 * the state, recorded executable, port and log into one text.
 */
#include "svcsetup.h"

#include <cstdint>
#include <cstdlib>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"

namespace tkx::sim {

namespace {

using namespace tkx::platform;

constexpr const char* kService = "DervanServer";
constexpr const char* kPortKey = "SOFTWARE\\WOW6432Node\\DervanServer";
constexpr const char* kPortValue = "ServicePort";
constexpr const char* kExeSuffix = "\\Dervan.Server\\Debug\\DervanServer.exe";
// How long StartService polls for the running state; it polls every 20 ms, so there are at most
// about 500 polls.
constexpr uint32_t kStartWaitMs = 10000;

// Empty when the program-data folder is unknown, which StartService and ServiceStatus report as
// "no executable"; otherwise the fixed suffix is appended to the folder.
std::string ExePath() {
    std::string folder = ProgramDataFolder();
    return folder.empty() ? std::string() : folder + kExeSuffix;
}

// The service's state, or 0 when it is not installed.
uint32_t State() {
    int error = 0;
    ScHandle m = ScOpenManager(&error);
    ScHandle s = m ? ScOpenService(m, kService, &error) : 0;
    uint32_t state = 0;
    // A failed open or query gives 0, the same value as "not installed"; the handles are closed
    // innermost first.
    if (s == 0 || !ScQueryState(s, &state, &error)) state = 0;
    if (s) ScClose(s);
    if (m) ScClose(m);
    return state;
}

// Any value outside the listed states reads as "not installed", including the 0 that State returns
// for a missing service.
const char* StateName(uint32_t state) {
    switch (state) {
        case kSvcStopped: return "stopped";
        case kSvcStartPending: return "start pending";
        case kSvcStopPending: return "stop pending";
        case kSvcRunning: return "running";
        case kSvcContinuePending: return "continue pending";
        case kSvcPausePending: return "pause pending";
        case kSvcPaused: return "paused";
        default: return "not installed";
    }
}

}  // namespace

// On failure *port carries the reason: the registry file's own problem when it reports one, else
// that the file has no such key.
bool ServicePort(std::string* port) {
    RegKey key = 0;
    if (RegOpenKey(kPortKey, &key) != kRegOk) {
        std::string problem = RegFileProblem();
        *port = problem.empty() ? "none in " + RegFilePath() : RegFilePath() + ": " + problem;
        return false;
    }
    char buffer[64] = {};
    // One byte less than the zeroed buffer, so a value of up to 63 bytes stays NUL-terminated when
    // it is turned into a string.
    uint32_t size = sizeof buffer - 1;
    int r = RegQueryValue(key, kPortValue, buffer, &size);
    RegCloseKey(key);
    *port = r == kRegOk ? std::string(buffer) : "no \"ServicePort\" in " + RegFilePath();
    return r == kRegOk;
}

namespace {

// Suffix for failure reports: empty when the log has no last line, else that line in quotes and
// parentheses.
std::string LastWords() {
    std::string last = ScLastLogLine(kService);
    return last.empty() ? std::string() : " (its log ends: \"" + last + "\")";
}

}  // namespace

std::string PrepareServicePort() {
    std::string port = std::to_string(TcpFindFreePort());
    // The free port is offered as the default and passed by pointer; the message reports whatever
    // port holds after the call.
    int r = RegSetDefault(kPortKey, kPortValue, &port);
    if (r != kRegOk) {
        std::string problem = RegFileProblem();
        return "no card service port: the registry file " + RegFilePath() + " " +
               (problem.empty() ? "cannot be written" : "is not used: " + problem);
    }
    return "card service port " + port + " (\"ServicePort\" in " + RegFilePath() + ")";
}

bool StartService(std::string* report) {
    std::string port = PrepareServicePort();
    // Read once before anything else is done; 0 here is what decides whether the service is
    // created below.
    uint32_t state = State();
    if (state == kSvcRunning) {
        *report = "card service already running; " + port;
        return true;
    }
    int error = 0;
    ScHandle m = ScOpenManager(&error);
    if (m == 0) {
        *report = "card service: no service manager in the kit folder " + KitHome();
        return false;
    }
    std::string exe = ExePath();
    // Only a service the manager does not know (state 0) is created; one that is installed in any
    // other state is used as it stands.
    if (state == 0) {
        if (exe.empty()) {
            *report = "card service: no executable: \"programdata\" is not set and no installed kit was found";
            ScClose(m);
            return false;
        }
        ServiceConfig config;
        config.name = kService;
        config.displayName = kService;
        config.path = exe;
        config.account = "LocalSystem";
        ScHandle created = ScCreateService(m, config, &error);
        if (created == 0) {
            std::string problem = ScExecutableProblem(exe);
            *report = "card service: cannot install " + TranslatePath(exe) + ": " +
                      (problem.empty() ? "error " + std::to_string(error) : problem);
            ScClose(m);
            return false;
        }
        ScClose(created);
    }
    ScHandle s = ScOpenService(m, kService, &error);
    // ScStart is called only when a fresh read says stopped; a service that is pending or paused
    // is left for the loop below to see reach running.
    bool ok = s != 0 && (State() != kSvcStopped || ScStart(s, &error));
    uint64_t deadline = MonotonicMs() + kStartWaitMs;
    // The loop ends with ok still true once the state is running, and ends with ok false on
    // stopped or at the deadline.
    while (ok && (state = State()) != kSvcRunning) {
        if (state == kSvcStopped || MonotonicMs() >= deadline) ok = false;
        else SleepMs(20);
    }
    if (s) ScClose(s);
    ScClose(m);
    *report = ok ? "card service running; " + port
                 : "card service did not start (state " + std::string(StateName(State())) + ")" + LastWords();
    return ok;
}

bool StopService() { return ScRemove(kService, 3000); }

std::string ServiceStatus() {
    std::string out = "card service " + std::string(kService) + ": " + StateName(State()) + "\n";
    // The executable the service manager recorded and starts, whoever
    // installed it (an application's own kit may differ from this tool's).
    std::string recorded;
    long pid = 0;
    // A pid of 0 or less is not shown; without a recorded program, the text names the path that
    // `service start` would install.
    if (ScRecordedProgram(kService, &recorded, &pid)) {
        out += "  executable: " + TranslatePath(recorded);
        if (pid > 0) out += " (process " + std::to_string(pid) + ")";
        out += "\n";
    } else {
        std::string exe = ExePath();
        out += "  executable: none installed; `tkxsim service start` installs " +
               (exe.empty() ? std::string("nothing (programdata not set, no installed kit found)")
                            : TranslatePath(exe)) + "\n";
    }
    std::string port;
    // The return value is not needed here: on failure port already holds the reason, and that
    // reason is shown as the port line.
    ServicePort(&port);
    out += "  port: " + port + "\n";
    out += "  log: " + ScLogPath(kService) + "\n";
    std::string last = ScLastLogLine(kService);
    if (!last.empty()) out += "  last log line: " + last + "\n";
    return out;
}

}  // namespace tkx::sim
