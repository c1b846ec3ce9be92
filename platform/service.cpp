// POSIX implementation of the service manager stand-in.
#include "service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "platform.h"
#include "proc_stat.h"

namespace tkx::platform {

namespace {

// One service's persistent state, written by Format and read back by Load. A key missing from the
// file keeps the default here. pid and pstart name the running process (0 when none). forced, when
// nonzero, replaces state in every query. deleted keeps the record only until its process is gone.
struct Record {
    std::string name;
    std::string display;
    std::string path;
    std::string account;
    uint32_t serviceType = 0x10;
    uint32_t startType = 2;
    uint32_t errorControl = 1;
    uint32_t state = kSvcStopped;
    long pid = 0;
    unsigned long long pstart = 0;  // the process's start time, against reused ids
    uint32_t forced = 0;
    bool deleted = false;
};

// Accepts 1 to 64 letters, digits, '-', '_' or '.', with no leading '.'. With no '/' allowed, the
// name is always a single path component. It can never be "." or "..", so splicing it into
// "svc/<name>.svc" or "lock/svc-<name>.lock" stays inside those folders. For example, "a/b" and
// ".x" fail, while "a.b" passes.
bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Callers treat an empty result as failure and touch no file.
std::string RecordPath(std::string_view name) { return KitPath("svc/" + std::string(name) + ".svc"); }

// A CR or LF in a value would start a new key=value line in the record file, so such values are
// refused before they are stored.
bool CleanLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The numeric block needs at most about 150 characters, for example ten digits for each uint32_t
// and twenty for pid and pstart, so 256 bytes always holds it.
std::string Format(const Record& r) {
    char nums[256];
    std::snprintf(nums, sizeof nums,
                  "type=%u\nstart=%u\nerror=%u\nstate=%u\npid=%ld\npstart=%llu\nforced=%u\ndeleted=%d\n",
                  r.serviceType, r.startType, r.errorControl, r.state, r.pid, r.pstart, r.forced,
                  r.deleted ? 1 : 0);
    // Load splits each line at its first '=', so the string values may themselves contain '='.
    return "name=" + r.name + "\ndisplay=" + r.display + "\npath=" + r.path + "\naccount=" + r.account +
           "\n" + nums;
}

// Text that is not a decimal number reads as 0; characters after the digits are ignored.
unsigned long long ToNumber(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); }

// Lines without '=' and unknown keys are skipped; a key given twice keeps its last value.
std::optional<Record> Load(std::string_view name) {
    std::string path = RecordPath(name);
    if (path.empty() || !FileExists(path)) return std::nullopt;
    auto text = ReadPrivateFile(path, 64 * 1024);
    if (!text) return std::nullopt;
    Record r;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        // On the last line end is text->size(), so pos passes the end and the loop stops.
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "name") r.name = v;
        else if (k == "display") r.display = v;
        else if (k == "path") r.path = v;
        else if (k == "account") r.account = v;
        else if (k == "type") r.serviceType = static_cast<uint32_t>(ToNumber(v));
        else if (k == "start") r.startType = static_cast<uint32_t>(ToNumber(v));
        else if (k == "error") r.errorControl = static_cast<uint32_t>(ToNumber(v));
        else if (k == "state") r.state = static_cast<uint32_t>(ToNumber(v));
        else if (k == "pid") r.pid = static_cast<long>(ToNumber(v));
        else if (k == "pstart") r.pstart = ToNumber(v);
        else if (k == "forced") r.forced = static_cast<uint32_t>(ToNumber(v));
        else if (k == "deleted") r.deleted = v == "1";
    }
    // A record with no name key, or one naming another service, is treated as absent.
    if (r.name != name) return std::nullopt;
    return r;
}

bool Save(const Record& r) {
    std::string path = RecordPath(r.name);
    return !path.empty() && WriteFileAtomic(path, Format(r), 0600);
}

// A failed unlink, such as for a missing file, is ignored.
void Erase(std::string_view name) {
    std::string path = RecordPath(name);
    if (!path.empty()) unlink(path.c_str());
}

// Holds the record's lock file (shared by every process of the kit folder).
class RecordLock {
public:
    // The lock is tried without blocking every millisecond for up to 5 s. If the lock file cannot
    // be opened or the bound passes, the object is still built and the caller goes on without the
    // lock.
    explicit RecordLock(std::string_view name) {
        std::string path = KitPath("lock/svc-" + std::string(name) + ".lock");
        if (!path.empty()) fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Holders keep the lock for a moment only; after a bound the record
        // is used without it (its writes are whole-file replacements).
        uint64_t deadline = MonotonicMs() + 5000;
        while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0 && MonotonicMs() < deadline) SleepMs(1);
    }
    ~RecordLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
