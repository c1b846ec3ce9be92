// COM_CLI_Init and COM_CLI_Exit on virtual cards: discovery, registration,
// identification and numbering, and their failures.
#include "build_stamp.h"
#include "cli_fixture.h"

#include <mutex>
#include <tuple>

#include <unistd.h>

#include "platform.h"

using namespace tkx::test;
using tkx::sim::Fault;
using tkx::sim::JournalEntry;

namespace {

class TolvaneInit : public CliTest {
protected:
    // Requests returns the journal entries of one command. It is used throughout to check which
    // requests identification sent and to which host card.
    std::vector<JournalEntry> Requests(uint32_t command) const { return host_->Requests(command); }
};

TEST_F(TolvaneInit, LogsTheThreeBannersWithTheBuildsDateAndTime) {
    Serve({Card(Model::TKXA, 0)});
    LogMark mark;
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    auto lines = mark.Lines();
    ASSERT_GE(lines.size(), 3u);
    // The third banner text is the build date, a comma and a space, the build time, then "[]".
    const std::string built = std::string(tkx::BuildDate()) + ", " + tkx::BuildTime() + "[]";
    const struct {
        uint32_t number;
        std::string text;
    } expected[] = {{0, "ZTR"}, {1, "V1.0.1.1151"}, {19, built}};
    for (size_t i = 0; i < 3; ++i) {
        // All three banners share level 0x20 and module 0x1100 and differ only by number: 0, 1 and
        // 19.
        EXPECT_EQ(lines[i].level, 0x20);
        EXPECT_EQ(lines[i].module, 0x1100u);
        EXPECT_EQ(lines[i].number, expected[i].number);
        EXPECT_EQ(lines[i].text, expected[i].text);
    }
    EXPECT_TRUE(mark.Errors().empty());
}

TEST_F(TolvaneInit, ModeAbove1024IsRefusedBeforeAnythingElseAndASecondInitChangesNothing) {
    Serve({Card(Model::TKXA, 0)});
    LogMark before;
    // 1025 is refused with -3 before any banner is logged or any request is sent.
    EXPECT_EQ(COM_CLI_Init(1025, pid_), -3);
    EXPECT_TRUE(before.Lines().empty());
    EXPECT_EQ(RequestCount(), 0u);

    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    host_->ClearJournal();
    LogMark after;
    EXPECT_EQ(COM_CLI_Init(1025, pid_), -3);
    // Once the client is initialised, a further init returns 34 whatever its mode or process id,
    // but a mode above 1024 is still refused first with -3. Neither sends a request or logs a
    // line.
    EXPECT_EQ(COM_CLI_Init(0, pid_), 34);
    EXPECT_EQ(COM_CLI_Init(1024, 77), 34);
    EXPECT_TRUE(after.Lines().empty());
    EXPECT_EQ(RequestCount(), 0u);
    int32_t n = 0;
    EXPECT_EQ(COM_CLI_GetCardNum(&n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(COM_CLI_Exit(), 0);
    // The first exit ends the client, so a second one finds nothing to shut down and returns -1.
    EXPECT_EQ(COM_CLI_Exit(), -1);
}

TEST_F(TolvaneInit, NoDeviceGives16WithoutMessageAndLeavesTheClientUninitialised) {
    LogMark mark;
    EXPECT_EQ(COM_CLI_Init(0, pid_), 16);
    EXPECT_TRUE(mark.Errors().empty());
    EXPECT_EQ(COM_CLI_Exit(), -1);
    CliCmdBlock b = Block(3, {1, 0});
    // Because init failed, the read is refused with -1, as for a client never started.
    EXPECT_EQ(COM_CLI_ReadCardReg(&b), -1);
}

TEST_F(TolvaneInit, DeviceCountsDecideBeforeIdentification) {
    using V = std::vector<CardSpec>;
    const struct {
        const char* name;
        V cards;
        int32_t result;
    } cases[] = {
        {"five of one model drop it", V{Card(Model::TKXA, 0), Card(Model::TKXA, 1), Card(Model::TKXA, 2),
                                        Card(Model::TKXA, 3), Card(Model::TKXA, 4)},
         16},
        {"five axis cards", V{Card(Model::TKXA, 0), Card(Model::TKXA, 1), Card(Model::TKXA, 2),
                              Card(Model::TKXB, 3), Card(Model::TKXB, 4)},
         -5},
        {"six cards", V{Card(Model::TKXA, 0), Card(Model::TKXA, 1), Card(Model::TKXE, 2), Card(Model::TKXE, 3),
                        Card(Model::TKXE, 4), Card(Model::TKXE, 5)},
         -5},
        {"four axis cards and an I/O card", V{Card(Model::TKXA, 0), Card(Model::TKXB, 1), Card(Model::TKXC, 2),
                                              Card(Model::TKXD, 3), Card(Model::TKXE, 4)},
         0},
    };
    // The cases trace as follows. Five TKXA devices drop that model, leaving none, so init returns
    // 16. Five axis cards (three TKXA and two TKXB) and six cards in all each give -5. Four axis
    // models plus one TKXE, five cards in all, pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous host is destroyed before the new kit folder and host are made, so no case
        // sees an earlier case's devices.
        host_.reset();
        tkx::test::TempKit kit;  // a fresh folder per case
        Serve(c.cards);
        LogMark mark;
        EXPECT_EQ(COM_CLI_Init(0, pid_), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(mark.Errors().empty());
            // No registration request reached the host, so the count checks ran before any device
            // was opened.
            EXPECT_EQ(Requests(tkx::sim::kIoOpen).size(), 0u);  // identification never ran
            EXPECT_EQ(COM_CLI_Exit(), -1);
        } else {
            int32_t n = 0;
            COM_CLI_GetCardNum(&n);
            EXPECT_EQ(n, 5);
            EXPECT_EQ(COM_CLI_Exit(), 0);
        }
        host_->Stop();
    }
}

TEST_F(TolvaneInit, FiveDevicesOfOneModelDropOnlyThatModel) {
    Serve({Card(Model::TKXB, 0), Card(Model::TKXB, 1), Card(Model::TKXB, 2), Card(Model::TKXB, 3),
           Card(Model::TKXB, 4), Card(Model::TKXE, 0)});
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    int32_t n = 0;
    COM_CLI_GetCardNum(&n);
    // The five TKXB devices are dropped, and the single TKXE device remains as card 1 with
    // firmware type 22.
    EXPECT_EQ(n, 1);
    CardInfo info{};
    ASSERT_EQ(COM_CLI_GetCardInfo(1, &info), 0);
    EXPECT_EQ(info.firmwareType, 22);
    // None of the dropped TKXB devices holds a registration for this process.
    for (int card = 0; card < 5; ++card) EXPECT_FALSE(host_->IsRegistered(card, self_));
}

TEST_F(TolvaneInit, TkxaIsIdentifiedBeforeTkxbAlthoughTkxbIsEnumeratedFirst) {
    // Card set order: TKXB first; the client enumerates TKXE..TKXA but
    // identifies in model order TKXA..TKXE.
    Serve({Card(Model::TKXB, 1), Card(Model::TKXA, 0)});
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    // kB and kA are host card indices, set by the order of the cards in Serve.
    const int kB = 0, kA = 1;

    auto opens = Requests(tkx::sim::kIoOpen);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].card, kA);
    EXPECT_EQ(opens[1].card, kB);
    for (const auto& e : opens) {
        EXPECT_EQ(e.cardWord, 0u);  // the mode
        EXPECT_EQ(e.blockPid, pid_);
    }

