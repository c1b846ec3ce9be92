// Fixture of the driver-package client tests: a virtual card host in the
// test's own kit folder, the client's log read back, and request blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "host.h"
#include "kit_fixture.h"
#include "quillog/quillog_testing.h"
#include "tkx/tolvane.h"

namespace tkx::test {

struct LogLine {
    uint8_t level = 0;
    uint32_t module = 0;
    uint32_t number = 0;
    std::string text;
};

// Records logged after the mark was made.
class LogMark {
public:
    LogMark() : start_(QLT_Sequence()) {}
    std::vector<LogLine> Lines() const {
        std::vector<LogLine> out;
        for (uint64_t s = start_ + 1; s <= QLT_Sequence(); ++s) {
            QlWholeRecord r{};
            if (QLT_GetRecordBySeq(s, &r) != 0) continue;
            out.push_back({r.level, r.module, r.number, std::string(r.text, r.length)});
        }
        return out;
    }
    // Lines of level 2 (errors).
    std::vector<LogLine> Errors() const {
        std::vector<LogLine> out;
        for (auto& l : Lines()) {
            if (l.level == 2) out.push_back(l);
        }
        return out;
    }
    std::vector<std::string> ErrorTexts() const {
        std::vector<std::string> out;
        for (auto& l : Errors()) out.push_back(l.text);
        return out;
    }

private:
    uint64_t start_;
};

inline CliCmdBlock Block(uint32_t command, std::vector<uint32_t> params, uint32_t count = UINT32_MAX) {
    CliCmdBlock b;
    std::memset(&b, 0, sizeof b);
    b.command = command;
    b.paramCount = count == UINT32_MAX ? static_cast<uint32_t>(params.size()) : count;
    for (size_t i = 0; i < params.size() && i < 512; ++i) b.params[i] = params[i];
    return b;
}

inline uint32_t ReplyWord(const CliCmdBlock& b) {
    uint32_t v;
    std::memcpy(&v, b.reply, 4);
    return v;
}

// A card register read or written through the client.
inline int32_t ReadCardReg(uint32_t card, uint32_t reg, uint32_t* value = nullptr) {
    CliCmdBlock b = Block(3, {card, reg});
    const int32_t r = COM_CLI_ReadCardReg(&b);
    if (value) *value = ReplyWord(b);
    return r;
}
inline int32_t WriteCardReg(uint32_t card, uint32_t reg, uint32_t value) {
    CliCmdBlock b = Block(4, {card, reg, value});
    return COM_CLI_WriteCardReg(&b);
}

using sim::AccessKind;
using sim::CardSpec;
using sim::Host;
using sim::Model;

class CliTest : public KitTest {
protected:
    void TearDown() override {
        COM_CLI_Exit();
        if (host_) host_->Stop();
    }
    // Starts a host with the cards; the journal starts empty.
    void Serve(std::vector<CardSpec> cards) {
        host_ = std::make_unique<Host>(std::move(cards));
        ASSERT_TRUE(host_->Start());
    }
    // Serve, then COM_CLI_Init(mode) must succeed; the journal is cleared.
    void ServeAndInit(std::vector<CardSpec> cards, uint32_t mode = 0) {
        Serve(std::move(cards));
        ASSERT_EQ(COM_CLI_Init(mode, pid_), 0);
        host_->ClearJournal();
    }
    size_t RequestCount() const {
        return host_->Accesses(AccessKind::Request).size();
    }
    static CardSpec Card(Model m, uint8_t dial) { return CardSpec::OfModel(m, dial); }
    static CardSpec TypeCard(uint8_t type, uint8_t dial) { return CardSpec::OfType(type, dial); }

    std::unique_ptr<Host> host_;
    const uint32_t self_ = static_cast<uint32_t>(getpid());
    uint32_t pid_ = static_cast<uint32_t>(getpid());
};

}  // namespace tkx::test
