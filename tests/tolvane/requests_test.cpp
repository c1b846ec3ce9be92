// The register exports, system information, card records, process ids and
// reset of the driver-package client, on virtual cards.
#include <cstdlib>

#include "cli_fixture.h"

using namespace tkx::test;
using tkx::sim::Fault;

namespace {

class TolvaneRequests : public CliTest {
protected:
    void SetUp() override {
        // Two cards (n = 2): TKXA on dial 0, TKXE on dial 1. Mode 1024: no
        // driver-log fetches in between.
        ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXE, 1)}, 1024);
    }
};

using Export = int32_t (*)(CliCmdBlock*);

// Each case breaks one rule: a register above 0xFFFF, a card number of 0 or above the count n = 2,
// the wrong command for the export, or the wrong paramCount. Read wants 2 words, write wants 3,
// and multi allows at most 512.
TEST_F(TolvaneRequests, RefusedBlocksReturnMinus3AndSendNothing) {
    const struct {
        const char* name;
        Export fn;
        CliCmdBlock block;
    } cases[] = {
        {"read register 0x10000", COM_CLI_ReadCardReg, Block(3, {1, 0x10000})},
        {"read card 0", COM_CLI_ReadCardReg, Block(3, {0, 0})},
        {"read card n + 1", COM_CLI_ReadCardReg, Block(3, {3, 0})},
        {"read with command 4", COM_CLI_ReadCardReg, Block(4, {1, 0})},
        {"read with paramCount 3", COM_CLI_ReadCardReg, Block(3, {1, 0, 0})},
        {"read with paramCount 1", COM_CLI_ReadCardReg, Block(3, {1, 0}, 1)},
        {"write register 0x10000", COM_CLI_WriteCardReg, Block(4, {1, 0x10000, 0})},
        {"write card 0", COM_CLI_WriteCardReg, Block(4, {0, 0, 0})},
        {"write card 0xFFFFFFFF", COM_CLI_WriteCardReg, Block(4, {0xFFFFFFFF, 0, 0})},
        {"write with command 3", COM_CLI_WriteCardReg, Block(3, {1, 0, 0})},
        {"write with paramCount 2", COM_CLI_WriteCardReg, Block(4, {1, 0})},
        {"multi with command 4", COM_CLI_WriteCardMultReg, Block(4, {1, 0, 0})},
        {"multi card 3", COM_CLI_WriteCardMultReg, Block(5, {3, 0, 0})},
        {"multi card 0 with paramCount 0", COM_CLI_WriteCardMultReg, Block(5, {0}, 0)},
        {"multi register 0x10000 at position 3", COM_CLI_WriteCardMultReg, Block(5, {1, 0x800, 1, 0x10000})},
        {"multi register 0x10000 at position 1", COM_CLI_WriteCardMultReg, Block(5, {1, 0x10000, 1})},
        {"multi paramCount 513", COM_CLI_WriteCardMultReg, Block(5, {1, 0x800, 1}, 513)},
        {"system info command 3", COM_CLI_GetSystemInfo, Block(3, {1, 0})},
        {"system info card 0", COM_CLI_GetSystemInfo, Block(2, {0})},
        {"system info card 3", COM_CLI_GetSystemInfo, Block(2, {3})},
        {"system info paramCount 2", COM_CLI_GetSystemInfo, Block(2, {1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliCmdBlock b = c.block;
        // The reply is filled with 0xAB and processId is set so the memcmp below proves the export
        // changed no byte of the block. It must also log nothing and send no request.
        std::memset(b.reply, 0xAB, sizeof b.reply);
        b.processId = 0x1122334455667788ull;
        const CliCmdBlock before = b;
        LogMark mark;
        EXPECT_EQ(c.fn(&b), -3);
        EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
        EXPECT_TRUE(mark.Lines().empty());
        EXPECT_EQ(RequestCount(), 0u);
    }
    // A null block is refused the same way by every export that takes one.
    for (Export fn : {COM_CLI_ReadCardReg, COM_CLI_WriteCardReg, COM_CLI_WriteCardMultReg, COM_CLI_GetSystemInfo}) {
        EXPECT_EQ(fn(nullptr), -3);
    }
    EXPECT_EQ(COM_CLI_GetCardNum(nullptr), -3);
    EXPECT_EQ(COM_CLI_GetProcessID(nullptr), -3);
    EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(TolvaneRequests, EdgeValuesAreSentUnchanged) {
    // Register 0xFFFF is sent (the card refuses an unaligned address).
    CliCmdBlock read = Block(3, {2, 0xFFFF});
    LogMark mark;
    // -4 is the code for a failed transfer: the request was sent and the card refused it. The
    // logged error carries -4 as its number.
    EXPECT_EQ(COM_CLI_ReadCardReg(&read), -4);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"ReadCardReg Error"});
    EXPECT_EQ(mark.Errors()[0].number, static_cast<uint32_t>(-4));
    auto reqs = host_->Requests(tkx::sim::kIoReadReg);
    ASSERT_EQ(reqs.size(), 1u);
    // Card word 2 goes to host card index 1, with the register passed through unchanged.
    EXPECT_EQ(reqs[0].card, 1);
    EXPECT_EQ(reqs[0].reg, 0xFFFFu);
    EXPECT_FALSE(reqs[0].ok);

    // A value word of 0xFFFFFFFF is not checked.
    CliCmdBlock write = Block(4, {2, 0xFFFC, 0xFFFFFFFF});
    EXPECT_EQ(COM_CLI_WriteCardReg(&write), 0);
    EXPECT_EQ(host_->Peek(1, 0xFFFC), 0xFFFFFFFFu);
    // The layout is the card word, then register/value pairs: (0x900, 0xFFFFFFFF) and (0x904, 7).
    CliCmdBlock multi = Block(5, {1, 0x900, 0xFFFFFFFF, 0x904, 7});
    EXPECT_EQ(COM_CLI_WriteCardMultReg(&multi), 0);
    EXPECT_EQ(host_->Peek(0, 0x900), 0xFFFFFFFFu);
    EXPECT_EQ(host_->Peek(0, 0x904), 7u);
}

TEST_F(TolvaneRequests, ReadAndWriteReachTheCardOfTheirNumber) {
    CliCmdBlock w = Block(4, {2, 0x81C, 0x5A5A});
    ASSERT_EQ(COM_CLI_WriteCardReg(&w), 0);
    EXPECT_EQ(host_->Peek(1, 0x81C), 0x5A5Au);
    // Card 0 was not written, so register 0x81C still holds its power-on value.
    EXPECT_EQ(host_->Peek(0, 0x81C), 0xFFFFFFFFu);  // power-on: every output off
    host_->Poke(0, 0x814, 0x1234);
    CliCmdBlock r = Block(3, {1, 0x814});
    ASSERT_EQ(COM_CLI_ReadCardReg(&r), 0);
    EXPECT_EQ(ReplyWord(r), 0x1234u);
    auto j = host_->Journal();
    // Entries 0 and 1 are the write request and its access; entries 2 and 3 are the read request
    // and its access.
    ASSERT_EQ(j.size(), 4u);  // request and access, twice
    EXPECT_EQ(j[0].cardWord, 2u);  // the caller's card number, unchanged
    EXPECT_EQ(j[2].cardWord, 1u);
    EXPECT_EQ(j[1].kind, AccessKind::Write);
    EXPECT_EQ(j[1].card, 1);
    EXPECT_EQ(j[1].reg, 0x81Cu);
    EXPECT_EQ(j[1].value, 0x5A5Au);
    EXPECT_EQ(j[1].pid, self_);
    EXPECT_EQ(j[3].kind, AccessKind::Read);
    EXPECT_EQ(j[3].value, 0x1234u);
    EXPECT_LT(j[1].seq, j[3].seq);
}

TEST_F(TolvaneRequests, MultiWriteBounds) {
    // 512 words: the card word and 255 pairs and a lone last word, sent whole.
    std::vector<uint32_t> words = {1};
    for (uint32_t i = 0; i < 255; ++i) {
        words.push_back(0x1000 + 4 * i);
        words.push_back(i + 1);
    }
    words.push_back(0x2000);  // lone trailing register word
    ASSERT_EQ(words.size(), 512u);
    CliCmdBlock b = Block(5, words);
    ASSERT_EQ(COM_CLI_WriteCardMultReg(&b), 0);
    auto req = host_->Requests(tkx::sim::kIoWriteMultiReg);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].paramCount, 512u);
    auto writes = host_->Accesses(AccessKind::Write);
    // Only 255 writes happen, because the lone register has no value word.
    ASSERT_EQ(writes.size(), 255u);
    for (uint32_t i = 0; i < 255; ++i) {
        EXPECT_EQ(writes[i].reg, 0x1000 + 4 * i);
        EXPECT_EQ(writes[i].value, i + 1);
    }
    // The lone register 0x2000 is never written and keeps 0.
    EXPECT_EQ(host_->Peek(0, 0x2000), 0u);

    // paramCount 4 checks positions 1 and 3 only; the value at 2 may be anything.
    host_->ClearJournal();
    // paramCount 4 covers the card word, 0x900, its value and 0x904. The fifth word lies beyond
    // the count and is not a value.
    CliCmdBlock four = Block(5, {1, 0x900, 0xFFFFFFFF, 0x904, 0xFFFFFFFF}, 4);
    ASSERT_EQ(COM_CLI_WriteCardMultReg(&four), 0);
    writes = host_->Accesses(AccessKind::Write);
    ASSERT_EQ(writes.size(), 1u);  // 0x904 has no value word
    EXPECT_EQ(writes[0].reg, 0x900u);

    // paramCount 0 sends a request without words; nothing is written.
    host_->ClearJournal();
    // With paramCount 0 the card word 1 is accepted, but the request carries card word 0 and no
    // words.
    CliCmdBlock none = Block(5, {1, 0x900, 5}, 0);
    ASSERT_EQ(COM_CLI_WriteCardMultReg(&none), 0);
    req = host_->Requests(tkx::sim::kIoWriteMultiReg);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].paramCount, 0u);
    EXPECT_EQ(req[0].cardWord, 0u);
    EXPECT_TRUE(host_->Accesses(AccessKind::Write).empty());
}

