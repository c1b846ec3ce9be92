// POSIX implementation of the platform seam.
#include "platform.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "devwire.h"

namespace tkx::platform {

// ---- Settings -------------------------------------------------------------

std::string Setting(std::string_view name) {
    std::string var = "TKX_";
    var.append(name);
    const char* v = std::getenv(var.c_str());
    return v ? std::string(v) : std::string();
}

long SettingInt(std::string_view name, long def, long min, long max) {
    std::string v = Setting(name);
    if (v.empty()) return def;
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || n < min || n > max) return def;
    return n;
}

namespace {

// What the kit refused in its folder: each line said, and the last one. Never
// freed, so that it serves up to the end of the process.
struct Refusals {
    std::mutex lock;
    std::set<std::string> said;
    std::string last;
};
Refusals& TheRefusals() {
    static Refusals* r = new Refusals();
    return *r;
}

// Says once per path and reason on stderr why the kit does not use something
// in its folder, and keeps it as the last refusal.
void Refuse(const std::string& path, const std::string& why, bool isHome = false) {
    std::string what = std::string("refusing ") + (isHome ? "the kit folder \"" : "\"") + path +
                       (isHome ? "\": " : "\" in the kit folder: ") + why;
    const std::string line = "tkx: " + what + "\n";
    Refusals& r = TheRefusals();
    std::lock_guard<std::mutex> guard(r.lock);
    r.last = std::move(what);
    if (r.said.insert(line).second) std::fputs(line.c_str(), stderr);
}

// Why a node of the kit folder found by lstat cannot be trusted as the kind
// wanted (S_IFDIR or S_IFSOCK); empty when it can.
std::string Distrust(const struct stat& st, mode_t kind) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if ((st.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "it is not a folder" : "it is not a socket";
    if (st.st_uid != geteuid()) return "it is not owned by this user (owner " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 0022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("group or others may write to it (mode ") + mode + ")";
    }
    return std::string();
}

// A trusted folder or socket; a missing one passes when allowMissing, else
// fails quietly with errno ENOENT. A refusal leaves errno EACCES.
bool Trusted(const std::string& path, mode_t kind, bool allowMissing, bool isHome = false) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return allowMissing;
        Refuse(path, std::string("cannot examine it: ") + std::strerror(errno), isHome);
        errno = EACCES;
        return false;
    }
    std::string why = Distrust(st, kind);
    if (why.empty()) return true;
    Refuse(path, why, isHome);
    errno = EACCES;
    return false;
}

// Creates a folder (0700) or accepts an existing trusted one, taking read and
// search rights from group and others.
bool EnsureDir(const std::string& dir, bool isHome) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Refuse(dir, std::string("cannot create it: ") + std::strerror(errno), isHome);
        return false;
    }
    struct stat st {};
    if (!Trusted(dir, S_IFDIR, false, isHome) || lstat(dir.c_str(), &st) != 0) return false;
    if ((st.st_mode & 0077) != 0) chmod(dir.c_str(), 0700);
    return true;
}

// Every folder strictly between the kit folder and path, when path lies in
// the kit folder, is a trusted folder (or missing, when allowMissing).
bool TrustedFoldersBelowHome(const std::string& path, bool allowMissing) {
    std::string home = KitHome();
    if (home.empty() || path.size() <= home.size() + 1 || path.compare(0, home.size(), home) != 0 ||
        path[home.size()] != '/') {
        return true;
    }
    for (size_t slash = path.find('/', home.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!Trusted(path.substr(0, slash), S_IFDIR, allowMissing)) return false;
    }
    return true;
}

bool EnsurePathDirs(const std::string& base, std::string_view relative) {
    // Create every folder of relative's directory part below base.
    size_t pos = 0;
    while (true) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) return true;
        if (slash > pos) {
            std::string dir = base + "/" + std::string(relative.substr(0, slash));
            if (!EnsureDir(dir, false)) return false;
        }
        pos = slash + 1;
    }
}

}  // namespace

