// Backlash, lead-screw compensation and on-the-fly target exports through the
// public API: AXC_Init on virtual cards and the stand-in card service, moves
// on a stepped card clock with the work thread running, what the card saw
// (its register journal and counter) and what was logged.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "core/compensation.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using test::Line;
using test::LogLine;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kApi = 0x1005;
constexpr uint32_t kCheck = 0x1004;
constexpr const char* kInput = "Input Parameter error";
constexpr const char* kConflict = "Cmd run conflict";
constexpr const char* kAboveInterval = "Compensation value is greater than interval";

// Codes and identifiers as printed.
constexpr uint32_t kCmdSetBacklash = 0x10290001, kFunSetBacklash = 0x10050034;
constexpr uint32_t kCmdStartBacklash = 0x102b0001, kFunStartBacklash = 0x10050035;
constexpr uint32_t kCmdEndBacklash = 0x102c0001, kFunEndBacklash = 0x10050036;
constexpr uint32_t kCmdUpdatePosition = 0x10200001, kFunUpdatePosition = 0x10050037;
constexpr uint32_t kCmdSetAxisLJ = 0x10320001, kFunSetAxisLJ = 0x10050038;
constexpr uint32_t kCmdSetAxisLJValue = 0x10330001, kFunSetAxisLJValue = 0x10050039;
constexpr uint32_t kCmdSetLeadscrew = 0x104e0001, kFunSetLeadscrew = 0x10050068;
constexpr uint32_t kCmdEnableLeadscrew = 0x104f0001, kFunEnableLeadscrew = 0x10050069;
constexpr uint32_t kAdmSetBacklash = 0x10040015, kChkBacklash = 0x10040016,
                   kChkPitchComp = 0x10040017, kChkPitchValue = 0x10040018,
                   kChkUpdatePosition = 0x10040011;

// Eleven points 100 apart from 0: values 0 2 4 6 8 10 10 10 6 4 2.
const std::vector<double> kTable = {0, 2, 4, 6, 8, 10, 10, 10, 6, 4, 2};

class CompKit : public test::StartedTest {
protected:
    void TearDown() override {
        for (int32_t a = 1; a <= core::kMaxAxes; ++a)
            for (int32_t b = 0; b < core::kAxisBusyCount; ++b) core::AxisAct(a).busy[b].store(0);
        StartedTest::TearDown();
    }

    static int CardIndexOf(int32_t axis) { return core::CardOfAxis(axis) - 1; }
    static uint32_t AxisReg(int32_t axis, uint32_t r) {
        return core::AxisRegAddress(core::AxisInCard(axis), r);
    }

