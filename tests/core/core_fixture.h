// Test fixture of the card core: a virtual card host in the test's own kit
// folder, the driver-package client opened on it, and SystemState filled for
// the card set as start-up would file it (start-up itself comes later).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/dio.h"
#include "core/shadow.h"
#include "core/state.h"
#include "kit_fixture.h"
#include "platform.h"
#include "sim/host.h"
#include "tkx/tolvane.h"

namespace tkx::test {

// Fills SystemState for cards whose dial numbers are their indices 0..n-1:
// card entries, axis configs, counts; clears the shadows.
inline void FillState(const std::vector<sim::CardSpec>& cards) {
    using namespace tkx::core;
    MCCP_ResetState();
    MCCP_ClearShadows();
    int32_t axes = 0;
    for (size_t i = 0; i < cards.size(); ++i) {
        const uint32_t type = cards[i].type;
        const uint32_t card = static_cast<uint32_t>(i) + 1;
        CardInfo& info = g_state.cardInfo[cards[i].dial];
        info.physicalNo = cards[i].dial;
        info.firmwareType = static_cast<uint8_t>(type);
        info.physicalType = static_cast<uint8_t>(type);
        CardEntry& e = g_state.cardEntry[i];
        e.devIndex = cards[i].dial;
        e.typeWord = type << 8 | (card - 1);
        for (int32_t k = 1; k <= AxesOfType(type); ++k) {
            AxisConfig& a = g_state.axisConfig[axes++];
            a.cardNo = static_cast<int32_t>(card);
            a.devIndex = e.devIndex;
            a.axisId = e.typeWord << 16 | static_cast<uint32_t>(k);
        }
    }
    g_state.axisCount.store(axes);
    g_state.cardCount.store(static_cast<int32_t>(cards.size()));
}

class CoreCardTest : public KitTest {
protected:
    // TKXA (axes 1-4) at dial 0, TKXB (axes 5-12) at dial 1.
    virtual std::vector<sim::CardSpec> Cards() {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(24, 1)};
    }

    void SetUp() override {
        cards_ = Cards();
        sim::HostOptions options;
        options.control = false;
        host_ = std::make_unique<sim::Host>(cards_, options);
        ASSERT_TRUE(host_->Start());
        pid_ = platform::CurrentProcessId();
        // Mode 1024: no driver-log requests after each register request.
        ASSERT_EQ(COM_CLI_Init(1024, pid_), 0);
        clientOpen_ = true;
        FillState(cards_);
        ASSERT_TRUE(core::DIO_OpenMutex());
        host_->ClearJournal();
    }

    void TearDown() override {
        if (host_) host_->SetHook(nullptr);
        core::DIO_CloseMutex();
        if (clientOpen_) COM_CLI_Exit();
        clientOpen_ = false;
        core::MCCP_ResetState();
        if (host_) host_->Stop();
    }

    // Register accesses of this process, of one kind, on a card index.
    std::vector<sim::JournalEntry> Accesses(sim::AccessKind kind, int card = -1) {
        return host_->Accesses(kind, pid_, card);
    }

    std::vector<sim::CardSpec> cards_;
    std::unique_ptr<sim::Host> host_;
    uint32_t pid_ = 0;
    bool clientOpen_ = false;
};

}  // namespace tkx::test
