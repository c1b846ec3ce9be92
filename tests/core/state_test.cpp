// The state block: reset defaults, link ids, group member copies, and the
// checked conversion of doubles into integers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/convert.h"
#include "core/regmap.h"
#include "core/state.h"

using namespace tkx::core;

TEST(StateReset, EveryAxisAndGroupProfileHoldsTheDefaultsAndAllElseIsZero) {
    // Dirty the block first so the reset has something to clear.
    g_state.axisCount.store(7);
    g_state.nextLinkGroupId.store(555);
    g_state.axisConfig[3].profile.vel = 42.0;
    g_state.axisConfig[3].backlash = 3.0;
    g_state.axisActivity[5].busy[AB_MOVE_ABSOLUTE].store(1);
    g_state.axisActivity[5].homeDone.store(1);
    g_state.cardActivity[2].busy[CB_OUTPUT].store(1);
    int32_t members[2] = {1, 2};
    // Filing link id 100 and group 16 gives the reset two member tables to empty; link 100 is read
    // back at the end and must then report count 0.
    ASSERT_EQ(MCCP_SetLinkAxes(100, 2, members), 0);
    ASSERT_EQ(MCCP_SetGroupAxes(16, 2, members), 0);

    MCCP_ResetState();

    EXPECT_EQ(g_state.cardCount.load(), 0);
    EXPECT_EQ(g_state.axisCount.load(), 0);
    // The link id counter restarts at 100, the first id TakeLinkId hands out, not at 0.
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 100);
    for (const AxisConfig& a : g_state.axisConfig) {
        EXPECT_EQ(a.profile.startVel, 1.0);
        EXPECT_EQ(a.profile.maxVel, 100000.0);
        EXPECT_EQ(a.profile.vel, 0.0);
        EXPECT_EQ(a.backlash, 0.0);
    }
    // Group profiles are reached through MCCP_GetGroupProfile with ids from 1 to kMaxGroups,
    // unlike the zero-based axis array above.
    for (int32_t g = 1; g <= kMaxGroups; ++g) {
        MotionProfile p = MCCP_GetGroupProfile(g);
        EXPECT_EQ(p.startVel, 1.0);
        EXPECT_EQ(p.maxVel, 100000.0);
        EXPECT_EQ(p.vel, 0.0);
    }
    EXPECT_EQ(g_state.axisActivity[5].busy[AB_MOVE_ABSOLUTE].load(), 0);
    EXPECT_EQ(g_state.axisActivity[5].homeDone.load(), 0u);
    EXPECT_EQ(g_state.cardActivity[2].busy[CB_OUTPUT].load(), 0);
    int32_t count = -1;
    EXPECT_EQ(MCCP_GetLinkAxes(100, &count, members), 0);
    EXPECT_EQ(count, 0);
}

TEST(LinkIds, FourTwoAxisMovesGetEveryOtherIdAndTheCounterWrapsAt1000) {
    MCCP_ResetState();
    // TakeLinkId returns the current counter and advances it by the member count, so two-member
    // moves take 100, 102, 104 and 106 and leave 108.
    EXPECT_EQ(MCCP_TakeLinkId(2), 100);
    EXPECT_EQ(MCCP_TakeLinkId(2), 102);
    EXPECT_EQ(MCCP_TakeLinkId(2), 104);
    EXPECT_EQ(MCCP_TakeLinkId(2), 106);
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 108);

    // Each step of the advance wraps on its own: 999 + 1 becomes 100.
    struct Case {
        // start seeds the counter, id is what TakeLinkId must return, next is the counter
        // afterwards; for 995 with 8 members the steps run 996, 997, 998, 999, 100, 101, 102, 103.
        int32_t start, members, id, next;
    } cases[] = {
        {999, 1, 999, 100},
        {998, 2, 998, 100},
        {999, 2, 999, 101},
        {995, 8, 995, 103},
    };
    for (const Case& c : cases) {
        g_state.nextLinkGroupId.store(c.start);
        EXPECT_EQ(MCCP_TakeLinkId(c.members), c.id) << c.start << "+" << c.members;
        EXPECT_EQ(g_state.nextLinkGroupId.load(), c.next) << c.start << "+" << c.members;
    }
}