TEST_F(TolvaneRequests, TheCallersProcessIdFieldIsNeverTouchedAndA2116ByteBlockWillDo) {
    // A block that ends after the reply's first 60 bytes: ASan reports any
    // access beyond it.
    auto* small = static_cast<CliCmdBlock*>(std::malloc(TKX_CLI_CALLER_SIZE));
    ASSERT_NE(small, nullptr);
    // Copies just the first TKX_CLI_CALLER_SIZE bytes of a full block into the short one.
    auto fill = [small](CliCmdBlock b) { std::memcpy(small, &b, TKX_CLI_CALLER_SIZE); };
    fill(Block(3, {1, 0x884}));
    EXPECT_EQ(COM_CLI_ReadCardReg(small), 0);
    fill(Block(4, {1, 0x808, 1}));
    EXPECT_EQ(COM_CLI_WriteCardReg(small), 0);
    fill(Block(5, {1, 0x808, 0}));
    EXPECT_EQ(COM_CLI_WriteCardMultReg(small), 0);
    fill(Block(1, {}));
    EXPECT_EQ(COM_CLI_GetSystemInfo(small), 0);
    fill(Block(2, {2}));
    EXPECT_EQ(COM_CLI_GetSystemInfo(small), 0);
    CardInfo info;
    // The card record is taken from the reply at TKX_CLI_REPLY_OFFSET within the short block.
    std::memcpy(&info, reinterpret_cast<unsigned char*>(small) + TKX_CLI_REPLY_OFFSET, sizeof info);
    EXPECT_EQ(info.firmwareType, 22);
    std::free(small);

    // A whole block keeps its processId; the client sends its own.
    const struct {
        Export fn;
        CliCmdBlock block;
    } cases[] = {
        {COM_CLI_ReadCardReg, Block(3, {1, 0x884})},
        {COM_CLI_WriteCardReg, Block(4, {1, 0x808, 0})},
        {COM_CLI_WriteCardMultReg, Block(5, {1, 0x808, 0})},
        {COM_CLI_GetSystemInfo, Block(1, {})},
        {COM_CLI_GetSystemInfo, Block(2, {1})},
    };
    for (const auto& c : cases) {
        CliCmdBlock b = c.block;
        // A distinctive processId shows that the export leaves the caller's field alone.
        b.processId = 0xDEADBEEFCAFEF00Dull;
        host_->ClearJournal();
        EXPECT_EQ(c.fn(&b), 0);
        EXPECT_EQ(b.processId, 0xDEADBEEFCAFEF00Dull);
        // Each request sent carries pid_, the client's own process id, instead of the caller's
        // field.
        for (const auto& e : host_->Accesses(AccessKind::Request)) EXPECT_EQ(e.blockPid, pid_);
    }
}

