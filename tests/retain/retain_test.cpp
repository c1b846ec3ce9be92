// Retain memory through the public API on virtual cards whose flash works in
// real time: the user area (open and key-protected), the product area, the
// address ranges, the window-message step calling back into the library, a
// card that stays busy, failed steps in the middle of a sector rewrite, a
// rewrite cut short (its writer killed, its steps failing past their bound)
// and finished by the next command, register writers beside a rewrite, and
// two processes writing one sector.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/locks.h"
#include "core/state.h"
#include "files.h"
#include "platform.h"
#include "tests/startup/startup_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using test::Line;
using test::LogLine;

namespace {

constexpr uint32_t kErased = 0xFFFFFFFFu;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Default cards: TKXC (type 52) as card 1, the TKXB variant (type 25) as card
// 2, the input/output card (type 22) as card 3; their flash works in time.
class Retain : public test::StartedTest {
protected:
    sim::HostOptions HostOpts() const override {
        sim::HostOptions o = StartedTest::HostOpts();
        o.wallClock = true;
        return o;
    }
    // Starts of a flash opcode seen by a card's mailbox ('A' or 'B').
    uint32_t Starts(int cardIndex, char channel, uint32_t opcode) {
        uint32_t n = 0;
        host_->WithCard(cardIndex, [&](sim::Card& c) {
            n = (channel == 'A' ? c.mailboxA() : c.mailboxB()).starts(opcode);
        });
        return n;
    }
    void FlashTimes(int cardIndex, char channel, uint64_t programUs, uint64_t eraseUs) {
        host_->WithCard(cardIndex, [&](sim::Card& c) {
            (channel == 'A' ? c.mailboxA() : c.mailboxB()).SetTimes(programUs, eraseUs);
        });
    }
    uint32_t Flash(int cardIndex, char channel, uint32_t address) {
        return host_->FlashRead(cardIndex, channel, address);
    }
    // Fills a sector of the user flash with base + word index.
    void FillSector(int cardIndex, uint32_t sector, uint32_t base) {
        for (uint32_t w = 0; w < 1024; ++w)
            host_->FlashStore(cardIndex, 'B', sector * 4096 + 4 * w, base + w);
    }
    static LogLine PortalError(uint32_t cmd, uint32_t fun) {
        return Line(0x1005, 2, cmd, fun, "MCCP_CmdPortal return error:-1");
    }
    // The recovery record of a rewrite of card 1 (driver card 1).
    bool RecordOfCard1() const { return access(kit_.file("retain/card1.rewrite").c_str(), F_OK) == 0; }
    // Words of sector 20 of card 1 that do not read their old value
    // (0x2000 + word), or word5 for word 5.
    int WrongWordsOfSector20(uint32_t word5) {
        int wrong = 0;
        for (uint32_t w = 0; w < 1024; ++w) {
            const uint32_t got = Flash(0, 'B', 20 * 4096 + 4 * w);
            const bool ok = got == (w == 5 ? word5 : 0x2000 + w);
            if (!ok && wrong++ < 5) ADD_FAILURE() << "word " << w << " reads " << std::hex << got;
        }
        return wrong;
    }
};

// ---- Open user area -----------------------------------------------------------------------------

TEST_F(Retain, OpenWordsReadBackAndARewriteKeepsTheRestOfTheSector) {
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadRetainValue(1, 0x14000, &v), 0);
    EXPECT_EQ(v, kErased) << "an erased word";

    // An erased word is programmed directly: one write enable, one program.
    ASSERT_EQ(AXC_WriteRetainValue(1, 0x14008, 7), 0);
    EXPECT_EQ(Starts(0, 'B', 6), 1u);
    EXPECT_EQ(Starts(0, 'B', 2), 1u);
    EXPECT_EQ(Starts(0, 'B', 0x20), 0u);
    ASSERT_EQ(AXC_WriteRetainValue_ex(1, 20, 1, 5), 0);  // byte 0x14004

    // A word that is not erased: the sector is read, erased and programmed back.
    ASSERT_EQ(AXC_WriteRetainValue(1, 0x14008, 9), 0);
    EXPECT_EQ(Starts(0, 'B', 0x20), 1u);
    EXPECT_EQ(Starts(0, 'B', 2), 2u + 1024u);
    for (auto [address, want] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x14000, kErased}, {0x14004, 5}, {0x14008, 9}, {0x1400C, kErased}}) {
        v = 0;
        ASSERT_EQ(AXC_ReadRetainValue_ex(1, 20, (address - 0x14000) / 4, &v), 0);
        EXPECT_EQ(v, want) << std::hex << address;
        EXPECT_EQ(Flash(0, 'B', address), want) << std::hex << address;
    }
    EXPECT_EQ(Flash(0, 'A', 0x14008), kErased) << "the user channel only";

    ASSERT_EQ(AXC_ClearRetainValue_ex(1, 20), 0);
    ASSERT_EQ(AXC_ReadRetainValue(1, 0x14004, &v), 0);
    EXPECT_EQ(v, kErased);
    EXPECT_EQ(Flash(0, 'B', 0x14008), kErased);
    EXPECT_TRUE(Logged().empty());
    for (int b = 9; b <= 11; ++b) EXPECT_EQ(core::CardAct(1).busy[b].load(), 0) << b;
}

