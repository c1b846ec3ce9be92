// The service manager stand-in. Each installed service is a record in the kit
// folder (svc/<name>.svc); starting it runs its executable as a background
// process with the environment a service manager gives (a fixed PATH, the
// kit folder TKX_HOME, TKX_SERVICE_NAME naming the service, and the few kit
// settings the service reads). The service reports "running" itself
// (ScReportState) once it serves; a service whose process is gone reads as
// stopped. Errors are the Windows numbers below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tkx::platform {

using ScHandle = intptr_t;  // 0: none

// Service states.
constexpr uint32_t kSvcStopped = 1;
constexpr uint32_t kSvcStartPending = 2;
constexpr uint32_t kSvcStopPending = 3;
constexpr uint32_t kSvcRunning = 4;
constexpr uint32_t kSvcContinuePending = 5;
constexpr uint32_t kSvcPausePending = 6;
constexpr uint32_t kSvcPaused = 7;

// Errors.
constexpr int kScErrFileNotFound = 2;
constexpr int kScErrAccessDenied = 5;
constexpr int kScErrInvalidHandle = 6;
constexpr int kScErrInvalidName = 123;
constexpr int kScErrBadExeFormat = 193;
constexpr int kScErrAlreadyRunning = 1056;
constexpr int kScErrDoesNotExist = 1060;
constexpr int kScErrNotActive = 1062;
constexpr int kScErrMarkedForDelete = 1072;
constexpr int kScErrExists = 1073;

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string path;  // as given (backslashes allowed); translated when used
    std::string account;
    uint32_t serviceType = 0x10;  // own process
    uint32_t startType = 2;       // automatic
    uint32_t errorControl = 1;    // normal
};

ScHandle ScOpenManager(int* error);
ScHandle ScOpenService(ScHandle manager, std::string_view name, int* error);
// Fails with kScErrAccessDenied (or kScErrFileNotFound) unless the
// executable is safe to start (ScCheckExecutable).
ScHandle ScCreateService(ScHandle manager, const ServiceConfig& config, int* error);
bool ScQueryState(ScHandle service, uint32_t* state, int* error);
// Starts a stopped service: its state becomes start pending until the service
// reports running.
bool ScStart(ScHandle service, int* error);
// Asks a service that is not stopped to stop (a termination signal); *state
// receives the state after the request.
bool ScControlStop(ScHandle service, uint32_t* state, int* error);
// Marks the service for deletion; the record goes once its process is gone.
bool ScDelete(ScHandle service, int* error);
void ScClose(ScHandle handle);

// The manager starts only an absolute path naming a regular file (not a link)
// owned by this user or by root, not writable by group or others, and
// executable; it runs with the caller's rights. 0 when safe, else the error.
int ScCheckExecutable(std::string_view path);

// ScCheckExecutable's reason in words ("does not exist", "is writable by
// group or others", ...); empty when the executable is safe to start.
std::string ScExecutableProblem(std::string_view path);
// The service's own log (its standard output and error) in the kit folder,
// and its last non-empty line (empty when there is none).
std::string ScLogPath(std::string_view name);
std::string ScLastLogLine(std::string_view name);

// The executable the manager records for an installed service (as given
// when it was created), and the process that runs it (0 when none); false
// when the service is not installed.
bool ScRecordedProgram(std::string_view name, std::string* path, long* pid);

// For the service process: the name it was started under (empty when the
// manager did not start it) and the report of its state.
std::string ScOwnName();
bool ScReportState(uint32_t state);

// For tests and tools: makes every query of the service give state (0 ends
// the override); and ends the service's process (termination signal, a hard
// kill after timeoutMs) and removes its record. ScRemove is true when no
// process of the service is left.
bool ScForceState(std::string_view name, uint32_t state);
bool ScRemove(std::string_view name, uint32_t timeoutMs);

}  // namespace tkx::platform
