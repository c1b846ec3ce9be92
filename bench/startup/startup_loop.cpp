// startup_loop [COUNT [FRESH_EVERY [SERVICE_NICE]]]: COUNT start-ups
// (AXC_Init, then AXC_Exit) against virtual cards in a kit folder of its own,
// the stand-in card service installed and started by the first AXC_Init as an
// application finds it. With FRESH_EVERY > 0 the service is removed before
// every FRESH_EVERY-th start-up, so that start-up installs and starts it
// again. SERVICE_NICE > 0 lowers the service's priority by that much (its
// threads, started after each start-up, inherit it): a service that waits
// longer for a processor than its clients.
// Prints every refused start-up with what the kit logged for it (TKX_LOG),
// the count of each result, the slowest start-up and the load averages
// before and after. Run it beside busy processes on the same processors to
// see whether load alone refuses a start-up, e.g.
//   for i in $(seq 16); do taskset -c 0,1 yes >/dev/null & done
//   taskset -c 0,1 bench/startup_loop 1000 20
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "kit_fixture.h"
#include "service.h"
#include "service_fixture.h"
#include "tkx/ravik.h"

namespace {

std::string LoadAverages() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The log file's text from offset on.
std::string Since(const std::string& path, std::streamoff offset) {
    std::ifstream in(path);
    in.seekg(offset);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::streamoff SizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const long freshEvery = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    const long serviceNice = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    long serviceNiced = 0;
    tkx::test::TempKit kit;
    const std::string log = kit.file("kit.log");
    setenv("TKX_LOG", log.c_str(), 1);
    tkx::sim::HostOptions options;
    options.control = false;
    tkx::sim::Host host({tkx::sim::CardSpec::OfModel(tkx::sim::Model::TKXC, 0),
                         tkx::sim::CardSpec::OfModel(tkx::sim::Model::TKXB, 1)},
                        options);
    tkx::test::ServiceKit service(kit);
    if (!host.Start()) {
        std::fprintf(stderr, "cannot start the virtual cards\n");
        return 1;
    }
    std::printf("load averages before: %s\n", LoadAverages().c_str());
    std::map<int32_t, long> results;
    double slowest = 0;
    long refused = 0;
    for (long i = 0; i < count; ++i) {
        if (freshEvery > 0 && i > 0 && i % freshEvery == 0) tkx::platform::ScRemove("DervanServer", 3000);
        const std::streamoff mark = SizeOf(log);
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t r = AXC_Init();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s > slowest) slowest = s;
        ++results[r];
        long pid = 0;
        if (serviceNice > 0 && tkx::platform::ScRecordedProgram("DervanServer", nullptr, &pid) && pid > 0 &&
            pid != serviceNiced) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(pid), static_cast<int>(serviceNice));
            serviceNiced = pid;
        }
        if (r != 0) {
            ++refused;
            std::printf("start-up %ld: AXC_Init %d after %.2f s; the kit logged:\n%s", i, r, s,
                        Since(log, mark).c_str());
            std::fflush(stdout);
        }
        AXC_Exit();
        host.ClearJournal();
    }
    std::printf("load averages after: %s\n", LoadAverages().c_str());
    std::printf("%ld start-ups, %ld refused, slowest %.2f s; results:", count, refused, slowest);
    for (const auto& [r, n] : results) std::printf(" %d x%ld", r, n);
    std::printf("\n");
    host.Stop();
    return refused == 0 ? 0 : 1;
}
