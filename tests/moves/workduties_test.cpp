// The work thread's duties, one pass at a time on virtual cards: deferred
// target changes, homing completion and linked-group supervision, with the
// edge cases of their order, their failures and their races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/locks.h"
#include "core/portal.h"
#include "core/workthread.h"
#include "moves_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;
using test::AxisAccess;
using test::R;
using test::W;

namespace {

class WorkDutiesTest : public test::MovesTest {
protected:
    void TearDown() override {
        MCCP_StopWorkThread();
        host_->SetHook(nullptr);
        g_bPendingUpdate.store(0);
        MovesTest::TearDown();
    }
    int32_t UpdateTarget(int32_t axis, uint32_t mode, double position) {
        CmdBlock b = MakeCmdBlock(CMD_UpdatePosition, axis);
        b.SetParamU32(0, mode);
        b.SetParamF64(4, position);
        return MCCP_CmdPortal(&b);
    }
    // A deferred change filed as the target-change leaves file it.
    void FilePending(int32_t axis, double target) {
        AxisShd(axis).pendingTarget = target;
        AxisShd(axis).updatePending.store(1);
        g_bPendingUpdate.store(1);
    }
    void Link(int32_t id, std::vector<int32_t> members) {
        ASSERT_EQ(MCCP_SetLinkAxes(id, static_cast<int32_t>(members.size()), members.data()), 0);
        for (int32_t a : members) AxisAct(a).linkGroupId.store(id);
    }
    int32_t LinkId(int32_t axis) { return AxisAct(axis).linkGroupId.load(); }
    bool Pending(int32_t axis) { return AxisShd(axis).updatePending.load() == 1; }
    void Trip(int32_t axis, sim::AxisSpec trips) {
        ASSERT_TRUE(host_->SetTrips(CardIndexOf(axis), PositionOf(axis), trips));
    }
};

}  // namespace

// ---- Deferred target changes ---------------------------------------------------------------

TEST_F(WorkDutiesTest, AChangeDuringAnSCurveMoveIsRepeatedAsAMoveOnceTheAxisStands) {
    ASSERT_EQ(AXC_MoveAbsolute(6, 20000.0, 5e4, 5e5, 5e5, 2e7), 0);
    host_->StepClock(50000);
    ASSERT_EQ(UpdateTarget(6, 0, 30000.0), 0);
    EXPECT_TRUE(Pending(6));
    EXPECT_EQ(g_bPendingUpdate.load(), 1u);

    // While the axis moves the pass only looks: the handwheel and the status.
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(Pending(6));
    EXPECT_EQ(Trace(6), (std::vector<AxisAccess>{R(0x3c)}));
    EXPECT_EQ(ReadRegs(1), (std::vector<uint32_t>{0x880, 0x13c}));

    // The card ignored the new target (S-curve); the pass moves there with the
    // profile of the last move.
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), 20000);
    host_->ClearJournal();
    Pass();
    EXPECT_FALSE(Pending(6));
    EXPECT_EQ(g_bPendingUpdate.load(), 0u);
    EXPECT_EQ(LastWrite(6, axreg::kPulseCount), 10000u);
    EXPECT_EQ(AxisShd(6).sCurveActive, 1);
    EXPECT_EQ(AxisAct(6).busy[AB_MOVE_ABSOLUTE].load(), 0);
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), 30000);
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(Trace(6).empty());
}

TEST_F(WorkDutiesTest, AnErrorStopDropsTheChangeWithoutAMove) {
    FilePending(5, 4000.0);
    SetStatus(5, axstat::kStopped | 0x8000);  // stopped by a limit
    Pass();
    EXPECT_FALSE(Pending(5));
    EXPECT_TRUE(AxisWrites(5).empty());
    EXPECT_EQ(g_bPendingUpdate.load(), 0u);
}

