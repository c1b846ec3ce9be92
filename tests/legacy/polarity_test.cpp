// Which level is on: the virtual cards hold every physical input word active
// low (a 0 bit is on) and power on with every input and output off. Both
// libraries read a card at rest, and with each input switched on in turn, as
// the table in the README says: the legacy library inverts the physical
// words (1 = on), the motion library gives them as they are or XOR their
// logic, and the axis status bits are 1 while an input is active.
#include <functional>
#include <map>
#include <string>

#include "core/regmap.h"
#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

// Card 1: TKXC (type 52, axes 1-4); card 2: TKXD (type 56, axes 5-12),
// kept (keep flag set at power-on); card 3: TKXE (type 22).
constexpr int32_t kTkxc = 1;
constexpr int32_t kTkxd = 2;
constexpr int32_t kIoCard = 3;

// The axis under test: its card, its position there and a general input of
// that card.
struct Place {
    int32_t card, axis, position, input;
};
const Place kPlaces[] = {{kTkxc, 2, 2, 12}, {kTkxd, 11, 7, 32}};

using Reads = std::map<std::string, int64_t>;

class Polarity : public LegacyTest {
protected:
    std::vector<sim::CardSpec> Cards() override {
        sim::CardSpec kept = sim::CardSpec::OfType(56, 1);
        kept.presets = {{core::cardreg::kKeepFlag, 1}};
        return {sim::CardSpec::OfType(52, 0), kept, sim::CardSpec::OfType(22, 2)};
    }
    // Every read of both libraries that an input of the place can change.
    Reads Gather(const Place& p) {
        Reads r;
        const int half = p.position <= 4 ? 1 : 2;
        const int shift = 7 * ((p.position - 1) % 4);
        // The legacy library.
        r["check_limit"] = check_limit(p.axis);
        r["check_home"] = check_home(p.axis);
        r["check_alarm"] = check_alarm(p.axis);
        r["checkin_axis_INP"] = checkin_axis_INP(p.axis);
        r["checkin_axis_SRDY"] = checkin_axis_SRDY(p.axis);
        r["check_card_alarm"] = check_card_alarm(p.card);
        int32_t count = 0;
        uint32_t words[2] = {0xAAAA, 0xAAAA};
        EXPECT_EQ(check_sfr_ex(p.card, &count, words), 0);
        r["check_sfr_ex"] = words[half - 1];
        r["check_sfr"] = check_sfr(p.card);
        uint32_t inputs = 0xAAAA;
        EXPECT_EQ(checkin_byte_ex(p.card, &inputs), 0);
        r["checkin_byte_ex"] = inputs;
        r["checkin_bit"] = checkin_bit(p.card, p.input);
        r["get_geInputLogicStatus"] = get_geInputLogicStatus(p.card, p.input);
        // The motion library.
        uint32_t v = 0xAAAA;
        EXPECT_EQ(AXC_ReadAxisStatus(p.axis, &v), 0);
        r["AXC_ReadAxisStatus 18-23"] = (v >> 18) & 0x3F;
        EXPECT_EQ(AXC_ReadAxisINP(p.axis, &v), 0);
        r["AXC_ReadAxisINP"] = v;
        EXPECT_EQ(AXC_ReadAxisSRDY(p.axis, &v), 0);
        r["AXC_ReadAxisSRDY"] = v;
        EXPECT_EQ(AXC_CheckSysAlarm(p.card, &v), 0);
        r["AXC_CheckSysAlarm"] = v;
        EXPECT_EQ(AXC_ReadSpecialInput(p.card, half, &v), 0);
        r["AXC_ReadSpecialInput group"] = (v >> shift) & 0x7F;
        r["AXC_ReadSpecialInput pair"] = v >> 30;
        EXPECT_EQ(AXC_ReadDigitalSpecialInput(p.card, (half - 1) * 32 + shift + 1, &v), 0);
        r["AXC_ReadDigitalSpecialInput origin"] = v;
        EXPECT_EQ(AXC_ReadSpecialInputPhysicalStatus(p.card, half, &v), 0);
        r["AXC_ReadSpecialInputPhysicalStatus"] = v;
        EXPECT_EQ(AXC_ReadSpecialInputPhysicalStatus(p.card, 1, &v), 0);
        r["AXC_ReadSpecialInputPhysicalStatus 1"] = v;
        EXPECT_EQ(AXC_ReadInputPhysicalStatus(p.card, &v), 0);
        r["AXC_ReadInputPhysicalStatus"] = v;
        EXPECT_EQ(AXC_ReadDigitalInput(p.card, p.input, &v), 0);
        r["AXC_ReadDigitalInput"] = v;
        EXPECT_EQ(AXC_ReadByte(p.card, (p.input - 1) / 8 + 1, &v), 0);
        r["AXC_ReadByte"] = v;
        return r;
    }
    // What a card at rest reads, every signal of the place enabled, every
    // logic 0.
    static Reads Rest() {
        return {{"check_limit", 0},
                {"check_home", 0},
                {"check_alarm", 0},
                {"checkin_axis_INP", 0},
                {"checkin_axis_SRDY", 0},
                {"check_card_alarm", 0},
                {"check_sfr_ex", 0},
                {"check_sfr", 0},
                {"checkin_byte_ex", 0},
                {"checkin_bit", 0},
                {"get_geInputLogicStatus", 1},  // the register bit (1: off) XOR logic 0
                {"AXC_ReadAxisStatus 18-23", 0},
                {"AXC_ReadAxisINP", 1},  // enabled: the register bit XOR logic 0
                {"AXC_ReadAxisSRDY", 1},
                {"AXC_CheckSysAlarm", 0},
                {"AXC_ReadSpecialInput group", 0x60},  // INP and SRDY: the bits XOR logic 0
                {"AXC_ReadSpecialInput pair", 3},      // the pair, enabled: the bits XOR logic 0
                {"AXC_ReadDigitalSpecialInput origin", 0},
                {"AXC_ReadSpecialInputPhysicalStatus", 0xFFFFFFFF},
                {"AXC_ReadSpecialInputPhysicalStatus 1", 0xFFFFFFFF},
                {"AXC_ReadInputPhysicalStatus", 0xFFFFFFFF},
                {"AXC_ReadDigitalInput", 1},
                {"AXC_ReadByte", 0xFF}};
    }
    void EnableAll(const Place& p) {
        ASSERT_EQ(enable_el(p.axis, 1), 0);
        ASSERT_EQ(enable_org(p.axis, 1), 0);
        ASSERT_EQ(enable_alm(p.axis, 1), 0);
        ASSERT_EQ(enable_card_alm(p.card, 1), 0);
        ASSERT_EQ(AXC_EnableServoInput(p.axis, 1), 0);
    }
};