    int32_t Counter(int32_t axis) {
        uint32_t v = 0;
        EXPECT_EQ(AXC_ReadAxisReg(axis, core::axreg::kPosition, &v), 0);
        return static_cast<int32_t>(v);
    }
    // AXC_ReadActualPosition: the counter plus the position offset.
    double Position(int32_t axis) {
        double p = -1e300;
        EXPECT_EQ(AXC_ReadActualPosition(axis, &p), 0);
        return p;
    }
    // The logical position the core moves from (backlash- and pitch-corrected).
    double Logical(int32_t axis) {
        double p = -1e300;
        EXPECT_EQ(core::MCCP_ReadActualPosition(axis, &p), 0);
        return p;
    }
    bool Done(int32_t axis) {
        AxisStatusFlags f{};
        return AXC_ReadStatus(axis, &f) == 0 && f.motionDone == 1;
    }
    // Steps the card clock (stepMs each) until the axis reports motion done.
    bool RunUntilDone(int32_t axis, uint32_t limitMs = 60000, uint32_t stepMs = 5) {
        for (uint32_t t = 0; t <= limitMs; t += stepMs) {
            if (Done(axis)) return true;
            host_->StepClock(1000ull * stepMs);
        }
        return false;
    }
    // Steps the card clock and lets the work thread act until `done` holds
    // (bounded by wall time).
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            host_->StepClock(5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // A trapezoid (jerk 0) or S-curve move to an absolute position, run to its end.
    void MoveTo(int32_t axis, double position, double jerk = 0.0) {
        ASSERT_EQ(AXC_MoveAbsolute(axis, position, 2e4, 2e5, 2e5, jerk), 0);
        ASSERT_TRUE(RunUntilDone(axis));
    }

    // Values this process wrote to one axis register, in order.
    std::vector<int32_t> WrittenTo(int32_t axis, uint32_t r) {
        std::vector<int32_t> out;
        for (const auto& e : host_->Accesses(sim::AccessKind::Write, pid_, CardIndexOf(axis)))
            if (e.reg == AxisReg(axis, r)) out.push_back(static_cast<int32_t>(e.value));
        return out;
    }
    std::vector<int32_t> PulseCounts(int32_t axis) { return WrittenTo(axis, core::axreg::kPulseCount); }

    void LoadTable(int32_t axis, const std::vector<double>& pos, double start, double length) {
        ASSERT_EQ(AXC_SetLeadscrewComp(axis, static_cast<int32_t>(pos.size()), start, length,
                                       pos.data(), pos.data()),
                  0);
    }

    static bool AllBusyClear() {
        for (int32_t a = 1; a <= core::kMaxAxes; ++a)
            for (int32_t b = 0; b < core::kAxisBusyCount; ++b)
                if (core::AxisAct(a).busy[b].load() != 0) return false;
        return true;
    }
};

// ---- Refusals -------------------------------------------------------------------------

struct Refusal {
    const char* name;
    int32_t busyByte;  // preset to 1 on axis 1; -1 none
    std::function<int32_t()> call;
    int32_t result;
    LogLine line;
};

std::vector<Refusal> Refusals() {
    static const double values[11] = {0, 0, 0, 100.0000000005, 0, 0, 0, 0, 0, 0, 0};
    static const double above[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100.01};
    static const double nan[2] = {0, std::numeric_limits<double>::quiet_NaN()};
    const double inf = std::numeric_limits<double>::infinity();
    auto input = [](uint32_t cmd, uint32_t fun) { return Line(kApi, 0, cmd, fun, kInput); };
    auto axisNo = [](uint32_t cmd, uint32_t fun) {
        return Line(kApi, 0, cmd, fun, "AxisNo Parameter error");
    };
    auto conflict = [](uint32_t cmd, uint32_t fun) { return Line(kCheck, 13, cmd, fun, kConflict); };
    return {
        {"backlash 0", -1, [] { return AXC_SetBacklash(1, 0.0, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash -1", -1, [] { return AXC_SetBacklash(1, -1.0, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash 5e-10", -1, [] { return AXC_SetBacklash(1, 5e-10, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash inf", -1, [inf] { return AXC_SetBacklash(1, inf, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        // Mended: no pulse count could hold these.
        {"backlash 0x7FFFFFFF", -1, [] { return AXC_SetBacklash(1, 2147483647.0, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash 3e9", -1, [] { return AXC_SetBacklash(1, 3e9, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash 1e300", -1, [] { return AXC_SetBacklash(1, 1e300, 0.0); }, -2,
         input(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash axis 0", -1, [] { return AXC_SetBacklash(0, 1.0, 0.0); }, -3,
         axisNo(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash axis 13", -1, [] { return AXC_SetBacklash(13, 1.0, 0.0); }, -3,
         axisNo(kCmdSetBacklash, kFunSetBacklash)},
        {"backlash busy", core::AB_SET_BACKLASH, [] { return AXC_SetBacklash(1, 1.0, 0.0); }, -4,
         conflict(kCmdSetBacklash, kAdmSetBacklash)},
        {"start busy", core::AB_BACKLASH, [] { return AXC_StartBacklash(1); }, -4,
         conflict(kCmdStartBacklash, kChkBacklash)},
        {"end busy aux", core::AB_BACKLASH_AUX, [] { return AXC_EndBacklash(1); }, -4,
         conflict(kCmdEndBacklash, kChkBacklash)},
        {"end axis 13", -1, [] { return AXC_EndBacklash(13); }, -3,
         axisNo(kCmdEndBacklash, kFunEndBacklash)},
        {"LJ spacing 0", -1, [] { return AXC_SetAxisLJ(1, 1, 0.0); }, -2,
         input(kCmdSetAxisLJ, kFunSetAxisLJ)},
        {"LJ busy", core::AB_PITCH_ENABLE, [] { return AXC_SetAxisLJ(1, 1, 100.0); }, -4,
         conflict(kCmdSetAxisLJ, kChkPitchComp)},
        {"LJ value index 100", -1, [] { return AXC_SetAxisLJValue(1, 100, 1.0); }, -2,
         input(kCmdSetAxisLJValue, kFunSetAxisLJValue)},
        {"LJ value index -1", -1, [] { return AXC_SetAxisLJValue(1, -1, 1.0); }, -2,
         input(kCmdSetAxisLJValue, kFunSetAxisLJValue)},
        {"LJ value busy", core::AB_PITCH_VALUE, [] { return AXC_SetAxisLJValue(1, 3, 1.0); }, -4,
         conflict(kCmdSetAxisLJValue, kChkPitchValue)},
        {"table 1 point", -1, [] { return AXC_SetLeadscrewComp(1, 1, 0.0, 1000.0, values, values); },
         -2, input(kCmdSetLeadscrew, kFunSetLeadscrew)},
        {"table 101 points", -1,
         [] { return AXC_SetLeadscrewComp(1, 101, 0.0, 1000.0, values, values); }, -2,
         input(kCmdSetLeadscrew, kFunSetLeadscrew)},
        {"table length 0", -1, [] { return AXC_SetLeadscrewComp(1, 11, 0.0, 0.0, values, values); },
         -2, input(kCmdSetLeadscrew, kFunSetLeadscrew)},
        {"table no values", -1,
         [] { return AXC_SetLeadscrewComp(1, 11, 0.0, 1000.0, nullptr, values); }, -2,
         input(kCmdSetLeadscrew, kFunSetLeadscrew)},
        {"table pos above", -1,
         [] { return AXC_SetLeadscrewComp(1, 11, 0.0, 1000.0, above, values); }, -2,
         Line(kApi, 0, kCmdSetLeadscrew, kFunSetLeadscrew, kAboveInterval)},
        {"table neg above", -1,
         [] { return AXC_SetLeadscrewComp(1, 11, 0.0, 1000.0, values, above); }, -2,
         Line(kApi, 0, kCmdSetLeadscrew, kFunSetLeadscrew, kAboveInterval)},
        {"table NaN", -1, [] { return AXC_SetLeadscrewComp(1, 2, 0.0, 1000.0, nan, nan); }, -2,
         input(kCmdSetLeadscrew, kFunSetLeadscrew)},
        {"table busy", core::AB_PITCH_VALUE,
         [] { return AXC_SetLeadscrewComp(1, 11, 0.0, 1000.0, values, values); }, -4,
         conflict(kCmdSetLeadscrew, kChkPitchValue)},
        {"enable 2", -1, [] { return AXC_EnableLeadscrewComp(1, 2); }, -2,
         input(kCmdEnableLeadscrew, kFunEnableLeadscrew)},
        {"enable -1", -1, [] { return AXC_EnableLeadscrewComp(1, -1); }, -2,
         input(kCmdEnableLeadscrew, kFunEnableLeadscrew)},
        {"enable busy", core::AB_PITCH_ENABLE, [] { return AXC_EnableLeadscrewComp(1, 1); }, -4,
         conflict(kCmdEnableLeadscrew, kChkPitchComp)},
        {"update standing", -1, [] { return AXC_UpdatePosition(1, 0, 500.0); }, -4,
         Line(0, 0, kCmdUpdatePosition, kChkUpdatePosition, "Axis is standstill")},
        {"update busy", core::AB_UPDATE_POSITION, [] { return AXC_UpdatePosition(1, 0, 500.0); },
         -4, conflict(kCmdUpdatePosition, kChkUpdatePosition)},
        {"update NaN", -1,
         [] { return AXC_UpdatePosition(1, 0, std::numeric_limits<double>::quiet_NaN()); }, -2,
         input(kCmdUpdatePosition, kFunUpdatePosition)},
        {"update beyond the counter", -1, [] { return AXC_UpdatePosition(1, 0, 3e9); }, -2,
         input(kCmdUpdatePosition, kFunUpdatePosition)},
    };
}

}  // namespace

TEST_F(CompKit, RefusalsReturnTheirCodeWithOneMessageAndChangeNothing) {
    const std::vector<double> table = kTable;
    LoadTable(1, table, 0.0, 1000.0);
    ASSERT_EQ(AXC_SetBacklash(1, 3.0, 0.0), 0);
    core::AxisConfig before;
    std::memcpy(&before, &core::AxisCfg(1), sizeof before);
    for (const Refusal& r : Refusals()) {
        SCOPED_TRACE(r.name);
        if (r.busyByte >= 0) core::AxisAct(1).busy[r.busyByte].store(1);
        host_->ClearJournal();
        ForgetLog();
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(Logged(), std::vector<LogLine>{r.line});
        EXPECT_TRUE(WrittenTo(1, core::axreg::kNewTarget).empty());
        if (r.busyByte >= 0) core::AxisAct(1).busy[r.busyByte].store(0);
        EXPECT_TRUE(AllBusyClear());
        // A failed table leaves the old one complete.
        EXPECT_EQ(std::memcmp(&before, &core::AxisCfg(1), sizeof before), 0);
    }
}

TEST_F(CompKit, EveryExportIsRefusedBeforeStartUp) {
    AXC_Exit();
    ForgetLog();
    const double v[2] = {0, 0};
    const struct {
        std::function<int32_t()> call;
        uint32_t cmd, fun;
    } cases[] = {
        {[] { return AXC_SetBacklash(1, 1.0, 0.0); }, kCmdSetBacklash, kFunSetBacklash},
        {[] { return AXC_StartBacklash(1); }, kCmdStartBacklash, kFunStartBacklash},
        {[] { return AXC_EndBacklash(1); }, kCmdEndBacklash, kFunEndBacklash},
        {[] { return AXC_UpdatePosition(1, 0, 1.0); }, kCmdUpdatePosition, kFunUpdatePosition},
        {[] { return AXC_SetAxisLJ(1, 1, 1.0); }, kCmdSetAxisLJ, kFunSetAxisLJ},
        {[] { return AXC_SetAxisLJValue(1, 0, 1.0); }, kCmdSetAxisLJValue, kFunSetAxisLJValue},
        {[&v] { return AXC_SetLeadscrewComp(1, 2, 0.0, 10.0, v, v); }, kCmdSetLeadscrew,
         kFunSetLeadscrew},
        {[] { return AXC_EnableLeadscrewComp(1, 1); }, kCmdEnableLeadscrew, kFunEnableLeadscrew},
    };
    for (const auto& c : cases) {
        ForgetLog();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 11, c.cmd, c.fun,
                                                      "Board not init and config")});
    }
}

// ---- Set-up exports ---------------------------------------------------------------------

TEST_F(CompKit, TheSetUpExportsStoreWhatTheyAreGiven) {
    ASSERT_EQ(AXC_SetBacklash(2, 0.5, 99.0), 0);
    EXPECT_EQ(core::AxisCfg(2).backlash, 0.5);
    ASSERT_EQ(AXC_SetBacklash(3, 2147483646.0, 0.0), 0);  // the largest pulse count
    EXPECT_EQ(core::AxisCfg(3).backlash, 2147483646.0);

    // Points 11 over 1000: spacing 100; a value 5e-10 above it passes.
    std::vector<double> pos(11, 0.0), neg(11, 0.0);
    pos[3] = 100.0000000005;
    neg[10] = -1e6;  // no lower bound
    ASSERT_EQ(AXC_SetLeadscrewComp(2, 11, -50.0, 1000.0, pos.data(), neg.data()), 0);
    const core::AxisConfig& cfg = core::AxisCfg(2);
    EXPECT_EQ(cfg.pitchPoints, 11);
    EXPECT_EQ(cfg.pitchSpacing, 100.0);
    EXPECT_EQ(cfg.pitchStart, -50.0);
    EXPECT_EQ(cfg.pitchPos[3], 100.0000000005);
    EXPECT_EQ(cfg.pitchEnabled, 0u);  // the table does not switch compensation on

    ASSERT_EQ(AXC_EnableLeadscrewComp(2, 1), 0);
    EXPECT_EQ(cfg.pitchEnabled, 1u);
    ASSERT_EQ(AXC_SetAxisLJ(2, 0, 250.0), 0);
    EXPECT_EQ(cfg.pitchEnabled, 0u);
    EXPECT_EQ(cfg.pitchSpacing, 250.0);
    EXPECT_EQ(AXC_SetAxisLJValue(2, 99, 4.0), 0);
    EXPECT_EQ(cfg.pitchPos[99], 4.0);
    EXPECT_TRUE(AllBusyClear());
    EXPECT_TRUE(Logged().empty());
}

TEST_F(CompKit, APitchValueThatBreaksTheOrderIsRefusedButStaysStored) {
    ASSERT_EQ(AXC_SetAxisLJ(3, 1, 100.0), 0);
    ASSERT_EQ(AXC_SetAxisLJValue(3, 4, 20.0), 0);
    ForgetLog();
    // Point 5 at 500 - 90 lies below point 4 at 400 + 20.
    EXPECT_EQ(AXC_SetAxisLJValue(3, 5, -90.0), -2);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(0x1003, 3, kCmdSetAxisLJValue, 0x10030031,
                                                  "Pitch compensation value error")});
    EXPECT_EQ(core::AxisCfg(3).pitchPos[5], -90.0);
    EXPECT_TRUE(AllBusyClear());
}

// ---- Compensated moves -------------------------------------------------------------------

TEST_F(CompKit, ACompensatedAxisReachesItsTargetsWithTheTableInTheCounter) {
    LoadTable(1, kTable, 0.0, 1000.0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 1), 0);

    struct Step {
        bool relative;
        double value;
        double logical;
        int32_t counter;  // logical + the table's value there
    } steps[] = {
        {false, 250.0, 250.0, 255},    // between 4 and 6: 5
        {true, 650.0, 900.0, 904},     // at point 9: 4
        {false, 1500.0, 1500.0, 1502}, // beyond the last point: its value 2
        {false, -50.0, -50.0, -50},    // below the first point: its value 0
        {false, 550.0, 550.0, 560},    // flat between 10 and 10
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        if (s.relative)
            ASSERT_EQ(AXC_MoveRelative(1, s.value, 2e4, 2e5, 2e5, 0.0), 0);
        else
            ASSERT_EQ(AXC_MoveAbsolute(1, s.value, 2e4, 2e5, 2e5, 0.0), 0);
        ASSERT_TRUE(RunUntilDone(1));
        EXPECT_EQ(Counter(1), s.counter);
        EXPECT_EQ(Position(1), s.counter);  // the counter plus the offset 0
        EXPECT_EQ(Logical(1), s.logical);
    }

    // Switched off, the next move is a plain one: the counter is the target.
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 0), 0);
    MoveTo(1, 250.0);
    EXPECT_EQ(Counter(1), 250);
    EXPECT_TRUE(Logged().empty());
}

// Mended: a compensated move that fails at the card keeps the correction the
// axis had, so its position and the next move stay right.
TEST_F(CompKit, AFailedCompensatedMoveKeepsTheCorrectionItHad) {
    LoadTable(1, kTable, 0.0, 1000.0);  // 5 at 250, 2 at 100
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 1), 0);
    const struct {
        const char* name;
        uint32_t reg;  // the axis register whose write fails
    } failures[] = {{"flush", core::axreg::kPulseCount}, {"start", core::axreg::kCommand}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        MoveTo(1, 0.0);
        FailRequests(sim::kIoWriteReg, CardIndexOf(1), AxisReg(1, f.reg), 1);
        EXPECT_EQ(AXC_MoveAbsolute(1, 250.0, 2e4, 2e5, 2e5, 0.0), -6);
        EXPECT_EQ(Counter(1), 0);
        EXPECT_EQ(Logical(1), 0.0);
        ASSERT_EQ(AXC_MoveRelative(1, 100.0, 2e4, 2e5, 2e5, 0.0), 0);
        ASSERT_TRUE(RunUntilDone(1));
        EXPECT_EQ(Counter(1), 102);
        EXPECT_EQ(Logical(1), 100.0);
    }
}

