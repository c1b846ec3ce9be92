// A private kit folder for one benchmark run: made under /tmp, TKX_HOME
// pointed at it, removed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tkx::bench {

// The one-minute load average, as /proc/loadavg gives it ("?" when unread).
inline std::string LoadAverage() {
    char buf[64] = {};
    FILE* f = std::fopen("/proc/loadavg", "re");
    if (f == nullptr) return "?";
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    return s.substr(0, s.find(' '));
}


class BenchKit {
public:
    BenchKit() {
        char tmpl[] = "/tmp/tkxb-XXXXXX";
        if (const char* made = mkdtemp(tmpl)) {
            path_ = made;
            setenv("TKX_HOME", path_.c_str(), 1);
        }
    }
    ~BenchKit() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    BenchKit(const BenchKit&) = delete;
    BenchKit& operator=(const BenchKit&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// main() of a benchmark that needs only a private kit folder.
inline int RunInKit(int argc, char** argv) {
    BenchKit kit;
    if (!kit.ok()) {
        std::fprintf(stderr, "cannot make a kit folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tkx::bench