TEST_F(Retain, TheFlashSurvivesARestartOfTheCardHost) {
    ASSERT_EQ(AXC_WriteRetainValue(2, 0x3EFFC, 0x600DF00D), 0);
    ASSERT_EQ(AXC_Exit(), 0);
    host_->Stop();
    host_ = std::make_unique<sim::Host>(cards_, HostOpts());
    ASSERT_TRUE(host_->Start());
    ASSERT_EQ(AXC_Init(), 0);
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadRetainValue(2, 0x3EFFC, &v), 0);
    EXPECT_EQ(v, 0x600DF00Du);
}

// ---- Key-protected user area ----------------------------------------------------------------------

TEST_F(Retain, TheProtectedAreaAnswersOnlyToTheStoredKey) {
    // The key word of a fresh card is erased: its key is 0xFFFFFFFF.
    ASSERT_EQ(AXC_WriteProtectedRetainValue_ex(1, 15, 1023, 0x1234, kErased), 0);
    EXPECT_EQ(Flash(0, 'B', 0xFFFC), 0x1234u);
    ASSERT_EQ(AXC_WriteProtectedRetainValue(1, 0x10, 42, 0x1234), 0);
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadProtectedRetainValue(1, 0x10, &v, 0x1234), 0);
    EXPECT_EQ(v, 42u);
    ASSERT_EQ(AXC_ReadProtectedRetainValue_ex(1, 0, 4, &v, 0x1234), 0);
    EXPECT_EQ(v, 42u);

    // A wrong key: -2 for the write and the read, -7 for the clear; no
    // message, nothing read, written or erased.
    ForgetLog();
    const uint32_t programs = Starts(0, 'B', 2), erases = Starts(0, 'B', 0x20);
    v = 77;
    EXPECT_EQ(AXC_WriteProtectedRetainValue(1, 0x10, 1, 0x1235), -2);
    EXPECT_EQ(AXC_WriteProtectedRetainValue_ex(1, 0, 4, 1, kErased), -2);
    EXPECT_EQ(AXC_ReadProtectedRetainValue(1, 0x10, &v, 0x1235), -2);
    EXPECT_EQ(AXC_ReadProtectedRetainValue_ex(1, 0, 4, &v, 0), -2);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(AXC_ClearProtectedRetainlValue_ex(1, 0, 0x1235), -7);
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(Starts(0, 'B', 2), programs);
    EXPECT_EQ(Starts(0, 'B', 0x20), erases);
    EXPECT_EQ(Flash(0, 'B', 0x10), 42u);

    // The key word is written like any other: afterwards only the new value opens.
    ASSERT_EQ(AXC_WriteProtectedRetainValue_ex(1, 15, 1023, 0xCAFE, 0x1234), 0);
    EXPECT_EQ(AXC_ReadProtectedRetainValue(1, 0x10, &v, 0x1234), -2);
    ASSERT_EQ(AXC_ClearProtectedRetainlValue_ex(1, 0, 0xCAFE), 0);
    ASSERT_EQ(AXC_ReadProtectedRetainValue(1, 0x10, &v, 0xCAFE), 0);
    EXPECT_EQ(v, kErased);
}

// ---- Product area ---------------------------------------------------------------------------------

TEST_F(Retain, ProductWordsAreProgrammedDirectlyAndReadBack) {
    ASSERT_EQ(Product_WriteRetainValue(1, 0xF8000, 0xA5A5), 0);
    uint32_t v = 0;
    ASSERT_EQ(Product_ReadRetainValue(1, 0xF8000, &v), 0);
    EXPECT_EQ(v, 0xA5A5u);
    EXPECT_EQ(Flash(0, 'B', 0xF8000), kErased) << "the product channel only";
    EXPECT_EQ(Starts(0, 'A', 0x20), 0u) << "no sector rewrite";

    // A word that is not erased keeps old AND new: reported, not hidden.
    ForgetLog();
    EXPECT_EQ(Product_WriteRetainValue(1, 0xF8000, 0x5A5A), -6);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{PortalError(0x401f0001, 0x10050061)}));
    EXPECT_EQ(Flash(0, 'A', 0xF8000), 0u);

    // The identification block: word 0 holds the card's type; the
    // input/output card is served too.
    const std::pair<int32_t, uint32_t> ident[] = {{1, 0x3FF000}, {2, 0xFF8000}, {3, 0x3FF000}};
    for (auto [card, address] : ident) {
        ASSERT_EQ(Product_ReadRetainValue(card, address, &v), 0) << card;
        EXPECT_EQ(v, cards_[card - 1].type) << card;
    }
    ASSERT_EQ(Product_WriteRetainValue(3, 0x1EEFF0, 0x22), 0);
    EXPECT_EQ(Flash(2, 'A', 0x1EEFF0), 0x22u);
}

