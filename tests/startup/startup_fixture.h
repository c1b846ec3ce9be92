// Fixture of the tests that start the motion library as an application does:
// virtual cards served in the test's own kit folder, the stand-in card service
// installed there (reporting the host's cards from a card list, so tests can
// also give it lists that differ), and AXC_Init / AXC_Exit through the public
// API. Link: ravik_static (or ravik) tkx_sim tkx_service_fixture quillog.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "platform.h"
#include "service_fixture.h"
#include "sim/host.h"
#include "tests/portal/portal_fixture.h"
#include "tkx/ravik.h"

namespace tkx::test {

// The service's record of a virtual card.
inline CardInfo RecordOf(const sim::CardSpec& c) {
    CardInfo info = MakeCard(c.dial, c.FirmwareType(), c.PhysicalType());
    for (int i = 0; i < 4; ++i) {
        info.versionA[i] = c.versionA[i];
        info.versionB[i] = c.versionB[i];
    }
    return info;
}

class StartupTest : public ServiceTest {
protected:
    // TKXC at dial 0 (axes 1-4), the TKXB variant (type 25) at dial 1 (axes
    // 5-12), TKXE at dial 2.
    virtual std::vector<sim::CardSpec> Cards() {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(25, 1),
                sim::CardSpec::OfType(22, 2)};
    }

    void SetUp() override {
        // These tests are about what a start-up does, not about the service's
        // bounds: on two busy cores the service process was seen to wait over
        // 5 s for a core, so a reply, and the service's start, may take that
        // long here.
        for (size_t i = 0; i < kBounds.size(); ++i) {
            const char* bound = std::getenv(kBounds[i]);
            savedBounds_[i] = bound ? bound : "";
            if (!bound) setenv(kBounds[i], "30000", 1);
        }
        ServiceTest::SetUp();
        cards_ = Cards();
        host_ = std::make_unique<sim::Host>(cards_, HostOpts());
        ASSERT_TRUE(host_->Start());
        pid_ = platform::CurrentProcessId();
        ServeRecords(Records());
        seq_ = QLT_Sequence();
        firstSeq_ = seq_;
    }

    // The host's options: a stepped clock, no control socket.
    virtual sim::HostOptions HostOpts() const {
        sim::HostOptions options;
        options.control = false;
        return options;
    }

    void TearDown() override {
        // A failed test shows what the kit logged since its set-up.
        if (HasFailure()) std::printf("what the kit left, since the set-up:\n%s", StartRecord(firstSeq_).c_str());
        if (host_) host_->SetHook(nullptr);
        AXC_Exit();
        ServiceTest::TearDown();
        if (host_) host_->Stop();
        for (size_t i = 0; i < kBounds.size(); ++i) {
            if (savedBounds_[i].empty()) unsetenv(kBounds[i]);
        }
    }

    // The records of the host's cards, in card-set order.
    std::vector<CardInfo> Records() const {
        std::vector<CardInfo> out;
        for (const auto& c : cards_) out.push_back(RecordOf(c));
        return out;
    }
    // What the service reports (count: as given, or the number of records).
    void ServeRecords(const std::vector<CardInfo>& records, int count = -1) {
        svc_->SetCards(records, count);
    }

    // AXC_Init, expected to succeed; the journal and log start after it. A
    // refused start-up shows what it logged.
    void Start() {
        ASSERT_EQ(AXC_Init(), 0) << StartRecord(seq_);
        host_->ClearJournal();
        ForgetLog();
    }

    // Register writes of this process, in order, without the driver-package
    // client's reads of the product block through flash mailbox A (0x8a4 to
    // 0x8bc) while it opens the cards.
    std::vector<RegWrite> Writes(int card = -1) const {
        std::vector<RegWrite> out;
        for (const auto& e : host_->Accesses(sim::AccessKind::Write, pid_, card)) {
            if (e.reg >= 0x8a4 && e.reg <= 0x8bc) continue;
            out.push_back({e.card, e.reg, e.value});
        }
        return out;
    }
    // Fails matching register requests of this process on a card index.
    int FailRequests(uint32_t command, int cardIndex, int64_t reg, int32_t times = -1,
                     uint32_t skip = 0) {
        sim::Fault f;
        f.pid = pid_;
        f.card = cardIndex;
        f.command = static_cast<int>(command);
        f.reg = reg;
        f.times = times;
        f.skip = skip;
        return host_->AddFault(f);
    }

    std::vector<LogLine> Logged() const { return LogSince(seq_); }
    // What a refused start-up left: every log record since seq, the service
    // client's (with its socket errors) too, the end of the service's request
    // journal (a cut connection shows there as "reset" or "idle") and the end
    // of the service's own log (why it stopped or did not start).
    std::string StartRecord(uint64_t seq) const {
        std::string out = "log:\n";
        for (uint64_t s = seq + 1; s <= QLT_Sequence(); ++s) {
            QlWholeRecord r{};
            if (QLT_GetRecordBySeq(s, &r) != 0 || r.level == 32) continue;  // not the banners
            char head[48];
            std::snprintf(head, sizeof head, "  module 0x%x number %u: ", r.module, r.number);
            out += head + std::string(r.text, r.length) + "\n";
        }
        std::string journal;
        if (FILE* f = std::fopen(platform::KitPath("svc/journal").c_str(), "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) journal += line;
            std::fclose(f);
        }
        if (journal.size() > 1500) journal = journal.substr(journal.find('\n', journal.size() - 1500) + 1);
        std::string log = platform::ReadPrivateFile(platform::KitPath("svc/DervanServer.log"), 1 << 20).value_or("");
        if (log.size() > 1500) log = log.substr(log.find('\n', log.size() - 1500) + 1);
        return out + "service journal, newest lines:\n" + journal + "service log, last lines:\n" + log;
    }
    void ForgetLog() { seq_ = QLT_Sequence(); }

    static constexpr std::array<const char*, 2> kBounds{"TKX_SVC_REPLY_TIMEOUT_MS", "TKX_SVC_STATE_TIMEOUT_MS"};
    std::array<std::string, 2> savedBounds_;
    std::vector<sim::CardSpec> cards_;
    std::unique_ptr<sim::Host> host_;
    uint32_t pid_ = 0;
    uint64_t seq_ = 0;
    uint64_t firstSeq_ = 0;
};

// Started for every test case.
class StartedTest : public StartupTest {
protected:
    void SetUp() override {
        StartupTest::SetUp();
        if (!HasFatalFailure()) Start();
    }
};

}  // namespace tkx::test
