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
constexpr uint32_t kStartWaitMs = 10000;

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
    if (s == 0 || !ScQueryState(s, &state, &error)) state = 0;
    if (s) ScClose(s);
    if (m) ScClose(m);
    return state;
}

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

std::string PortText() {
    RegKey key = 0;
    if (RegOpenKey(kPortKey, &key) != kRegOk) {
        std::string problem = RegFileProblem();
        return problem.empty() ? "none" : "unreadable (" + RegFilePath() + ": " + problem + ")";
    }
    char buffer[64] = {};
    uint32_t size = sizeof buffer - 1;
    int r = RegQueryValue(key, kPortValue, buffer, &size);
    RegCloseKey(key);
    return r == kRegOk ? std::string(buffer) : std::string("none");
}

std::string LastWords() {
    std::string last = ScLastLogLine(kService);
    return last.empty() ? std::string() : " (its log ends: \"" + last + "\")";
}

}  // namespace

std::string PrepareServicePort() {
    std::string port = std::to_string(TcpFindFreePort());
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
    bool ok = s != 0 && (State() != kSvcStopped || ScStart(s, &error));
    uint64_t deadline = MonotonicMs() + kStartWaitMs;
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
    std::string exe = ExePath();
    std::string out = "card service " + std::string(kService) + ": " + StateName(State()) + "\n";
    out += "  executable: " + (exe.empty() ? std::string("(none: programdata not set, no installed kit found)")
                                            : TranslatePath(exe)) + "\n";
    out += "  port: " + PortText() + "\n";
    out += "  log: " + ScLogPath(kService) + "\n";
    std::string last = ScLastLogLine(kService);
    if (!last.empty()) out += "  last log line: " + last + "\n";
    return out;
}

}  // namespace tkx::sim
