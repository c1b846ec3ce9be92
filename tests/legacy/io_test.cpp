// Inputs, outputs and signal checks through the legacy API on one card of
// each type: the signals of an axis read from the inputs set on the card,
// the special-input words inverted and packed, general inputs masked to the
// card's width, outputs by byte and bit, the servo outputs, analog inputs and
// filters, the card types a function refuses and the checks before any call.
#include <functional>
#include <string>

#include "core/regmap.h"
#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

// Cards by number (card index = number - 1).
constexpr int32_t kTkxa = 1;    // type 20, axes 1-4
constexpr int32_t kTkxb = 2;    // type 24, axes 5-12
constexpr int32_t kTkxc = 3;    // type 52, axes 13-16
constexpr int32_t kTkxd = 4;    // type 56, axes 17-24
constexpr int32_t kIoCard = 5;  // type 22, no axes

class LegacyIoCards : public LegacyTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(20, 0), sim::CardSpec::OfType(24, 1), sim::CardSpec::OfType(52, 2),
                sim::CardSpec::OfType(56, 3), sim::CardSpec::OfType(22, 4)};
    }
    // The card and position of an axis of the fixture.
    static int32_t CardOf(int32_t axis) { return axis <= 4 ? 1 : axis <= 12 ? 2 : axis <= 16 ? 3 : 4; }
    static int PositionOf(int32_t axis) {
        static const int32_t first[] = {1, 5, 13, 17};
        return axis - first[CardOf(axis) - 1] + 1;
    }
    void Level(int32_t axis, sim::Input which, bool level) {
        ASSERT_TRUE(host_->SetInput(CardOf(axis) - 1, PositionOf(axis), which, level));
    }
    // Makes special-input word half (0 or 1) of a card read `physical`: the
    // axes' inputs for bits 0-27 (active low: a 0 bit is an input switched
    // on), the stored bits above.
    void SetSpecialWord(int32_t card, int half, uint32_t physical) {
        for (int k = 1; k <= 4; ++k)
            for (int i = 0; i < 7; ++i)
                host_->SetInput(card - 1, 4 * half + k, static_cast<sim::Input>(i),
                                ((physical >> (7 * (k - 1) + i)) & 1u) == 0);
        ASSERT_TRUE(host_->Poke(card - 1, core::cardreg::kAxisInputState[half], physical & 0xF0000000u));
        uint32_t read = 0;
        ASSERT_EQ(AXC_ReadSpecialInputPhysicalStatus(card, half + 1, &read), 0);
        ASSERT_EQ(read, physical);
    }
    uint32_t Outputs(int32_t card) { return host_->Peek(card - 1, core::cardreg::kOutputs); }
};

class LegacyIo : public LegacyIoCards {
protected:
    void SetUp() override {
        LegacyIoCards::SetUp();
        if (!HasFatalFailure()) Open();
    }
};

}  // namespace

// ---- Signal checks --------------------------------------------------------------------------

// Each axis reads its own origin, limits and alarm (enabled, logic 0) from
// its group of the card's special inputs; a neighbour reads nothing. Types
// 20 and 24 cannot enable the servo alarm: it reads 0 whatever the input.
TEST_F(LegacyIo, LimitOriginAndAlarmOfEachAxisFollowItsInputs) {
    struct Axis { int32_t axis, neighbour; };
    // Positions 1, 3 and 4 of 4-axis cards, 6 and 8 of 8-axis cards.
    const Axis axes[] = {{1, 2}, {4, 3}, {12, 8}, {15, 16}, {22, 18}};
    struct Limits { bool first, second; int32_t code; };
    const Limits limits[] = {{false, false, 0}, {true, false, 1}, {true, true, 2}, {false, true, -1}};
    for (const Axis& a : axes) {
        SCOPED_TRACE(a.axis);
        ASSERT_EQ(enable_el(a.axis, 1), 0);
        ASSERT_EQ(enable_org(a.axis, 1), 0);
        const bool alarm = CardOf(a.axis) > kTkxb;  // types 20 and 24 have no servo alarm input
        if (alarm) {
            ASSERT_EQ(enable_alm(a.axis, 1), 0);
        }
        for (const Limits& l : limits) {
            Level(a.axis, sim::Input::PositiveLimit, l.first);
            Level(a.axis, sim::Input::NegativeLimit, l.second);
            EXPECT_EQ(check_limit(a.axis), l.code);
        }
        EXPECT_EQ(check_limit(a.neighbour), 0);
        EXPECT_EQ(check_home(a.axis), 0);
        Level(a.axis, sim::Input::NegativeLimit, false);
        Level(a.axis, sim::Input::Origin, true);
        EXPECT_EQ(check_home(a.axis), 1);
        EXPECT_EQ(check_alarm(a.axis), 0);
        EXPECT_EQ(check_home(a.neighbour), 0);
        Level(a.axis, sim::Input::Origin, false);
        Level(a.axis, sim::Input::Alarm, true);
        EXPECT_EQ(check_alarm(a.axis), alarm ? 1 : 0);
        EXPECT_EQ(check_home(a.axis), 0);
        EXPECT_EQ(check_alarm(a.neighbour), 0);
        Level(a.axis, sim::Input::Alarm, false);
    }
    EXPECT_TRUE(LegacyLogged().empty());
}

