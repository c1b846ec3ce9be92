// Signal configuration and status reads: each legacy function reaches the
// card exactly as the motion-library export it forwards to, the home mode
// is stored only, and the status reads keep the legacy result conventions.
#include <cmath>
#include <functional>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacySignals : public LegacyTest {
protected:
    void SetUp() override {
        LegacyTest::SetUp();
        // Open is skipped when the base SetUp already failed fatally, so no test body runs on a
        // half-built fixture; tests that must start before init_board derive from LegacyTest
        // directly instead.
        if (!HasFatalFailure()) Open();
    }
};

// Two TKXC cards: settings made through the legacy API on the first card's
// axes (1-4) and through the motion library on the second's (5-8) leave both
// cards' registers alike.
class LegacyTwins : public LegacySignals {
protected:
    std::vector<sim::CardSpec> Cards() override {
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(52, 1)};
    }
    // Reads every 32-bit word from 0 to 0x8fc, which is 576 words; the seven words 0x8a4 to 0x8bc
    // are skipped, leaving 569 entries compared between the cards.
    std::vector<uint32_t> Dump(int card) {
        std::vector<uint32_t> out;
        for (uint32_t reg = 0; reg < 0x900; reg += 4) {
            if (reg >= 0x8a4 && reg <= 0x8bc) continue;  // flash mailbox
            out.push_back(host_->Peek(card, reg));
        }
        return out;
    }
};

// One setting done two ways: the legacy call on an axis of card 0 and the export on the same axis
// of card 1, which is the legacy axis plus 4 (2 and 6, 3 and 7).
struct Pair {
    const char* name;
    std::function<int32_t()> legacy;
    std::function<int32_t()> motion;
};

}  // namespace

TEST_F(LegacyTwins, EachSettingReachesTheCardAsItsMotionLibraryExport) {
    const std::vector<uint32_t> before = Dump(0);
    // The legacy card number and the export's card number both name the first card as 1, so card
    // alarms pair legacy card 1 with export card 2. set_abs_pos and reset_pos both forward to
    // AXC_SetPosition with 0 as the second argument, and reset_pos sets 0.0.
    const Pair pairs[] = {
        {"set_outmode", [] { return set_outmode(2, 1); }, [] { return AXC_SetOutMode(6, 1, 0); }},
        {"set_dir", [] { return set_dir(2, 1); }, [] { return AXC_SetDir(6, 1); }},
        {"enable_el", [] { return enable_el(3, 1); }, [] { return AXC_EnableEl(7, 1); }},
        {"enable_org", [] { return enable_org(4, 1); }, [] { return AXC_EnableOrg(8, 1); }},
        {"enable_alm", [] { return enable_alm(1, 1); }, [] { return AXC_EnableAlm(5, 1); }},
        {"set_el_logic", [] { return set_el_logic(1, 1); }, [] { return AXC_SetElLogic(5, 1); }},
        {"set_org_logic", [] { return set_org_logic(2, 1); }, [] { return AXC_SetOrgLogic(6, 1); }},
        {"set_alm_logic", [] { return set_alm_logic(3, 1); }, [] { return AXC_SetAlmLogic(7, 1); }},
        {"enable_card_alm", [] { return enable_card_alm(1, 1); }, [] { return AXC_EnableSysAlm(2, 1); }},
        {"set_card_alm_logic", [] { return set_card_alm_logic(1, 1); },
         [] { return AXC_SetSysAlmLogic(2, 1); }},
        {"set_encoder_mode", [] { return set_encoder_mode(1, 1, 4, 0, 1); },
         [] { return AXC_SetEncoderMode(5, 1, 4, 0, 1); }},
        {"set_encoder", [] { return set_encoder(2, -1234); }, [] { return AXC_SetEncoder(6, -1234); }},
        {"set_abs_pos", [] { return set_abs_pos(3, 777.0); }, [] { return AXC_SetPosition(7, 0, 777.0); }},
        {"reset_pos", [] { return reset_pos(4); }, [] { return AXC_SetPosition(8, 0, 0.0); }},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.legacy(), 0);
        EXPECT_EQ(p.motion(), 0);
    }
    // Equal dumps mean each legacy call wrote the same registers and values as its export.
    EXPECT_EQ(Dump(0), Dump(1));
    EXPECT_NE(Dump(0), before);
    int32_t count = 0;
    ASSERT_EQ(get_encoder(2, &count), 0);
    EXPECT_EQ(count, -1234);
    double position = 0;
    ASSERT_EQ(get_abs_pos(3, &position), 0);
    EXPECT_EQ(position, 777.0);

    // A refusal of the motion library gives -1 (-3 for the card alarm) and no
    // legacy message.
    ForgetLog();
    // Axis 99 and card 9 lie past the two cards, and 7 is not a direction value; each is refused
    // by the motion library, not by a legacy check.
    EXPECT_EQ(enable_el(99, 1), -1);
    EXPECT_EQ(set_dir(1, 7), -1);
    EXPECT_EQ(check_card_alarm(9), -3);
    EXPECT_EQ(get_encoder(99, &count), -1);
    EXPECT_EQ(count, -1234);  // untouched
    EXPECT_TRUE(LegacyLogged().empty());
    uint32_t alarm = 7;
    ASSERT_EQ(AXC_CheckSysAlarm(1, &alarm), 0);
    // check_card_alarm returns the export's alarm word unchanged.
    EXPECT_EQ(check_card_alarm(1), static_cast<int32_t>(alarm));
    EXPECT_EQ(check_card_alarm(1), 1);  // enabled with inverted logic: reads active
}