TEST_F(Retain, ProductClearErasesTheWholeAreaOfTheCardType) {
    struct Case {
        int32_t card;
        uint32_t first, sectors;
    };
    for (const Case& c : {Case{1, 0xF8000, 256}, Case{2, 0x203000, 514}}) {
        const int index = c.card - 1;
        FlashTimes(index, 'A', 1, 10);  // short erases: hundreds of them
        const uint32_t last = c.first + c.sectors * 4096 - 4;
        for (uint32_t a : {c.first - 4, c.first, last, last + 4}) host_->FlashStore(index, 'A', a, 0);
        ASSERT_EQ(Product_ClearRetainValue(c.card), 0) << c.card;
        EXPECT_EQ(Starts(index, 'A', 0x20), c.sectors) << c.card;
        EXPECT_EQ(Flash(index, 'A', c.first - 4), 0u) << "below the area";
        EXPECT_EQ(Flash(index, 'A', c.first), kErased);
        EXPECT_EQ(Flash(index, 'A', last), kErased);
        EXPECT_EQ(Flash(index, 'A', last + 4), 0u) << "above the area";
    }
}

// ---- Ranges ---------------------------------------------------------------------------------------

TEST_F(Retain, AddressesOutOfRangeOrNotMultiplesOf4AreRefusedBeforeTheCard) {
    const uint32_t k = 0;
    uint32_t v = 77;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        LogLine line;
    };
    auto input = [](uint32_t cmd, uint32_t fun) {
        return Line(0x1005, 0, cmd, fun, "Input Parameter error");
    };
    const LogLine wp = input(0x400a0001, 0x1005004b), rp = input(0x400b0001, 0x1005004c);
    const LogLine wo = input(0x40080001, 0x1005004d), ro = input(0x40090001, 0x1005004e);
    const LogLine pw = input(0x401f0001, 0x10050061), pr = input(0x40200001, 0x10050062);
    const Case cases[] = {
        {"protected beyond 0xFFF", [&] { return AXC_WriteProtectedRetainValue(1, 0x1000, 1, k); }, -2, wp},
        {"protected 0xFFF", [&] { return AXC_WriteProtectedRetainValue(1, 0xFFF, 1, k); }, -2, wp},
        {"protected 0x2", [&] { return AXC_ReadProtectedRetainValue(1, 0x2, &v, k); }, -2, rp},
        {"protected sector 16", [&] { return AXC_WriteProtectedRetainValue_ex(1, 16, 0, 1, k); }, -2,
         input(0x40250001, 0x1005004b)},
        {"protected word 1024", [&] { return AXC_ReadProtectedRetainValue_ex(1, 2, 1024, &v, k); }, -2,
         input(0x40260001, 0x1005004c)},
        {"protected clear sector 16", [&] { return AXC_ClearProtectedRetainlValue_ex(1, 16, k); }, -2,
         input(0x40270001, 0x1005006a)},
        {"open: the key word", [&] { return AXC_ReadRetainValue(1, 0xFFFC, &v); }, -2, ro},
        {"open: below the open area", [&] { return AXC_WriteRetainValue(1, 0xFFFC, 1); }, -2, wo},
        {"open 0x3F000", [&] { return AXC_WriteRetainValue(1, 0x3F000, 1); }, -2, wo},
        {"open 0x3EFFF", [&] { return AXC_WriteRetainValue(1, 0x3EFFF, 1); }, -2, wo},
        {"open 0x10002", [&] { return AXC_ReadRetainValue(1, 0x10002, &v); }, -2, ro},
        {"open sector 15", [&] { return AXC_WriteRetainValue_ex(1, 15, 0, 1); }, -2,
         input(0x40220001, 0x1005004d)},
        {"open sector 256", [&] { return AXC_ReadRetainValue_ex(1, 256, 0, &v); }, -2,
         input(0x40230001, 0x1005004e)},
        {"open clear sector 15", [&] { return AXC_ClearRetainValue_ex(1, 15); }, -2,
         input(0x40240001, 0x1005006a)},
        {"product 0x3FF014 on 52", [&] { return Product_ReadRetainValue(1, 0x3FF014, &v); }, -2, pr},
        {"product 0x3FF002 on 52", [&] { return Product_ReadRetainValue(1, 0x3FF002, &v); }, -2, pr},
        {"product 0xF7FFC on 52", [&] { return Product_WriteRetainValue(1, 0xF7FFC, 1); }, -2, pw},
        {"product 0x1EEFF4 on 52", [&] { return Product_WriteRetainValue(1, 0x1EEFF4, 1); }, -2, pw},
        {"product write to the ident block", [&] { return Product_WriteRetainValue(1, 0x3FF000, 1); }, -2, pw},
        {"product 0x404FF4 on 25", [&] { return Product_ReadRetainValue(2, 0x404FF4, &v); }, -2, pr},
        {"product 0xFF8014 on 25", [&] { return Product_ReadRetainValue(2, 0xFF8014, &v); }, -2, pr},
        {"card 0", [&] { return AXC_ReadRetainValue(0, 0x10000, &v); }, -2,
         Line(0x1005, 0, 0x40090001, 0x1005004e, "CardNo Parameter error")},
        {"card 4", [&] { return Product_ClearRetainValue(4); }, -2,
         Line(0x1005, 0, 0x40280001, 0x1005006b, "CardNo Parameter error")},
        {"null value", [&] { return AXC_ReadRetainValue(1, 0x10000, nullptr); }, -2, ro},
        {"user write on the I/O card", [&] { return AXC_WriteRetainValue(3, 0x10000, 1); }, -4,
         Line(0x1004, 2, 0x40080001, 0x10040020, "Not supported card type")},
        {"user read on the I/O card", [&] { return AXC_ReadProtectedRetainValue_ex(3, 0, 0, &v, k); }, -4,
         Line(0x1004, 2, 0x40260001, 0x1005004c, "Not supported card type")},
    };
    for (const Case& c : cases) {
        ForgetLog();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(Logged(), std::vector<LogLine>{c.line}) << c.name;
    }
    EXPECT_EQ(v, 77u);
    EXPECT_TRUE(host_->Accesses(sim::AccessKind::Write, pid_).empty()) << "nothing reached a card";

    // The highest and lowest addresses accepted.
    ForgetLog();
    EXPECT_EQ(AXC_ReadProtectedRetainValue(1, 0xFFC, &v, kErased), 0);
    EXPECT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), 0);
    EXPECT_EQ(AXC_ReadRetainValue(1, 0x3EFFC, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(1, 0xF8000, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(1, 0x1EEFF0, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(1, 0x3FF010, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(2, 0x203000, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(2, 0x404FF0, &v), 0);
    EXPECT_EQ(Product_ReadRetainValue(2, 0xFF8010, &v), 0);
    EXPECT_TRUE(Logged().empty());
}

// ---- Waits ------------------------------------------------------------------------------------------

// What the window-message step does in the tests below.
struct Pump {
    sim::Host* host = nullptr;
    int calls = 0;
    int32_t position = 1, sameCard = 1, sameCardProduct = 1, otherCard = 1;
    bool locksHeld = false;
};

void PumpCallsBack(void* context) {
    Pump& p = *static_cast<Pump*>(context);
    if (p.calls++ > 0) return;
    for (int32_t a = 1; a <= core::kMaxAxes; ++a) p.locksHeld = p.locksHeld || core::HoldsAxisLock(a);
    for (int32_t c = 1; c <= core::kMaxCards; ++c) p.locksHeld = p.locksHeld || core::HoldsCardLock(c);
    double pos = 0;
    uint32_t v = 0;
    p.position = AXC_ReadActualPosition(1, &pos);
    p.sameCard = AXC_ReadRetainValue(1, 0x10000, &v);
    p.sameCardProduct = Product_ReadRetainValue(1, 0xF8000, &v);
    p.otherCard = AXC_ReadRetainValue(2, 0x10000, &v);
    p.host->HoldFlashBusy(0, 'B', false);
}

TEST_F(Retain, AWindowProcedureCanCallBackButNotIntoTheSameMailbox) {
    Pump pump;
    pump.host = host_.get();
    platform::SetMessageHook(&PumpCallsBack, &pump);
    host_->HoldFlashBusy(0, 'B', true);
    ForgetLog();
    const int32_t r = AXC_WriteRetainValue(1, 0x10000, 3);
    platform::SetMessageHook(nullptr, nullptr);
    ASSERT_EQ(r, 0);
    EXPECT_GE(pump.calls, 1);
    EXPECT_FALSE(pump.locksHeld) << "only the mailbox lock is held while waiting";
    EXPECT_EQ(pump.position, 0);
    EXPECT_EQ(pump.sameCard, -4);
    EXPECT_EQ(pump.sameCardProduct, -4);
    EXPECT_EQ(pump.otherCard, 0);
    const LogLine conflict = Line(0x1004, 13, 0x40090001, 0x1005004e, "Cmd run conflict");
    EXPECT_EQ(Logged(), (std::vector<LogLine>{
                            conflict, Line(0x1004, 13, 0x40200001, 0x10050062, "Cmd run conflict")}));
    EXPECT_EQ(Flash(0, 'B', 0x10000), 3u);
}

TEST_F(Retain, ACardThatStaysBusyFailsAfterTheBound) {
    ScopedEnv bound("TKX_RETAIN_WAIT_MS", "200");
    host_->HoldFlashBusy(0, 'B', true);
    uint32_t v = 77;
    ForgetLog();
    EXPECT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), -6);
    EXPECT_EQ(AXC_WriteRetainValue(1, 0x10000, 1), -6);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{PortalError(0x40090001, 0x1005004e),
                                              PortalError(0x40080001, 0x1005004d)}));
    EXPECT_EQ(core::CardAct(1).busy[core::CB_RETAIN_WRITE].load(), 0);
    // The product channel of the same card is not held.
    EXPECT_EQ(Product_ReadRetainValue(1, 0x3FF000, &v), 0);
    host_->HoldFlashBusy(0, 'B', false);
    EXPECT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), 0);
    EXPECT_EQ(v, kErased);
}