// In-position and servo-ready read the inverted physical word (a clear bit
// is on), on the two card types that have them: 0 at rest, 1 while on.
TEST_F(LegacyIo, InPositionAndServoReadyOfEachAxis) {
    for (int32_t axis : {14, 17, 20, 22, 24}) {
        SCOPED_TRACE(axis);
        const int32_t neighbour = axis == 17 ? 18 : axis - 1;
        EXPECT_EQ(checkin_axis_INP(axis), 0);
        EXPECT_EQ(checkin_axis_SRDY(axis), 0);
        Level(axis, sim::Input::InPosition, true);
        EXPECT_EQ(checkin_axis_INP(axis), 1);
        EXPECT_EQ(checkin_axis_SRDY(axis), 0);
        EXPECT_EQ(checkin_axis_INP(neighbour), 0);
        Level(axis, sim::Input::InPosition, false);
        Level(axis, sim::Input::ServoReady, true);
        EXPECT_EQ(checkin_axis_SRDY(axis), 1);
        EXPECT_EQ(checkin_axis_INP(axis), 0);
        EXPECT_EQ(checkin_axis_SRDY(neighbour), 0);
        Level(axis, sim::Input::ServoReady, false);
    }
    EXPECT_TRUE(LegacyLogged().empty());
    // Types 20 and 24 have neither.
    for (int32_t axis : {1, 5, 12}) {
        EXPECT_EQ(checkin_axis_INP(axis), -1);
        EXPECT_EQ(checkin_axis_SRDY(axis), -1);
    }
    const std::vector<LogLine> once = {Legacy(25, "check_axis_INP: Not support card type"),
                                       Legacy(25, "check_axis_SRDY: Not support card type")};
    std::vector<LogLine> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(LegacyLogged(), expected);
}

// An axis that no card holds (the motion library counts more axes than the
// cards give) fails before any bit of a word is picked, and nothing is read.
TEST_F(LegacyIo, AnAxisOnNoCardFailsWithoutReading) {
    legacy::g_card_axes[kTkxd - 1].set(0);  // card 4 now holds none of axes 17-24
    host_->ClearJournal();
    ForgetLog();
    for (int32_t axis : {17, 24}) {
        EXPECT_EQ(checkin_axis_INP(axis), -1);
        EXPECT_EQ(checkin_axis_SRDY(axis), -1);
        EXPECT_EQ(check_limit(axis), -3);
        EXPECT_EQ(check_home(axis), -3);
        EXPECT_EQ(check_alarm(axis), -3);
    }
    EXPECT_TRUE(Logged().empty());
    EXPECT_TRUE(host_->Accesses(sim::AccessKind::Read, pid_, kTkxd - 1).empty());
}

