/*
 * Wraps the platform's service, registry and file calls: each returns what the platform returned
 * and, on failure, logs a note on the cause through Note, which skips an identical text repeated
 * within five seconds. ScStart and ScQueryState share g_starting under g_lock. A successful start
 * records the service, and the next query that finds it past start-pending clears the record. When
 * that query finds the service fallen back to stopped, it adds a note with the service's last log
 * line.
 */
#include "notes.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "files.h"
#include "platform.h"
#include "tkx/quillog.h"

namespace tkx::svc::notes {

namespace {

constexpr const char* kKey = "SOFTWARE\\WOW6432Node\\DervanServer";
constexpr const char* kService = "DervanServer";

// Guards the repeat filter's two fields and g_starting.
platform::ForkFreeMutex g_lock;
std::string g_lastNote;
uint64_t g_lastNoteMs = 0;
// The service this process started last and has not yet seen running.
std::string g_starting;

}  // namespace

void Note(const std::string& text) {
    {
        std::lock_guard<platform::ForkFreeMutex> guard(g_lock);
        uint64_t now = platform::MonotonicMs();
        // The window runs from the last logged note: the same text at 1000 ms and 4000 ms logs
        // once, and at 6001 ms it logs again; a different text always logs.
        if (text == g_lastNote && now - g_lastNoteMs < 5000) return;
        g_lastNote = text;
        g_lastNoteMs = now;
    }
    std::string line = "card service: " + text;
    if (line.size() > 255) line.resize(255);
    LOG_SetLog(kNoteLevel, kNoteModule, 0, line.c_str(), static_cast<uint32_t>(line.size()));
}

std::string ProgramData(std::string_view name) { return platform::SystemVar(name); }

bool ExecutableExists(std::string_view path) {
    if (!path.empty() && platform::FileExists(path)) return true;
    // An empty path gets a note on the missing program-data folder; otherwise the note names the
    // path and whether it came from the programdata variable.
    if (path.empty()) {
        Note("no program-data folder: \"programdata\" is not set and no installed kit is beside the library "
             "(install the kit with cmake --install, or set programdata)");
    } else {
        std::string set = platform::EnvVar("programdata");
        Note("no service executable at " + platform::TranslatePath(path) +
             (set.empty() ? std::string(" (the installed kit's program-data folder)")
                          : " (from programdata=" + set + ")"));
    }
    return false;
}

int RegOpenKey(std::string_view path, platform::RegKey* key) {
    int r = platform::RegOpenKey(path, key);
    if (r == platform::kRegOk) return r;
    std::string file = platform::RegFilePath();
    std::string problem = platform::RegFileProblem();
    // A problem with the registry file itself is reported first; the not-found note that names
    // ServicePort is kept for the port key alone.
    if (!problem.empty()) {
        Note("registry file " + file + " is not read: " + problem + "; the service port cannot be known");
    } else if (r == platform::kRegNotFound && path == kKey) {
        Note("no key [" + std::string(kKey) + "] with \"ServicePort\" in the registry file " + file +
             " (tkxsim serve writes one)");
    } else {
        Note("registry file " + file + " cannot be opened (error " + std::to_string(r) + ")");
    }
    return r;
}

platform::ScHandle ScOpenManager(int* error) {
    platform::ScHandle h = platform::ScOpenManager(error);
    if (h == 0) {
        // The service manager keeps its records in the kit folder.
        const std::string refusal = platform::LastKitRefusal();
        // With a null error the note shows error 0.
        Note(refusal.empty() ? "the service manager cannot be opened (error " + std::to_string(error ? *error : 0) + ")"
                             : "the service manager cannot be opened: " + refusal);
    }
    return h;
}

platform::ScHandle ScCreateService(platform::ScHandle manager, const platform::ServiceConfig& config,
                                   int* error) {
    platform::ScHandle h = platform::ScCreateService(manager, config, error);
    if (h == 0) {
        // A non-empty problem explains a refused executable in place of the bare error code.
        std::string problem = platform::ScExecutableProblem(config.path);
        std::string exe = platform::TranslatePath(config.path);
        Note(problem.empty() ? "the service " + config.name + " cannot be installed (error " +
                                   std::to_string(error ? *error : 0) + ")"
                             : "the service executable " + exe + " " + problem +
                                   "; the service manager starts only a file of yours or root's that "
                                   "no one else may change");
    }
    return h;
}

bool ScStart(platform::ScHandle service, int* error) {
    bool ok = platform::ScStart(service, error);
    {
        std::lock_guard<platform::ForkFreeMutex> guard(g_lock);
        // A failed start clears any earlier record, so only the latest successful start is
        // watched.
        g_starting = ok ? kService : std::string();
    }
    // No note for a service that is already running, or when error is null.
    if (!ok && error != nullptr && *error != platform::kScErrAlreadyRunning) {
        Note("the service " + std::string(kService) + " could not be started (error " + std::to_string(*error) +
             "; its log: " + platform::ScLogPath(kService) + ")");
    }
    return ok;
}

bool ScQueryState(platform::ScHandle service, uint32_t* state, int* error) {
    bool ok = platform::ScQueryState(service, state, error);
    if (!ok || state == nullptr) return ok;
    std::string ended;
    {
        std::lock_guard<platform::ForkFreeMutex> guard(g_lock);
        // Start-pending keeps the record for the next query; any other state ends it, and only
        // stopped counts as ending while starting.
        if (!g_starting.empty() && *state != platform::kSvcStartPending) {
            if (*state == platform::kSvcStopped) ended = g_starting;
            g_starting.clear();
        }
    }
    // The note is written after the guard is released because Note locks g_lock too.
    if (!ended.empty()) {
        std::string last = platform::ScLastLogLine(ended);
        Note("the service " + ended + " ended while starting" + (last.empty() ? "" : ": \"" + last + "\"") +
             " (its log: " + platform::ScLogPath(ended) + ")");
    }
    return ok;
}

}  // namespace tkx::svc::notes