// Every bit of the error-stop mask 0x1FC80 drops the change; a stop with
// another bit set moves on to the target.
TEST_F(WorkDutiesTest, EachErrorStopBitDropsTheChangeAndNoOtherBitDoes) {
    AxisCfg(5).profile.vel = 2000.0;
    for (uint32_t bit = 1; bit < 24; ++bit) {
        SCOPED_TRACE(bit);
        const bool drops = ((1u << bit) & 0x1FC80u) != 0;
        FilePending(5, 4000.0);
        SetStatus(5, axstat::kStopped | 1u << bit);
        host_->ClearJournal();
        Pass();
        EXPECT_FALSE(Pending(5));
        EXPECT_EQ(AxisWrites(5).empty(), drops);
    }
}

// The deferred move runs with the acceleration and the deceleration of the
// axis's last move, each in its own register.
TEST_F(WorkDutiesTest, TheDeferredMoveKeepsADecelerationThatDiffersFromItsAcceleration) {
    MotionProfile& p = AxisCfg(3).profile;
    p.vel = 2000.0;
    p.acc = 2e4;
    p.dec = 5e4;
    p.jerk = 0.0;
    FilePending(3, 300.0);
    Pass();
    const auto sc = Scale(p.maxVel);
    EXPECT_EQ(LastWrite(3, axreg::kAcceleration), RateSteps(2e4, sc.unit));
    EXPECT_EQ(LastWrite(3, axreg::kDeceleration), RateSteps(5e4, sc.unit));
    ASSERT_TRUE(RunToStop(3));
    EXPECT_EQ(Counter(3), 300);
}

TEST_F(WorkDutiesTest, AChangeWithinToleranceSettlesAndALaterMoveDoesNotReviveIt) {
    PokeCounter(7, 700);
    FilePending(7, 700.0 + 5e-10);
    Pass();
    EXPECT_FALSE(Pending(7));
    EXPECT_TRUE(AxisWrites(7).empty());

    // A later move that stops elsewhere issues nothing to the old target.
    ASSERT_EQ(AXC_MoveAbsolute(7, 900.0, 1000.0, 0.0, 0.0, 0.0), 0);
    ASSERT_TRUE(RunToStop(7));
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(AxisWrites(7).empty());
    EXPECT_EQ(Counter(7), 900);
}

TEST_F(WorkDutiesTest, ANewMoveBeforeTheAxisStoodDropsTheStaleTarget) {
    ASSERT_EQ(AXC_MoveAbsolute(8, 20000.0, 5e4, 5e5, 5e5, 2e7), 0);
    host_->StepClock(20000);
    ASSERT_EQ(UpdateTarget(8, 0, 50000.0), 0);
    ASSERT_TRUE(Pending(8));
    ASSERT_EQ(AXC_ImmediateStop(8, 0), 0);
    ASSERT_EQ(AXC_MoveAbsolute(8, -100.0, 5e4, 5e5, 5e5, 0.0), 0);
    ASSERT_TRUE(RunToStop(8));
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(AxisWrites(8).empty());
    EXPECT_EQ(Counter(8), -100);
}

TEST_F(WorkDutiesTest, AnAxisDrivenByTheHandwheelKeepsItsChange) {
    FilePending(2, 100.0);
    BindHandwheel(2);
    Pass();
    EXPECT_TRUE(Pending(2));
    EXPECT_EQ(g_bPendingUpdate.load(), 1u);
    EXPECT_TRUE(AxisWrites(2).empty());
    PokeCard(1, cardreg::kHandwheel, 0);
    Pass();
    EXPECT_FALSE(Pending(2));
    EXPECT_EQ(LastWrite(2, axreg::kPulseCount), 100u);
}

TEST_F(WorkDutiesTest, AFailedDeferredMoveStaysPendingForTheNextPass) {
    AxisCfg(3).profile.vel = 2000.0;
    FilePending(3, -250.0);
    FailWrites(0, AxisReg(3, axreg::kPulseCount), 1);
    Pass();
    EXPECT_TRUE(Pending(3));
    EXPECT_EQ(g_bPendingUpdate.load(), 1u);
    Pass();
    EXPECT_FALSE(Pending(3));
    ASSERT_TRUE(RunToStop(3));
    EXPECT_EQ(Counter(3), -250);
}