// The special-input words: inverted, bits 30 and 31 of word 1 moved to 28
// and 29, word 2 masked to its 28 axis bits.
TEST_F(LegacyIo, SpecialInputWordsAreInvertedAndPacked) {
    struct Case {
        const char* what;
        uint32_t word1, word2;  // physical
        uint32_t sfr, sfr2;     // converted
    };
    const Case cases[] = {
        {"nothing on", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
        {"card inputs 30 and 31 on", 0x3FFFFFFFu, 0xFFFFFFFFu, 0x30000000u, 0},
        {"bits 28 and 29 are not reported", 0xCFFFFFFFu, 0x0FFFFFFFu, 0, 0},
        {"one signal of each half", ~(1u << 8), ~((1u << 5) | (1u << 27)), 1u << 8,
         (1u << 5) | (1u << 27)},
        {"everything on", 0, 0, 0x3FFFFFFFu, 0x0FFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int32_t card : {kTkxa, kTkxb, kTkxd}) {
            SCOPED_TRACE(card);
            const bool twoWords = card != kTkxa;
            SetSpecialWord(card, 0, c.word1);
            if (twoWords) SetSpecialWord(card, 1, c.word2);
            EXPECT_EQ(static_cast<uint32_t>(check_sfr(card)), c.sfr);
            int32_t count = 0;
            uint32_t words[2] = {0xAAAA, 0xAAAA};
            ASSERT_EQ(check_sfr_ex(card, &count, words), 0);
            EXPECT_EQ(count, twoWords ? 2 : 1);
            EXPECT_EQ(words[0], c.sfr);
            EXPECT_EQ(words[1], twoWords ? c.sfr2 : 0xAAAAu);
            for (int32_t bit : {1, 9, 28, 29, 30, 31, 32, 33, 38, 60, 61, 64}) {
                if (!twoWords && bit > 32) continue;
                const uint32_t expected = bit <= 32 ? (c.sfr >> (bit - 1)) & 1u : (c.sfr2 >> (bit - 33)) & 1u;
                ASSERT_EQ(check_sfr_bit(card, bit), static_cast<int32_t>(expected)) << "bit " << bit;
            }
        }
    }
    EXPECT_TRUE(LegacyLogged().empty());
}

// The four-axis TKXC has one special-input word too: check_sfr_ex reads
// only word 1 (register 0x834), and check_sfr_bit takes bits 1 to 32 from it,
// each the bit of check_sfr's word, following the card's inputs.
TEST_F(LegacyIo, TheSpecialInputWordOfTkxc) {
    const auto reads = [&] {
        std::vector<uint32_t> out;
        for (const auto& e : host_->Accesses(sim::AccessKind::Read, pid_, kTkxc - 1)) out.push_back(e.reg);
        return out;
    };
    const std::vector<uint32_t> word1 = {core::cardreg::kAxisInputState[0]};
    host_->ClearJournal();
    int32_t count = 0;
    uint32_t words[2] = {0xAAAA, 0xAAAA};
    ASSERT_EQ(check_sfr_ex(kTkxc, &count, words), 0);
    EXPECT_EQ(reads(), word1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(words[0], static_cast<uint32_t>(check_sfr(kTkxc)));
    EXPECT_EQ(words[1], 0xAAAAu);
    // Bit 1 + 7 * (k - 1) + i is input i of position k; each follows its input.
    const struct {
        int position;
        sim::Input input;
        int32_t bit;
    } bits[] = {{1, sim::Input::Origin, 1}, {2, sim::Input::NegativeLimit, 10},
                {4, sim::Input::ServoReady, 28}};
    for (const auto& b : bits) {
        SCOPED_TRACE(b.bit);
        int32_t seen[2];
        for (bool level : {true, false}) {
            ASSERT_TRUE(host_->SetInput(kTkxc - 1, b.position, b.input, level));
            const uint32_t word = static_cast<uint32_t>(check_sfr(kTkxc));
            host_->ClearJournal();
            seen[level] = check_sfr_bit(kTkxc, b.bit);
            EXPECT_EQ(seen[level], static_cast<int32_t>((word >> (b.bit - 1)) & 1u));
            EXPECT_EQ(reads(), word1);
        }
        EXPECT_NE(seen[0], seen[1]);
    }
    for (int32_t bit = 1; bit <= 32; ++bit) EXPECT_NE(check_sfr_bit(kTkxc, bit), -1) << bit;
    EXPECT_TRUE(LegacyLogged().empty());
}

// ---- General inputs and outputs ------------------------------------------------------------------

// The input word inverted and masked to the card's width; the 32-bit word of
// type 56 only through checkin_byte_ex.
TEST_F(LegacyIo, GeneralInputsByWordAndBitInTheCardsWidth) {
    struct Case {
        int32_t card;
        uint32_t physical;
        int32_t width;
        uint32_t word;
    };
    const Case cases[] = {
        {kTkxa, 0xFFFFF000u, 12, 0xFFFu},
        {kTkxb, 0xFF000000u, 24, 0xFFFFFFu},
        {kTkxc, 0x1234A5F0u, 16, 0x5A0Fu},
        {kIoCard, 0x12345678u, 16, 0xA987u},
        {kTkxd, 0x0F0F0F0Eu, 32, 0xF0F0F0F1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(host_->SetGeneralInputs(c.card - 1, ~c.physical));  // the inputs switched on
        ForgetLog();
        if (c.card == kTkxd) {
            EXPECT_EQ(checkin_byte(c.card), -1);
            EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(30, "unsupported card type!")});
        } else {
            EXPECT_EQ(checkin_byte(c.card), static_cast<int32_t>(c.word));
        }
        uint32_t word = 0;
        ASSERT_EQ(checkin_byte_ex(c.card, &word), 0);
        EXPECT_EQ(word, c.word);
        for (int32_t bit = 1; bit <= c.width; ++bit)
            ASSERT_EQ(checkin_bit(c.card, bit), static_cast<int32_t>((c.word >> (bit - 1)) & 1u)) << bit;
        ForgetLog();
        EXPECT_EQ(checkin_bit(c.card, c.width + 1), -1);
        EXPECT_EQ(checkin_bit(c.card, 0), -1);
        EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "checkin_bit: Input Parameter error"),
                                                       Legacy(25, "checkin_bit: Input Parameter error")}));
    }
}