    // Card information asks slot c with the word c + 1, TKXA in slot 0.
    auto infos = Requests(tkx::sim::kGetBoardInfo);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].card, kA);
    EXPECT_EQ(infos[0].cardWord, 1u);
    EXPECT_EQ(infos[1].card, kB);
    EXPECT_EQ(infos[1].cardWord, 2u);

    // Physical types: first pass by slot (word c), second by number (word m).
    auto multis = Requests(tkx::sim::kIoWriteMultiReg);
    ASSERT_EQ(multis.size(), 4u);
    const int cards[] = {kA, kB, kA, kB};
    // Both passes go TKXA then TKXB. The first sends the slot as the word and the second sends the
    // physical number; these coincide here because TKXA has dial 0 and TKXB dial 1.
    const uint32_t words[] = {0, 1, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(multis[i].card, cards[i]) << i;
        EXPECT_EQ(multis[i].cardWord, words[i]) << i;
        EXPECT_EQ(multis[i].paramCount, 8u);
    }

    // Card 1 is the dial-0 card (TKXA) and addresses its device.
    CardInfo info{};
    ASSERT_EQ(COM_CLI_GetCardInfo(1, &info), 0);
    EXPECT_EQ(info.physicalNo, 0);
    EXPECT_EQ(info.firmwareType, 20);
    ASSERT_EQ(COM_CLI_GetCardInfo(2, &info), 0);
    EXPECT_EQ(info.physicalNo, 1);
    EXPECT_EQ(info.firmwareType, 24);
    host_->ClearJournal();
    CliCmdBlock b = Block(3, {1, 0x884});
    ASSERT_EQ(COM_CLI_ReadCardReg(&b), 0);
    auto reads = host_->Accesses(AccessKind::Read);
    ASSERT_EQ(reads.size(), 1u);
    // Card 1 maps to physical number 0, and its register read lands on host card 1, where the TKXA
    // is served.
    EXPECT_EQ(reads[0].card, kA);
}

