// The motion engine driven by the kit's own card core: profiles staged by the
// profile arithmetic, flushed and started through the driver client, stopped
// with the command-word rewrite, exactly as the move and stop handlers do it.
#include <gtest/gtest.h>

#include "core/locks.h"
#include "core/profile.h"
#include "core/regmap.h"
#include "tests/core/core_fixture.h"

using namespace tkx;
using namespace tkx::core;

namespace {

class KitMotionTest : public test::CoreCardTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec a = sim::CardSpec::OfType(52, 0);
        a.axes.resize(1);
        a.axes[0].origin = 2000;
        return {a, sim::CardSpec::OfType(24, 1)};
    }

    // Stages a move as the point, velocity and homing set-ups do: the count,
    // the profile, and a command word of mode bits relative to the read-back.
    void Prepare(int32_t axis, uint32_t count, uint32_t complement, double startVel, double vel, double acc,
                 double dec, double jerk) {
        AxisLockGuard hold(axis);
        AxisShadow& s = AxisShd(axis);
        s.dirtyMask = 0;
        s.Stage(axreg::kPulseCount, count);
        MCCP_SetMoveProfile(axis, 0, startVel, vel, acc, dec, jerk);
        uint32_t r = 0;
        ASSERT_EQ(DIO_ReadAxisReg(axis, axreg::kCommandReadBack, &r), 0);
        const uint32_t listed = cmdbit::kImmediateStop | cmdbit::kAccelRamp | cmdbit::kBit3 | cmdbit::kDecelStop |
                                cmdbit::kContinuous | cmdbit::kSCurve | cmdbit::kDirection | cmdbit::kBit20 |
                                cmdbit::kHoming | cmdbit::kHomeMode0 | cmdbit::kHomeMode1;
        s.reg[kCommandIndex] = (r & listed & ~complement) | (~r & complement);
        s.dirtyMask |= DirtyBit(axreg::kCommand);
    }
    void Go(int32_t axis) {
        ASSERT_EQ(MCCP_FlushAxisRegs(axis), 0);
        ASSERT_EQ(MCCP_StartAxis(axis), 0);
    }
    uint32_t Read(int32_t axis, uint32_t reg) {
        uint32_t v = 0;
        EXPECT_EQ(DIO_ReadAxisReg(axis, reg, &v), 0);
        return v;
    }
    bool Stopped(int32_t axis) { return (Read(axis, axreg::kStatus) & axstat::kStopped) != 0; }
    bool RunToStop(int32_t axis, uint64_t limitUs) {
        for (uint64_t t = 0; t <= limitUs; t += 1000) {
            if (Stopped(axis)) return true;
            host_->StepClock(1000);
        }
        return false;
    }
};

TEST_F(KitMotionTest, MovesAndStopsOfTheKitRunOnTheCard) {
    const int32_t axis = 6;  // position 2 of the eight-axis card
    AxisCfg(axis).profile.maxVel = 1e5;
    // A trapezoid forward, an S-curve backward: each ends at its count.
    Prepare(axis, 30000, cmdbit::kAccelRamp, 1000, 5e4, 5e5, 5e5, 0);
    Go(axis);
    EXPECT_FALSE(Stopped(axis));
    ASSERT_TRUE(RunToStop(axis, 5000000));
    EXPECT_EQ(static_cast<int32_t>(Read(axis, axreg::kPosition)), 30000);
    Prepare(axis, 40000, cmdbit::kAccelRamp | cmdbit::kSCurve | cmdbit::kDirection, 1000, 5e4, 5e5, 5e5, 2e7);
    Go(axis);
    ASSERT_TRUE(RunToStop(axis, 5000000));
    EXPECT_EQ(static_cast<int32_t>(Read(axis, axreg::kPosition)), -10000);
    EXPECT_NE(Read(axis, axreg::kStatus) & axstat::kNegativeDir, 0u);

    // A velocity move, stopped at once by the rewrite the immediate stop uses.
    Prepare(axis, kContinuousPulses, cmdbit::kAccelRamp | cmdbit::kContinuous, 1000, 5e4, 5e5, 5e5, 0);
    Go(axis);
    host_->StepClock(500000);
    EXPECT_FALSE(Stopped(axis));
    ASSERT_EQ(MCCP_RewriteCommandWord(axis, 0, cmdbit::kImmediateStop), 0);
    EXPECT_TRUE(Stopped(axis));
    // Again, with the immediate stop's bit still set in the read-back; then
    // the decelerating stop (bit 1 copied, bit 4 inverted).
    Prepare(axis, kContinuousPulses, cmdbit::kAccelRamp | cmdbit::kContinuous, 1000, 5e4, 5e5, 5e5, 0);
    Go(axis);
    host_->StepClock(500000);
    EXPECT_FALSE(Stopped(axis));
    ASSERT_EQ(MCCP_RewriteCommandWord(axis, cmdbit::kImmediateStop, cmdbit::kDecelStop), 0);
    EXPECT_FALSE(Stopped(axis));  // ramping down
    ASSERT_TRUE(RunToStop(axis, 1000000));
    // And a point move after the decelerating stop.
    const int32_t at = static_cast<int32_t>(Read(axis, axreg::kPosition));
    Prepare(axis, 500, 0, 0, 2e4, 0, 0, 0);
    Go(axis);
    ASSERT_TRUE(RunToStop(axis, 1000000));
    EXPECT_EQ(static_cast<int32_t>(Read(axis, axreg::kPosition)), at + 500);
}

TEST_F(KitMotionTest, AHomingOfTheKitStopsAtTheOrigin) {
    const int32_t axis = 1;
    AxisCfg(axis).profile.maxVel = 1e5;
    // The homing set-up: ramp, continuous and homing complemented, mode 0.
    Prepare(axis, kContinuousPulses, cmdbit::kAccelRamp | cmdbit::kContinuous | cmdbit::kHoming, 500, 1e4, 1e5, 1e5,
            0);
    Go(axis);
    ASSERT_TRUE(RunToStop(axis, 5000000));
    const uint32_t status = Read(axis, axreg::kStatus);
    EXPECT_EQ(status & (axstat::kHomeStopMask | axstat::kAbnormalStopMask), 0x0800u);
    EXPECT_NE(status & axstat::kOrigin, 0u);
    EXPECT_EQ(static_cast<int32_t>(Read(axis, axreg::kPosition)), 2000);
}

}  // namespace
