// Fixture of the portal, frame and admission tests: the card core's fixture
// (virtual cards, SystemState filled) with helpers to steer an axis's status
// and read-back, to read the log and the card's register writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "core/cmdblock.h"
#include "core/portal.h"
#include "core/regmap.h"
#include "core/shadow.h"
#include "core/state.h"
#include "quillog/quillog_testing.h"
#include "tests/core/core_fixture.h"

namespace tkx::test {

// One log record as the tests compare it.
struct LogLine {
    uint8_t level = 0;
    uint32_t module = 0;
    uint32_t number = 0;
    std::string text;
};

inline bool operator==(const LogLine& a, const LogLine& b) {
    return a.level == b.level && a.module == b.module && a.number == b.number && a.text == b.text;
}

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "{level " << int(l.level) << ", module 0x" << std::hex << l.module << std::dec
              << ", number " << l.number << ", \"" << l.text << "\"}";
}

// Records of the motion library (modules 0, 0x1003 to 0x1005) logged since a
// sequence number, oldest first; the driver-package client's lines about a
// failed request are left out.
inline std::vector<LogLine> LogSince(uint64_t seq) {
    std::vector<LogLine> out;
    for (uint64_t s = seq + 1; s <= QLT_Sequence(); ++s) {
        QlWholeRecord r{};
        if (QLT_GetRecordBySeq(s, &r) != 0) continue;
        if (r.module != 0 && (r.module < 0x1003 || r.module > 0x1005)) continue;
        out.push_back({r.level, r.module, r.number, std::string(r.text, r.length)});
    }
    return out;
}

// "CMD=0x<cmd>, FUN=0x<fun>, <text>" as the motion library formats it.
inline std::string Msg(uint32_t cmd, uint32_t fun, const std::string& text) {
    char head[64];
    std::snprintf(head, sizeof head, "CMD=0x%x, FUN=0x%x, ", cmd, fun);
    return head + text;
}

inline LogLine Line(uint32_t module, uint32_t number, uint32_t cmd, uint32_t fun,
                    const std::string& text) {
    return {LOG_LEVEL_ERROR, module, number, Msg(cmd, fun, text)};
}

// One register write: card index, card register, value.
struct RegWrite {
    int card;
    uint32_t reg;
    uint32_t value;
    bool operator==(const RegWrite& o) const {
        return card == o.card && reg == o.reg && value == o.value;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RegWrite& w) {
    return os << "{card " << w.card << ", 0x" << std::hex << w.reg << " := 0x" << w.value
              << std::dec << "}";
}

class PortalTest : public CoreCardTest {
protected:
    void SetUp() override {
        CoreCardTest::SetUp();
        seq_ = QLT_Sequence();
    }

    // Card index and position of an axis, as filed.
    static int CardIndexOf(int32_t axis) { return core::CardOfAxis(axis) - 1; }
    static int PositionOf(int32_t axis) { return static_cast<int>(core::AxisInCard(axis)); }
    static uint32_t AxisReg(int32_t axis, uint32_t r) {
        return core::AxisRegAddress(core::AxisInCard(axis), r);
    }

    // Makes an axis register plain storage and sets what it reads.
    void SetPlain(int32_t axis, uint32_t r, uint32_t value) {
        const uint32_t reg = AxisReg(axis, r);
        ASSERT_TRUE(host_->WithCard(CardIndexOf(axis), [&](sim::Card& c) {
            c.Define(reg, sim::RegisterBehaviour{});
            c.Poke(reg, value);
        }));
    }
    // The axis status register (0x3c) reads value.
    void SetStatus(int32_t axis, uint32_t value) { SetPlain(axis, core::axreg::kStatus, value); }
    // The command read-back (register 0x38) of the axis.
    void SetReadBack(int32_t axis, uint32_t value) {
        ASSERT_TRUE(host_->PresetCommandState(CardIndexOf(axis), PositionOf(axis), value));
    }
    void PokeCard(int32_t card, uint32_t reg, uint32_t value) {
        ASSERT_TRUE(host_->Poke(card - 1, reg, value));
    }
    // Binds the card's handwheel to the axis (register 0x880).
    void BindHandwheel(int32_t axis) {
        PokeCard(core::CardOfAxis(axis), core::cardreg::kHandwheel,
                 1u | (static_cast<uint32_t>(PositionOf(axis)) - 1) << 1);
    }

    // Fails every read (or write) of one card register of a card index.
    int FailReads(int cardIndex, uint32_t reg, int32_t times = -1) {
        return FailRequests(sim::kIoReadReg, cardIndex, reg, times);
    }
    int FailWrites(int cardIndex, uint32_t reg, int32_t times = -1) {
        return FailRequests(sim::kIoWriteReg, cardIndex, reg, times);
    }
    int FailRequests(uint32_t command, int cardIndex, uint32_t reg, int32_t times) {
        sim::Fault f;
        f.card = cardIndex;
        f.command = static_cast<int>(command);
        f.reg = reg;
        f.times = times;
        return host_->AddFault(f);
    }

    // Writes of this process, in order.
    std::vector<RegWrite> Writes() {
        std::vector<RegWrite> out;
        for (const auto& e : Accesses(sim::AccessKind::Write)) out.push_back({e.card, e.reg, e.value});
        return out;
    }
    std::vector<uint32_t> ReadRegs(int card = -1) {
        std::vector<uint32_t> out;
        for (const auto& e : Accesses(sim::AccessKind::Read, card)) out.push_back(e.reg);
        return out;
    }

    std::vector<LogLine> Logged() const { return LogSince(seq_); }
    void ForgetLog() { seq_ = QLT_Sequence(); }

    uint64_t seq_ = 0;
};

}  // namespace tkx::test