// Mended: whatever the order of the calls, a compensated move reads no point
// outside the loaded table; without a table it adds nothing.
TEST_F(CompKit, CompensationNeverLooksBeyondTheLoadedTable) {
    const std::vector<double> seven(100, 7.0);
    const struct {
        const char* name;
        std::function<void(int32_t)> setUp;
        double target;
        int32_t counter;
    } orders[] = {
        {"switched on, no table",
         [](int32_t a) { ASSERT_EQ(AXC_EnableLeadscrewComp(a, 1), 0); }, 3000.0, 3000},
        {"SetAxisLJ and values, no table",
         [](int32_t a) {
             ASSERT_EQ(AXC_SetAxisLJ(a, 1, 100.0), 0);
             for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(AXC_SetAxisLJValue(a, i, 9.0), 0);
         },
         3000.0, 3000},
        {"a table of 100 points, then one of 2",
         [&](int32_t a) {
             LoadTable(a, seven, 0.0, 9900.0);
             LoadTable(a, {1.0, 3.0}, 0.0, 100.0);
             ASSERT_EQ(AXC_EnableLeadscrewComp(a, 1), 0);
         },
         3000.0, 3003},  // the new last value, not the old point 30
        {"a table, then the smallest spacing",
         [&](int32_t a) {
             LoadTable(a, kTable, 0.0, 1000.0);
             ASSERT_EQ(AXC_SetAxisLJ(a, 1, 1e-9), 0);
         },
         3000.0, 3002},
    };
    int32_t axis = 1;
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        o.setUp(axis);
        MoveTo(axis, o.target);
        EXPECT_EQ(Counter(axis), o.counter);
        EXPECT_EQ(Logical(axis), o.target);
        ++axis;
    }
}

