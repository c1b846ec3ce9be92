/*
 * Builds each test's environment for the card service and reads back the service's journal. The
 * ServiceKit constructor points programdata at the kit folder, installs the executable there,
 * clears the card and test-mode variables and writes a free port to the registry. Every variable
 * it changes is saved first, and the destructor restores them after Stop. SetCards encodes cards
 * as hex lines for SetCardList, while Install and InstallAndStart go through the service manager.
 * Journal, JournalTextWith and WaitForResets poll the journal file for up to ten seconds, because
 * the service writes it after it has answered.
 */
#include "service_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"

namespace tkx::test {

namespace {

// kService is the name used with the service manager; kPortKey is the registry key that holds
// ServicePort.
constexpr const char* kService = "DervanServer";
constexpr const char* kPortKey = "SOFTWARE\\WOW6432Node\\DervanServer";

}  // namespace

// Every field not set here stays zero, and only the first word of each version field is 1.
CardInfo MakeCard(uint8_t physicalNo, uint8_t firmwareType, uint8_t physicalType) {
    CardInfo c{};
    c.physicalNo = physicalNo;
    c.firmwareType = firmwareType;
    c.physicalType = physicalType;
    c.versionA[0] = 1;
    c.versionB[0] = 1;
    return c;
}

ServiceKit::ServiceKit(const TempKit& kit) : kit_(kit) {
    programData_ = kit.file("programdata");
    SaveAndSet("programdata", programData_);
    SaveAndSet("TKX_SERVICE_WATCH_PID", std::to_string(getpid()));
    // An empty value unsets the variable, so no card list or test mode from the calling
    // environment reaches the service.
    SaveAndSet("TKX_SERVICE_CARDS", "");
    SaveAndSet("TKX_SERVICE_TEST", "");
    EXPECT_TRUE(platform::InstallExecutable(TKX_DERVAN_SERVER, exePath())) << "cannot install the service";
    SetPort(ReserveFreePort());
}

ServiceKit::~ServiceKit() {
    Stop();
    // Variables are restored newest first, so a variable saved twice ends with the value it had
    // before the first save.
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
        // A variable that was unset and one that held an empty text are both saved as empty, so
        // both end unset.
        if (it->second.empty()) {
            unsetenv(it->first.c_str());
        } else {
            setenv(it->first.c_str(), it->second.c_str(), 1);
        }
    }
}

void ServiceKit::SaveAndSet(const std::string& name, const std::string& value) {
    // The old value is copied into savedEnv_ before setenv or unsetenv can change what getenv
    // pointed to.
    const char* old = std::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? old : "");
    if (value.empty()) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

// ScRemove is given a 3000 bound; a failure is only an expectation, so the destructor still
// restores the environment afterwards.
void ServiceKit::Stop() { EXPECT_TRUE(platform::ScRemove(kService, 3000)) << "the service did not end"; }

// The path is in backslash form under programdata, as the client builds it; tests pass it through
// TranslatePath before using it on the file system.
std::string ServiceKit::exePath() const { return programData_ + "\\Dervan.Server\\Debug\\DervanServer.exe"; }

void ServiceKit::SetPort(int port) {
    port_ = port;
    // An ASSERT in a void function only returns from SetPort, so port_ is already updated even
    // when the registry write fails.
    ASSERT_EQ(platform::RegSetValue(kPortKey, "ServicePort", std::to_string(port)), platform::kRegOk);
}

void ServiceKit::SetCardList(const std::string& text) {
    std::string path = kit_.file("cards.txt");
    // The list is written atomically with mode 0600 and is then named in TKX_SERVICE_CARDS.
    ASSERT_TRUE(platform::WriteFileAtomic(path, text, 0600));
    setenv("TKX_SERVICE_CARDS", path.c_str(), 1);
}

void ServiceKit::SetCards(const std::vector<CardInfo>& cards, int count) {
    std::ostringstream out;
    // A count line is written only when count is 0 or more; the default of -1 leaves it out.
    if (count >= 0) out << "count " << count << "\n";
    for (const auto& c : cards) {
        out << "hex ";
        // Each card is written as its raw bytes in memory order, two lowercase hex digits per
        // byte, on one "hex " line, so a line holds twice sizeof(CardInfo) digits.
        const auto* b = reinterpret_cast<const uint8_t*>(&c);
        char hex[3];
        for (size_t i = 0; i < sizeof c; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", b[i]);
            out << hex;
        }
        out << "\n";
    }
    SetCardList(out.str());
}