TEST(GroupAxes, AnEmptyGroupYieldsCountZeroAndWritesNothing) {
    MCCP_ResetState();
    int32_t count = -1;
    int32_t axes[kGroupAxesRoom];
    for (auto& a : axes) a = 77;
    EXPECT_EQ(MCCP_GetGroupAxes(3, &count, axes), 0);
    EXPECT_EQ(count, 0);
    for (int32_t a : axes) EXPECT_EQ(a, 77);
}

TEST(GroupAxes, CopiesNeverExceedTheCallersRoomOrTheTable) {
    MCCP_ResetState();
    int32_t many[40];
    for (int i = 0; i < 40; ++i) many[i] = i + 1;

    // Filing clamps to the table: 17 group members, 33 link members.
    ASSERT_EQ(MCCP_SetGroupAxes(1, 40, many), 0);
    // Ids count from 1, so group 1 lives in interpGroup[0] and link 200 in linkGroup[199].
    ASSERT_EQ(MCCP_SetLinkAxes(200, 40, many), 0);
    EXPECT_EQ(g_state.interpGroup[0].count, kGroupAxesRoom);
    EXPECT_EQ(g_state.linkGroup[199].count, kLinkAxesRoom);

    // A record whose count went beyond its array is still copied only up to
    // the array and the caller's room.
    g_state.linkGroup[199].count = 1000;
    int32_t out[kLinkAxesRoom + 4];
    for (auto& a : out) a = -9;
    int32_t count = 0;
    // With no room argument GetLinkAxes copies at most kLinkAxesRoom entries; since many[i] is i +
    // 1, the last copied entry equals kLinkAxesRoom and the next slot keeps -9.
    EXPECT_EQ(MCCP_GetLinkAxes(200, &count, out), 0);
    EXPECT_EQ(count, kLinkAxesRoom);
    EXPECT_EQ(out[kLinkAxesRoom - 1], kLinkAxesRoom);
    EXPECT_EQ(out[kLinkAxesRoom], -9);

    int32_t small[5];
    for (auto& a : small) a = -9;
    // The fourth argument caps the copy at four, so small[3] holds member 4 and small[4] is left
    // as -9.
    EXPECT_EQ(MCCP_GetGroupAxes(1, &count, small, 4), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(small[3], 4);
    EXPECT_EQ(small[4], -9);

    // Without an array only the count is answered, clamped to the table.
    const int32_t three[] = {4, 7, 9};
    ASSERT_EQ(MCCP_SetGroupAxes(2, 3, three), 0);
    struct CountOnly {
        bool link;
        int32_t id;
        int32_t expected;
    } countOnly[] = {
        {false, 2, 3}, {false, 1, kGroupAxesRoom}, {false, 4, 0}, {true, 200, kLinkAxesRoom},
    };
    // Link 200 reports kLinkAxesRoom although its stored count is still 1000, and group 4, never
    // filed, reports 0.
    for (const CountOnly& c : countOnly) {
        count = -5;
        EXPECT_EQ(c.link ? MCCP_GetLinkAxes(c.id, &count, nullptr)
                         : MCCP_GetGroupAxes(c.id, &count, nullptr),
                  0);
        EXPECT_EQ(count, c.expected) << c.link << " " << c.id;
    }

    // Ids and groups outside the tables answer count 0 without a copy.
    for (int32_t id : {0, -1, 1001}) {
        count = 5;
        EXPECT_EQ(MCCP_GetLinkAxes(id, &count, out), 0);
        EXPECT_EQ(count, 0);
    }
    // Setters answer out-of-table ids with -1 rather than 0; group 16 was accepted in the reset
    // test, group 17 is not.
    EXPECT_EQ(MCCP_SetLinkAxes(1001, 2, many), -1);
    EXPECT_EQ(MCCP_SetGroupAxes(17, 2, many), -1);
    // A null count pointer is refused with -1, unlike out-of-table ids, which answer 0.
    EXPECT_EQ(MCCP_GetGroupAxes(1, nullptr, out), -1);
}

TEST(Convert, TruncatesInRangeValuesAndRefusesNanInfinityAndOverflow) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Conversion truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; saturated is
    // ToI32Saturated's answer for the same input.
    struct Case {
        double v;
        bool ok;
        int32_t value;
        int32_t saturated;
    } i32[] = {
        {0.0, true, 0, 0},
        {2.9, true, 2, 2},
        {-2.9, true, -2, -2},
        {2147483647.0, true, INT32_MAX, INT32_MAX},
        {2147483647.9, true, INT32_MAX, INT32_MAX},
        {2147483648.0, false, 0, INT32_MAX},
        {-2147483648.0, true, INT32_MIN, INT32_MIN},
        {-2147483648.9, true, INT32_MIN, INT32_MIN},
        {-2147483649.0, false, 0, INT32_MIN},
        {1e300, false, 0, INT32_MAX},
        {inf, false, 0, INT32_MAX},
        {-inf, false, 0, INT32_MIN},
        {nan, false, 0, 0},
    };
    // The edge rows straddle the limits: 2147483647.9 truncates to INT32_MAX and passes while
    // 2147483648.0 fails, and NaN saturates to 0 rather than to either limit.
    for (const Case& c : i32) {
        int32_t out = 12345;
        EXPECT_EQ(ToI32Checked(c.v, &out), c.ok) << c.v;
        EXPECT_EQ(out, c.ok ? c.value : 12345) << c.v;  // untouched on failure
        EXPECT_EQ(ToI32Saturated(c.v), c.saturated) << c.v;
    }

    uint32_t u = 7;
    // A value passes when its truncation fits, so 4294967295.5 reads as UINT32_MAX while
    // 4294967296.0 and -1.0 fail.
    EXPECT_TRUE(ToU32Checked(4294967295.5, &u));
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_FALSE(ToU32Checked(4294967296.0, &u));
    EXPECT_TRUE(ToU32Checked(-0.5, &u));  // truncates to 0
    EXPECT_EQ(u, 0u);
    EXPECT_FALSE(ToU32Checked(-1.0, &u));
    EXPECT_EQ(ToU32Saturated(-5.0), 0u);
    EXPECT_EQ(ToU32Saturated(1e20), UINT32_MAX);

    int64_t w = 0;
    // -2^63 is exactly INT64_MIN and passes; +2^63 is one past INT64_MAX and fails.
    EXPECT_TRUE(ToI64Checked(-9223372036854775808.0, &w));
    EXPECT_EQ(w, INT64_MIN);
    EXPECT_FALSE(ToI64Checked(9223372036854775808.0, &w));
    EXPECT_EQ(ToI64Saturated(nan), 0);
}

