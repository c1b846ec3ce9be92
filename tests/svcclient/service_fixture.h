// Test support for the stand-in card service: a kit folder of its own with
// the service's executable installed where the service client expects it, a
// port of its own in the registry, and a guarantee that the service is
// stopped and removed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit_fixture.h"
#include "tkx/types.h"

namespace tkx::test {

// One request as the service journalled it.
struct JournalEntry {
    unsigned conn = 0;
    uint32_t seq = 0;
    uint32_t command = 0;
    uint32_t paramLength = 0;
    std::string param;   // the first four data bytes, hex
    std::string status;  // "0000" or "-"
};

class ServiceKit {
public:
    // Sets "programdata" to <kit>/programdata, installs DervanServer there,
    // writes a free port to the registry and makes the service end with this
    // process (TKX_SERVICE_WATCH_PID).
    explicit ServiceKit(const TempKit& kit);
    ~ServiceKit();  // Stop(), then the environment as it was
    ServiceKit(const ServiceKit&) = delete;
    ServiceKit& operator=(const ServiceKit&) = delete;

    // Ends the service's process and removes its record.
    void Stop();

    // Serve this card list (see sim/service/dervan_core.h) instead of
    // identifying cards; records are written as "card" lines.
    void SetCardList(const std::string& text);
    void SetCards(const std::vector<CardInfo>& cards, int count = -1);
    // Faults for the next requests, one per line.
    void Faults(const std::string& lines);
    // The journalled requests. The service appends them from a thread of its
    // own, after it may have answered: atLeast waits (bounded) until that
    // many are there.
    std::vector<JournalEntry> Journal(size_t atLeast = 0) const;
    // The journal's text, once it holds text (bounded wait; "" when it never
    // does).
    std::string JournalTextWith(const std::string& text) const;
    // Waits (bounded) until the service has dropped n connections with a
    // reset.
    bool WaitForResets(size_t n) const;

    // Installs and starts the service through the service manager directly
    // and waits until it runs (another port is tried when the first is
    // taken). True when it runs.
    bool InstallAndStart();
    // Only installs it (state stopped).
    bool Install();

    int port() const { return port_; }
    // The executable path as the service client forms it (backslashes).
    std::string exePath() const;
    std::string programData() const { return programData_; }
    void SetPort(int port);

private:
    const TempKit& kit_;
    std::string programData_;
    int port_ = 0;
    std::vector<std::pair<std::string, std::string>> savedEnv_;
    void SaveAndSet(const std::string& name, const std::string& value);
};

// A test with its own kit folder and a stand-in service that ends with it.
class ServiceTest : public KitTest {
protected:
    void SetUp() override { svc_ = std::make_unique<ServiceKit>(kit_); }
    void TearDown() override;
    std::unique_ptr<ServiceKit> svc_;
};

// A CardInfo with the given dial number and types (versions 1.0.0.0).
CardInfo MakeCard(uint8_t physicalNo, uint8_t firmwareType, uint8_t physicalType);

}  // namespace tkx::test