// ---- Backlash -------------------------------------------------------------------------

TEST_F(CompKit, BacklashIsTakenUpOnceOnEachReversalAndEndBacklashLeavesThePositionRight) {
    // Axis 1 compensated (no table), axis 5 plain; backlash 5 on both.
    ASSERT_EQ(AXC_EnableLeadscrewComp(1, 1), 0);
    for (int32_t axis : {1, 5}) {
        ASSERT_EQ(AXC_SetBacklash(axis, 5.0, 0.0), 0);
        ASSERT_EQ(AXC_StartBacklash(axis), 0);
    }
    host_->ClearJournal();
    for (int32_t axis : {1, 5})
        for (double target : {1000.0, 2000.0, 1500.0, 2500.0, 2000.0}) MoveTo(axis, target);
    // The arming move and the move on in the same direction take up nothing.
    EXPECT_EQ(PulseCounts(1), (std::vector<int32_t>{1000, 1000, 505, 1005, 505}));
    // The plain axis moves from its counter, which keeps the take-ups.
    EXPECT_EQ(PulseCounts(5), (std::vector<int32_t>{1000, 1000, 505, 1010, 510}));
    EXPECT_EQ(Counter(5), 1995);

    // The compensated axis: the counter runs one backlash behind the axis
    // after moving backward; its logical position is the target.
    EXPECT_EQ(Counter(1), 1995);
    EXPECT_EQ(Logical(1), 2000.0);
    ASSERT_EQ(AXC_EndBacklash(1), 0);
    EXPECT_EQ(Counter(1), 2000);
    EXPECT_EQ(Position(1), 2000.0);
    EXPECT_EQ(Logical(1), 2000.0);
    host_->ClearJournal();
    MoveTo(1, 1500.0);  // no take-up any more
    EXPECT_EQ(PulseCounts(1), std::vector<int32_t>{500});
    EXPECT_EQ(Counter(1), 1500);

    // On the plain axis EndBacklash only ends the take-up.
    const int32_t at = Counter(5);
    ASSERT_EQ(AXC_EndBacklash(5), 0);
    EXPECT_EQ(Counter(5), at);
    host_->ClearJournal();
    MoveTo(5, at + 300.0);
    EXPECT_EQ(PulseCounts(5), std::vector<int32_t>{300});
    EXPECT_TRUE(Logged().empty());
}