// Threads of one process share each card's mailbox lock, opened once and
// kept across a restart of the library.
TEST_F(Retain, ThreadsReadThroughRestartsOfTheLibrary) {
    host_->FlashStore(0, 'B', 0x10000, 11);
    host_->FlashStore(1, 'B', 0x10000, 22);
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([&, t] {
                const int32_t card = 1 + t % 2;
                for (int i = 0; i < 25; ++i) {
                    uint32_t v = 0;
                    if (AXC_ReadRetainValue(card, 0x10000, &v) != 0 || v != (card == 1 ? 11u : 22u)) ++wrong;
                }
            });
        for (auto& r : readers) r.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        ASSERT_EQ(AXC_Exit(), 0);
        ASSERT_EQ(AXC_Init(), 0);
    }
}

// ---- Failed steps in a sector rewrite ----------------------------------------------------------

TEST_F(Retain, FailedStepsInTheMiddleOfARewriteLeaveTheSectorWhole) {
    constexpr uint32_t kKey = 0x4B455921;
    FillSector(0, 15, 0x1000);
    host_->FlashStore(0, 'B', 0xFFFC, kKey);
    // The erase fails once, the 301st program once, the 701st twice (the
    // program of one word and its first retry).
    host_->FailFlashStep(0, 'B', 0x20, 0, 1);
    host_->FailFlashStep(0, 'B', 2, 300, 1);
    ASSERT_EQ(AXC_WriteProtectedRetainValue_ex(1, 15, 100, 0xBEEF, kKey), 0);
    host_->FailFlashStep(0, 'B', 2, 701, 2);  // counted from here: programs 702, 703
    ASSERT_EQ(AXC_WriteProtectedRetainValue_ex(1, 15, 101, 0xF00D, kKey), 0);
    EXPECT_EQ(Starts(0, 'B', 0x20), 2u + 1u);
    EXPECT_EQ(Starts(0, 'B', 2), 2u * 1024u + 1u + 2u);
    EXPECT_TRUE(Logged().empty());
    int wrong = 0;
    for (uint32_t w = 0; w < 1023; ++w) {
        const uint32_t want = w == 100 ? 0xBEEF : w == 101 ? 0xF00D : 0x1000 + w;
        const uint32_t got = Flash(0, 'B', 0xF000 + 4 * w);
        if (got != want && wrong++ < 5) ADD_FAILURE() << "word " << w << " reads " << std::hex << got;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Flash(0, 'B', 0xFFFC), kKey) << "the key word";

    // A step that fails on every attempt: -6 once the attempts run out.
    host_->FailFlashStep(0, 'B', 2, 0, -1);
    EXPECT_EQ(AXC_WriteProtectedRetainValue_ex(1, 15, 102, 1, kKey), -6);
    host_->FailFlashStep(0, 'B', 2, 0, 0);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{PortalError(0x40250001, 0x1005004b)}));
}