// One input switched on: how to switch it and what changes from rest.
struct OnCase {
    const char* what;
    std::function<void(sim::Host&, const Place&, bool on)> set;
    std::function<void(const Place&, Reads&)> change;
};

void SetAxisInput(sim::Host& h, const Place& p, sim::Input which, bool on) {
    ASSERT_TRUE(h.SetInput(p.card - 1, p.position, which, on));
}

OnCase Signal(const char* what, sim::Input which, std::function<void(const Place&, Reads&)> more) {
    return {what, [which](sim::Host& h, const Place& p, bool on) { SetAxisInput(h, p, which, on); },
            [which, more](const Place& p, Reads& r) {
                const int bit = 7 * ((p.position - 1) % 4) + static_cast<int>(which);
                r["check_sfr_ex"] = int64_t{1} << bit;
                if (p.position <= 4) r["check_sfr"] = int64_t{1} << bit;
                r["AXC_ReadSpecialInputPhysicalStatus"] = 0xFFFFFFFFu & ~(1u << bit);
                if (p.position <= 4) r["AXC_ReadSpecialInputPhysicalStatus 1"] = 0xFFFFFFFFu & ~(1u << bit);
                more(p, r);
            }};
}

const OnCase kOnCases[] = {
    Signal("origin", sim::Input::Origin,
           [](const Place&, Reads& r) {
               r["check_home"] = 1;
               r["AXC_ReadAxisStatus 18-23"] = 1 << 5;  // bit 23
               r["AXC_ReadSpecialInput group"] = 0x61;
               r["AXC_ReadDigitalSpecialInput origin"] = 1;
           }),
    Signal("positive limit", sim::Input::PositiveLimit,
           [](const Place&, Reads& r) {
               r["check_limit"] = 1;
               r["AXC_ReadAxisStatus 18-23"] = 1 << 4;  // bit 22
               r["AXC_ReadSpecialInput group"] = 0x62;
           }),
    Signal("negative limit", sim::Input::NegativeLimit,
           [](const Place&, Reads& r) {
               r["check_limit"] = -1;
               r["AXC_ReadAxisStatus 18-23"] = 1 << 3;  // bit 21
               r["AXC_ReadSpecialInput group"] = 0x64;
           }),
    Signal("alarm", sim::Input::Alarm,
           [](const Place&, Reads& r) {
               r["check_alarm"] = 1;
               r["AXC_ReadAxisStatus 18-23"] = 1 << 0;  // bit 18
               r["AXC_ReadSpecialInput group"] = 0x68;
           }),
    Signal("fifth input", sim::Input::Special,
           [](const Place&, Reads& r) {
               r["AXC_ReadAxisStatus 18-23"] = 1 << 2;  // bit 20
               r["AXC_ReadSpecialInput group"] = 0x70;
           }),
    Signal("in-position", sim::Input::InPosition,
           [](const Place&, Reads& r) {
               r["checkin_axis_INP"] = 1;
               r["AXC_ReadAxisINP"] = 0;
               r["AXC_ReadSpecialInput group"] = 0x40;
           }),
    Signal("servo ready", sim::Input::ServoReady,
           [](const Place&, Reads& r) {
               r["checkin_axis_SRDY"] = 1;
               r["AXC_ReadAxisSRDY"] = 0;
               r["AXC_ReadSpecialInput group"] = 0x20;
           }),
    {"first input of the system alarm pair",
     [](sim::Host& h, const Place& p, bool on) { ASSERT_TRUE(h.SetSystemAlarmInputs(p.card - 1, on ? 1 : 0)); },
     [](const Place& p, Reads& r) {
         r["check_card_alarm"] = 1;
         r["AXC_CheckSysAlarm"] = 1;
         r["AXC_ReadAxisStatus 18-23"] = 1 << 1;  // bit 19, the card's system alarm
         r["check_sfr"] = 1 << 28;  // word 1 whatever the half
         if (p.position <= 4) {
             r["check_sfr_ex"] = 1 << 28;
             r["AXC_ReadSpecialInputPhysicalStatus"] = 0xBFFFFFFF;
         }
         r["AXC_ReadSpecialInputPhysicalStatus 1"] = 0xBFFFFFFF;
         r["AXC_ReadSpecialInput pair"] = 2;
     }},
    {"general input",
     [](sim::Host& h, const Place& p, bool on) { ASSERT_TRUE(h.SetGeneralInput(p.card - 1, p.input, on)); },
     [](const Place& p, Reads& r) {
         const uint32_t bit = 1u << (p.input - 1);
         r["checkin_byte_ex"] = bit;
         r["checkin_bit"] = 1;
         r["get_geInputLogicStatus"] = 0;
         r["AXC_ReadInputPhysicalStatus"] = 0xFFFFFFFFu & ~bit;
         r["AXC_ReadDigitalInput"] = 0;
         r["AXC_ReadByte"] = 0xFF & ~(bit >> (8 * ((p.input - 1) / 8)));
     }},
};

}  // namespace