TEST_F(CompKit, EndBacklashThatCannotReadTheCounterAnswersMinus6) {
    ASSERT_EQ(AXC_EnableLeadscrewComp(2, 1), 0);
    ASSERT_EQ(AXC_SetBacklash(2, 5.0, 0.0), 0);
    ASSERT_EQ(AXC_StartBacklash(2), 0);
    MoveTo(2, 1000.0);
    ForgetLog();
    FailRequests(sim::kIoReadReg, CardIndexOf(2), AxisReg(2, core::axreg::kPosition), 1);
    EXPECT_EQ(AXC_EndBacklash(2), -6);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, kCmdEndBacklash, kFunEndBacklash,
                                                  "MCCP_CmdPortal return error:-1")});
    EXPECT_TRUE(AllBusyClear());
}

// ---- On-the-fly target changes ---------------------------------------------------------

TEST_F(CompKit, ATrapezoidMoveTakesANewTargetAtOnce) {
    // Absolute on axis 2, relative (+500 from the start at 1000) on axis 3,
    // absolute on the compensated axis 4 (5 added at 250).
    MoveTo(3, 1000.0);
    LoadTable(4, kTable, 0.0, 1000.0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(4, 1), 0);
    host_->ClearJournal();
    ASSERT_EQ(AXC_MoveAbsolute(2, 50000.0, 2e4, 2e5, 2e5, 0.0), 0);
    ASSERT_EQ(AXC_MoveRelative(3, 50000.0, 2e4, 2e5, 2e5, 0.0), 0);
    ASSERT_EQ(AXC_MoveAbsolute(4, 50000.0, 2e4, 2e5, 2e5, 0.0), 0);
    host_->StepClock(20000);
    ASSERT_EQ(AXC_UpdatePosition(2, 0, 5000.0), 0);
    ASSERT_EQ(AXC_UpdatePosition(3, 1, 500.0), 0);
    ASSERT_EQ(AXC_UpdatePosition(4, 0, 3250.0), 0);
    EXPECT_EQ(WrittenTo(2, core::axreg::kNewTarget), std::vector<int32_t>{5000});
    EXPECT_EQ(WrittenTo(3, core::axreg::kNewTarget), std::vector<int32_t>{1500});
    EXPECT_EQ(WrittenTo(4, core::axreg::kNewTarget), std::vector<int32_t>{3252});
    for (int32_t a : {2, 3, 4}) {
        EXPECT_EQ(core::AxisShd(a).updatePending.load(), 0);  // nothing left for the work thread
        ASSERT_TRUE(RunUntilDone(a));
    }
    EXPECT_EQ(Counter(2), 5000);
    EXPECT_EQ(Counter(3), 1500);
    EXPECT_EQ(Counter(4), 3252);
    EXPECT_EQ(Logical(4), 3250.0);
    // Mode and move kind must agree: a relative change of an absolute move
    // is refused.
    ASSERT_EQ(AXC_MoveAbsolute(2, 90000.0, 2e4, 2e5, 2e5, 0.0), 0);
    host_->StepClock(100000);
    ForgetLog();
    EXPECT_EQ(AXC_UpdatePosition(2, 1, 100.0), -4);
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kCheck, 13, kCmdUpdatePosition,
                                                  kChkUpdatePosition, kConflict)});
    EXPECT_TRUE(AllBusyClear());
}

