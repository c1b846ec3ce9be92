// The connection to the card service, and installing, starting, stopping and
// removing the service when it cannot be reached.
#include <cstdlib>
#include <cstring>

#include "client.h"

namespace tkx::svc {

namespace {

using platform::ScHandle;

// Each message is a printf-style format for LogSplit: the arguments after the code fill its %x and
// %d slots in order, so MSG_CONNECT_SIDE takes the error and then the port.
#define MSG_OPEN_MANAGER                                                                     \
    "\xE8\x8E\xB7\xE5\x8F\x96\xE6\x9C\x8D\xE5\x8A\xA1\xE6\x9D\x83\xE9\x99\x90\xE5\xA4\xB1\xE8" \
    "\xB4\xA5\xEF\xBC\x9BOpenSCManager\xEF\xBC\x9A{0x%x}"
#define MSG_OPEN_SERVICE                                                                       \
    "\xE6\x89\x93\xE5\xBC\x80Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x8F\xA5\xE6\x9F\x84\xE5" \
    "\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9BOpenServiceA\xEF\xBC\x9A{0x%x}"
#define MSG_CREATE_SERVICE                                                                     \
    "\xE5\xAE\x89\xE8\xA3\x85Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8" \
    "\xB4\xA5\xEF\xBC\x9B" "CreateServiceA\xEF\xBC\x9A{0x%x}"
#define MSG_DELETE_SERVICE                                                                     \
    "\xE5\x8D\xB8\xE8\xBD\xBDVantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8" \
    "\xB4\xA5\xEF\xBC\x9B" "DeleteService\xEF\xBC\x9A{0x%x}"
#define MSG_START_SERVICE                                                                      \
    "\xE5\x90\xAF\xE5\x8A\xA8Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8" \
    "\xB4\xA5\xEF\xBC\x9BStartServiceA\xEF\xBC\x9A{0x%x}"
#define MSG_QUERY_STATUS                                                                       \
    "\xE6\x9F\xA5\xE8\xAF\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE7\x8A\xB6\xE6" \
    "\x80\x81\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9BQueryServiceStatus\xEF\xBC\x9A{0x%x}"
#define MSG_CONTROL_SERVICE                                                                    \
    "\xE5\x81\x9C\xE6\xAD\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE5\xA4\xB1\xE8" \
    "\xB4\xA5\xEF\xBC\x9B" "ControlService\xEF\xBC\x9A{0x%x}"
#define MSG_QUERY_VALUE                                                                        \
    "\xE6\x9F\xA5\xE8\xAF\xA2Vantis Server\xE6\x9C\x8D\xE5\x8A\xA1\xE7\xAB\xAF\xE7\xAB\xAF\xE5" \
    "\x8F\xA3\xE5\x8F\xB7\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9BRegQueryValueExA\xEF\xBC\x9A{0x%x}"
#define MSG_CONNECT_SIDE                                                      \
    "failed to connect Vantis_Server Server side\xEF\xBC\x9B" "connect\xEF\xBC\x9A{0x%x}" \
    "\xEF\xBC\x9BServer side port\xEF\xBC\x9A{%d}"
#define MSG_LOW_PORT \
    "failed to query Vantis_Server Server commumication port\xEF\xBC\x9BRegQueryPortValue\xEF\xBC\x9A{%d}"

constexpr uint32_t kPollPauseMs = 20;

// The service manager and the service opened together; closed once on every
// path.
class ServiceHandles {
public:
    // The service handle is closed before the manager it was opened from; a handle still zero was
    // never opened and is skipped.
    ~ServiceHandles() {
        if (service_ != 0) Plat().scClose(service_);
        if (manager_ != 0) Plat().scClose(manager_);
    }
    bool OpenManager() {
        int error = 0;
        manager_ = Plat().scOpenManager(&error);
        if (manager_ == 0) LogSplit(static_cast<uint32_t>(error), MSG_OPEN_MANAGER, error);
        return manager_ != 0;
    }
    // Needs OpenManager to have succeeded first; Open runs the two in that order and stops at the
    // first failure.
    bool OpenService() {
        int error = 0;
        service_ = Plat().scOpenService(manager_, kServiceName, &error);
        if (service_ == 0) LogSplit(static_cast<uint32_t>(error), MSG_OPEN_SERVICE, error);
        return service_ != 0;
    }
    bool Open() { return OpenManager() && OpenService(); }
    // The state, or 0 after a failed query (logged).
    uint32_t Query() {
        uint32_t state = 0;
        int error = 0;
        if (!Plat().scQueryState(service_, &state, &error)) {
            LogSplit(static_cast<uint32_t>(error), MSG_QUERY_STATUS, error);
            // Zero doubles as the failure value, so callers treat a state of 0 as not known.
            return 0;
        }
        return state;
    }
    ScHandle manager() const { return manager_; }
    ScHandle service() const { return service_; }

private:
    ScHandle manager_ = 0;
    ScHandle service_ = 0;
};

// Polls the state until it is want, pausing between polls, up to the bound.
bool WaitForState(ServiceHandles& h, uint32_t want) {
    // The deadline is taken once, so time spent in queries counts toward the bound, and the state
    // is queried at least once even when the bound has already passed.
    uint64_t deadline = Plat().monotonicMs() + StateTimeoutMs();
    while (true) {
        uint32_t state = h.Query();
        if (state == 0) return false;
        if (state == want) return true;
        // A service that fell back to stopped while starting has ended: it
        // never reaches running, so the wait ends here.
        if (want == platform::kSvcRunning && state == platform::kSvcStopped) return false;
        if (Plat().monotonicMs() >= deadline) return false;
        Plat().sleepMs(kPollPauseMs);
    }
}

// One connection attempt; replaces the client's socket. A number that is not
// a port is not tried. *error receives the socket error.
bool TryConnect(int32_t port, bool isPort, int* error) {
    ClientState& st = State();
    // The old socket is closed first, so a failed attempt leaves the client with no socket rather
    // than a stale one.
    if (st.socket != platform::kInvalidSocket) {
        Plat().close(st.socket);
        st.socket = platform::kInvalidSocket;
    }
    // A registry number outside 1 to 65535 gets the platform's no-port error without any connect
    // call.
    if (!isPort) {
        *error = platform::NetErrorNoPort();
        return false;
    }
    st.socket = Plat().connect(port, ReplyTimeoutMs(), error);
    if (st.socket == platform::kInvalidSocket) return false;
    st.connected = true;
    return true;
}

void LogConnectFailed(int error, int32_t port) {
    LogSplit(static_cast<uint32_t>(error), MSG_CONNECT_SIDE, error, port);
}

// The second and third attempts report a low port before they connect.
bool LaterAttempt(int* error, int32_t* port) {
    // The port is read again because the service was restarted or reinstalled before this attempt
    // and may have written a new one.
    bool isPort = false;
    *port = RegQueryPortValue(&isPort);
    if (*port < kLowPort) LogSplit(static_cast<uint32_t>(*port), MSG_LOW_PORT, *port);
    return TryConnect(*port, isPort, error);
}

// Stop control, then delete; 0x1312 on a failure.
int32_t RemoveService() {
    ServiceHandles h;
    if (!h.Open()) return kErrRemove;
    uint32_t ignored = 0;
    int error = 0;
    // The stop result is not checked, so deletion is tried whether or not the service was running.
    Plat().scControlStop(h.service(), &ignored, &error);
    if (!Plat().scDelete(h.service(), &error)) {
        LogSplit(static_cast<uint32_t>(error), MSG_DELETE_SERVICE, error);
        return kErrRemove;
    }
    return 0;
}

}  // namespace

int32_t RegQueryPortValue(bool* isPort) {
    *isPort = false;
    platform::RegKey key = 0;
    // Open failure returns -1 and a failed value query returns the registry error itself; either
    // way *isPort stays false, so callers never connect to these numbers.
    if (Plat().regOpenKey(kPortKey, &key) != platform::kRegOk) return -1;
    char buffer[64] = {};
    uint32_t size = sizeof buffer - 1;  // the text always ends within the buffer
    int error = Plat().regQueryValue(key, kPortValue, buffer, &size);
    Plat().regCloseKey(key);
    if (error != platform::kRegOk) {
        LogSplit(static_cast<uint32_t>(error), MSG_QUERY_VALUE, error);
        return error;
    }
    // A decimal number at the start: blanks and a sign allowed, 0 without
    // digits; clamped so that no value overflows.
    const char* p = buffer;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        digits = true;
        // Digits are added only while the value is below 2^31, so it grows at most one digit past
        // the int32 range and int64 never overflows.
        if (value < 0x80000000LL) value = value * 10 + (*p - '0');
        ++p;
    }
    // Example: "99999999999" stops growing at 9999999999 and is clamped to 2147483647, or
    // -2147483648 with a leading minus. "  +8080" gives 8080, a port; "-5" gives -5, not a port;
    // text without digits gives 0, not a port.
    if (value > 0x7FFFFFFFLL) value = negative ? 0x80000000LL : 0x7FFFFFFFLL;
    int32_t port = static_cast<int32_t>(negative ? -value : value);
    *isPort = digits && port >= 1 && port <= 65535;
    return port;
}