TEST_F(TolvaneRequests, FailedTransfersLogTheirMessage) {
    const struct {
        const char* name;
        Export fn;
        CliCmdBlock block;
        int command;
        Fault::Action action;
        const char* text;
    } cases[] = {
        {"read fails", COM_CLI_ReadCardReg, Block(3, {1, 0}), 3, Fault::Action::Fail, "ReadCardReg Error"},
        {"read short", COM_CLI_ReadCardReg, Block(3, {1, 0}), 3, Fault::Action::ShortReply, "ReadCardReg Error"},
        {"write fails", COM_CLI_WriteCardReg, Block(4, {1, 0, 0}), 4, Fault::Action::Fail, "WriteCardReg Error"},
        {"multi short", COM_CLI_WriteCardMultReg, Block(5, {1, 0, 0}), 5, Fault::Action::ShortReply,
         "WriteCardMultReg Error"},
        {"board info fails", COM_CLI_GetSystemInfo, Block(2, {1}), 2, Fault::Action::Fail, "GET_BOARD_INFO Error"},
        {"board count fails", COM_CLI_GetSystemInfo, Block(1, {}), 1, Fault::Action::Fail, "GET_BOARD_NUM TKXAError"},
    };
    // Each case injects one fault on its command, either a failed transfer or a short reply. It
    // expects -4 and exactly the given log text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.command = c.command;
        f.action = c.action;
        f.value = 100;
        host_->AddFault(f);
        CliCmdBlock b = c.block;
        std::memset(b.reply, 0xAB, sizeof b.reply);
        LogMark mark;
        EXPECT_EQ(c.fn(&b), -4);
        EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{c.text});
        EXPECT_EQ(mark.Errors()[0].number, static_cast<uint32_t>(-4));
        // The reply keeps its 0xAB filler because a failed transfer's reply is not copied.
        EXPECT_EQ(b.reply[0], 0xAB);  // a failed transfer's reply is not copied
        // Faults are cleared so the next case starts without this one's fault.
        host_->ClearFaults();
    }
}