// A word that the card programs wrong without reporting it: the read-back
// of the rewrite sees it and the sector is erased and programmed once more.
TEST_F(Retain, ARewriteThatDoesNotReadBackIsDoneOnceMore) {
    FillSector(0, 20, 0x2000);
    const uint32_t me = pid_;
    std::atomic<uint32_t> command{0};
    std::atomic<bool> erased{false}, spoilt{false};
    host_->SetHook([&](const sim::Access& a) {
        if (a.pid != me || a.card != 0 || a.kind != sim::AccessKind::Write || a.reg != 0x8c4) return;
        if (a.value == 0x20) erased = true;
        // At the first read-back, word 7 of the sector has lost bits; the
        // rest runs without the hook (and so at full speed).
        if (a.value == 3 && erased && !spoilt.exchange(true)) {
            host_->FlashStore(0, 'B', 20 * 4096 + 4 * 7, 0x2000);
            host_->SetHook(nullptr);
        }
    });
    const uint32_t erases = Starts(0, 'B', 0x20);
    ForgetLog();
    EXPECT_EQ(AXC_WriteRetainValue_ex(1, 20, 5, 0xB005), 0);
    host_->SetHook(nullptr);
    EXPECT_TRUE(spoilt.load());
    EXPECT_EQ(Starts(0, 'B', 0x20), erases + 2) << "a second pass";
    EXPECT_EQ(WrongWordsOfSector20(0xB005), 0);
    EXPECT_FALSE(RecordOfCard1());
    EXPECT_TRUE(Logged().empty());
}

// A command that does not get the card's mailbox lock within its wait fails
// and leaves the mailbox alone.
TEST_F(Retain, ACommandThatDoesNotGetTheMailboxLockFailsWithoutTouchingTheCard) {
    ScopedEnv lockWait("TKX_RETAIN_LOCK_WAIT_MS", "100");
    const platform::MutexHandle lock = platform::MutexCreate("retain.1");  // card 1's driver number
    ASSERT_NE(lock, 0);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        if (platform::MutexWait(lock, 5000) != platform::WaitResult::Acquired) return;
        held = true;
        while (!done) platform::SleepMs(1);
        platform::MutexRelease(lock);
    });
    for (int i = 0; i < 5000 && !held; ++i) platform::SleepMs(1);
    ASSERT_TRUE(held.load());
    const uint32_t reads = Starts(0, 'B', 3), programs = Starts(0, 'B', 2);
    uint32_t v = 77;
    ForgetLog();
    EXPECT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), -6);
    EXPECT_EQ(AXC_WriteRetainValue(1, 0x10000, 1), -6);
    done = true;
    holder.join();
    platform::MutexClose(lock);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(Starts(0, 'B', 3), reads);
    EXPECT_EQ(Starts(0, 'B', 2), programs);
    EXPECT_EQ(Flash(0, 'B', 0x10000), kErased);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{PortalError(0x40090001, 0x1005004e),
                                              PortalError(0x40080001, 0x1005004d)}));
    ASSERT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), 0);
    EXPECT_EQ(v, kErased);
}

