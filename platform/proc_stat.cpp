// Reads a process's stat line from /proc (proc_stat.h).
#include "proc_stat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tkx::platform {

bool ProcessStat(long pid, unsigned long long* start, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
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

}  // namespace tkx::platform