uint32_t QueryServerServiceState() {
    ServiceHandles h;
    // Zero when the service manager or the service cannot be opened, which ConnectServer takes as
    // a service still to install.
    if (!h.Open()) return 0;
    return h.Query();
}

bool InstallServerService() {
    ServiceHandles h;
    // Only the manager is opened, since the service does not exist yet.
    if (!h.OpenManager()) return false;
    const std::string& path = State().exePath;
    if (!Plat().fileExists(path)) return false;  // (an empty path does not exist)
    platform::ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceName;
    config.path = path;
    config.account = "LocalSystem";
    int error = 0;
    ScHandle service = Plat().scCreateService(h.manager(), config, &error);
    if (service == 0) {
        LogSplit(static_cast<uint32_t>(error), MSG_CREATE_SERVICE, error);
        return false;
    }
    // The new service is left stopped and its handle closed; StartServerService opens it again by
    // name.
    Plat().scClose(service);
    return true;
}

bool StartServerService() {
    ServiceHandles h;
    if (!h.Open()) return false;
    // Only a stopped service is started; any other state, running included, returns false without
    // a start request.
    if (h.Query() != platform::kSvcStopped) return false;
    int error = 0;
    if (!Plat().scStart(h.service(), &error)) {
        LogSplit(static_cast<uint32_t>(error), MSG_START_SERVICE, error);
        return false;
    }
    // Success also needs the service to reach running within the wait; one that falls back to
    // stopped fails here.
    return WaitForState(h, platform::kSvcRunning);
}

