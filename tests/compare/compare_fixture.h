// Fixture of the compare, touch-probe and handwheel tests: a TKXC card (type
// 52, axes 1-4, one compare channel), a TKXD card (type 56, axes 5-12, two
// channels) and a TKXA card (type 20, axes 13-16, none of these features),
// with the library marked initialised and helpers that read what the virtual
// cards' compare channels, latches and handwheel did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/vcard/compare.h"
#include "tests/moves/moves_fixture.h"
#include "tkx/ravik.h"

namespace tkx::test {

class CompareTest : public MovesTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(56, 1), sim::CardSpec::OfType(20, 2)};
    }

    // Positions the virtual card's compare channel (0-based) fired at, in order.
    std::vector<int32_t> FiredAt(int32_t card, int channel) {
        std::vector<int32_t> out;
        EXPECT_TRUE(host_->WithCard(card - 1, [&](sim::Card& c) {
            sim::CompareUnit* unit = c.Find<sim::CompareUnit>();
            ASSERT_NE(unit, nullptr);
            for (const sim::CompareEvent& e : unit->Events(channel))
                out.push_back(e.position.value_or(INT32_MIN));
        }));
        return out;
    }
    uint32_t CardReg(int32_t card, uint32_t reg) { return host_->Peek(card - 1, reg); }

    // A trapezoid move of the axis to a position, run to its end in clock
    // steps of stepMs.
    void MoveTo(int32_t axis, double position, uint32_t stepMs = 1) {
        ASSERT_EQ(AXC_MoveAbsolute(axis, position, 5000.0, 50000.0, 50000.0, 0.0), 0);
        ASSERT_TRUE(RunToStop(axis, 600000, stepMs));
        ASSERT_EQ(Counter(axis), static_cast<int32_t>(position));
    }

    // Writes of this process to one card register, in order.
    std::vector<uint32_t> WritesTo(int32_t card, uint32_t reg) {
        std::vector<uint32_t> out;
        for (const RegWrite& w : Writes())
            if (w.card == card - 1 && w.reg == reg) out.push_back(w.value);
        return out;
    }
};

}  // namespace tkx::test