TEST(RegisterMap, SignalLayoutAndAddressesFollowTheCardWindows) {
    // Each axis has a 0x100 window: status sits at 0x3c in it (0x23c for axis 3) and command 0x24
    // higher, 0x460 for axis 5.
    EXPECT_EQ(AxisRegAddress(1, axreg::kStatus), 0x3cu);
    EXPECT_EQ(AxisRegAddress(3, axreg::kStatus), 0x23cu);
    EXPECT_EQ(AxisRegAddress(5, axreg::kStatus), 0x43cu);
    EXPECT_EQ(AxisRegAddress(5, axreg::kCommand), 0x460u);
    EXPECT_EQ(AxisRegAddress(8, axreg::kCommand), 0x760u);
    // In-position input of the axis at position 6: bit 12 of 0x830 and 0x838.
    EXPECT_EQ(InputEnableReg(6), 0x830u);
    EXPECT_EQ(InputStateReg(6), 0x838u);
    // The expected masks fit seven signal bits per axis, four axes to a word: axis 1's Origin is
    // bit 0, axis 4's Srdy bit 27, and axis 8 again covers bits 21 to 27.
    EXPECT_EQ(SignalMask(6, Signal::Inp), 1u << 12);
    EXPECT_EQ(SignalMask(4, Signal::Srdy), 1u << 27);
    EXPECT_EQ(SignalMask(1, Signal::Origin), 1u);
    EXPECT_EQ(AxisSignalsMask(8), 0x7Fu << 21);
    EXPECT_EQ(InputLogicReg(4), 0x824u);
    // A bind needs bit 0 set and the field from bit 1 naming the axis: field 2 binds axis 3 but
    // not axis 2.
    EXPECT_TRUE(cardbit::HandwheelBinds(0x1 | (2u << 1), 3));
    EXPECT_FALSE(cardbit::HandwheelBinds(2u << 1, 3));
    EXPECT_FALSE(cardbit::HandwheelBinds(0x1 | (2u << 1), 2));
    EXPECT_EQ(cardbit::ResetBit(1), 1u << 8);
    EXPECT_EQ(cardbit::ServoOnBit(8), 1u << 7);
    EXPECT_EQ(cardreg::AnalogInput(1), 0x8e0u);
}
