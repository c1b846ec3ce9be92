// Register access, raw register exports, flush, start and command-word
// rewrite on virtual cards, checked against the card's journal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/locks.h"
#include "core/regmap.h"
#include "core_fixture.h"
#include "quillog/quillog_testing.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;
using sim::AccessKind;
using sim::JournalEntry;

namespace {

class RegisterTest : public test::CoreCardTest {};

// Card register addresses of the accesses, in order.
std::vector<uint32_t> Regs(const std::vector<JournalEntry>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.reg);
    return out;
}

// A process that holds the named mutex of the kit folder until killed.
struct MutexHolder {
    pid_t pid = -1;
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = test::SpawnProgram(TKX_MUTEX_HOLDER, {TKX_MUTEX_HOLDER, "mutex", "0"}, [&] {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        });
        close(fds[1]);
        char line[16] = {};
        ssize_t n = read(fds[0], line, sizeof line - 1);
        close(fds[0]);
        return pid > 0 && n > 0 && std::string(line) == "held\n";
    }
    ~MutexHolder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST_F(RegisterTest, AxisRegistersLandInTheAxisWindowOfItsOwnCard) {
    // Axis 3 is position 3 of card 0; axis 7 is position 3 and axis 9
    // position 5 of card 1.
    ASSERT_TRUE(host_->Poke(0, 0x23c, 0x1234));
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadAxisReg(3, axreg::kStatus, &v), 0);
    EXPECT_EQ(v, 0x1234u | axstat::kStopped);  // the standing axis adds bit 0
    EXPECT_EQ(AXC_ReadAxisReg(7, axreg::kStatus, &v), 0);
    EXPECT_EQ(AXC_ReadAxisReg(9, axreg::kStatus, &v), 0);
    EXPECT_EQ(AXC_WriteAxisReg(9, axreg::kCommand, 0), 0);

    auto reads = Accesses(AccessKind::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].card, 0);
    EXPECT_EQ(reads[0].reg, 0x23cu);
    EXPECT_EQ(reads[1].card, 1);
    EXPECT_EQ(reads[1].reg, 0x23cu);
    EXPECT_EQ(reads[2].card, 1);
    EXPECT_EQ(reads[2].reg, 0x43cu);
    auto writes = Accesses(AccessKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].card, 1);
    EXPECT_EQ(writes[0].reg, 0x460u);
    // Requests carry the driver card number devIndex + 1.
    auto requests = host_->Requests(sim::kIoReadReg, pid_);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].card, 0);
    EXPECT_EQ(requests[2].card, 1);
}

TEST_F(RegisterTest, CardRegistersAreAddressedDirectly) {
    ASSERT_TRUE(host_->Poke(1, cardreg::kGeneralInputs, 0xA5A5));
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadCardReg(2, cardreg::kGeneralInputs, &v), 0);
    EXPECT_EQ(v, 0xA5A5u);
    EXPECT_EQ(AXC_WriteCardReg(1, cardreg::kKeepFlag, 7), 0);
    EXPECT_EQ(host_->Peek(0, cardreg::kKeepFlag), 7u);
    auto writes = Accesses(AccessKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].card, 0);
    EXPECT_EQ(writes[0].reg, 0x808u);
    EXPECT_EQ(writes[0].value, 7u);
}

TEST_F(RegisterTest, BadNumbersAndRegistersAreRefusedBeforeAnyRequest) {
    // The raw register exports log nothing, also when they refuse.
    const uint64_t logged = QLT_Sequence();
    uint32_t v = 99;
    struct AxisCase {
        int32_t axis;
        uint32_t reg;
    } axisCases[] = {{0, 0}, {-1, 0}, {13, 0}, {1, 0x10000}, {1, 0xFFFFFFFF}};
    for (const auto& c : axisCases) {
        EXPECT_EQ(AXC_ReadAxisReg(c.axis, c.reg, &v), -1) << c.axis << " " << c.reg;
        EXPECT_EQ(AXC_WriteAxisReg(c.axis, c.reg, 1), -1) << c.axis << " " << c.reg;
    }
    for (int32_t card : {0, -1, 3, 6}) {
        EXPECT_EQ(AXC_ReadCardReg(card, 0x800, &v), -1) << card;
        EXPECT_EQ(AXC_WriteCardReg(card, 0x800, 1), -1) << card;
    }
    // Null value pointers are refused the same way.
    EXPECT_EQ(AXC_ReadAxisReg(1, 0, nullptr), -1);
    EXPECT_EQ(AXC_ReadCardReg(1, 0x800, nullptr), -1);
    EXPECT_EQ(v, 99u);
    EXPECT_TRUE(host_->Journal().empty());

    // A card register above 0xFFFF reaches the client, which refuses it.
    EXPECT_EQ(AXC_ReadCardReg(1, 0x10000, &v), -2);
    EXPECT_EQ(AXC_WriteCardReg(1, 0x10000, 1), -2);
    EXPECT_EQ(v, 99u);
    EXPECT_TRUE(host_->Journal().empty());

    // Without cards on file (before start-up) every call is -1.
    MCCP_ResetState();
    EXPECT_EQ(AXC_ReadAxisReg(1, 0, &v), -1);
    EXPECT_EQ(AXC_WriteAxisReg(1, 0, 0), -1);
    EXPECT_EQ(AXC_ReadCardReg(1, 0x800, &v), -1);
    EXPECT_EQ(AXC_WriteCardReg(1, 0x800, 0), -1);
    EXPECT_EQ(QLT_Sequence(), logged);
}