TEST_F(CompKit, AnSCurveMoveEndsAndTheWorkThreadThenRunsToTheNewTarget) {
    host_->ClearJournal();
    ASSERT_EQ(AXC_MoveAbsolute(6, 20000.0, 2e4, 2e5, 2e5, 4e6), 0);
    host_->StepClock(100000);
    ASSERT_EQ(AXC_UpdatePosition(6, 0, 4000.0), 0);
    EXPECT_EQ(WrittenTo(6, core::axreg::kNewTarget), std::vector<int32_t>{4000});
    // The card keeps the S-curve move; once it stands at 20000 the work
    // thread moves the axis back to 4000 with the move's profile.
    ASSERT_TRUE(RunUntil([&] {
        return core::AxisShd(6).updatePending.load() == 0 && Done(6) && Counter(6) == 4000;
    }));
    EXPECT_EQ(PulseCounts(6), (std::vector<int32_t>{20000, 16000}));
    EXPECT_TRUE(Logged().empty());
}

// Mended: a change whose register write fails leaves no change pending, and
// on a compensated axis no compensation recorded.
TEST_F(CompKit, AFailedTargetWriteLeavesNothingPending) {
    LoadTable(8, kTable, 0.0, 1000.0);
    ASSERT_EQ(AXC_EnableLeadscrewComp(8, 1), 0);
    for (int32_t axis : {7, 8}) {
        SCOPED_TRACE(axis);
        ASSERT_EQ(AXC_MoveAbsolute(axis, 20000.0, 2e4, 2e5, 2e5, 4e6), 0);  // S-curve
        host_->StepClock(100000);
        const double applied = core::AxisShd(axis).pitchCompApplied;
        FailRequests(sim::kIoWriteReg, CardIndexOf(axis), AxisReg(axis, core::axreg::kNewTarget), 1);
        ForgetLog();
        EXPECT_EQ(AXC_UpdatePosition(axis, 0, 250.0), -6);
        EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, kCmdUpdatePosition,
                                                      kFunUpdatePosition,
                                                      "MCCP_CmdPortal return error:-1")});
        EXPECT_EQ(core::AxisShd(axis).updatePending.load(), 0);
        EXPECT_EQ(core::AxisShd(axis).pitchCompApplied, applied);
        EXPECT_TRUE(AllBusyClear());
        ASSERT_TRUE(RunUntilDone(axis));
    }
    EXPECT_EQ(Counter(7), 20000);
    EXPECT_EQ(Counter(8), 20000 + 2);
    // The work thread has nothing to do: the axes stay where their moves ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host_->StepClock(100000);
    EXPECT_EQ(Counter(7), 20000);
    EXPECT_EQ(Counter(8), 20002);
    EXPECT_EQ(core::g_bPendingUpdate.load(), 0u);
}