TEST_F(TolvaneInit, CardsAreNumberedByDialNotByModel) {
    // Identification slots differ from the dials: slot 0 TKXA (dial 1, its
    // product block says 52), slot 1 TKXB type 25 (dial 0), slot 2 TKXE (dial 2).
    CardSpec a = Card(Model::TKXA, 1);
    a.physicalType = 52;
    // Card numbers follow the dials. The type-25 card on dial 0 becomes card 1, the TKXA on dial 1
    // becomes card 2, and the TKXE on dial 2 becomes card 3, which is the order of the rows below.
    Serve({a, TypeCard(25, 0), Card(Model::TKXE, 2)});
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    const struct {
        uint8_t firmwareType, physicalType;
    } expected[] = {{25, 25}, {20, 52}, {22, 22}};
    for (int card = 1; card <= 3; ++card) {
        SCOPED_TRACE(card);
        CardInfo info{};
        ASSERT_EQ(COM_CLI_GetCardInfo(card, &info), 0);
        EXPECT_EQ(info.physicalNo, card - 1);
        EXPECT_EQ(info.firmwareType, expected[card - 1].firmwareType);
        EXPECT_EQ(info.physicalType, expected[card - 1].physicalType);
        EXPECT_EQ(info.versionB[0], 1u);
        EXPECT_EQ(info.versionB[1], 0u);
    }

    // Physical-type reads: the first pass by slot with the 0-based slot as
    // card word, the second by physical number with that number as card word;
    // the product block by the firmware type (25 at 0xFF8000, others 0x3FF000).
    using Seen = std::tuple<int, uint32_t, uint32_t>;  // host card, card word, block / register
    std::vector<Seen> multis, reads;
    // The walk pairs each physical-type request with the next write to 0x8A8, which carries the
    // block address, and records each register-read request separately.
    for (const auto& e : host_->Journal()) {
        if (e.kind == AccessKind::Request && e.command == tkx::sim::kIoWriteMultiReg) {
            multis.emplace_back(e.card, e.cardWord, 0);
        } else if (e.kind == AccessKind::Write && e.reg == 0x8A8 && !multis.empty()) {
            std::get<2>(multis.back()) = e.value;
        } else if (e.kind == AccessKind::Request && e.command == tkx::sim::kIoReadReg) {
            reads.emplace_back(e.card, e.cardWord, e.reg);
        }
    }
    // The second pass visits by physical number. Number 0 is host card 1 (type 25, word 0), number
    // 1 is host card 0 (word 1), and number 2 is host card 2 (word 2).
    EXPECT_EQ(multis, (std::vector<Seen>{{0, 0, 0x3FF000}, {1, 1, 0xFF8000}, {2, 2, 0x3FF000},
                                         {1, 0, 0xFF8000}, {0, 1, 0x3FF000}, {2, 2, 0x3FF000}}));
    EXPECT_EQ(reads, (std::vector<Seen>{{0, 0, 0x8B0}, {1, 1, 0x8B0}, {2, 2, 0x8B0},
                                        {1, 0, 0x8B0}, {0, 1, 0x8B0}, {2, 2, 0x8B0}}));

    // The card record of the exports takes the physical type by number.
    CliCmdBlock b = Block(2, {2});
    // Record 2 is asked for, and the copied reply carries physical number 1 with the TKXA's
    // product-block type 52.
    ASSERT_EQ(COM_CLI_GetSystemInfo(&b), 0);
    CardInfo info;
    std::memcpy(&info, b.reply, sizeof info);
    EXPECT_EQ(info.physicalNo, 1);
    EXPECT_EQ(info.physicalType, 52);
}

