// A card host that stalls costs the requests made during the stall a bounded
// wait, not the process's registration: once it goes on, the same process
// carries on (a stop among its requests) without a new AXC_Init.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <unistd.h>

#include "tests/startup/startup_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;

namespace {

class StallKit : public test::StartupTest {
protected:
    std::vector<sim::CardSpec> Cards() override { return {sim::CardSpec::OfType(52, 0)}; }
    void SetUp() override {
        StartupTest::SetUp();
        if (!HasFatalFailure()) Start();
    }
    void TearDown() override {
        stalled_ = false;
        platform::DeviceOverrideTimeout(0);
        StartupTest::TearDown();
    }
    // Every request that arrives waits until Resume (ten seconds at most);
    // meanwhile requests are bounded by 200 ms (the start-up and the
    // requests after the stall keep the usual bound, however slow the
    // machine).
    void Stall() {
        platform::DeviceOverrideTimeout(200);
        stalled_ = true;
        host_->SetHook([this](const sim::Access& a) {
            if (a.kind != sim::AccessKind::Request) return;
            for (int i = 0; i < 10000 && stalled_; ++i) usleep(1000);
        });
    }
    void Resume() {
        stalled_ = false;
        host_->SetHook(nullptr);
        platform::DeviceOverrideTimeout(0);
    }
    std::atomic<bool> stalled_{false};
};

TEST_F(StallKit, RequestsFailDuringAStallAndWorkAgainAfterItWithoutANewInit) {
    ASSERT_EQ(AXC_MoveVelocity(1, 20000, 100000, 100000, 0, 1), 0);
    host_->StepClock(200000);
    AxisStatusFlags f{};
    ASSERT_EQ(AXC_ReadStatus(1, &f), 0);
    ASSERT_EQ(f.motionDone, 0);

    Stall();
    double position = 0;
    for (int i = 0; i < 3; ++i) EXPECT_NE(AXC_ReadActualPosition(1, &position), 0);
    uint32_t value = 0;
    EXPECT_NE(AXC_ReadCardReg(1, 0x884, &value), 0);
    Resume();

    // The host works off the held requests; the process stays registered.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(host_->IsRegistered(0, pid_)) << i;
        usleep(10000);
    }
    ASSERT_EQ(AXC_ImmediateStop(1, 0), 0);
    host_->StepClock(1000);
    ASSERT_EQ(AXC_ReadStatus(1, &f), 0);
    EXPECT_EQ(f.motionDone, 1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(AXC_ReadActualPosition(1, &position), 0);
    EXPECT_GT(position, 0);
}

}  // namespace