private:
    int fd_ = -1;
};

// True while the process of the record runs. A child of this process that
// has ended is reaped here.
bool Alive(long pid, unsigned long long pstart) {
    // A pid of 0 or less means no process is recorded.
    if (pid <= 0) return false;
    int status = 0;
    // A child of this process that has ended is reaped and reported gone, so it does not linger as
    // a zombie. For any other process waitpid fails and the check goes on through /proc.
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) return false;
    unsigned long long start = 0;
    char st = '?';
    // An unreadable stat line counts as not running.
    if (!ProcessStat(pid, &start, &st)) return false;
    // Comparing start times tells the recorded process from a later one that reuses its id. Zombie
    // and dead states count as ended.
    return start == pstart && st != 'Z' && st != 'X';
}

// Brings a record up to date with its process; true when it changed.
bool Refresh(Record& r) {
    // Example: pid 1234 recorded but its process gone, so the record reads stopped with no
    // process. The true result lets ScQueryState save only when something changed.
    if (r.pid != 0 && !Alive(r.pid, r.pstart)) {
        r.pid = 0;
        r.pstart = 0;
        r.state = kSvcStopped;
        return true;
    }
    // A record left in a pending state with no process, as after Spawn's failed save, also reads
    // as stopped.
    if (r.pid == 0 && r.state != kSvcStopped) {
        r.state = kSvcStopped;
        return true;
    }
    return false;
}

// Manager handles carry an empty name; service handles carry a name already checked by ValidName.
struct HandleInfo {
    bool manager;
    std::string name;
};

// g_handles and g_nextHandle are only touched under g_handleLock. Handles count up from 1 and are
// not reused within the process, so 0 stays "none".
std::mutex g_handleLock;
std::map<ScHandle, HandleInfo> g_handles;
ScHandle g_nextHandle = 1;

ScHandle NewHandle(bool manager, std::string_view name) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    ScHandle h = g_nextHandle++;
    g_handles[h] = HandleInfo{manager, std::string(name)};
    return h;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<HandleInfo> FindHandle(ScHandle h) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    auto it = g_handles.find(h);
    if (it == g_handles.end()) return std::nullopt;
    return it->second;
}

// Refuses unknown handles and manager handles. error may be null; name must not be.
bool ServiceName(ScHandle h, std::string* name, int* error) {
    auto info = FindHandle(h);
    if (!info || info->manager) {
        if (error) *error = kScErrInvalidHandle;
        return false;
    }
    *name = info->name;
    return true;
}

void Fail(int* error, int value) {
    if (error) *error = value;
}

// Opens the executable and checks it; the descriptor is what gets started, so
// the file checked is the file run.
int OpenExecutable(std::string_view path, int* fdOut) {
    *fdOut = -1;
    std::string p = TranslatePath(path);
    // An absolute path is required. An embedded NUL would cut the path short at c_str(), so it is
    // refused.
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return kScErrFileNotFound;
    // O_NOFOLLOW makes a symbolic link as the last component fail to open. O_NONBLOCK keeps open
    // from blocking on a FIFO before fstat refuses it.
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Missing files map to kScErrFileNotFound; any other open failure maps to kScErrAccessDenied.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kScErrFileNotFound : kScErrAccessDenied;
    struct stat st {};
    int err = 0;
    // The checks run on the opened descriptor. Example: mode 0775 fails (0020 is set), mode 0744
    // passes, and mode 0644 fails for lack of the owner's execute bit.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = kScErrAccessDenied;
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        err = kScErrAccessDenied;
    } else if ((st.st_mode & 0022) != 0 || (st.st_mode & 0100) == 0) {
        err = kScErrAccessDenied;
    }
    if (err != 0) {
        close(fd);
        return err;
    }
    *fdOut = fd;
    // On success the caller owns *fdOut and must close it.
    return 0;
}

// The environment of a started service, as a service manager gives it: a
// fixed search path, the kit folder, the service's name, and the few kit
// settings the service reads from whoever starts it (nothing else of the
// starting application: no library paths, no debugging switches).
constexpr const char* kServicePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kServiceSettings[] = {"TKX_SERVICE_CARDS", "TKX_SERVICE_TEST", "TKX_SERVICE_WATCH_PID",
                                            "TKX_SERVICE_IDLE_MS", "TKX_IO_TIMEOUT_MS"};

