// Reads a process's stat line from /proc (proc_stat.h): one open and one read,
// no allocation, since lock waiters look at a holder with it; and which
// processes map a file (for a lock file's conversion, not on any wait).
#include "proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tkx::platform {

namespace {

bool ReadStat(const char* path, unsigned long long* start, char* state, unsigned long long* stack = nullptr) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold ')' and blanks: the fields start after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    // Fields after the command: 3 state, then 4..21, 22 start time, ..., 28
    // the start of the stack.
    p += 1;
    const int last = stack != nullptr ? 28 : 22;
    int field = 2;
    char st = '?';
    unsigned long long startTime = 0, stackStart = 0;
    while (*p != '\0' && field < last) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) st = *p;
        if (field == 22) startTime = std::strtoull(p, nullptr, 10);
        if (field == 28) stackStart = std::strtoull(p, nullptr, 10);
        while (*p != '\0' && *p != ' ') ++p;
    }
    if (field < 22) return false;
    if (start) *start = startTime;
    if (state) *state = st;
    if (stack) *stack = stackStart;
    return true;
}

bool Ended(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

bool ProcessStat(long pid, unsigned long long* start, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    return ReadStat(path, start, state);
}

bool ThreadStat(long pid, long tid, unsigned long long* start, char* state, unsigned long long* stack) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/stat", pid, tid);
    return ReadStat(path, start, state, stack);
}

bool LiveThreadState(long pid, char* state) {
    char st = '?';
    if (ThreadStat(pid, pid, nullptr, &st) && !Ended(st)) {
        if (state) *state = st;
        return true;
    }
    // The main thread has ended (a zombie until the last thread ends): look
    // for another; the directory is read with getdents64, which allocates nothing.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(8) char buf[2048];
    bool found = false;
    for (long n; !found && (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < n && !found;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            const long tid = std::strtol(d->d_name, nullptr, 10);
            if (tid <= 0 || tid == pid) continue;
            found = ThreadStat(pid, tid, nullptr, &st) && !Ended(st);
        }
    }
    close(fd);
    if (found && state) *state = st;
    return found;
}

bool OwnStartTime(unsigned long long* start) {
    const long pid = static_cast<long>(getpid());
    return ThreadStat(pid, pid, start, nullptr);
}

bool OwnStackStart(unsigned long long* stack) {
    const long pid = static_cast<long>(getpid());
    return ThreadStat(pid, pid, nullptr, nullptr, stack) && *stack != 0;
}

bool FileMappedElsewhere(unsigned long long dev, unsigned long long ino) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    const long self = static_cast<long>(getpid());
    bool found = false;
    char line[8192];  // a maps line: its path is at most PATH_MAX
    while (!found) {
        const dirent* e = readdir(proc);
        if (e == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/maps", pid);
        FILE* f = std::fopen(path, "re");
        if (f == nullptr) continue;  // gone, or another user's
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            // start-end perms offset major:minor inode path
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            found = std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode == ino &&
                    makedev(major, minor) == dev;
        }
        std::fclose(f);
    }
    closedir(proc);
    return found;
}

}  // namespace tkx::platform