// A card powers on with every input and output off in its registers'
// polarity (all bits 1); start-up clears the outputs, servo-on and reset of a
// card whose keep flag is clear (which switches them on) and leaves a kept
// card's as they are.
TEST_F(Polarity, CardsPowerOnWithEverythingOffAndStartUpSwitchesOnTheOutputsOfCardsNotKept) {
    for (int32_t card : {kTkxc, kTkxd, kIoCard}) {
        SCOPED_TRACE(card);
        EXPECT_EQ(host_->Peek(card - 1, core::cardreg::kGeneralInputs), 0xFFFFFFFFu);
        EXPECT_EQ(host_->Peek(card - 1, core::cardreg::kAxisInputState[0]), 0xFFFFFFFFu);
        EXPECT_EQ(host_->Peek(card - 1, core::cardreg::kAxisInputState[1]), 0xFFFFFFFFu);
        EXPECT_EQ(host_->Peek(card - 1, core::cardreg::kOutputs), 0xFFFFFFFFu);
        EXPECT_EQ(host_->Peek(card - 1, core::cardreg::kServoOutputs), 0xFFFFu);
    }
    EXPECT_EQ(host_->DescribeIo(kTkxc - 1),
              "inputs=0xffffffff inputs-on=- logic=0x0 outputs=0xffffffff outputs-on=- servo=0xffff servo-on=- "
              "reset-on=- analog=0,0,0,0 (words active low: a 0 bit is on)");
    Open();
    // Not kept: every output, servo-on and reset on.
    EXPECT_EQ(check_outport_status(kTkxc), 0xFFFF);
    EXPECT_EQ(host_->DescribeIo(kTkxc - 1),
              "inputs=0xffffffff inputs-on=- logic=0x0 outputs=0x0 outputs-on=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 "
              "servo=0x0 servo-on=1,2,3,4 reset-on=1,2,3,4 analog=0,0,0,0 (words active low: a 0 bit is on)");
    // Kept: everything still off.
    uint32_t word = 0xAAAA;
    ASSERT_EQ(check_outport_status_ex(kTkxd, &word), 0);
    EXPECT_EQ(word, 0u);
    for (int32_t axis = 1; axis <= 12; ++axis) {
        SCOPED_TRACE(axis);
        const uint32_t expected = axis <= 4 ? 1u : 0u;
        uint32_t v = 7;
        ASSERT_EQ(read_axis_SEVERON(axis, &v), 0);
        EXPECT_EQ(v, expected);
        ASSERT_EQ(read_axis_RST(axis, &v), 0);
        EXPECT_EQ(v, expected);
    }
    uint32_t v = 7;
    ASSERT_EQ(AXC_ReadDigitalOutput(kTkxd, 32, &v), 0);
    EXPECT_EQ(v, 1u);  // the register bit: 1 is off
    ASSERT_EQ(AXC_ReadDigitalOutput(kTkxc, 16, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(checkin_byte(kIoCard), 0);
    EXPECT_EQ(host_->DescribeIo(kTkxd - 1),
              "inputs=0xffffffff inputs-on=- logic=0x0 outputs=0xffffffff outputs-on=- servo=0xffff servo-on=- "
              "reset-on=- analog=0,0,0,0 (words active low: a 0 bit is on)");
    EXPECT_TRUE(LegacyLogged().empty());
}

// At rest every legacy read shows every input off; each input switched on
// changes exactly the reads the table of levels names, and switched off again
// the card reads as at rest.
TEST_F(Polarity, BothLibrariesReadEachInputAtRestAndSwitchedOn) {
    Open();
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.axis);
        EnableAll(p);
        const Reads rest = Rest();
        EXPECT_EQ(Gather(p), rest);
        for (const OnCase& c : kOnCases) {
            SCOPED_TRACE(c.what);
            c.set(*host_, p, true);
            Reads expected = rest;
            c.change(p, expected);
            EXPECT_EQ(Gather(p), expected);
            c.set(*host_, p, false);
            EXPECT_EQ(Gather(p), rest);
        }
    }
    EXPECT_TRUE(LegacyLogged().empty());
}