// One open-area write over a word that is not erased, as the card sees it:
// the erase is confirmed by a last status wait before the first write enable
// of the programming, and programming starts 20 ms after that wait.
TEST_F(Retain, TheRewriteWaitsOutTheEraseAndPausesBeforeProgramming) {
    struct Seen {
        sim::AccessKind kind;
        uint32_t reg, value;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex guard;
    std::vector<Seen> seen;
    const uint32_t me = pid_;
    host_->SetHook([&](const sim::Access& a) {
        if (a.pid != me || a.card != 0 || a.kind == sim::AccessKind::Request) return;
        if (a.reg < 0x8c4 || a.reg > 0x8dc) return;
        std::lock_guard<std::mutex> g(guard);
        seen.push_back({a.kind, a.reg, a.value, std::chrono::steady_clock::now()});
    });
    FillSector(0, 20, 0x2000);
    ASSERT_EQ(AXC_WriteRetainValue_ex(1, 20, 5, 0xB005), 0);
    host_->SetHook(nullptr);
    std::lock_guard<std::mutex> g(guard);
    auto isWrite = [&](size_t i, uint32_t reg, uint32_t value) {
        return seen[i].kind == sim::AccessKind::Write && seen[i].reg == reg && seen[i].value == value;
    };
    auto isReadData = [&](size_t i) { return seen[i].kind == sim::AccessKind::Read && seen[i].reg == 0x8d0; };
    size_t erase = 0;  // the command write of the erase
    while (erase < seen.size() && !isWrite(erase, 0x8c4, 0x20)) ++erase;
    size_t enable = erase;  // the first write enable after it
    while (enable < seen.size() && !isWrite(enable, 0x8c4, 6)) ++enable;
    ASSERT_LT(enable, seen.size()) << "no erase and program seen";
    size_t fresh = enable;  // the fresh read of the read-data register confirming the idle status
    while (fresh > erase && !(isReadData(fresh) && isReadData(fresh - 1))) --fresh;
    ASSERT_GT(fresh, erase);
    bool finalStatus = false;
    for (size_t i = fresh; i < enable; ++i) finalStatus = finalStatus || isWrite(i, 0x8c4, 5);
    EXPECT_TRUE(finalStatus) << "the status is read once more after the erase is confirmed";
    size_t last = enable;  // the last read of the status before the write enable
    while (last > fresh && !isReadData(last)) --last;
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(seen[last + 1].at - seen[last].at);
    EXPECT_GE(pause.count(), 20000) << "the pause before programming";
    EXPECT_EQ(WrongWordsOfSector20(0xB005), 0);
}

// ---- A rewrite cut short ----------------------------------------------------------------------

#ifndef TKX_RETAIN_WRITER
#define TKX_RETAIN_WRITER ""
#endif

// Where a writer process is killed: at its first register read after the
// nth start of an opcode in its mailbox (counted from its erase's start when
// afterErase), so it holds no register mutex when it dies.
struct KillPoint {
    const char* name;
    bool afterErase;
    uint32_t opcode, nth;
    bool recorded;  // the recovery record was written: the new word must land
};
const KillPoint kKillPoints[] = {
    {"ReadingTheSector", false, 3, 500, false},
    {"BeforeTheErase", false, 6, 1, true},
    {"DuringTheErase", true, 0x20, 1, true},
    {"AtTheFirstProgram", true, 2, 1, true},
    {"AfterHalfTheProgramming", true, 2, 600, true},
    {"AtTheFirstCheckRead", true, 3, 1, true},
    {"AfterTheLastCheckRead", true, 3, 1024, true},
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class RetainKilled : public Retain, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(RetainKilled, TheNextCommandFinishesTheRewrite) {
    const KillPoint k = GetParam();
    FillSector(0, 20, 0x2000);
    std::atomic<pid_t> child{0};
    std::atomic<bool> killed{false};
    uint32_t command = 0, count = 0;
    bool erased = false, armed = false;
    host_->SetHook([&](const sim::Access& a) {
        const pid_t c = child.load();
        if (c <= 0 || static_cast<pid_t>(a.pid) != c || a.card != 0 || killed) return;
        if (a.kind == sim::AccessKind::Read && armed) {
            kill(c, SIGKILL);
            killed = true;
            return;
        }
        if (a.kind != sim::AccessKind::Write) return;
        if (a.reg == 0x8c4) command = a.value;
        if (a.reg != 0x8d4 || (a.value & 1u) == 0) return;
        if (command == 0x20 && !erased) {
            erased = true;
            count = 0;
        }
        if (command == k.opcode && (erased || !k.afterErase) && ++count == k.nth) armed = true;
    });
    const std::string exe = TKX_RETAIN_WRITER;
    // Card 1, sector 20, word 5, value 0xB005.
    const pid_t pid = test::SpawnProgram(
        exe, {exe, "1", "20", "5", "1", "0xB000", kit_.file("writer.ready")});
    ASSERT_GT(pid, 0);
    child = pid;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    host_->SetHook(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed";
    EXPECT_EQ(RecordOfCard1(), k.recorded);

    // The next command on the card, here a read of another sector, finishes
    // the rewrite first.
    uint32_t v = 0;
    ASSERT_EQ(AXC_ReadRetainValue_ex(1, 30, 0, &v), 0);
    EXPECT_EQ(WrongWordsOfSector20(k.recorded ? 0xB005 : 0x2005), 0);
    EXPECT_FALSE(RecordOfCard1());
    EXPECT_TRUE(Logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Points, RetainKilled, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& p) { return p.param.name; });

TEST_F(Retain, ARewriteFailingPastItsBoundIsFinishedByTheNextCommand) {
    // A short bound for the failing steps, still well above a 45 ms erase.
    ScopedEnv bound("TKX_RETAIN_WAIT_MS", "500");
    FillSector(0, 20, 0x2000);
    // The 301st program fails on every attempt: the write fails with the
    // sector erased from word 300 on, and the record holds the rest.
    host_->FailFlashStep(0, 'B', 2, 300, -1);
    ForgetLog();
    EXPECT_EQ(AXC_WriteRetainValue_ex(1, 20, 5, 0xB005), -6);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{PortalError(0x40220001, 0x1005004d)}));
    EXPECT_EQ(Flash(0, 'B', 20 * 4096 + 4 * 300), kErased);
    ASSERT_TRUE(RecordOfCard1());
    struct stat st {};
    ASSERT_EQ(stat(kit_.file("retain/card1.rewrite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record is private";

    // While the card still fails, the next command fails too and keeps the record.
    uint32_t v = 77;
    EXPECT_EQ(Product_ReadRetainValue(1, 0x3FF000, &v), -6);
    EXPECT_EQ(v, 77u);
    EXPECT_TRUE(RecordOfCard1());

    // The card sound again: the default bound, as the 45 ms erase and the
    // register requests around it meet 100 ms on a busy machine.
    host_->FailFlashStep(0, 'B', 2, 0, 0);
    ScopedEnv sound("TKX_RETAIN_WAIT_MS", "2000");
    ASSERT_EQ(Product_ReadRetainValue(1, 0x3FF000, &v), 0);
    EXPECT_EQ(v, cards_[0].type);
    EXPECT_EQ(WrongWordsOfSector20(0xB005), 0);
    EXPECT_FALSE(RecordOfCard1());
}

// A recovery record that cannot be trusted is never programmed: it stays
// where it is (it may hold the only copy of a sector) and the card's retain
// commands fail, erasing nothing, each logging once the record's path and
// why, until the sound record is back and finishes the rewrite.
TEST_F(Retain, ARecordThatCannotBeTrustedIsNeitherProgrammedNorRemovedAndSaysWhy) {
    ScopedEnv bound("TKX_RETAIN_WAIT_MS", "100");
    FillSector(0, 20, 0x2000);
    host_->FailFlashStep(0, 'B', 2, 300, -1);
    EXPECT_EQ(AXC_WriteRetainValue_ex(1, 20, 5, 0xB005), -6);
    host_->FailFlashStep(0, 'B', 2, 0, 0);
    const std::string path = kit_.file("retain/card1.rewrite");
    std::string sound;
    {
        std::ifstream in(path, std::ios::binary);
        sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(sound.size(), 8u + 4u * (4 + 1024 + 1));
    // The sound record with one header word changed and its checksum made right again.
    auto withWord = [&](size_t offset, uint32_t value) {
        std::string r = sound;
        for (int i = 0; i < 4; ++i) r[offset + i] = static_cast<char>(value >> (8 * i));
        uint32_t h = 2166136261u;
        for (size_t i = 0; i + 4 < r.size(); ++i) {
            h ^= static_cast<uint8_t>(r[i]);
            h *= 16777619u;
        }
        for (int i = 0; i < 4; ++i) r[r.size() - 4 + i] = static_cast<char>(h >> (8 * i));
        return r;
    };
    std::string oneByte = sound;
    oneByte[8 + 16 + 4 * 7] ^= 0x10;  // word 7 of the sector's copy
    const std::string folder = kit_.file("retain");
    const std::string folderRefused =
        "refusing \"" + folder + "\" in the kit folder: group or others may write to it (mode 0777)";
    const struct {
        const char* name;
        std::string bytes;
        uint32_t mode, owner;  // owner 0: this user
        std::string why;
        uint32_t folderMode = 0700;
    } cases[] = {
        {"torn", sound.substr(0, sound.size() / 2), 0600, 0, "it is 2062 bytes, not 4124"},
        {"one byte changed", oneByte, 0600, 0, "its checksum does not match its content"},
        {"another card type", withWord(12, 25), 0600, 0, "it names card type 25, the card is of type 52"},
        {"another card of the type", withWord(8, 2), 0600, 0, "it names driver card 2"},
        // Programmed, the first would erase a sector of the card's product data.
        {"the product channel", withWord(16, 1), 0600, 0, "it names no sector of the user area"},
        {"an address within a sector", withWord(20, 20 * 4096 + 4), 0600, 0,
         "it names no sector of the user area"},
        {"mode 0644", sound, 0644, 0, "group or others may use it (mode 0644)"},
        {"another user's", sound, 0600, 4321, "it is not owned by this user (owner 4321)"},
        {"in a folder others may write to", sound, 0600, 0, folderRefused, 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) continue;  // only root gives a file away
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        const uint32_t erases = Starts(0, 'B', 0x20), programs = Starts(0, 'B', 2);
        const uint32_t productErases = Starts(0, 'A', 0x20), productPrograms = Starts(0, 'A', 2);
        uint32_t v = 77;
        ForgetLog();
        EXPECT_EQ(Product_ReadRetainValue(1, 0x3FF000, &v), -6);
        EXPECT_EQ(AXC_ReadRetainValue(1, 0x10000, &v), -6);
        EXPECT_EQ(v, 77u);
        const std::string record = "Retain recovery record " + path + " not used: " + c.why;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{Line(0x1003, 4, 0x40200001, 0x10030003, record),
                                                  PortalError(0x40200001, 0x10050062),
                                                  Line(0x1003, 4, 0x40090001, 0x10030003, record),
                                                  PortalError(0x40090001, 0x1005004e)}));
        EXPECT_EQ(Starts(0, 'B', 0x20), erases) << "nothing erased";
        EXPECT_EQ(Starts(0, 'B', 2), programs) << "nothing programmed";
        EXPECT_EQ(Starts(0, 'A', 0x20), productErases) << "no product data erased";
        EXPECT_EQ(Starts(0, 'A', 2), productPrograms) << "no product data programmed";
        EXPECT_TRUE(RecordOfCard1());
        if (c.owner != 0) {
            ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << sound;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    uint32_t v = 77;
    ForgetLog();
    ASSERT_EQ(Product_ReadRetainValue(1, 0x3FF000, &v), 0);
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(WrongWordsOfSector20(0xB005), 0);
    EXPECT_FALSE(RecordOfCard1());
}

// Threads writing registers of card 2 take the register mutex beside a
// rewrite of card 1; one of their writes every 50 ms holds it 10 ms, so the
// rewrite's register writes meet the mutex's 2 ms wait and try again.
TEST_F(Retain, RegisterWritersOnAnotherCardDoNotFailARewrite) {
    // A bound that a busy machine's scheduling delays do not reach.
    ScopedEnv bound("TKX_RETAIN_WAIT_MS", "10000");
    FillSector(0, 20, 0x2000);
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> lastHold{0};
    std::atomic<uint32_t> delayed{0};
    host_->SetHook([&](const sim::Access& a) {
        if (a.card != 1 || a.kind != sim::AccessKind::Write || a.reg != 0x81c) return;
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                Clock::now().time_since_epoch()).count();
        int64_t last = lastHold.load();
        if (now - last < 50 || !lastHold.compare_exchange_strong(last, now)) return;
        ++delayed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&] {
            for (uint32_t i = 0; !done; ++i) {
                AXC_WriteCardReg(2, 0x81c, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    const int32_t r = AXC_WriteRetainValue_ex(1, 20, 5, 0xB005);
    done = true;
    for (auto& t : writers) t.join();
    host_->SetHook(nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_GT(delayed.load(), 4u) << "the writers ran beside the rewrite";
    EXPECT_EQ(WrongWordsOfSector20(0xB005), 0);
    EXPECT_FALSE(RecordOfCard1());
}

// ---- The record's file ----------------------------------------------------------------------

// The record is written as a new file renamed over the old one, never in
// place: a crash in the middle leaves the old record whole, and another name
// of the old file (a hard link, an open reader) keeps the old content.
TEST(RetainRecordFile, IsWrittenThroughANewFileAndARename) {
    test::TempKit kit;
    const std::string path = kit.file("record"), other = kit.file("other-name");
    std::ofstream(path, std::ios::binary) << "old content";
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    ASSERT_EQ(platform::WriteFileDurable(path, "new", 0600), true);
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(read(other), "old content") << "the old file was written in place";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "nothing left beside it";
}

// ---- Two processes ----------------------------------------------------------------------------

TEST_F(Retain, TwoProcessesWritingOneSectorLoseNoWord) {
    // Each process waits for the other's rewrites; the default bound allows
    // for a few, this load may need more.
    ScopedEnv lockWait("TKX_RETAIN_LOCK_WAIT_MS", "300000");
    // Every word of sector 20 holds a value, so each write rewrites the sector.
    FillSector(0, 20, 0x2000);
    const std::string ready = kit_.file("writer.ready");
    const std::string exe = TKX_RETAIN_WRITER;
    // Card 1, sector 20, words 8 and 9, values 0xB000 + word; the ready file.
    const std::vector<std::string> args = {exe, "1", "20", "8", "2", "0xB000", ready};
    const pid_t child = test::SpawnProgram(exe, args);
    ASSERT_GE(child, 0);
    // Start together: the writer has started the library when its file appears.
    for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) platform::SleepMs(10);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the writer did not start";
    for (uint32_t w = 0; w < 2; ++w) EXPECT_EQ(AXC_WriteRetainValue_ex(1, 20, w, 0xA000 + w), 0) << w;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer's writes failed";
    for (uint32_t w = 0; w < 1024; ++w) {
        const uint32_t want = w < 2 ? 0xA000 + w : (w >= 8 && w < 10) ? 0xB000 + w : 0x2000 + w;
        EXPECT_EQ(Flash(0, 'B', 20 * 4096 + 4 * w), want) << "word " << w;
    }
}

}  // namespace