// Mended: an axis whose deferred move keeps failing holds up no other axis.
TEST_F(WorkDutiesTest, AChangeThatKeepsFailingDoesNotHoldUpTheOtherAxes) {
    AxisCfg(3).profile.vel = 2000.0;
    AxisCfg(4).profile.vel = 2000.0;
    FilePending(3, -250.0);
    FilePending(4, 300.0);
    FailWrites(0, AxisReg(3, axreg::kPulseCount));  // every time
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        host_->ClearJournal();
        Pass();
        EXPECT_TRUE(Pending(3));
        EXPECT_EQ(g_bPendingUpdate.load(), 1u);
        EXPECT_NE(Trace(3).size(), 0u);  // tried again on every pass
    }
    EXPECT_FALSE(Pending(4));
    ASSERT_TRUE(RunToStop(4));
    EXPECT_EQ(Counter(4), 300);
}

TEST_F(WorkDutiesTest, TheDeferredMoveBacksOffWhileAnExportCommandsTheAxis) {
    FilePending(4, 300.0);
    AxisAct(4).busy[AB_MOVE_RELATIVE].store(1);  // a move of the axis in its portal call
    Pass();
    EXPECT_TRUE(Pending(4));
    EXPECT_TRUE(AxisWrites(4).empty());
    AxisAct(4).busy[AB_MOVE_RELATIVE].store(0);
    Pass();
    EXPECT_FALSE(Pending(4));
    EXPECT_EQ(LastWrite(4, axreg::kPulseCount), 300u);
}

// The deferred move claims its axis under the admission lock of the axis's
// card too: an export in its admission for the card (here a handwheel set-up,
// which sets the card's handwheel byte before it lets go) is waited for, and
// the move then backs off instead of slipping in between.
TEST_F(WorkDutiesTest, TheDeferredMoveWaitsForAnExportInTheAdmissionOfItsCard) {
    FilePending(4, 300.0);
    const int32_t card = CardOfAxis(4);
    std::atomic<bool> looked{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Read && a.card == CardIndexOf(4) &&
            a.reg == AxisReg(4, axreg::kPosition))
            looked = true;  // the pass's last look before its claim
    });
    std::optional<AdmissionGuard> exportInAdmission;
    exportInAdmission.emplace(0, 1u << (card - 1));
    ASSERT_TRUE(exportInAdmission->owns());
    std::thread pass([&] { Pass(); });
    for (int i = 0; i < 20000 && !looked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(looked.load());
    // Time for a claim that does not wait to make its move.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CardAct(card).busy[CB_HANDWHEEL].store(1);
    exportInAdmission.reset();
    pass.join();
    host_->SetHook(nullptr);
    EXPECT_TRUE(Pending(4));
    EXPECT_TRUE(AxisWrites(4).empty());
    CardAct(card).busy[CB_HANDWHEEL].store(0);
    Pass();
    EXPECT_FALSE(Pending(4));
    EXPECT_EQ(LastWrite(4, axreg::kPulseCount), 300u);
}

TEST_F(WorkDutiesTest, ACompensatedAxisMovesToItsLogicalTargetPlusOffset) {
    AxisConfig& cfg = AxisCfg(9);
    cfg.pitchEnabled = 1;
    cfg.pitchSpacing = 1000.0;
    cfg.pitchPoints = 1;
    cfg.pitchPos[0] = 4.0;
    cfg.profile.vel = 3000.0;
    AxisShd(9).positionOffset = 10.0;
    FilePending(9, 600.0);  // logical; the move asks 610 and subtracts the offset again
    Pass();
    EXPECT_FALSE(Pending(9));
    EXPECT_EQ(LastWrite(9, axreg::kPulseCount), 604u);
}

