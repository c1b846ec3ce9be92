// auto_set, init_board and exit_set in every state, and the state check that
// every other legacy function makes first.
#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacyStartup : public LegacyTest {};

}  // namespace

TEST_F(LegacyStartup, StatesMoveThroughAutoSetInitBoardAndExitSet) {
    // State 0: init_board and the frame's functions are refused.
    EXPECT_EQ(init_board(), -1);
    EXPECT_EQ(set_conspeed(1, 100.0), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(4, "Not auto_set!"),
                                                   Legacy(9, "sys not init!")}));
    ForgetLog();

    // State 1: the motion library runs; the frame still refuses.
    EXPECT_EQ(auto_set(), 12) << StartRecord(seq_);
    EXPECT_EQ(legacy::g_init_flag.get(), legacy::kAutoSet);
    EXPECT_EQ(get_conspeed(1), -1.0);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(9, "sys not init!")}));
    ForgetLog();
    // A second auto_set finds the motion library started: -1, nothing logged.
    EXPECT_EQ(auto_set(), -1);
    EXPECT_TRUE(Logged().empty());

    // State 2.
    EXPECT_EQ(init_board(), 3);
    EXPECT_EQ(legacy::g_card_axes[0].get(), 4);
    EXPECT_EQ(legacy::g_card_axes[1].get(), 8);  // type 25, reported as 24
    EXPECT_EQ(legacy::g_card_axes[2].get(), 0);  // the I/O card
    EXPECT_EQ(set_conspeed(1, 100.0), 0);
    EXPECT_EQ(set_home_mode(3, 2), 0);
    ForgetLog();
    EXPECT_EQ(init_board(), -1);  // already done
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(4, "Not auto_set!")}));

    // exit_set closes; a new start brings the defaults back.
    EXPECT_EQ(exit_set(), 0);
    EXPECT_EQ(legacy::g_init_flag.get(), legacy::kNotInit);
    EXPECT_EQ(auto_set(), 12);
    EXPECT_EQ(init_board(), 3);
    EXPECT_EQ(get_conspeed(1), 2000.0);
    double s, m, a, d;
    ASSERT_EQ(get_vector_profile(&s, &m, &a, &d), 0);
    EXPECT_EQ(s, 2000.0);
    EXPECT_EQ(m, 8000.0);
    EXPECT_EQ(a, 80000.0);
    EXPECT_EQ(d, 80000.0);
    EXPECT_EQ(legacy::g_latch_trigger[11][3].load(), 1);
    EXPECT_EQ(legacy::g_latch_trigger[11][4].load(), 2);
    EXPECT_EQ(legacy::g_home_mode[2].get(), 0);
}

// The motion library closed under the legacy library after auto_set: its
// card count is a failure, which init_board returns without checking any
// card, and the state moves on (as with no card).
TEST_F(LegacyStartup, InitBoardTakesACardCountBelowOneAsNoCard) {
    ASSERT_EQ(auto_set(), 12);
    ASSERT_EQ(AXC_Exit(), 0);
    const int32_t count = AXC_GetBoardNum();
    ASSERT_LT(count, 1);
    ForgetLog();
    EXPECT_EQ(init_board(), count);
    EXPECT_EQ(legacy::g_init_flag.get(), legacy::kBoardInit);
    EXPECT_TRUE(LegacyLogged().empty());
}

namespace {

// A card set whose second card reports a system version other than 1.0, or a
// type-57 card beside it.
class LegacyCards : public LegacyTest, public ::testing::WithParamInterface<int> {
protected:
    std::vector<sim::CardSpec> Cards() override {
        if (GetParam() == 57)
            return {sim::CardSpec::OfType(57, 0), sim::CardSpec::OfType(20, 1)};
        return {sim::CardSpec::OfType(52, 0), sim::CardSpec::OfType(24, 1)};
    }
};

}  // namespace

TEST_P(LegacyCards, InitBoardChecksTheSystemVersionOfEachCard) {
    std::vector<CardInfo> records = Records();
    if (GetParam() != 57) records[1].versionB[GetParam()] += 1;  // 2.0 or 1.1
    ServeRecords(records);
    ASSERT_GT(auto_set(), 0);
    ForgetLog();
    if (GetParam() == 57) {
        EXPECT_EQ(init_board(), 2);
        EXPECT_EQ(legacy::g_card_axes[0].get(), 8);
        return;
    }
    EXPECT_EQ(init_board(), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(18, "Card sys driver version error!")}));
    // The first card was visited, the state stays at 1: a retry is possible.
    EXPECT_EQ(legacy::g_card_axes[0].get(), 4);
    EXPECT_EQ(legacy::g_init_flag.get(), legacy::kAutoSet);
}

INSTANTIATE_TEST_SUITE_P(Versions, LegacyCards, ::testing::Values(0, 1, 57));

TEST_F(LegacyStartup, AutoSetFailsWhenTheMotionLibraryCannotStart) {
    ServeRecords({}, 0);
    // The motion library refuses to start without cards; the legacy state is
    // untouched.
    EXPECT_EQ(auto_set(), -1);
    EXPECT_EQ(legacy::g_init_flag.get(), legacy::kNotInit);
}
