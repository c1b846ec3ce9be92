// Fixture of the move, stop, status and work-duty tests on the card core:
// virtual cards with SystemState filed as start-up files it (the portal
// fixture), the library marked initialised so that the exports run, the work
// thread's passes in the test's hands, and helpers that read one axis's
// register traffic from the card's journal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/moves.h"
#include "core/profile.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "core/workduties.h"
#include "tests/portal/portal_fixture.h"

namespace tkx::test {

// One register access of an axis: 'R' or 'W', the axis register, the value.
struct AxisAccess {
    char kind;
    uint32_t reg;
    uint32_t value;
    bool operator==(const AxisAccess& o) const {
        return kind == o.kind && reg == o.reg && (kind == 'R' || value == o.value);
    }
};

inline std::ostream& operator<<(std::ostream& os, const AxisAccess& a) {
    char text[48];
    if (a.kind == 'R')
        std::snprintf(text, sizeof text, "R 0x%02x", a.reg);
    else
        std::snprintf(text, sizeof text, "W 0x%02x := 0x%x", a.reg, a.value);
    return os << text;
}

inline AxisAccess R(uint32_t reg) { return {'R', reg, 0}; }
inline AxisAccess W(uint32_t reg, uint32_t value) { return {'W', reg, value}; }

class MovesTest : public PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        core::g_nInitState.store(core::kInitDone);
    }
    void TearDown() override {
        core::g_nInitState.store(core::kInitNone);
        core::g_bHomeActive.store(0);
        PortalTest::TearDown();
    }

    // The accesses of this process to one axis's register window, in order
    // (card registers and other axes left out).
    std::vector<AxisAccess> Trace(int32_t axis) {
        std::vector<AxisAccess> out;
        const uint32_t base = AxisReg(axis, 0);
        for (const auto& e : host_->Journal()) {
            if (e.pid != pid_ || e.card != CardIndexOf(axis) || e.kind == sim::AccessKind::Request)
                continue;
            if (e.reg < base || e.reg >= base + core::kAxisWindowSize) continue;
            out.push_back({e.kind == sim::AccessKind::Read ? 'R' : 'W', e.reg - base, e.value});
        }
        return out;
    }
    // Only the writes of Trace.
    std::vector<AxisAccess> AxisWrites(int32_t axis) {
        std::vector<AxisAccess> out;
        for (const AxisAccess& a : Trace(axis))
            if (a.kind == 'W') out.push_back(a);
        return out;
    }
    // The value written last to an axis register; 0xDEADBEEF when none.
    uint32_t LastWrite(int32_t axis, uint32_t reg) {
        uint32_t v = 0xDEADBEEF;
        for (const AxisAccess& a : AxisWrites(axis))
            if (a.reg == reg) v = a.value;
        return v;
    }

    uint32_t Read(int32_t axis, uint32_t reg) {
        uint32_t v = 0;
        EXPECT_EQ(core::DIO_ReadAxisReg(axis, reg, &v), 0);
        return v;
    }
    int32_t Counter(int32_t axis) { return static_cast<int32_t>(Read(axis, core::axreg::kPosition)); }
    bool Stands(int32_t axis) { return (Read(axis, core::axreg::kStatus) & core::axstat::kStopped) != 0; }
    // Steps the card clock in steps of stepMs until the axis stands (at most limitMs).
    bool RunToStop(int32_t axis, uint32_t limitMs = 60000, uint32_t stepMs = 1) {
        for (uint32_t t = 0; t <= limitMs; t += stepMs) {
            if (Stands(axis)) return true;
            host_->StepClock(1000ull * stepMs);
        }
        return false;
    }
    // Sets the counter of an axis on the card directly.
    void PokeCounter(int32_t axis, int32_t value) {
        ASSERT_TRUE(host_->Poke(CardIndexOf(axis), AxisReg(axis, core::axreg::kPosition),
                                static_cast<uint32_t>(value)));
    }
    void SetInput(int32_t axis, sim::Input which, bool level) {
        ASSERT_TRUE(host_->SetInput(CardIndexOf(axis), PositionOf(axis), which, level));
    }

    // Runs one pass of the work duties.
    void Pass() { ASSERT_TRUE(core::MCCP_RunWorkDutiesForTest()); }

    // Speed-step arithmetic of the profile registers.
    static core::profile::SpeedScale Scale(double speed) {
        return core::profile::SpeedMultiplierFor(speed);
    }
    static uint32_t Steps(double v, double unit) {
        return core::profile::StepsOf(v, unit, core::kMinSpeedSteps, core::kMaxSpeedSteps);
    }
    static uint32_t RateSteps(double v, double unit) {
        return core::profile::StepsOf(v, unit, core::kMinSpeedSteps, core::kMaxRateSteps);
    }
};

}  // namespace tkx::test