TEST_F(WorkDutiesTest, AChangeFiledDuringAPassIsNotLost) {
    // The flag is cleared before the scan: a change filed behind the scan
    // (as the target-change leaf files it: the axis's flag, then the global
    // one) keeps the global flag set for the next pass.
    ASSERT_EQ(AXC_MoveVelocity(3, 1000.0, 0.0, 0.0, 0.0, 1), 0);
    FilePending(3, 50.0);  // moving: stays pending
    const uint32_t status3 = AxisReg(3, axreg::kStatus);
    std::atomic<bool> filed{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind == sim::AccessKind::Read && a.card == 0 && a.reg == status3 && !filed.exchange(true)) {
            AxisShd(2).pendingTarget = 75.0;
            AxisShd(2).updatePending.store(1);
            g_bPendingUpdate.store(1);
        }
    });
    Pass();
    host_->SetHook(nullptr);
    ASSERT_TRUE(filed.load());
    EXPECT_EQ(g_bPendingUpdate.load(), 1u);
    Pass();
    EXPECT_FALSE(Pending(2));
    EXPECT_EQ(LastWrite(2, axreg::kPulseCount), 75u);

    // A flag without any pending axis is cleared.
    ASSERT_EQ(AXC_ImmediateStop(3, 0), 0);
    g_bPendingUpdate.store(1);
    Pass();
    EXPECT_EQ(g_bPendingUpdate.load(), 0u);
}

// ---- Homing --------------------------------------------------------------------------------

TEST_F(WorkDutiesTest, AHomingThatStopsAtTheOriginSetsTheCounterAndHomeDone) {
    sim::AxisSpec origin;
    origin.origin = -3000;
    Trip(2, origin);
    AxisShd(2).positionOffset = 5.0;
    AxisShd(2).lastPosition = 9.0;
    ASSERT_EQ(AXC_HomeWithParameter(2, 250.0, 0, -20000.0, 0.0, 2e5), 0);
    Pass();
    EXPECT_EQ(AxisShd(2).homingActive.load(), 1);  // still searching
    ASSERT_TRUE(RunToStop(2));
    EXPECT_NE(Read(2, axreg::kStatus) & 0x0800u, 0u);
    EXPECT_EQ(Counter(2), -3000);
    host_->ClearJournal();
    Pass();
    EXPECT_EQ(AxisWrites(2), (std::vector<AxisAccess>{W(0x28, 250)}));
    EXPECT_EQ(Counter(2), 250);
    EXPECT_EQ(AxisAct(2).homeDone.load(), 1u);
    EXPECT_EQ(AxisShd(2).homingActive.load(), 0);
    EXPECT_EQ(AxisShd(2).positionOffset, 0.0);
    EXPECT_EQ(AxisShd(2).lastPosition, 0.0);
    AxisInfoFlags info{};
    ASSERT_EQ(AXC_ReadAxisInfo(2, &info), 0);
    EXPECT_EQ(info.homeDone, 1);
    double pos = 0;
    ASSERT_EQ(AXC_ReadActualPosition(2, &pos), 0);
    EXPECT_EQ(pos, 250.0);
}

TEST_F(WorkDutiesTest, AHomingStoppedOtherwiseOnlyClearsTheMotionFields) {
    ASSERT_EQ(AXC_HomeWithParameter(6, 250.0, 0, 20000.0, 0.0, 2e5), 0);
    host_->StepClock(10000);
    AxisShd(6).pitchCompApplied = 3.0;
    AxisShd(6).pendingTarget = 8.0;
    AxisShd(6).backlashCorrect = 1;
    ASSERT_EQ(AXC_ImmediateStop(6, 0), 0);
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(AxisWrites(6).empty());
    EXPECT_EQ(AxisAct(6).homeDone.load(), 0u);
    EXPECT_EQ(AxisShd(6).homingActive.load(), 0);
    EXPECT_EQ(AxisShd(6).pitchCompApplied, 0.0);
    EXPECT_EQ(AxisShd(6).pendingTarget, 0.0);
    EXPECT_EQ(AxisShd(6).backlashCorrect, 0);
}