std::string KitHomeName() {
    std::string home = Setting("HOME");
    if (home.empty()) {
        if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
            home = std::string(xdg) + "/tkx";
        } else if (const char* h = std::getenv("HOME"); h && *h) {
            home = std::string(h) + "/.tkx";
        } else {
            home = "/tmp/tkx-" + std::to_string(geteuid());
        }
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string KitHome() {
    std::string home = KitHomeName();
    if (!EnsureDir(home, true)) return std::string();
    return home;
}

bool EnsureKitDir(const std::string& dir) { return EnsureDir(dir, false); }

std::string LastKitRefusal() {
    Refusals& r = TheRefusals();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.last;
}

bool TrustedKitSocket(const std::string& path) {
    return TrustedFoldersBelowHome(path, false) && Trusted(path, S_IFSOCK, false);
}

std::string KitPath(std::string_view relative) {
    std::string home = KitHome();
    if (home.empty()) return std::string();
    if (!EnsurePathDirs(home, relative)) return std::string();
    return home + "/" + std::string(relative);
}

// ---- Time, processes, threads --------------------------------------------

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t MonotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

namespace {
std::atomic<ForkFreeMutex*> g_forkFree{nullptr};  // every one made, newest first
}  // namespace

// In a child every such mutex is made anew: only the forking thread lives on,
// and it holds none of them while it forks (they guard no fork).
void ResetForkFreeMutexes() {
    for (ForkFreeMutex* m = g_forkFree.load(std::memory_order_acquire); m != nullptr; m = m->next_) {
        new (&m->m_) std::mutex;
    }
}

ForkFreeMutex::ForkFreeMutex() {
    static const bool watching = OnFork(nullptr, nullptr, ResetForkFreeMutexes);
    (void)watching;
    next_ = g_forkFree.load(std::memory_order_relaxed);
    while (!g_forkFree.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

struct Thread::Impl {
    std::thread thread;
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
    if (impl_->thread.joinable()) return false;
    try {
        impl_->thread = std::thread(std::move(body));
    } catch (...) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

bool Thread::Running() const { return impl_->thread.joinable(); }

// The parent's thread object is left as it is, never joined nor destroyed.
void Thread::ForgetInChild() {
    (void)impl_.release();
    impl_ = std::make_unique<Impl>();
}

// ---- Unix-domain sockets --------------------------------------------------

namespace {

// Fills addr with path, going through /proc/self/fd/<dirfd> when the path is
// too long for sun_path. *dirfd receives a descriptor to close afterwards.
bool MakeAddress(const std::string& path, sockaddr_un* addr, int* dirfd) {
    *dirfd = -1;
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() < sizeof(addr->sun_path)) {
        std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = path.substr(0, slash);
    std::string base = path.substr(slash + 1);
    *dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dirfd < 0) return false;
    std::string alias = "/proc/self/fd/" + std::to_string(*dirfd) + "/" + base;
    if (alias.size() >= sizeof(addr->sun_path)) {
        close(*dirfd);
        *dirfd = -1;
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, alias.c_str(), alias.size() + 1);
    return true;
}

}  // namespace

int UnixConnect(const std::string& path, bool nonBlocking) {
    if (!TrustedKitSocket(path)) return -1;  // errno: ENOENT, or EACCES when refused
    sockaddr_un addr{};
    int dirfd = -1;
    if (!MakeAddress(path, &addr, &dirfd)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
        !(nonBlocking && errno == EINPROGRESS)) {
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
    }
    if (dirfd >= 0) {
        int e = errno;
        close(dirfd);
        errno = e;
    }
    return fd;
}

int UnixListen(const std::string& path, int backlog) {
    sockaddr_un addr{};
    int dirfd = -1;
    if (!MakeAddress(path, &addr, &dirfd)) return -1;
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        mode_t old = umask(0077);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  listen(fd, backlog) == 0;
        umask(old);
        if (!ok) {
            int e = errno;
            close(fd);
            fd = -1;
            errno = e;
        }
    }
    if (dirfd >= 0) close(dirfd);
    return fd;
}

namespace {

// Waits until fd is ready for events or the deadline passes.
bool WaitReady(int fd, short events, uint64_t deadlineMs) {
    while (true) {
        uint64_t now = MonotonicMs();
        if (now >= deadlineMs) return false;
        uint64_t left = deadlineMs - now;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool ReadFull(int fd, void* data, size_t n, uint64_t deadlineMs) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        if (!WaitReady(fd, POLLIN, deadlineMs)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t n, uint64_t deadlineMs) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        if (!WaitReady(fd, POLLOUT, deadlineMs)) return false;
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// ---- Device folders --------------------------------------------------------
// The device sockets of an interface class lie in <kit>/dev/<class>/; the
// requests through them are in device.cpp.

namespace {

bool ValidClass(std::string_view cls) {
    if (cls.empty() || cls.size() > 64) return false;
    for (char c : cls) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '{' || c == '}';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string DeviceClassDir(std::string_view interfaceClass) {
    if (!ValidClass(interfaceClass)) return std::string();
    std::string home = KitHome();
    if (home.empty()) return std::string();
    std::string dir = home + "/dev/" + std::string(interfaceClass);
    if (!Trusted(home + "/dev", S_IFDIR, true) || !Trusted(dir, S_IFDIR, true)) return std::string();
    return dir;
}

std::vector<std::string> DeviceEnumerate(std::string_view interfaceClass) {
    std::vector<std::string> paths;
    std::string dir = DeviceClassDir(interfaceClass);
    if (dir.empty()) return paths;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return paths;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (std::string why = Distrust(st, S_IFSOCK); why.empty()) {
            paths.push_back(p);
        } else {
            Refuse(p, why);
        }
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace tkx::platform