TEST_F(TolvaneInit, PhysicalTypeComesFromTheProductBlockThroughMailboxA) {
    CardSpec a = Card(Model::TKXA, 0);
    a.physicalType = 52;  // product block says 52 although the card reports 20
    CardSpec b = TypeCard(25, 1);
    Serve({a, b});
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    CardInfo info{};
    ASSERT_EQ(COM_CLI_GetCardInfo(1, &info), 0);
    EXPECT_EQ(info.firmwareType, 20);
    EXPECT_EQ(info.physicalType, 52);
    ASSERT_EQ(COM_CLI_GetCardInfo(2, &info), 0);
    EXPECT_EQ(info.firmwareType, 25);
    EXPECT_EQ(info.physicalType, 25);

    // What card 1 (TKXB type 25) saw: three writes per pass (the lone
    // trailing word is ignored) with the product block at 0xFF8000, then 0x8B0.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& e : host_->Accesses(AccessKind::Write, 0, 1)) writes.emplace_back(e.reg, e.value);
    const std::vector<std::pair<uint32_t, uint32_t>> pass = {{0x8A4, 3}, {0x8A8, 0xFF8000}, {0x8B4, 1}};
    std::vector<std::pair<uint32_t, uint32_t>> twice = pass;
    twice.insert(twice.end(), pass.begin(), pass.end());
    EXPECT_EQ(writes, twice);
    // Each pass ends with one read of 0x8B0, which returns the card's type, 25.
    auto reads = host_->Accesses(AccessKind::Read, 0, 1);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].reg, 0x8B0u);
    EXPECT_EQ(reads[0].value, 25u);
    // Card 0 (type 20) was asked at 0x3FF000.
    bool sawLowBlock = false;
    for (const auto& e : host_->Accesses(AccessKind::Write, 0, 0)) sawLowBlock |= e.reg == 0x8A8 && e.value == 0x3FF000;
    EXPECT_TRUE(sawLowBlock);
}

// The product block's address follows the firmware type: 0xFF8000 for 25 and
// 57, 0x3FF000 for every other type.
TEST_F(TolvaneInit, EachTypeIsAskedForItsProductBlockAtItsOwnAddress) {
    const struct {
        uint8_t type;
        uint32_t block;
    } types[] = {{20, 0x3FF000}, {22, 0x3FF000}, {24, 0x3FF000}, {25, 0xFF8000},
                 {52, 0x3FF000}, {56, 0x3FF000}, {57, 0xFF8000}};
    for (const auto& t : types) {
        SCOPED_TRACE(int(t.type));
        Serve({TypeCard(t.type, 0)});
        ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
        std::vector<uint32_t> blocks;
        for (const auto& e : host_->Accesses(AccessKind::Write, 0, 0))
            if (e.reg == 0x8A8) blocks.push_back(e.value);
        EXPECT_EQ(blocks, (std::vector<uint32_t>{t.block, t.block}));  // both passes
        CardInfo info{};
        ASSERT_EQ(COM_CLI_GetCardInfo(1, &info), 0);
        EXPECT_EQ(info.physicalType, t.type);
        // Exit and Stop close each round, so the next type starts from an unregistered client and
        // a new host.
        ASSERT_EQ(COM_CLI_Exit(), 0);
        host_->Stop();
    }
}