TEST_F(RegisterTest, FailedClientWriteGivesMinus2AndLeavesTheMutexFree) {
    sim::Fault fault;
    fault.command = sim::kIoWriteReg;
    host_->AddFault(fault);
    EXPECT_EQ(AXC_WriteAxisReg(2, axreg::kPosition, 5), -2);
    EXPECT_TRUE(Accesses(AccessKind::Write).empty());

    // The mutex is free: another handle takes it at once.
    platform::MutexHandle other = platform::MutexCreate("mutex");
    ASSERT_NE(other, 0);
    EXPECT_EQ(platform::MutexWait(other, 0), platform::WaitResult::Acquired);
    platform::MutexRelease(other);
    platform::MutexClose(other);

    EXPECT_EQ(AXC_WriteAxisReg(2, axreg::kPosition, 5), 0);
    ASSERT_EQ(Accesses(AccessKind::Write).size(), 1u);
    EXPECT_EQ(Accesses(AccessKind::Write)[0].reg, 0x128u);

    // A failed read is -2 too and leaves the value alone.
    fault.command = sim::kIoReadReg;
    host_->AddFault(fault);
    uint32_t v = 42;
    EXPECT_EQ(AXC_ReadAxisReg(2, axreg::kPosition, &v), -2);
    EXPECT_EQ(v, 42u);
}

TEST_F(RegisterTest, MutexHeldByAnotherProcessRefusesWritesButNotReads) {
    MutexHolder holder;
    ASSERT_TRUE(holder.Start());
    ASSERT_TRUE(host_->Poke(0, 0x13c, 0x77));
    EXPECT_EQ(AXC_WriteAxisReg(2, axreg::kPosition, 1), -6);
    EXPECT_EQ(AXC_WriteCardReg(1, cardreg::kOutputs, 1), -6);
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadAxisReg(2, axreg::kStatus, &v), 0);
    EXPECT_EQ(v, 0x77u);
    EXPECT_TRUE(Accesses(AccessKind::Write).empty());
    EXPECT_TRUE(host_->Requests(sim::kIoWriteReg, pid_).empty());
}

TEST_F(RegisterTest, AfterShutdownReadsFailInTheClientAndWritesOnTheMutex) {
    COM_CLI_Exit();
    clientOpen_ = false;
    DIO_CloseMutex();
    uint32_t v = 0;
    EXPECT_EQ(AXC_ReadAxisReg(1, 0, &v), -2);
    EXPECT_EQ(AXC_ReadCardReg(1, 0x800, &v), -2);
    EXPECT_EQ(AXC_WriteAxisReg(1, 0, 0), -6);
    EXPECT_EQ(AXC_WriteCardReg(1, 0x800, 0), -6);
}

TEST_F(RegisterTest, FlushSendsOnlyDirtyMotionRegistersInRisingOrder) {
    {
        AxisLockGuard hold(5);
        AxisShadow& s = AxisShd(5);  // position 1 of card 1
        s.Stage(axreg::kAcceleration, 0x10);
        s.Stage(axreg::kPulseCount, 0x00);
        s.reg[kReadBackIndex] = 0xEE;
        s.reg[kCommandIndex] = 0xFF;
        s.dirtyMask |= DirtyBit(axreg::kCommandReadBack) | DirtyBit(axreg::kCommand);
        ASSERT_EQ(s.dirtyMask, (1u << 0) | (1u << 4) | (1u << 14) | (1u << 24));
    }
    EXPECT_EQ(MCCP_FlushAxisRegs(5), 0);
    auto writes = Accesses(AccessKind::Write);
    EXPECT_EQ(Regs(writes), (std::vector<uint32_t>{0x00, 0x10}));
    EXPECT_EQ(writes[1].value, 0x10u);
    EXPECT_TRUE(Accesses(AccessKind::Read).empty());
    // The mask stays for the handler to set afresh.
    EXPECT_EQ(AxisShd(5).dirtyMask, (1u << 0) | (1u << 4) | (1u << 14) | (1u << 24));
}