bool StopServerService() {
    ServiceHandles h;
    if (!h.Open()) return false;
    // Only a running service is stopped, and the wait then needs it to reach stopped within the
    // bound.
    if (h.Query() != platform::kSvcRunning) return false;
    uint32_t state = 0;
    int error = 0;
    if (!Plat().scControlStop(h.service(), &state, &error)) {
        LogSplit(static_cast<uint32_t>(error), MSG_CONTROL_SERVICE, error);
        return false;
    }
    return WaitForState(h, platform::kSvcStopped);
}

// One connection attempt to a service already running, with no install, no start and no log of a
// failed connect.
bool ReconnectRunning() {
    if (QueryServerServiceState() != platform::kSvcRunning) return false;
    int error = 0;
    bool isPort = false;
    int32_t port = RegQueryPortValue(&isPort);
    return TryConnect(port, isPort, &error);
}

// Escalates through three attempts: make sure the service is installed and running, then connect;
// on failure restart it and connect with a freshly read port; on failure again stop, remove,
// reinstall and start it, then connect once more. Each failed attempt logs its error and port, and
// a failed service step returns its own code at once.
int32_t ConnectServer() {
    // A state of 0 means the service could not be opened or queried, so it is installed; the state
    // is queried again afterwards because installing leaves it stopped.
    if (QueryServerServiceState() == 0 && !InstallServerService()) return kErrStampOrInstall;
    if (QueryServerServiceState() != platform::kSvcRunning && !StartServerService()) return kErrStart;

    int error = 0;
    bool isPort = false;
    int32_t port = RegQueryPortValue(&isPort);
    if (TryConnect(port, isPort, &error)) return 0;
    LogConnectFailed(error, port);

    uint32_t state = QueryServerServiceState();
    // A stopped or paused service is started and a running one restarted; in any other state the
    // second attempt follows directly.
    if (state == platform::kSvcStopped || state == platform::kSvcPaused) {
        if (!StartServerService()) return kErrStart;
    } else if (state == platform::kSvcRunning) {
        if (!StopServerService()) return kErrStop;
        if (!StartServerService()) return kErrStart;
    }

    if (LaterAttempt(&error, &port)) return 0;
    LogConnectFailed(error, port);

    // Requires the service to be running, since StopServerService fails in any other state.
    if (!StopServerService()) return kErrStop;
    if (int32_t r = RemoveService(); r != 0) return r;
    if (!InstallServerService()) return kErrStampOrInstall;
    if (!StartServerService()) return kErrStart;

    if (LaterAttempt(&error, &port)) return 0;
    LogConnectFailed(error, port);
    return kErrNoConnection;
}

}  // namespace tkx::svc