// Identification waits 20 ms after each physical-type request and once
// between its passes, as the card host's clock shows.
TEST_F(TolvaneInit, IdentificationWaits20MsBetweenItsSteps) {
    tkx::sim::HostOptions options;
    // The host runs with wallClock set, and the hook stamps each matching request with its NowUs.
    options.wallClock = true;
    host_ = std::make_unique<Host>(std::vector<CardSpec>{Card(Model::TKXA, 0), Card(Model::TKXE, 1)},
                                   options);
    ASSERT_TRUE(host_->Start());
    struct Seen {
        uint32_t command;
        uint64_t us;
    };
    std::mutex m;
    std::vector<Seen> seen;
    Host* host = host_.get();
    host_->SetHook([&, host](const tkx::sim::Access& a) {
        if (a.kind != AccessKind::Request) return;
        if (a.command != tkx::sim::kIoWriteMultiReg && a.command != tkx::sim::kIoReadReg) return;
        // The hook fills seen while the test thread reads it after init, so both hold m.
        std::lock_guard<std::mutex> lock(m);
        seen.push_back({a.command, host->NowUs()});
    });
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    host_->SetHook(nullptr);
    std::lock_guard<std::mutex> lock(m);
    // Two passes over two cards: block request, then the read, four times.
    ASSERT_EQ(seen.size(), 8u);
    for (size_t i = 0; i < 8; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].command, tkx::sim::kIoWriteMultiReg);
        EXPECT_EQ(seen[i + 1].command, tkx::sim::kIoReadReg);
        EXPECT_GE(seen[i + 1].us - seen[i].us, 20000u);  // after each request
    }
    // seen[3] is the last read of the first pass and seen[4] is the first request of the second.
    EXPECT_GE(seen[4].us - seen[3].us, 20000u);  // between the passes
}

TEST_F(TolvaneInit, GapsAndRepeatsOfPhysicalNumbersAreRefusedWithPhysicalIdLines) {
    using V = std::vector<CardSpec>;
    const struct {
        const char* name;
        V cards;
        std::vector<std::string> lines;
    } cases[] = {
        {"gap", V{Card(Model::TKXA, 0), Card(Model::TKXA, 2)}, {"TKXA Physical Id = 0", "TKXA Physical Id = 2"}},
        {"repeat", V{Card(Model::TKXB, 0), Card(Model::TKXA, 0)}, {"TKXA Physical Id = 0", "TKXB Physical Id = 0"}},
        {"no dial 0", V{Card(Model::TKXE, 1)}, {"TKXE Physical Id = 1"}},
        {"dial beyond the tables", V{Card(Model::TKXA, 0), Card(Model::TKXC, 60)},
         {"TKXA Physical Id = 0", "TKXC Physical Id = 60"}},
    };
    // The cases have dials 0 and 2, dial 0 twice, no dial 0, and dial 60. Every card gets one
    // error line, listed in model order, so TKXA comes before TKXB even though TKXB is served
    // first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tkx::test::TempKit kit;
        Serve(c.cards);
        LogMark mark;
        EXPECT_EQ(COM_CLI_Init(0, pid_), -1);
        auto errors = mark.Errors();
        EXPECT_EQ(mark.ErrorTexts(), c.lines);
        for (const auto& e : errors) {
            // 0xFFFFFFFF is -1 read as unsigned, matching the result.
            EXPECT_EQ(e.number, 0xFFFFFFFFu);
            EXPECT_EQ(e.module, 0x1100u);
        }
        EXPECT_EQ(COM_CLI_Exit(), -1);  // shut down again
        for (int card = 0; card < static_cast<int>(c.cards.size()); ++card) {
            // No device keeps a registration for this process after the refused start-up.
            EXPECT_FALSE(host_->IsRegistered(card, self_));
        }
        host_->Stop();
    }
}