TEST_F(LegacySignals, HomeAndEncoderModesAreCheckedHere) {
    // Clears the journal so that Writes() afterwards holds only what set_home_mode and
    // set_encoder_mode do.
    host_->ClearJournal();
    ASSERT_EQ(set_home_mode(1, 3), 0);
    EXPECT_EQ(legacy::g_home_mode[0].get(), 3);
    EXPECT_TRUE(Writes().empty());
    // Mode 4, axis 0, axis 13 (past the 12 axes) and mode -1 are each refused, and each refusal
    // logs exactly one code-25 line.
    for (auto [axis, mode] : {std::pair{1, 4}, {0, 1}, {13, 0}, {1, -1}}) {
        ForgetLog();
        EXPECT_EQ(set_home_mode(axis, mode), -1);
        EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "set_home_mode: Input Parameter error")}));
    }
    EXPECT_EQ(legacy::g_home_mode[0].get(), 3);
    ForgetLog();
    // A second argument of 2 is refused, while 1 is accepted in signals pairing; the refusal
    // writes nothing to the card.
    EXPECT_EQ(set_encoder_mode(1, 2, 4, 0, 0), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "set_encoder_mode: Input Parameter error")}));
    EXPECT_TRUE(Writes().empty());
}

TEST_F(LegacySignals, StatusReadsDuringAndAfterAMove) {
    EXPECT_EQ(get_max_axe(), 12);
    EXPECT_EQ(get_board_num(), 3);
    // get_axe takes the card number from 1: card 2 has 8 axes and card 7 does not exist.
    EXPECT_EQ(get_axe(2), 8);
    EXPECT_EQ(get_axe(7), -1);
    // Legacy convention, opposite to motionDone: 0 for standing, 1 for moving.
    EXPECT_EQ(check_done(1), 0);
    EXPECT_EQ(get_cur_dir(1), 0);
    ASSERT_EQ(AXC_MoveVelocity(1, 500.0, 0, 0, 0, -1), 0);
    host_->StepClock(100000);
    EXPECT_EQ(check_done(1), 1);
    EXPECT_NEAR(get_rate(1), 500.0, 10.0);  // the card's speed steps
    EXPECT_EQ(get_cur_dir(1), -1);
    uint32_t raw = 0;
    ASSERT_EQ(AXC_ReadAxisStatus(1, &raw), 0);
    EXPECT_EQ(check_status(1), static_cast<int32_t>(raw));
    double position = 0;
    ASSERT_EQ(get_abs_pos(1, &position), 0);
    EXPECT_NEAR(position, -50.0, 1.0);
    ASSERT_EQ(AXC_ImmediateStop(1, 0), 0);
    EXPECT_EQ(check_done(1), 0);
    EXPECT_EQ(get_rate(1), 0.0);

    // Failures: the motion library refuses the axis.
    EXPECT_EQ(check_done(13), -1);
    // The failure is -2 here because -1 is a valid reading, the negative direction.
    EXPECT_EQ(get_cur_dir(13), -2);
    EXPECT_EQ(get_rate(13), -1.0);
    EXPECT_EQ(check_status(13), -1);
}

// Only auto_set runs here, so the state is 1. get_cur_dir gives -1 in this state but -2 for a
// refused axis; each of the six reads logs its own "sys not init!" line.
TEST_F(LegacyTest, StatusReadsBeforeInitBoardFailWithTheirOwnValues) {
    ASSERT_GT(auto_set(), 0);
    ForgetLog();
    EXPECT_EQ(get_cur_dir(1), -1);
    EXPECT_EQ(check_card_alarm(1), -3);
    EXPECT_EQ(get_rate(1), -1.0);
    EXPECT_EQ(get_max_axe(), -1);
    EXPECT_EQ(get_board_num(), -1);
    EXPECT_EQ(get_axe(1), -1);
    EXPECT_EQ(LegacyLogged().size(), 6u);
    for (const LogLine& l : LegacyLogged()) EXPECT_EQ(l, Legacy(9, "sys not init!"));
}