TEST_F(WorkDutiesTest, AFailedCounterWriteLeavesTheHomingForTheNextPass) {
    AxisShd(10).homePosition = -42.9;
    AxisShd(10).homingActive.store(1);
    g_bHomeActive.store(1);
    SetStatus(10, axstat::kStopped | 0x1000);  // home-type stop of mode 1
    FailWrites(1, AxisReg(10, axreg::kPosition), 1);
    Pass();
    EXPECT_EQ(AxisShd(10).homingActive.load(), 1);
    EXPECT_EQ(AxisAct(10).homeDone.load(), 0u);
    Pass();
    EXPECT_EQ(AxisShd(10).homingActive.load(), 0);
    EXPECT_EQ(AxisAct(10).homeDone.load(), 1u);
    EXPECT_EQ(LastWrite(10, axreg::kPosition), static_cast<uint32_t>(-42));
}

// ---- Motion done -----------------------------------------------------------------------------

// Mended: the axis reports motion done only once the work thread has finished
// with it: its homing completed (the counter at the home position) and its
// deferred target change moved to.
TEST_F(WorkDutiesTest, MotionDoneWaitsForTheWorkThreadToFinishWithTheAxis) {
    auto done = [](int32_t axis) {
        AxisStatusFlags f{};
        EXPECT_EQ(AXC_ReadStatus(axis, &f), 0);
        return f.motionDone == 1;
    };
    // A homing that stopped at the origin.
    sim::AxisSpec origin;
    origin.origin = -3000;
    Trip(2, origin);
    ASSERT_EQ(AXC_HomeWithParameter(2, 250.0, 0, -20000.0, 0.0, 2e5), 0);
    ASSERT_TRUE(RunToStop(2));
    EXPECT_FALSE(done(2));
    Pass();
    EXPECT_TRUE(done(2));
    EXPECT_EQ(Counter(2), 250);

    // A target change of an S-curve move, which the card ignores.
    ASSERT_EQ(AXC_MoveAbsolute(6, 20000.0, 5e4, 5e5, 5e5, 2e7), 0);
    host_->StepClock(50000);
    ASSERT_EQ(UpdateTarget(6, 0, 30000.0), 0);
    ASSERT_TRUE(RunToStop(6));
    EXPECT_EQ(Counter(6), 20000);
    EXPECT_FALSE(done(6));
    Pass();
    ASSERT_TRUE(RunToStop(6));
    EXPECT_TRUE(done(6));
    EXPECT_EQ(Counter(6), 30000);
}

// ---- Linked groups ---------------------------------------------------------------------------

TEST_F(WorkDutiesTest, TwoGroupsWhoseMembersAllStandAreDissolvedInOnePass) {
    Link(101, {1, 2});
    Link(102, {3, 4});
    Pass();
    for (int32_t a : {1, 2, 3, 4}) EXPECT_EQ(LinkId(a), 0) << a;
}

TEST_F(WorkDutiesTest, AGroupStaysWhileAMemberMoves) {
    Link(7, {5, 6});
    ASSERT_EQ(AXC_MoveRelative(6, 5000.0, 1e4, 0.0, 0.0, 0.0), 0);
    Pass();
    EXPECT_EQ(LinkId(5), 7);
    EXPECT_EQ(LinkId(6), 7);
    ASSERT_TRUE(RunToStop(6));
    Pass();
    EXPECT_EQ(LinkId(5), 0);
    EXPECT_EQ(LinkId(6), 0);
}

TEST_F(WorkDutiesTest, AnAbnormalStopOfAMemberStopsTheOthersAtOnce) {
    Link(100, {5, 6, 7});
    ASSERT_EQ(AXC_MoveVelocity(5, 1e4, 0.0, 0.0, 0.0, 1), 0);
    ASSERT_EQ(AXC_MoveVelocity(7, 1e4, 0.0, 0.0, 0.0, -1), 0);
    FilePending(7, 12.0);
    SetStatus(6, axstat::kStopped | 0x8000);
    host_->ClearJournal();
    Pass();
    for (int32_t a : {5, 7}) {
        EXPECT_EQ(Trace(a).back(), W(0x60, cmdbit::kImmediateStop)) << a;  // read-back bit 1 clear
        EXPECT_TRUE(Stands(a)) << a;
    }
    EXPECT_TRUE(AxisWrites(6).empty());
    EXPECT_FALSE(Pending(7));
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(LinkId(a), 0) << a;
}