// ---- The frame's exports without a command block ------------------------------------------

TEST_F(CompKit, ALocalStepRunsBetweenTheBusyBytesAndItsResultIsMapped) {
    using namespace tkx::api;
    static constexpr ExportDecl kDecl{.fun = fun::AXC_EnableLeadscrewComp,
                                      .cmd = kCmdEnableLeadscrew,
                                      .check = Check::PitchComp,
                                      .axisBusy = core::AB_PITCH_ENABLE};
    uint8_t seen = 0;
    host_->ClearJournal();
    {
        ExportCall call(kDecl);
        call.Axis(3);
        EXPECT_EQ(call.RunLocal([&] { seen = core::AxisAct(3).busy[core::AB_PITCH_ENABLE].load(); }),
                  0);
    }
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(AllBusyClear());
    // A local step that could not reach its state answers -1: -6 and the message.
    {
        ExportCall call(kDecl);
        call.Axis(3);
        EXPECT_EQ(call.RunLocal([] { return -1; }), -6);
    }
    EXPECT_EQ(Logged(), std::vector<LogLine>{Line(kApi, 2, kCmdEnableLeadscrew,
                                                  kFunEnableLeadscrew,
                                                  "MCCP_CmdPortal return error:-1")});
    // A refused call does not run it.
    core::AxisAct(3).busy[core::AB_PITCH_ENABLE].store(1);
    bool ran = false;
    {
        ExportCall call(kDecl);
        call.Axis(3);
        EXPECT_EQ(call.RunLocal([&] { ran = true; }), -4);
    }
    EXPECT_FALSE(ran);
    // No command block reached the card.
    EXPECT_TRUE(host_->Accesses(sim::AccessKind::Write, pid_).empty());
}