void ServiceKit::Faults(const std::string& lines) {
    // The faults file is located through KitPath, not through kit_.file.
    std::string path = platform::KitPath("svc/faults");
    ASSERT_TRUE(platform::WriteFileAtomic(path, lines, 0600));
}

std::vector<JournalEntry> ServiceKit::Journal(size_t atLeast) const {
    const uint64_t deadline = platform::MonotonicMs() + 10000;
    while (true) {
        std::vector<JournalEntry> entries;
        std::ifstream in(kit_.file("svc/journal"));
        std::string line;
        while (std::getline(in, line)) {
            JournalEntry e;
            char param[16] = {}, status[8] = {};
            // A line counts only when all six fields parse, so lines of other shapes, such as idle
            // or reset notes, are skipped; param reads at most 8 characters and status at most 4,
            // which fit their buffers.
            if (std::sscanf(line.c_str(), "conn=%u seq=%u command=0x%x paramLength=%u param=%8s status=%4s",
                            &e.conn, &e.seq, &e.command, &e.paramLength, param, status) == 6) {
                e.param = param;
                e.status = status;
                entries.push_back(e);
            }
        }
        // The file is reread in full on every pass; at the deadline the entries found so far are
        // returned, even when there are fewer than atLeast.
        if (entries.size() >= atLeast || platform::MonotonicMs() >= deadline) return entries;
        platform::SleepMs(5);
    }
}

std::string ServiceKit::JournalTextWith(const std::string& text) const {
    const uint64_t deadline = platform::MonotonicMs() + 10000;
    while (true) {
        std::ifstream in(kit_.file("svc/journal"));
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The whole text is returned once it contains the wanted text; a timeout returns "", so an
        // empty search text on an empty journal also gives "".
        if (all.find(text) != std::string::npos) return all;
        if (platform::MonotonicMs() >= deadline) return std::string();
        platform::SleepMs(5);
    }
}

bool ServiceKit::WaitForResets(size_t n) const {
    uint64_t deadline = platform::MonotonicMs() + 10000;
    while (true) {
        std::ifstream in(kit_.file("svc/journal"));
        std::string line;
        size_t resets = 0;
        while (std::getline(in, line)) {
            // Counts the lines that end in " reset"; getline has already dropped the newline.
            if (line.size() > 6 && line.compare(line.size() - 6, 6, " reset") == 0) ++resets;
        }
        if (resets >= n) return true;
        if (platform::MonotonicMs() >= deadline) return false;
        platform::SleepMs(5);
    }
}

bool ServiceKit::Install() {
    int error = 0;
    platform::ScHandle m = platform::ScOpenManager(&error);
    if (m == 0) return false;
    platform::ServiceConfig config;
    config.name = kService;
    config.displayName = kService;
    config.path = exePath();
    config.account = "LocalSystem";
    platform::ScHandle s = platform::ScCreateService(m, config, &error);
    // The new service's handle is only closed; success means creation returned a handle.
    if (s != 0) platform::ScClose(s);
    platform::ScClose(m);
    return s != 0;
}

bool ServiceKit::InstallAndStart() {
    if (!Install()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int error = 0;
        platform::ScHandle m = platform::ScOpenManager(&error);
        platform::ScHandle s = platform::ScOpenService(m, kService, &error);
        // When the open fails, s is 0 and ScStart is never called.
        bool started = s != 0 && platform::ScStart(s, &error);
        uint32_t state = 0;
        // A start on two busy cores may take seconds.
        uint64_t deadline = platform::MonotonicMs() + 30000;
        // The wait continues only while the state is start pending; a failed query or any other
        // state ends it, and state keeps the last value read.
        while (started && platform::MonotonicMs() < deadline) {
            if (!platform::ScQueryState(s, &state, &error) || state != platform::kSvcStartPending) break;
            platform::SleepMs(5);
        }
        platform::ScClose(s);
        platform::ScClose(m);
        // A start that succeeded but never reached running is treated as a port clash, so a new
        // port is written and the start is tried again, up to five times; a start that failed
        // outright returns false at once.
        if (state == platform::kSvcRunning) return true;
        if (!started) return false;
        // The port was taken between its choice and the service's start.
        SetPort(ReserveFreePort());
    }
    return false;
}

void ServiceTest::TearDown() { svc_->Stop(); }

}  // namespace tkx::test