// A set logic bit inverts what the card counts as active (the status bits,
// the limits, the card alarm) and what the motion library's XOR reads give;
// the legacy library's inverted physical words do not change.
TEST_F(Polarity, LogicOneMakesAnInputThatIsOffActive) {
    Open();
    const Place& p = kPlaces[0];
    EnableAll(p);
    ASSERT_EQ(set_el_logic(p.axis, 1), 0);
    ASSERT_EQ(set_org_logic(p.axis, 1), 0);
    ASSERT_EQ(set_card_alm_logic(p.card, 1), 0);
    ASSERT_EQ(AXC_SetServoInputLogic(p.axis, 1), 0);
    ASSERT_EQ(set_geInputLogic(p.card, p.input, 1), 0);
    Reads expected = Rest();
    expected["check_limit"] = 2;
    expected["check_home"] = 1;
    expected["check_card_alarm"] = 1;
    expected["AXC_CheckSysAlarm"] = 1;
    expected["AXC_ReadAxisStatus 18-23"] = 0x3A;  // bits 19, 21, 22, 23
    expected["AXC_ReadSpecialInput group"] = 0x07;
    expected["AXC_ReadSpecialInput pair"] = 0;
    expected["AXC_ReadDigitalSpecialInput origin"] = 1;
    expected["AXC_ReadAxisINP"] = 0;
    expected["AXC_ReadAxisSRDY"] = 0;
    expected["get_geInputLogicStatus"] = 0;
    expected["AXC_ReadDigitalInput"] = 0;
    expected["AXC_ReadByte"] = 0xF7;  // input 12: bit 3 of byte 2
    EXPECT_EQ(Gather(p), expected);
    // Switched on, they are inactive again.
    SetAxisInput(*host_, p, sim::Input::Origin, true);
    SetAxisInput(*host_, p, sim::Input::InPosition, true);
    uint32_t v = 7;
    EXPECT_EQ(check_home(p.axis), 0);
    ASSERT_EQ(AXC_ReadAxisINP(p.axis, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(checkin_axis_INP(p.axis), 1);
}