TEST_F(RegisterTest, FlushStopsAtItsFirstFailingWrite) {
    {
        AxisLockGuard hold(2);  // position 2 of card 0: window 0x100
        AxisShadow& s = AxisShd(2);
        s.Stage(axreg::kPulseCount, 1);
        s.Stage(axreg::kStartSpeed, 2);
        s.Stage(axreg::kDriveSpeed, 3);
        s.Stage(axreg::kSCurveSpeed4, 4);
    }
    sim::Fault fault;
    fault.command = sim::kIoWriteReg;
    fault.reg = 0x104;
    host_->AddFault(fault);
    EXPECT_EQ(MCCP_FlushAxisRegs(2), -1);
    EXPECT_EQ(Regs(Accesses(AccessKind::Write)), (std::vector<uint32_t>{0x100}));
    EXPECT_EQ(host_->Requests(sim::kIoWriteReg, pid_).size(), 2u);  // the third is never sent
}

TEST_F(RegisterTest, StartSendsThePreparedWordThenTheStartEdge) {
    // Read-back bit 0 is 1: the prepared word goes out with bit 0 = 1 (inert),
    // then the start bit alone, inverted against the new read-back.
    const uint32_t prepared = cmdbit::kSCurve | cmdbit::kDirection | cmdbit::kAccelRamp;
    ASSERT_TRUE(host_->PresetCommandState(0, 3, cmdbit::kStart | cmdbit::kDirection));
    {
        AxisLockGuard hold(3);
        AxisShd(3).reg[kCommandIndex] = prepared;
    }
    EXPECT_EQ(MCCP_StartAxis(3), 0);

    auto journal = host_->Journal();
    std::vector<JournalEntry> accesses;
    for (const auto& e : journal) {
        if (e.kind != AccessKind::Request) accesses.push_back(e);
    }
    ASSERT_EQ(accesses.size(), 4u);
    EXPECT_EQ(accesses[0].kind, AccessKind::Read);
    EXPECT_EQ(accesses[0].reg, 0x238u);
    EXPECT_EQ(accesses[0].value, cmdbit::kStart | cmdbit::kDirection);
    EXPECT_EQ(accesses[1].kind, AccessKind::Write);
    EXPECT_EQ(accesses[1].reg, 0x260u);
    EXPECT_EQ(accesses[1].value, prepared | cmdbit::kStart);
    EXPECT_EQ(accesses[2].kind, AccessKind::Read);
    EXPECT_EQ(accesses[2].reg, 0x238u);
    EXPECT_EQ(accesses[3].kind, AccessKind::Write);
    EXPECT_EQ(accesses[3].reg, 0x260u);
    EXPECT_EQ(accesses[3].value, ~accesses[2].value & cmdbit::kStart);
    EXPECT_EQ(AxisShd(3).reg[kCommandIndex], accesses[3].value);
    EXPECT_NE(AxisShd(3).dirtyMask & DirtyBit(axreg::kCommand), 0u);
}

TEST_F(RegisterTest, StartWritesZeroWhenTheReadBackStillShowsBitZero) {
    // Hold the read-back at bit 0 = 1 before each read: the edge word is 0.
    host_->SetHook([this](const sim::Access& a) {
        if (a.kind == AccessKind::Read && a.reg == 0x38) host_->PresetCommandState(0, 1, 1);
    });
    {
        AxisLockGuard hold(1);
        AxisShd(1).reg[kCommandIndex] = cmdbit::kContinuous;
    }
    EXPECT_EQ(MCCP_StartAxis(1), 0);
    host_->SetHook(nullptr);
    auto writes = Accesses(AccessKind::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, cmdbit::kContinuous | cmdbit::kStart);
    EXPECT_EQ(writes[1].value, 0u);
}