// The logic of a general input, set and read as the motion library keeps it:
// the register bit (1 while the input is off) XOR the logic.
TEST_F(LegacyIo, GeneralInputLogic) {
    struct Case { int32_t card, bit; };
    for (const Case& c : {Case{kTkxa, 12}, Case{kIoCard, 16}, Case{kTkxd, 32}}) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(host_->SetGeneralInputs(c.card - 1, 0));  // every input off
        EXPECT_EQ(get_geInputLogicStatus(c.card, c.bit), 1);
        ASSERT_EQ(set_geInputLogic(c.card, c.bit, 1), 0);
        EXPECT_EQ(get_geInputLogicStatus(c.card, c.bit), 0);
        ASSERT_EQ(set_geInputLogic(c.card, c.bit, 0), 0);
        EXPECT_EQ(get_geInputLogicStatus(c.card, c.bit), 1);
    }
    ForgetLog();
    EXPECT_EQ(set_geInputLogic(kTkxa, 13, 1), -1);
    EXPECT_EQ(get_geInputLogicStatus(kIoCard, 17), -1);
    EXPECT_EQ(set_geInputLogic(6, 1, 1), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "set_geInputLogic: Input Parameter error"),
                                                   Legacy(25, "get_geInputLogicStatus: Input Parameter error"),
                                                   Legacy(25, "set_geInputLogic: Input Parameter error")}));
}