TEST_F(TolvaneRequests, GetCardInfoAndGetCardNum) {
    int32_t n = -1;
    ASSERT_EQ(COM_CLI_GetCardNum(&n), 0);
    EXPECT_EQ(n, 2);
    CardInfo info;
    // Valid card numbers are 1 to 10. These numbers are refused with -3, and the record is left
    // untouched.
    for (int32_t card : {0, 11, -1, 0x7FFFFFFF}) {
        std::memset(&info, 0x5C, sizeof info);
        EXPECT_EQ(COM_CLI_GetCardInfo(card, &info), -3) << card;
        EXPECT_EQ(info.physicalNo, 0x5C);
    }
    // A null record pointer is refused as well.
    EXPECT_EQ(COM_CLI_GetCardInfo(1, nullptr), -3);
    // Card numbers 3 to 10 lie within range but beyond the two opened cards. They return 0 and an
    // all-zero record.
    for (int32_t card = 3; card <= 10; ++card) {
        std::memset(&info, 0x5C, sizeof info);
        ASSERT_EQ(COM_CLI_GetCardInfo(card, &info), 0);
        const CardInfo zero{};
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << card;
    }
    ASSERT_EQ(COM_CLI_GetCardInfo(2, &info), 0);
    // Card 2 is the TKXE card on dial 1, so its physicalNo is 1.
    EXPECT_EQ(info.physicalNo, 1);
    EXPECT_EQ(RequestCount(), 0u);  // answered from the tables
}

TEST_F(TolvaneRequests, ResetIsSentToEveryDeviceInMode1024) {
    host_->Poke(0, 0x808, 1);
    host_->Poke(1, 0x81C, 0xFF);
    // 0x55 goes as the card word of one reset per device, TKXA (card 0) first, then TKXE.
    EXPECT_EQ(COM_CLI_Reset(0x55), 0);
    auto resets = host_->Requests(tkx::sim::kIoReset);
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0].card, 0);
    EXPECT_EQ(resets[0].cardWord, 0x55u);
    EXPECT_EQ(resets[1].card, 1);
    // Reset brings registers back to power-on values: 0x808 to 0 and 0x81C to all ones.
    EXPECT_EQ(host_->Peek(0, 0x808), 0u);
    EXPECT_EQ(host_->Peek(1, 0x81C), 0xFFFFFFFFu);  // power-on: every output off
    EXPECT_TRUE(host_->Requests(tkx::sim::kIoLog).empty());

    Fault f;
    f.command = tkx::sim::kIoReset;
    f.card = 1;
    // A reset fault on card 1 makes the whole call return -4, and the log names the TKXE model.
    host_->AddFault(f);
    LogMark mark;
    EXPECT_EQ(COM_CLI_Reset(0), -4);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"Reset TKXE Error"});
}