// Nothing else is taken from the caller's environment. A setting that is unset or empty is left
// out, and settings keep the order of kServiceSettings.
std::vector<std::string> ServiceEnvironment(const std::string& home, std::string_view name) {
    std::vector<std::string> env{kServicePath, "TKX_HOME=" + home, "TKX_SERVICE_NAME=" + std::string(name)};
    for (const char* setting : kServiceSettings) {
        const char* v = std::getenv(setting);
        if (v != nullptr && *v != '\0') env.push_back(std::string(setting) + "=" + v);
    }
    return env;
}

// The user-mode emulator for 32-bit programs, from the system's program
// folders only (not PATH) and held to the same checks as a service
// executable; empty when there is none.
std::string TrustedEmulator() {
    // The first candidate that passes OpenExecutable is returned. Its descriptor is closed at
    // once; the path string is what the child later executes.
    for (const char* candidate : {"/usr/bin/qemu-i386", "/bin/qemu-i386", "/usr/local/bin/qemu-i386"}) {
        int fd = -1;
        if (OpenExecutable(candidate, &fd) == 0) {
            close(fd);
            return candidate;
        }
    }
    return std::string();
}

// Runs the executable in a new session; the child waits for the record to be
// written before it runs. The record receives the process; *error the reason
// when the program could not be run.
bool Spawn(Record& r, int exeFd, int* error) {
    std::string home = KitHome();
    std::string logPath = KitPath("svc/" + r.name + ".log");
    if (home.empty() || logPath.empty()) {
        Fail(error, kScErrAccessDenied);
        return false;
    }
    std::string argv0 = TranslatePath(r.path);
    std::vector<std::string> envStore = ServiceEnvironment(home, r.name);
    std::vector<char*> envp;
    // envp points into envStore's strings, which live on Spawn's stack and so outlast the fork and
    // exec.
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {argv0.data(), nullptr};
    // A kernel without 32-bit support runs 32-bit programs under user-mode
    // emulation, as the kit's 32-bit build does.
    std::string emulator = TrustedEmulator();
    // In the child the checked executable sits at descriptor 4, so the emulator reaches that same
    // file through this path.
    std::string selfExe = "/proc/self/fd/4";
    char* emuArgv[] = {emulator.data(), selfExe.data(), nullptr};

    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The go pipe lets the child run only after the parent has saved the record. The status pipe
    // carries the child's errno when it cannot run. Its write end is close-on-exec, so a
    // successful exec shows the parent end-of-file.
    int go[2] = {-1, -1}, status[2] = {-1, -1};
    bool ready = logFd >= 0 && nullFd >= 0 && pipe2(go, O_CLOEXEC) == 0 && pipe2(status, O_CLOEXEC) == 0;
    // Closes whatever is still open; entries already closed are set to -1 and skipped.
    auto closeAll = [&] {
        for (int fd : {logFd, nullFd, go[0], go[1], status[0], status[1]}) {
            if (fd >= 0) close(fd);
        }
    };
    if (!ready) {
        closeAll();
        Fail(error, kScErrAccessDenied);
        return false;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        char b = 0;
        ssize_t n;
        // End-of-file here means the parent closed go[1] without writing, because Save failed; the
        // child then exits 127 without running anything.
        while ((n = read(go[0], &b, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1 || b != 'g') _exit(127);
        // A new session detaches the service from the caller's session and controlling terminal.
        setsid();
        // Move the descriptors out of the way first: one of them may sit at a
        // number below 5 (closed standard streams) and be overwritten below.
        int moved[4] = {nullFd, logFd, status[1], exeFd};
        for (int& fd : moved) {
            // Each copy lands at 16 or above and stays close-on-exec. On failure the errno goes up
            // the status pipe, which is still open at its original number.
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 16);
            if (fd < 0) {
                int e = errno;
                ssize_t w = write(status[1], &e, sizeof e);
                (void)w;
                _exit(127);
            }
        }
        // Fixed layout after this point: 0 is /dev/null, 1 and 2 are the log, 3 is the status
        // pipe, and 4 is the executable. dup2 clears close-on-exec, so 0 to 2 survive the exec.
        dup2(moved[0], 0);
        dup2(moved[1], 1);
        dup2(moved[1], 2);
        dup2(moved[2], 3);
        dup2(moved[3], 4);
        // Descriptors 3 and 4 must close on a successful exec, or the parent would never see
        // end-of-file on the status pipe.
        fcntl(3, F_SETFD, FD_CLOEXEC);
        fcntl(4, F_SETFD, FD_CLOEXEC);
        // Closes every inherited descriptor from 5 up, including the originals moved above. If the
        // call fails, a loop closes 5 through 4095 instead.
        if (close_range(5, ~0U, 0) != 0) {
            for (int fd = 5; fd < 4096; ++fd) close(fd);
        }
        // The signal mask and ignored dispositions survive exec, so the service starts with the
        // default for each of these signals.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaction(s, &dfl, nullptr);
        // Runs the descriptor that was checked, not the path, so a file swapped in since the check
        // is not run. It returns only on failure.
        fexecve(4, argv, envp.data());
        int e = errno;
        if (e == ENOEXEC && !emulator.empty()) {
            // The emulator runs after exec, so it needs descriptor 4 kept open to open
            // /proc/self/fd/4.
            fcntl(4, F_SETFD, 0);
            execve(emuArgv[0], emuArgv, envp.data());
        }
        // e still holds fexecve's error. If the emulator's execve fails too, the parent therefore
        // reports ENOEXEC.
        ssize_t w = write(3, &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(go[0]);
    go[0] = -1;
    // The parent's copy of the write end must be closed, or the read below would never see
    // end-of-file.
    close(status[1]);
    status[1] = -1;
    if (pid < 0) {
        closeAll();
        Fail(error, kScErrAccessDenied);
        return false;
    }
    unsigned long long start = 0;
    // The child is blocked on the go pipe, so its stat line can be read now. The start time guards
    // this record against a reused id.
    ProcessStat(pid, &start, nullptr);
    r.pid = pid;
    r.pstart = start;
    r.state = kSvcStartPending;
    bool saved = Save(r);
    // Writing go only after the save means the child's ScReportState finds its own pid in the
    // record. When the save failed, closing go[1] makes the child exit unrun.
    ssize_t sent = saved ? write(go[1], "g", 1) : 0;
    close(go[1]);
    go[1] = -1;
    int execError = 0;
    ssize_t got;
    // 0 bytes means the exec succeeded; sizeof(int) bytes is the child's errno.
    while ((got = read(status[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    closeAll();
    // Example: if Save failed, sent is 0 and got is 0, so the code falls through to clean up.
    if (sent == 1 && got == 0) return true;
    // The child never ran the service: collect it and record the stop.
    int st = 0;
    // The child has failed or is about to exit 127, so this blocking wait ends soon.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.pid = 0;
    r.pstart = 0;
    r.state = kSvcStopped;
    Save(r);
    // When Save failed, execError stays 0 and the result is kScErrAccessDenied.
    Fail(error, execError == ENOEXEC ? kScErrBadExeFormat : kScErrAccessDenied);
    return false;
}

}  // namespace

int ScCheckExecutable(std::string_view path) {
    int fd = -1;
    int err = OpenExecutable(path, &fd);
    if (fd >= 0) close(fd);
    return err;
}

// Checks in the same order as OpenExecutable but uses lstat to name the reason. The final open
// catches what the stat checks miss, such as a mode-0311 file its owner may run but not read.
std::string ScExecutableProblem(std::string_view path) {
    std::string p = TranslatePath(path);
    if (p.empty()) return "no path";
    if (p[0] != '/' || p.find('\0') != std::string::npos) return "is not an absolute path";
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::string("cannot be read: ") + std::strerror(errno);
    }
    char text[128];
    if (S_ISLNK(st.st_mode)) return "is a symbolic link (the service manager starts only the file itself)";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        std::snprintf(text, sizeof text, "belongs to user %u (must belong to user %u or to root)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return text;
    }
    if ((st.st_mode & 0022) != 0) {
        std::snprintf(text, sizeof text, "has mode %04o: writable by group or others",
                      static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    if ((st.st_mode & 0100) == 0) {
        std::snprintf(text, sizeof text, "has mode %04o: not executable by its owner", static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    if (ScCheckExecutable(path) != 0) return "cannot be opened";
    return std::string();
}

std::string ScLogPath(std::string_view name) {
    if (!ValidName(name)) return std::string();
    return KitPath("svc/" + std::string(name) + ".log");
}

// Example: a tail of "a\nb\n\n" trims to "a\nb" and gives "b". A last line longer than 4096 bytes
// comes back cut to its end.
std::string ScLastLogLine(std::string_view name) {
    std::string path = ScLogPath(name);
    if (path.empty()) return std::string();
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::string();
    // The last few kilobytes hold the last line.
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    long from = size > 4096 ? size - 4096 : 0;
    std::fseek(f, from, SEEK_SET);
    std::string tail(static_cast<size_t>(size - from), '\0');
    tail.resize(std::fread(tail.data(), 1, tail.size(), f));
    std::fclose(f);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    size_t start = tail.rfind('\n');
    return start == std::string::npos ? tail : tail.substr(start + 1);
}

ScHandle ScOpenManager(int* error) {
    Fail(error, 0);
    // Only checks that the kit's svc/ path can be formed; no file is touched.
    if (KitPath("svc/").empty()) {
        Fail(error, kScErrAccessDenied);
        return 0;
    }
    return NewHandle(true, "");
}

ScHandle ScOpenService(ScHandle manager, std::string_view name, int* error) {
    Fail(error, 0);
    auto info = FindHandle(manager);
    if (!info || !info->manager) {
        Fail(error, kScErrInvalidHandle);
        return 0;
    }
    if (!ValidName(name)) {
        Fail(error, kScErrInvalidName);
        return 0;
    }
    RecordLock lock(name);
    auto r = Load(name);
    // A record marked deleted whose process has ended is removed here and reported as not
    // existing; one whose process still runs still opens.
    if (r && r->deleted) {
        Refresh(*r);
        if (r->pid == 0) {
            Erase(name);
            r.reset();
        }
    }
    if (!r) {
        Fail(error, kScErrDoesNotExist);
        return 0;
    }
    return NewHandle(false, name);
}

ScHandle ScCreateService(ScHandle manager, const ServiceConfig& config, int* error) {
    Fail(error, 0);
    auto info = FindHandle(manager);
    if (!info || !info->manager) {
        Fail(error, kScErrInvalidHandle);
        return 0;
    }
    if (!ValidName(config.name) || !CleanLine(config.displayName) || !CleanLine(config.path) ||
        !CleanLine(config.account)) {
        Fail(error, kScErrInvalidName);
        return 0;
    }
    // Checked here at creation, and again at every start by ScStart.
    if (int e = ScCheckExecutable(config.path); e != 0) {
        Fail(error, e);
        return 0;
    }
    RecordLock lock(config.name);
    // An existing record blocks creation unless it is marked deleted and its process is gone; it
    // is then replaced by a fresh, stopped record.
    if (auto old = Load(config.name)) {
        Refresh(*old);
        if (!old->deleted) {
            Fail(error, kScErrExists);
            return 0;
        }
        if (old->pid != 0) {
            Fail(error, kScErrMarkedForDelete);
            return 0;
        }
    }
    Record r;
    r.name = config.name;
    r.display = config.displayName;
    r.path = config.path;
    r.account = config.account;
    r.serviceType = config.serviceType;
    r.startType = config.startType;
    r.errorControl = config.errorControl;
    if (!Save(r)) {
        Fail(error, kScErrAccessDenied);
        return 0;
    }
    return NewHandle(false, config.name);
}

bool ScQueryState(ScHandle service, uint32_t* state, int* error) {
    Fail(error, 0);
    std::string name;
    if (!ServiceName(service, &name, error)) return false;
    RecordLock lock(name);
    auto r = Load(name);
    if (!r) {
        Fail(error, kScErrDoesNotExist);
        return false;
    }
    if (Refresh(*r)) Save(*r);
    if (state) *state = r->forced != 0 ? r->forced : r->state;
    return true;
}

bool ScStart(ScHandle service, int* error) {
    Fail(error, 0);
    std::string name;
    if (!ServiceName(service, &name, error)) return false;
    RecordLock lock(name);
    auto r = Load(name);
    if (!r) {
        Fail(error, kScErrDoesNotExist);
        return false;
    }
    Refresh(*r);
    if (r->deleted) {
        Fail(error, kScErrMarkedForDelete);
        return false;
    }
    if (r->state != kSvcStopped) {
        Fail(error, kScErrAlreadyRunning);
        return false;
    }
    int exeFd = -1;
    if (int e = OpenExecutable(r->path, &exeFd); e != 0) {
        // Saves the refreshed state even though the start fails.
        Save(*r);
        Fail(error, e);
        return false;
    }
    bool ok = Spawn(*r, exeFd, error);
    // Spawn's child holds its own copy of the descriptor, so the parent's copy closes here.
    close(exeFd);
    return ok;
}

bool ScControlStop(ScHandle service, uint32_t* state, int* error) {
    Fail(error, 0);
    std::string name;
    if (!ServiceName(service, &name, error)) return false;
    RecordLock lock(name);
    auto r = Load(name);
    if (!r) {
        Fail(error, kScErrDoesNotExist);
        return false;
    }
    Refresh(*r);
    if (r->state == kSvcStopped) {
        // Saves what Refresh found before reporting kScErrNotActive.
        Save(*r);
        if (state) *state = r->forced != 0 ? r->forced : r->state;
        Fail(error, kScErrNotActive);
        return false;
    }
    // Only a request. The state stays stop pending until Refresh finds the process gone.
    kill(static_cast<pid_t>(r->pid), SIGTERM);
    r->state = kSvcStopPending;
    Save(*r);
    if (state) *state = r->forced != 0 ? r->forced : r->state;
    return true;
}

bool ScDelete(ScHandle service, int* error) {
    Fail(error, 0);
    std::string name;
    if (!ServiceName(service, &name, error)) return false;
    RecordLock lock(name);
    auto r = Load(name);
    if (!r) {
        Fail(error, kScErrDoesNotExist);
        return false;
    }
    if (r->deleted) {
        Fail(error, kScErrMarkedForDelete);
        return false;
    }
    Refresh(*r);
    r->deleted = true;
    // With no process the record goes at once. Otherwise it stays marked, for ScOpenService or
    // ScCreateService to remove once the process has ended.
    if (r->pid == 0) {
        Erase(name);
    } else {
        Save(*r);
    }
    return true;
}

void ScClose(ScHandle handle) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    // Unknown handles are ignored, and records are not touched.
    g_handles.erase(handle);
}

bool ScRecordedProgram(std::string_view name, std::string* path, long* pid) {
    if (!ValidName(name)) return false;
    RecordLock lock(name);
    auto r = Load(name);
    // A record marked deleted counts as not installed; path is the executable as given,
    // untranslated.
    if (!r || r->deleted) return false;
    Refresh(*r);
    if (path) *path = r->path;
    if (pid) *pid = r->pid;
    return true;
}

std::string ScOwnName() {
    std::string name = Setting("SERVICE_NAME");
    return ValidName(name) ? name : std::string();
}

bool ScReportState(uint32_t state) {
    std::string name = ScOwnName();
    // Accepts states kSvcStopped through kSvcPaused.
    if (name.empty() || state < kSvcStopped || state > kSvcPaused) return false;
    RecordLock lock(name);
    auto r = Load(name);
    // Only the process whose pid is recorded may report; any other process using the same name is
    // refused.
    if (!r || r->pid != static_cast<long>(getpid())) return false;
    r->state = state;
    return Save(*r);
}

bool ScForceState(std::string_view name, uint32_t state) {
    // State 0 clears the override; any state up to kSvcPaused may be forced.
    if (!ValidName(name) || state > kSvcPaused) return false;
    RecordLock lock(name);
    auto r = Load(name);
    if (!r) return false;
    r->forced = state;
    return Save(*r);
}

bool ScRemove(std::string_view name, uint32_t timeoutMs) {
    if (!ValidName(name)) return false;
    long pid = 0;
    unsigned long long pstart = 0;
    {
        // The lock is held only while reading the pid, so other callers are not blocked during the
        // waits below.
        RecordLock lock(name);
        if (auto r = Load(name)) {
            pid = r->pid;
            pstart = r->pstart;
        }
    }
    // Example: with timeoutMs 2000 the process gets up to 2 s after SIGTERM, then up to 5 s after
    // SIGKILL, polled every 5 ms. With no record, pid is 0, Alive is false, and the record path is
    // simply erased.
    if (Alive(pid, pstart)) {
        kill(static_cast<pid_t>(pid), SIGTERM);
        uint64_t deadline = MonotonicMs() + timeoutMs;
        while (Alive(pid, pstart) && MonotonicMs() < deadline) SleepMs(5);
        if (Alive(pid, pstart)) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            deadline = MonotonicMs() + 5000;
            while (Alive(pid, pstart) && MonotonicMs() < deadline) SleepMs(5);
        }
    }
    // Erased whether or not the process ended; the result reports whether it did.
    bool gone = !Alive(pid, pstart);
    RecordLock lock(name);
    Erase(name);
    return gone;
}

}  // namespace tkx::platform
