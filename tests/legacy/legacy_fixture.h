// Fixture of the legacy library's tests: virtual cards and the stand-in card
// service in the test's own kit folder (as for the motion library's start-up
// tests), the legacy library started through its own auto_set and
// init_board, and helpers for its messages and for what the motion library
// recorded of the calls it received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/sendra.h"

namespace tkx::test {

// A message of the legacy library: level 2, module 0.
inline LogLine Legacy(uint32_t number, const std::string& text) {
    return {LOG_LEVEL_ERROR, 0, number, text};
}

class LegacyTest : public StartupTest {
protected:
    void TearDown() override {
        exit_set();
        StartupTest::TearDown();
    }
    // auto_set and init_board, expected to succeed (a refused start-up shows
    // what it logged); the log starts after.
    void Open() {
        ASSERT_EQ(auto_set(), AxisTotal()) << StartRecord(seq_);
        ASSERT_EQ(init_board(), static_cast<int32_t>(cards_.size()));
        host_->ClearJournal();
        ForgetLog();
    }
    int32_t AxisTotal() const {
        int32_t n = 0;
        for (const auto& c : cards_) n += c.AxisCount();
        return n;
    }
    // Only the legacy library's own messages (module 0).
    std::vector<LogLine> LegacyLogged() const {
        std::vector<LogLine> out;
        for (const LogLine& l : Logged())
            if (l.module == 0) out.push_back(l);
        return out;
    }
    // The profile the motion library recorded for an axis's last move.
    struct Profile {
        double start, vel, acc, dec, jerk;
    };
    Profile ProfileOf(int32_t axis) {
        Profile p{};
        EXPECT_EQ(AXC_ReadProfile(axis, &p.start, &p.vel, &p.acc, &p.dec, &p.jerk), 0);
        return p;
    }
    double Position(int32_t axis) {
        double p = -1e300;
        EXPECT_EQ(AXC_ReadActualPosition(axis, &p), 0);
        return p;
    }
    bool RunUntilDone(const std::vector<int32_t>& axes, uint32_t limitMs = 60000) {
        for (uint32_t t = 0; t <= limitMs; t += 5) {
            bool done = true;
            for (int32_t a : axes) {
                AxisStatusFlags f{};
                done = done && AXC_ReadStatus(a, &f) == 0 && f.motionDone == 1;
            }
            if (done) return true;
            host_->StepClock(5000);
        }
        return false;
    }
};

// Two cards for the move tests, started and opened: TKXC at dial 0 (axes
// 1-4, axis 1 with its origin at -2000), TKXB at dial 1 (axes 5-12).
class LegacyMoveTest : public LegacyTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec c = sim::CardSpec::OfType(52, 0);
        c.axes.resize(1);
        c.axes[0].origin = -2000;
        return {c, sim::CardSpec::OfType(24, 1)};
    }
    void SetUp() override {
        LegacyTest::SetUp();
        if (!HasFatalFailure()) Open();
    }
    double StartSpeed(int32_t axis) {
        double v = -1;
        EXPECT_EQ(AXC_ReadParameter(axis, 20, &v), 0);
        return v;
    }
};

}  // namespace tkx::test