// outport_byte writes the card's bytes as given; the card keeps them active
// low; the status reads invert the read-back bytes again.
TEST_F(LegacyIo, OutputsByWordAndBit) {
    struct Case {
        int32_t card;
        uint32_t mask;  // the card's output bytes
        int32_t bits;   // outport_bit takes bits 1 to the card's input width
    };
    const Case cases[] = {{kTkxa, 0xFFFFu, 12}, {kTkxb, 0xFFFFFFu, 24}, {kTkxc, 0xFFFFu, 16},
                          {kIoCard, 0xFFFFu, 16}, {kTkxd, 0xFFFFFFFFu, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        const uint32_t value = 0x89123456u;
        const uint32_t before = Outputs(c.card);
        ASSERT_EQ(outport_byte(c.card, static_cast<int32_t>(value)), 0);
        EXPECT_EQ(~Outputs(c.card) & c.mask, value & c.mask);
        EXPECT_EQ(Outputs(c.card) & ~c.mask, before & ~c.mask);  // no byte beyond the card's
        uint32_t word = 0;
        ASSERT_EQ(check_outport_status_ex(c.card, &word), 0);
        EXPECT_EQ(word, value & c.mask);
        ForgetLog();
        if (c.card == kTkxd) {
            EXPECT_EQ(check_outport_status(c.card), -1);
            EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(30, "unsupported card type!")});
        } else {
            EXPECT_EQ(check_outport_status(c.card), static_cast<int32_t>(value & c.mask));
        }
        const int32_t top = c.bits;
        for (int32_t bit : {1, top}) {
            for (int32_t on : {1, 0}) {
                ASSERT_EQ(outport_bit(c.card, bit, on), 0);
                ASSERT_EQ(check_outport_status_ex(c.card, &word), 0);
                EXPECT_EQ((word >> (bit - 1)) & 1u, static_cast<uint32_t>(on)) << bit;
            }
        }
        ForgetLog();
        EXPECT_EQ(outport_bit(c.card, top + 1, 1), -1);
        EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(25, "outport_bit: Input Parameter error")});
    }
    // Read-back bytes 0xFE, 0xFF, 0x7F of a 3-byte card.
    ASSERT_TRUE(host_->Poke(kTkxb - 1, core::cardreg::kOutputs, 0x7FFFFEu));
    EXPECT_EQ(check_outport_status(kTkxb), 0x800001);
}

// ---- Servo outputs, analog inputs, filters, the keep flag --------------------------------