TEST_F(RegisterTest, StartEndsAtAFailedAccess) {
    struct Case {
        int command;
        uint32_t skip;
        size_t writes;
    } cases[] = {
        {sim::kIoReadReg, 0, 0},   // first read-back
        {sim::kIoWriteReg, 0, 0},  // prepared word
        {sim::kIoReadReg, 1, 1},   // second read-back
        {sim::kIoWriteReg, 1, 1},  // start edge
    };
    for (const Case& c : cases) {
        host_->ClearFaults();
        host_->ClearJournal();
        sim::Fault fault;
        fault.command = c.command;
        fault.skip = c.skip;
        host_->AddFault(fault);
        EXPECT_EQ(MCCP_StartAxis(4), -1) << c.command << "/" << c.skip;
        EXPECT_EQ(Accesses(AccessKind::Write).size(), c.writes) << c.command << "/" << c.skip;
    }
}

TEST_F(RegisterTest, RewriteCopiesAndInvertsOnlyTheListedBits) {
    const uint32_t state = cmdbit::kPulseOutMode | cmdbit::kDirection | cmdbit::kStart;
    ASSERT_TRUE(host_->PresetCommandState(1, 2, state));  // axis 6
    {
        AxisLockGuard hold(6);
        AxisShd(6).Stage(axreg::kAcceleration, 9);
        AxisShd(6).reg[kCommandIndex] = 0xFFFF;
    }
    uint32_t word = 0;
    // Output mode kept, direction flipped, immediate stop given.
    EXPECT_EQ(MCCP_RewriteCommandWord(6, cmdbit::kPulseOutMode,
                                      cmdbit::kDirection | cmdbit::kImmediateStop, &word),
              0);
    EXPECT_EQ(word, cmdbit::kPulseOutMode | cmdbit::kImmediateStop);
    auto writes = Accesses(AccessKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x160u);
    EXPECT_EQ(writes[0].value, word);
    EXPECT_EQ(AxisShd(6).dirtyMask, DirtyBit(axreg::kCommand));
    EXPECT_EQ(AxisShd(6).reg[kCommandIndex], word);

    // A failed read-back leaves the shadow cleared and writes nothing.
    sim::Fault fault;
    fault.command = sim::kIoReadReg;
    host_->AddFault(fault);
    host_->ClearJournal();
    EXPECT_EQ(MCCP_RewriteCommandWord(6, 0, cmdbit::kImmediateStop), -1);
    EXPECT_TRUE(Accesses(AccessKind::Write).empty());
    EXPECT_EQ(AxisShd(6).dirtyMask, 0u);
    EXPECT_EQ(AxisShd(6).reg[kCommandIndex], 0u);
}

TEST_F(RegisterTest, StopFromAnotherThreadIsNeverLostInsideAStart) {
    // Thread A's start is held at its first command-word write. Thread B sends
    // an immediate stop to the same axis meanwhile; a read of another axis
    // shows that requests still flow. The stop must reach the card after the
    // start edge, so the axis ends stopped.
    const uint32_t cmdAddress = AxisRegAddress(2, axreg::kCommand);  // axis 2
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::atomic<int> writesSeen{0};
    host_->SetHook([&](const sim::Access& a) {
        if (a.kind != AccessKind::Write || a.card != 0 || a.reg != cmdAddress) return;
        if (writesSeen.fetch_add(1) != 0) return;
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return release; });
    });

    int32_t startResult = 99, stopResult = 99;
    std::thread a([&] { startResult = MCCP_StartAxis(2); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return held; }));
    }
    std::atomic<bool> stopDone{false};
    std::thread b([&] {
        stopResult = MCCP_RewriteCommandWord(2, 0, cmdbit::kImmediateStop);
        stopDone = true;
    });
    // Requests of other axes are served while A is held.
    uint32_t v = 0;
    EXPECT_EQ(DIO_ReadAxisReg(3, axreg::kStatus, &v), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopDone.load());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    host_->SetHook(nullptr);
    EXPECT_EQ(startResult, 0);
    EXPECT_EQ(stopResult, 0);

    // Accesses of axis 2: start (read, write, read, write), then stop (read, write).
    std::vector<JournalEntry> axis2;
    for (const auto& e : host_->Journal()) {
        if (e.kind != AccessKind::Request && e.card == 0 && (e.reg == 0x138 || e.reg == 0x160)) {
            axis2.push_back(e);
        }
    }
    ASSERT_EQ(axis2.size(), 6u);
    EXPECT_EQ(Regs(axis2), (std::vector<uint32_t>{0x138, 0x160, 0x138, 0x160, 0x138, 0x160}));
    EXPECT_EQ(axis2[5].value & cmdbit::kImmediateStop, ~axis2[4].value & cmdbit::kImmediateStop);
    uint32_t starts = 0, stops = 0;
    host_->WithCard(0, [&](sim::Card& card) {
        starts = card.axis(2)->starts();
        stops = card.axis(2)->immediateStops();
    });
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(stops, 1u);
}