class TolvaneModeZero : public CliTest {};

TEST_F(TolvaneModeZero, ResetOnlyInMode1024) {
    ServeAndInit({Card(Model::TKXA, 0)}, 0);
    LogMark mark;
    // In mode 0, reset returns -1 without logging or sending anything, and it does the same after
    // exit.
    EXPECT_EQ(COM_CLI_Reset(0), -1);
    EXPECT_TRUE(mark.Lines().empty());
    EXPECT_EQ(RequestCount(), 0u);
    COM_CLI_Exit();
    EXPECT_EQ(COM_CLI_Reset(0), -1);
}

TEST_F(TolvaneModeZero, SystemInfoCountsTheBoardsOfEachModel) {
    ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXA, 1), Card(Model::TKXE, 2)}, 0);
    CliCmdBlock b = Block(1, {});
    b.paramCount = 99;  // not read for command 1
    ASSERT_EQ(COM_CLI_GetSystemInfo(&b), 0);
    // 3 is 2 TKXA cards plus 1 TKXE card.
    EXPECT_EQ(ReplyWord(b), 3u);
    auto nums = host_->Requests(tkx::sim::kGetBoardNum);
    // One count request goes per model, to its first device: card 0 answers 2 and card 2 answers
    // 1.
    ASSERT_EQ(nums.size(), 2u);  // one per model, to its first device
    EXPECT_EQ(nums[0].card, 0);
    EXPECT_EQ(nums[0].value, 2u);
    EXPECT_EQ(nums[1].card, 2);
    EXPECT_EQ(nums[1].value, 1u);
    // In mode 0 two log-fetch requests accompany the call, which mode 1024 would not send.
    EXPECT_EQ(host_->Requests(tkx::sim::kIoLog).size(), 2u);

    // The driver counts one more TKXA card than the client opened.
    host_->SetBoardCount(Model::TKXA, 3);
    host_->ClearJournal();
    std::memset(b.reply, 0xAB, sizeof b.reply);
    LogMark mark;
    EXPECT_EQ(COM_CLI_GetSystemInfo(&b), -5);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"CardNum Error HandCardNum:3 != DrvCardNum:4"});
    EXPECT_EQ(mark.Errors()[0].number, static_cast<uint32_t>(-5));
    EXPECT_EQ(b.reply[0], 0xAB);
    // After a count mismatch no log fetch is sent and the reply keeps its filler.
    EXPECT_TRUE(host_->Requests(tkx::sim::kIoLog).empty());

    // Only for another process: this one sees the true count.
    host_->SetBoardCount(Model::TKXA, std::nullopt);
    // An override for another pid leaves this process's count true, so the call succeeds; an
    // override for self_ fails it again.
    host_->SetBoardCount(Model::TKXA, 3, self_ + 1);
    EXPECT_EQ(COM_CLI_GetSystemInfo(&b), 0);
    host_->SetBoardCount(Model::TKXA, 3, self_);
    EXPECT_EQ(COM_CLI_GetSystemInfo(&b), -5);
}

TEST_F(TolvaneModeZero, SystemInfoRecodesTheFirmwareTypeFromRegister0x884) {
    const struct {
        uint32_t ident;
        uint8_t type;
    } cases[] = {{0x50064101, 57}, {0x50063101, 53}, {0x50062101, 25}, {0x50061101, 21}, {0x50065101, 24}};
    // Five cards of type 24 (four TKXB and the last on a TKXE device).
    std::vector<CardSpec> cards;
    for (uint8_t dial = 0; dial < 5; ++dial) {
        CardSpec s = Card(dial < 4 ? Model::TKXB : Model::TKXE, dial);
        s.type = 24;
        s.ident = cases[dial].ident;
        cards.push_back(s);
    }
    ServeAndInit(cards, 1024);
    // Card numbers 1 to 5 map to dials 0 to 4, which are also the reported physicalNo values.
    for (int card = 1; card <= 5; ++card) {
        SCOPED_TRACE(card);
        CliCmdBlock b = Block(2, {static_cast<uint32_t>(card)});
        ASSERT_EQ(COM_CLI_GetSystemInfo(&b), 0);
        CardInfo info;
        std::memcpy(&info, b.reply, sizeof info);
        EXPECT_EQ(info.firmwareType, cases[card - 1].type);
        EXPECT_EQ(info.physicalNo, card - 1);
        EXPECT_EQ(info.physicalType, 24);  // from identification, not the driver
    }
    auto reads = host_->Accesses(AccessKind::Read);
    ASSERT_EQ(reads.size(), 5u);
    // Exactly one ident read, of register 0x884, per card.
    for (const auto& r : reads) EXPECT_EQ(r.reg, 0x884u);
}

