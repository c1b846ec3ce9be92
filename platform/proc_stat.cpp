// Reads a process's stat line from /proc (proc_stat.h): one open and one read,
// no allocation, since lock waiters look at a holder with it.
#include "proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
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

}  // namespace tkx::platform