TEST_F(WorkDutiesTest, AGroupIsDissolvedOnlyOnceItsOtherMembersWereStopped) {
    Link(100, {5, 6, 7});
    ASSERT_EQ(AXC_MoveVelocity(7, 1e4, 0.0, 0.0, 0.0, 1), 0);
    SetStatus(6, axstat::kStopped | 0x10000);  // alarm
    FailReads(1, AxisReg(7, axreg::kCommandReadBack), 1);
    Pass();
    EXPECT_FALSE(Stands(7));
    // Axis 5 was stopped and has left the group; 6 and 7 stay in it.
    EXPECT_EQ(LinkId(5), 0);
    for (int32_t a : {6, 7}) EXPECT_EQ(LinkId(a), 100) << a;
    Pass();
    EXPECT_TRUE(Stands(7));
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(LinkId(a), 0) << a;
}

// Mended: a later pass stops only the members whose stop failed, not one
// that the application has restarted meanwhile.
TEST_F(WorkDutiesTest, AMemberRestartedAfterItsStopIsNotStoppedAgain) {
    Link(100, {5, 6, 7});
    ASSERT_EQ(AXC_MoveVelocity(5, 1e4, 0.0, 0.0, 0.0, 1), 0);
    ASSERT_EQ(AXC_MoveVelocity(7, 1e4, 0.0, 0.0, 0.0, 1), 0);
    SetStatus(6, axstat::kStopped | 0x8000);
    FailReads(1, AxisReg(7, axreg::kCommandReadBack), 1);
    Pass();
    ASSERT_TRUE(Stands(5));
    ASSERT_FALSE(Stands(7));
    ASSERT_EQ(AXC_MoveVelocity(5, 1e4, 0.0, 0.0, 0.0, 1), 0);
    host_->ClearJournal();
    Pass();
    EXPECT_TRUE(Stands(7));
    EXPECT_FALSE(Stands(5));
    EXPECT_TRUE(AxisWrites(5).empty());
    for (int32_t a : {5, 6, 7}) EXPECT_EQ(LinkId(a), 0) << a;
}

TEST_F(WorkDutiesTest, ALinkIdHandedOutAgainIsNotCleared) {
    // Axis 2 took part in group 300 and was handed group 301 before the pass
    // came to it: only the members still in 300 are cleared.
    ASSERT_EQ(MCCP_SetLinkAxes(300, 2, std::vector<int32_t>{1, 2}.data()), 0);
    AxisAct(1).linkGroupId.store(300);
    AxisAct(2).linkGroupId.store(301);
    ASSERT_EQ(MCCP_SetLinkAxes(301, 2, std::vector<int32_t>{2, 3}.data()), 0);
    AxisAct(3).linkGroupId.store(301);
    ASSERT_EQ(AXC_MoveVelocity(3, 1e3, 0.0, 0.0, 0.0, 1), 0);
    Pass();
    EXPECT_EQ(LinkId(1), 0);
    EXPECT_EQ(LinkId(2), 301);
    EXPECT_EQ(LinkId(3), 301);
}

// ---- The thread and the test's passes ------------------------------------------------------

TEST_F(WorkDutiesTest, ThePausedThreadLeavesThePassesToTheTest) {
    {
        WorkDutiesPause pause;
        FilePending(2, 40.0);
        ASSERT_TRUE(MCCP_StartWorkThread());
        const uint64_t before = MCCP_WorkThreadPasses();
        for (int i = 0; i < 2000 && MCCP_WorkThreadPasses() < before + 20; ++i)
            platform::SleepMs(1);
        EXPECT_TRUE(Pending(2));  // the thread's passes did nothing
        Pass();
        EXPECT_FALSE(Pending(2));
    }
    FilePending(4, 60.0);
    for (int i = 0; i < 5000 && Pending(4); ++i) platform::SleepMs(1);
    EXPECT_FALSE(Pending(4));  // the running thread served it
    MCCP_StopWorkThread();
    EXPECT_EQ(LastWrite(4, axreg::kPulseCount), 60u);
}
