// Reads a process's stat line from /proc (proc_stat.h): one open and one read,
// no allocation, since lock waiters look at a holder with it.
#include "proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tkx::platform {

namespace {

bool ReadStat(const char* path, unsigned long long* start, char* state) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    // Fields after the command: 3 state, then 4..21, 22 start time.
    p += 1;
    int field = 2;
    char st = '?';
    unsigned long long startTime = 0;
    while (*p != '\0' && field < 22) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) st = *p;
        if (field == 22) startTime = std::strtoull(p, nullptr, 10);
        while (*p != '\0' && *p != ' ') ++p;
    }
    if (field < 22) return false;
    if (start) *start = startTime;
    if (state) *state = st;
    return true;
}

}  // namespace

bool ProcessStat(long pid, unsigned long long* start, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    return ReadStat(path, start, state);
}

bool OwnStartTime(unsigned long long* start) {
    char path[80];
    const long pid = static_cast<long>(getpid());
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/stat", pid, pid);
    return ReadStat(path, start, nullptr);
}

}  // namespace tkx::platform