TEST_F(TolvaneInit, RegistrationFailuresEndIdentification) {
    const struct {
        const char* name;
        Fault fault;
        int32_t result;
        std::string text;
        uint32_t number;
    } cases[] = {
        {"open fails", [] { Fault f; f.command = tkx::sim::kIoOpen; f.card = 1; return f; }(), -4,
         "SetComData TKXB Error", static_cast<uint32_t>(-4)},
        {"open answers 0",
         [] { Fault f; f.command = tkx::sim::kIoOpen; f.card = 0; f.action = Fault::Action::OpenAnswer; return f; }(),
         -6, "SetComData TKXA Error", static_cast<uint32_t>(-6)},
        {"open answers an index too large",
         [] {
             Fault f;
             f.command = tkx::sim::kIoOpen;
             f.card = 1;
             f.action = Fault::Action::OpenAnswer;
             // An answered index of 2 counts as too large here and yields -1 with the "SetComData1
             // handle Error" line.
             f.value = 2;
             return f;
         }(),
         -1, "SetComData1 handle Error", 0xFFFFFFFFu},
        {"open answers short", [] { Fault f; f.command = tkx::sim::kIoOpen; f.card = 0; f.action = Fault::Action::ShortReply; f.value = 2116; return f; }(),
         -4, "SetComData TKXA Error", static_cast<uint32_t>(-4)},
        {"card information fails", [] { Fault f; f.command = tkx::sim::kGetBoardInfo; f.card = 1; return f; }(), -4,
         "SetComData1 Error", static_cast<uint32_t>(-4)},
        {"first physical type fails", [] { Fault f; f.command = tkx::sim::kIoWriteMultiReg; f.card = 0; return f; }(),
         -4, "SetComData2 Error", static_cast<uint32_t>(-4)},
        {"second physical type fails",
         [] { Fault f; f.command = tkx::sim::kIoReadReg; f.card = 1; f.skip = 1; return f; }(), -4,
         "SetComData2 Error", static_cast<uint32_t>(-4)},
    };
    // Faults hit registration (open failing, answering 0, answering an index too large, answering
    // short with value 2116), card information, and each physical-type pass. skip 1 lets card 1's
    // first register read through, so the second pass fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tkx::test::TempKit kit;
        Serve({Card(Model::TKXA, 0), Card(Model::TKXB, 1)});
        host_->AddFault(c.fault);
        LogMark mark;
        EXPECT_EQ(COM_CLI_Init(0, pid_), c.result);
        auto errors = mark.Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].text, c.text);
        EXPECT_EQ(errors[0].number, c.number);
        // The driver log is fetched after the failed start-up and again by
        // the shutdown it runs: once per model each time.
        EXPECT_EQ(Requests(tkx::sim::kIoLog).size(), 4u);
        EXPECT_EQ(COM_CLI_Exit(), -1);
        EXPECT_FALSE(host_->IsRegistered(0, self_));
        EXPECT_FALSE(host_->IsRegistered(1, self_));
        host_->Stop();
    }
}

TEST_F(TolvaneInit, IdentificationSendsItsRequestsInOrder) {
    // Registration, card information, two physical-type passes, then the
    // driver-log fetch.
    // A process id with its top bit set travels zero-extended in every block.
    Serve({Card(Model::TKXA, 0)});
    ASSERT_EQ(COM_CLI_Init(0, 0x80000001u), 0);
    std::vector<uint32_t> order;
    for (const auto& e : host_->Journal()) {
        if (e.kind != AccessKind::Request) continue;
        order.push_back(e.command);
        if (e.command != tkx::sim::kIoLog) {
            EXPECT_EQ(e.blockPid, 0x80000001ull) << e.command;
        }
    }
    const std::vector<uint32_t> expected = {tkx::sim::kIoOpen,         tkx::sim::kGetBoardInfo,
                                            tkx::sim::kIoWriteMultiReg, tkx::sim::kIoReadReg,
                                            tkx::sim::kIoWriteMultiReg, tkx::sim::kIoReadReg,
                                            tkx::sim::kIoLog};
    // One device gives one request of each kind. Each physical-type pass is a block request
    // followed by a read, and the single log fetch comes last.
    EXPECT_EQ(order, expected);
}