TEST_F(TolvaneModeZero, SystemInfoKeepsTheRecordWhenTheIdentReadFails) {
    CardSpec s = Card(Model::TKXA, 0);
    s.physicalType = 52;
    s.ident = 0x50062101;
    ServeAndInit({s}, 1024);
    Fault f;
    f.command = tkx::sim::kIoReadReg;
    f.reg = 0x884;
    host_->AddFault(f);
    CliCmdBlock b = Block(2, {1});
    LogMark mark;
    EXPECT_EQ(COM_CLI_GetSystemInfo(&b), -4);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"ReadCardReg Error"});
    CardInfo info;
    std::memcpy(&info, b.reply, sizeof info);
    // The ident read failed, so firmwareType keeps its unrecoded value while the call still
    // returns -4 with the record filled.
    EXPECT_EQ(info.firmwareType, 20);  // not recoded
    EXPECT_EQ(info.physicalType, 52);
}

TEST_F(TolvaneModeZero, ProcessIdWordsComeFromTheLastModelWithDevices) {
    // Host card 0 is TKXD and host card 1 is TKXA. Requests go to TKXA first, and the words kept
    // are those from TKXD, the last model asked.
    ServeAndInit({Card(Model::TKXD, 1), Card(Model::TKXA, 0)}, 0);
    host_->SetProcessIdWords(0, std::array<uint32_t, 3>{7, 8, 9});
    host_->SetProcessIdWords(1, std::array<uint32_t, 3>{1, 2, 3});
    uint32_t words[3] = {};
    ASSERT_EQ(COM_CLI_GetProcessID(words), 0);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(words[2], 9u);
    auto reqs = host_->Requests(tkx::sim::kIoGetProcessId);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].card, 1);  // TKXA first
    EXPECT_TRUE(host_->Requests(tkx::sim::kIoLog).empty());

    // By default the driver answers the registered processes.
    host_->SetProcessIdWords(0, std::nullopt);
    ASSERT_EQ(COM_CLI_GetProcessID(words), 0);
    EXPECT_EQ(words[0], self_);
    EXPECT_EQ(words[1], 0u);

    Fault f;
    f.command = tkx::sim::kIoGetProcessId;
    f.card = 0;
    // A fault on card 0 fails the call with -4, and the log names TKXD.
    host_->AddFault(f);
    LogMark mark;
    EXPECT_EQ(COM_CLI_GetProcessID(words), -4);
    EXPECT_EQ(mark.ErrorTexts(), std::vector<std::string>{"GetProcessID TKXD Error"});
    COM_CLI_Exit();
    EXPECT_EQ(COM_CLI_GetProcessID(words), -1);
}

TEST_F(TolvaneModeZero, NotInitialisedComesBeforeEveryOtherCheck) {
    // The client keeps the count of its last start after its exit.
    ServeAndInit({Card(Model::TKXA, 0), Card(Model::TKXE, 1)}, 0);
    ASSERT_EQ(COM_CLI_Exit(), 0);
    // After exit every export returns -1 before checking anything, even for a null block or a
    // block with the wrong command.
    for (Export fn : {COM_CLI_ReadCardReg, COM_CLI_WriteCardReg, COM_CLI_WriteCardMultReg, COM_CLI_GetSystemInfo}) {
        EXPECT_EQ(fn(nullptr), -1);
        CliCmdBlock b = Block(3, {1, 0});
        EXPECT_EQ(fn(&b), -1);
    }
    EXPECT_EQ(COM_CLI_GetProcessID(nullptr), -1);
    int32_t n = -1;
    // GetCardNum has no initialisation check and still reports the count 2 from the last start.
    EXPECT_EQ(COM_CLI_GetCardNum(&n), 0);  // no check: the last count
    EXPECT_EQ(n, 2);
}

}  // namespace