TEST_F(LegacyIo, ServoOutputsAnalogInputsFiltersAndTheKeepFlag) {
    for (int32_t axis : {14, 18, 22}) {  // types 52 and 56: 20 and 24 have no servo outputs
        SCOPED_TRACE(axis);
        for (int32_t value : {1, 0}) {
            ASSERT_EQ(outport_bit_SEVERON(axis, value), 0);
            ASSERT_EQ(outport_bit_RST(axis, 1 - value), 0);
            uint32_t on = 9, rst = 9;
            ASSERT_EQ(read_axis_SEVERON(axis, &on), 0);
            ASSERT_EQ(read_axis_RST(axis, &rst), 0);
            EXPECT_EQ(on, static_cast<uint32_t>(value));
            EXPECT_EQ(rst, static_cast<uint32_t>(1 - value));
        }
    }
    const std::string io = host_->DescribeIo(kTkxd - 1);
    // Positions 2 and 6 left with servo-on 0 and reset 1 (the others on, as
    // start-up left them).
    EXPECT_NE(io.find("servo-on=1,3,4,5,7,8 reset-on=1,2,3,4,5,6,7,8 "), std::string::npos) << io;

    ASSERT_TRUE(host_->SetAnalogInput(kTkxb - 1, 4, 0x1234));
    int32_t v = 0;
    ASSERT_EQ(checkin_ai(kTkxb, 4, &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(checkin_ai(kTkxc, 1, &v), -1);  // no analog inputs on type 52

    ASSERT_EQ(set_input_filter(kTkxb, 13, 100), 0);
    ASSERT_EQ(set_special_input_filter(kTkxb, 41, 300), 0);
    uint32_t t = 0;
    ASSERT_EQ(read_input_filter(kTkxb, 13, &t), 0);
    EXPECT_EQ(t, 100u);
    ASSERT_EQ(read_special_input_filter(kTkxb, 41, &t), 0);
    EXPECT_EQ(t, 300u);
    // A card that does not take the filter reads its bit back as 0.
    sim::FilterControl refuse;
    refuse.refuse = true;
    ASSERT_TRUE(host_->SetFilterControl(kTkxb - 1, refuse));
    EXPECT_EQ(set_input_filter(kTkxb, 13, 200), -1);
    EXPECT_EQ(set_special_input_filter(kTkxb, 41, 200), -1);

    EXPECT_EQ(keep_card_status(kTkxa, 1), 0);
    EXPECT_EQ(keep_card_status(kTkxa, 0), 0);
    EXPECT_EQ(keep_card_status(6, 1), -1);
    EXPECT_TRUE(LegacyLogged().empty());  // the refusals were the motion library's
}

// ---- Checks before any call -------------------------------------------------------------

struct Refusal {
    const char* what;
    std::function<int32_t()> call;
    int32_t result;
    uint32_t number;   // 0: no legacy message
    const char* text;
};

TEST_F(LegacyIo, ParameterChecksLogTheirMessageAndTouchNoCard) {
    int32_t count = 0;
    uint32_t words[2] = {}, u = 0;
    int32_t i = 0;
    const Refusal cases[] = {
        {"check_limit axis 0", [] { return check_limit(0); }, -3, 25, "check_limit: Input Parameter error"},
        {"check_home axis 25", [] { return check_home(25); }, -3, 25, "check_home: Input Parameter error"},
        {"check_alarm axis -1", [] { return check_alarm(-1); }, -3, 25, "check_alarm: Input Parameter error"},
        {"INP axis 25", [] { return checkin_axis_INP(25); }, -1, 25, "check_axis_INP: Input Parameter error"},
        {"SRDY axis 0", [] { return checkin_axis_SRDY(0); }, -1, 25, "check_axis_SRDY: Input Parameter error"},
        {"check_sfr card 6", [] { return check_sfr(6); }, -1, 25, "check_sfr: Input Parameter error"},
        {"check_sfr I/O card", [] { return check_sfr(kIoCard); }, -1, 25, "check_sfr: cardno error"},
        {"check_sfr_ex I/O card", [&] { return check_sfr_ex(kIoCard, &count, words); }, -1, 25,
         "check_sfr_ex: cardno error"},
        {"check_sfr_ex card 0", [&] { return check_sfr_ex(0, &count, words); }, -1, 25,
         "check_sfr_ex: Input Parameter error"},
        {"check_sfr_ex null count", [&] { return check_sfr_ex(kTkxa, nullptr, words); }, -1, 25,
         "check_sfr_ex: Input Parameter error"},
        {"check_sfr_ex null words", [&] { return check_sfr_ex(kTkxa, &count, nullptr); }, -1, 25,
         "check_sfr_ex: Input Parameter error"},
        {"check_sfr_bit I/O card", [] { return check_sfr_bit(kIoCard, 1); }, -1, 25,
         "check_sfr_bit: cardno error"},
        {"check_sfr_bit 33 on a 4-axis card", [] { return check_sfr_bit(kTkxc, 33); }, -1, 25,
         "check_sfr_bit, Bitno Parameter error"},
        {"check_sfr_bit 65", [] { return check_sfr_bit(kTkxd, 65); }, -1, 25,
         "check_sfr_bit, Bitno Parameter error"},
        {"check_sfr_bit 0", [] { return check_sfr_bit(kTkxb, 0); }, -1, 25,
         "check_sfr_bit, Bitno Parameter error"},
        {"outport_byte card 0", [] { return outport_byte(0, 1); }, -1, 25, "outport_byte: Input Parameter error"},
        {"check_outport_status card 6", [] { return check_outport_status(6); }, -1, 25,
         "check_outport_status: Input Parameter error"},
        {"check_outport_status_ex null", [] { return check_outport_status_ex(kTkxa, nullptr); }, -1, 25,
         "check_outport_status_ex: Input Parameter error"},
        {"checkin_byte_ex null", [] { return checkin_byte_ex(kTkxa, nullptr); }, -1, 25,
         "checkin_byte_ex: Input Parameter error"},
        {"checkin_ai null", [] { return checkin_ai(kTkxb, 1, nullptr); }, -1, 25,
         "checkin_ai: Input Parameter error"},
        {"read_axis_RST null", [] { return read_axis_RST(1, nullptr); }, -1, 25,
         "read_axis_RST: Input Parameter error"},
        {"read_axis_SEVERON null", [] { return read_axis_SEVERON(1, nullptr); }, -1, 25,
         "read_axis_SEVERON: Input Parameter error"},
        {"read_input_filter null", [] { return read_input_filter(kTkxb, 1, nullptr); }, -1, 25,
         "read_input_filter: Input Parameter error"},
        {"read_special_input_filter null", [] { return read_special_input_filter(kTkxb, 1, nullptr); }, -1,
         25, "read_special_input_filter: Input Parameter error"},
        // Left to the motion library, which refuses them with its own message.
        {"servo on axis 25", [] { return outport_bit_SEVERON(25, 1); }, -1, 0, nullptr},
        {"read reset axis 0", [&] { return read_axis_RST(0, &u); }, -1, 0, nullptr},
        {"analog channel 5", [&] { return checkin_ai(kTkxb, 5, &i); }, -1, 0, nullptr},
        {"checkin_byte card 6", [] { return checkin_byte(6); }, -1, 0, nullptr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        host_->ClearJournal();
        ForgetLog();
        EXPECT_EQ(c.call(), c.result);
        std::vector<LogLine> expected;
        if (c.number) expected.push_back(Legacy(c.number, c.text));
        EXPECT_EQ(LegacyLogged(), expected);
        if (c.number) {
            EXPECT_TRUE(Writes().empty());
        }
    }
}

// Before init_board every function logs "sys not init!" and fails, except
// checkin_byte on a type 56 card (its type is read first) and the three
// exports that do nothing.
TEST_F(LegacyIoCards, BeforeInitBoardOnlyTheTypeTestAndTheEmptyExportsWork) {
    EXPECT_EQ(outport_bit_CL(), 0);
    EXPECT_EQ(outport_byte_ex(), 0);
    EXPECT_EQ(check_exoutport_status(), 0);
    // Not started at all: the type cannot be read and counts as none.
    EXPECT_EQ(checkin_byte(kTkxd), -1);
    EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(9, "sys not init!")});

    ASSERT_GT(auto_set(), 0);
    ForgetLog();
    EXPECT_EQ(checkin_byte(kTkxd), -1);
    EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(30, "unsupported card type!")});
    EXPECT_EQ(outport_bit_CL(), 0);
    EXPECT_EQ(outport_byte_ex(), 0);
    EXPECT_EQ(check_exoutport_status(), 0);

    int32_t count = 0, i = 0;
    uint32_t u = 0, words[2] = {};
    const std::pair<std::function<int32_t()>, int32_t> calls[] = {
        {[] { return check_limit(1); }, -3},
        {[] { return check_home(1); }, -3},
        {[] { return check_alarm(1); }, -3},
        {[] { return check_sfr(1); }, -1},
        {[&] { return check_sfr_ex(1, &count, words); }, -1},
        {[] { return check_sfr_bit(1, 1); }, -1},
        {[] { return checkin_axis_INP(13); }, -1},
        {[] { return checkin_axis_SRDY(13); }, -1},
        {[] { return outport_bit_RST(1, 1); }, -1},
        {[] { return outport_bit_SEVERON(1, 1); }, -1},
        {[&] { return read_axis_RST(1, &u); }, -1},
        {[&] { return read_axis_SEVERON(1, &u); }, -1},
        {[] { return keep_card_status(1, 1); }, -1},
        {[] { return checkin_byte(kTkxa); }, -1},
        {[&] { return checkin_byte_ex(kTkxd, &u); }, -1},
        {[] { return checkin_bit(1, 1); }, -1},
        {[] { return set_geInputLogic(1, 1, 1); }, -1},
        {[] { return get_geInputLogicStatus(1, 1); }, -1},
        {[] { return outport_byte(1, 1); }, -1},
        {[] { return outport_bit(1, 1, 1); }, -1},
        {[] { return check_outport_status(1); }, -1},
        {[&] { return check_outport_status_ex(1, &u); }, -1},
        {[&] { return checkin_ai(2, 1, &i); }, -1},
        {[] { return set_input_filter(2, 1, 1); }, -1},
        {[] { return set_special_input_filter(2, 1, 1); }, -1},
        {[&] { return read_input_filter(2, 1, &u); }, -1},
        {[&] { return read_special_input_filter(2, 1, &u); }, -1},
    };
    host_->ClearJournal();
    int n = 0;
    for (const auto& [call, failure] : calls) {
        SCOPED_TRACE(n++);
        ForgetLog();
        EXPECT_EQ(call(), failure);
        EXPECT_EQ(LegacyLogged(), std::vector<LogLine>{Legacy(9, "sys not init!")});
    }
    EXPECT_TRUE(Writes().empty());
}