TEST_F(TolvaneInit, ExitDeregistersFromEveryDeviceAndReportsTheLastFailure) {
    Serve({Card(Model::TKXA, 0), Card(Model::TKXB, 1), Card(Model::TKXE, 2)});
    ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
    for (int card = 0; card < 3; ++card) EXPECT_TRUE(host_->IsRegistered(card, self_));
    Fault f;
    f.command = tkx::sim::kIoExit;
    f.card = 0;  // TKXA fails, the later models succeed
    host_->AddFault(f);
    LogMark mark;
    // Exit goes on to TKXB and TKXE after TKXA fails, logs one error line and returns the failure,
    // -4.
    EXPECT_EQ(COM_CLI_Exit(), -4);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"Exit TKXA Error"});
    EXPECT_EQ(host_->Requests(tkx::sim::kIoExit).size(), 3u);
    EXPECT_FALSE(host_->IsRegistered(1, self_));
    EXPECT_FALSE(host_->IsRegistered(2, self_));
    // The device was closed: its registration ended with the connection.
    for (int i = 0; i < 200 && host_->IsRegistered(0, self_); ++i) tkx::platform::SleepMs(5);
    EXPECT_FALSE(host_->IsRegistered(0, self_));

    // Card count and records stay until the next start-up.
    int32_t n = 0;
    EXPECT_EQ(COM_CLI_GetCardNum(&n), 0);
    EXPECT_EQ(n, 3);
    CardInfo info{};
    // Card 3 is the TKXE on dial 2, firmware type 22.
    EXPECT_EQ(COM_CLI_GetCardInfo(3, &info), 0);
    EXPECT_EQ(info.firmwareType, 22);
}

TEST_F(TolvaneInit, ADeviceThatCannotBeOpenedEndsRegistrationAndExit) {
    // A TKXA socket that nobody serves (left by a dead host) beside a served
    // TKXE card: the open fails, the handle is invalid, and the model's count
    // still includes it.
    Serve({Card(Model::TKXE, 0)});
    std::string path = tkx::platform::KitPath(std::string("dev/") + tkx::sim::ModelInterfaceClass(Model::TKXA) + "/stale");
    // Listening on the path and then closing the descriptor leaves a socket file that no process
    // accepts on, so the client's connect to it fails.
    int fd = tkx::platform::UnixListen(path, 1);
    ASSERT_GE(fd, 0);
    close(fd);
    LogMark mark;
    EXPECT_EQ(COM_CLI_Init(1024, pid_), -1);
    // Identification stops at TKXA before any device is registered. The shutdown still sends its
    // exit request to the TKXE device, and both handle errors carry -1.
    EXPECT_EQ(mark.ErrorTexts(), (std::vector<std::string>{"SetComData TKXAhandle Error", "Exit TKXAhandle Error"}));
    for (const auto& e : mark.Errors()) EXPECT_EQ(e.number, 0xFFFFFFFFu);
    EXPECT_TRUE(Requests(tkx::sim::kIoOpen).empty());
    EXPECT_EQ(Requests(tkx::sim::kIoExit).size(), 1u);  // the TKXE device
}

TEST_F(TolvaneInit, ARestartedKitFindsTheCardsAgain) {
    Serve({Card(Model::TKXA, 0)});
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(COM_CLI_Init(0, pid_), 0);
        // Each round must register again on host card 0, so exit leaves the client ready for a new
        // init.
        EXPECT_TRUE(host_->IsRegistered(0, self_));
        ASSERT_EQ(COM_CLI_Exit(), 0);
    }
}

}  // namespace
