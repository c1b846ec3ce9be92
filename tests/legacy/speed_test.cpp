// The speed tables: checks, clamps and messages of the setters and getters,
// and set_maxspeed, which goes to the motion library.
#include <cmath>
#include <functional>
#include <limits>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

class LegacySpeed : public LegacyTest {
protected:
    void SetUp() override {
        LegacyTest::SetUp();
        // Skipped after a fatal base failure so no case runs without an open library.
        if (!HasFatalFailure()) Open();
    }
};

// Used to show that NaN inputs are refused and the previous value stays.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SetterCase {
    const char* name;
    std::function<int32_t()> call;
    const char* refusal;                   // nullptr: accepted
    std::function<double()> stored;        // what the table holds afterwards
    // Compared with EXPECT_EQ, so clamped values must match exactly.
    double expected;
};

}  // namespace

TEST_F(LegacySpeed, SettersCheckClampAndStore) {
    // Cases run in order against shared tables, so a refusal expects the value the case before
    // left: con high stores 8e6, so the refusals after it expect 8e6. Per-axis speeds clamp into
    // 0.2 to 8e6, and anything below 1e-9 is refused. The vector speed has a floor of 1.0.
    // Per-axis set_profile clamps its maximum to 8e6, while set_vector_profile stores 3e7
    // unclamped. Message text and punctuation differ between value and axis refusals and are
    // matched exactly. The getter case maps get_conspeed's -1.0 to -1 so that the loop checks its
    // message.
    const SetterCase cases[] = {
        {"con low", [] { return set_conspeed(1, 0.1); }, nullptr, [] { return get_conspeed(1); }, 0.2},
        {"con high", [] { return set_conspeed(1, 9e6); }, nullptr, [] { return get_conspeed(1); }, 8e6},
        {"con zero", [] { return set_conspeed(1, 0.0); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(1); }, 8e6},
        {"con -0", [] { return set_conspeed(1, -0.0); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(1); }, 8e6},
        {"con NaN", [] { return set_conspeed(1, kNaN); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(1); }, 8e6},
        {"con axis 0", [] { return set_conspeed(0, 5.0); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(1); }, 8e6},
        {"con axis past count", [] { return set_conspeed(13, 5.0); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(12); }, 2000.0},
        // Not positive: below 1e-9.
        {"con below 1e-9", [] { return set_conspeed(1, 0.99e-9); }, "set_conspeed: Input Parameter error",
         [] { return get_conspeed(1); }, 8e6},
        {"con 1e-9", [] { return set_conspeed(1, 1e-9); }, nullptr, [] { return get_conspeed(1); }, 0.2},
        {"vector low", [] { return set_vector_conspeed(0.5); }, nullptr, [] { return get_vector_conspeed(); }, 1.0},
        {"vector NaN", [] { return set_vector_conspeed(kNaN); }, "set_vector_conspeed: Input Parameter error",
         [] { return get_vector_conspeed(); }, 1.0},
        {"s-curve mode 2", [] { return set_s_curve(1, 2); }, "set_s_curve: mode Parameter error",
         [] { return double(legacy::g_s_curve_mode[0].get()); }, 0.0},
        {"s-curve axis 0", [] { return set_s_curve(0, 1); }, "set_s_curve: Input Parameter error",
         [] { return double(legacy::g_s_curve_mode[0].get()); }, 0.0},
        {"s-curve on", [] { return set_s_curve(2, 1); }, nullptr,
         [] { return double(legacy::g_s_curve_mode[1].get()); }, 1.0},
        {"section second negative", [] { return set_s_section(1, 50.0, -1.0); },
         "set_s_section, Input Parameter error", [] { return legacy::g_s_section[0].get(); }, 0.0},
        {"section axis", [] { return set_s_section(33, 50.0, 1.0); }, "set_s_section: Input Parameter error",
         [] { return legacy::g_s_section[0].get(); }, 0.0},
        {"section", [] { return set_s_section(1, 50.0, 0.0); }, nullptr,
         [] { return legacy::g_s_section[0].get(); }, 50.0},
        {"profile max 0", [] { return set_profile(1, 10, 0, 10, 10); }, "set_profile, Input Parameter error",
         [] { return legacy::g_max_speed[0].get(); }, 8000.0},
        {"profile acc NaN", [] { return set_profile(1, 10, 100, kNaN, 10); }, "set_profile, Input Parameter error",
         [] { return legacy::g_max_speed[0].get(); }, 8000.0},
        {"profile axis", [] { return set_profile(-1, 10, 100, 10, 10); }, "set_profile: Input Parameter error",
         [] { return legacy::g_max_speed[0].get(); }, 8000.0},
        {"profile max clamp", [] { return set_profile(1, 10.0, 9e6, 0.0, 0.0); }, nullptr,
         [] { return legacy::g_max_speed[0].get(); }, 8e6},
        {"profile start clamp", [] { return set_profile(1, 0.0, 100.0, 0.0, 0.0); }, nullptr,
         [] { return legacy::g_start_speed[0].get(); }, 0.2},
        {"vector profile acceleration", [] { return set_vector_profile(10, 100, 3e4, 5e4); }, nullptr,
         [] { return legacy::g_vector_acc.get(); }, 3e4},
        {"vector profile unclamped", [] { return set_vector_profile(0, 3e7, 0, 0); }, nullptr,
         [] { return legacy::g_vector_max_speed.get(); }, 3e7},
        {"vector profile start negative", [] { return set_vector_profile(-1, 3e7, 0, 0); },
         "set_vecotr_profile, Input Parameter error", [] { return legacy::g_vector_max_speed.get(); }, 3e7},
        {"getter axis", [] { return get_conspeed(13) == -1.0 ? -1 : 0; }, "get_conspeed: Input Parameter error",
         [] { return 0.0; }, 0.0},
    };
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLog();
        // Refused calls return -1 and accepted ones return 0.
        EXPECT_EQ(c.call(), c.refusal ? -1 : 0);
        if (c.refusal)
            EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, c.refusal)}));
        else
            EXPECT_TRUE(LegacyLogged().empty());
        EXPECT_EQ(c.stored(), c.expected);
    }
    double s, m, a, d;
    // The table holds what profile start clamp left: set_profile(1, 0.0, 100.0, 0.0, 0.0) gives
    // start 0.2 (clamped up from 0), max 100 and zero acceleration and deceleration.
    ASSERT_EQ(get_profile(1, &s, &m, &a, &d), 0);
    EXPECT_EQ(s, 0.2);
    EXPECT_EQ(m, 100.0);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(d, 0.0);
    // A null output pointer fails the whole read with -1.
    EXPECT_EQ(get_profile(1, nullptr, &m, &a, &d), -1);
}

TEST_F(LegacySpeed, SetMaxSpeedClampsIntoTheMotionLibraryAndLeavesTheTables) {
    // 5.0 reads back from parameter 9 as 10.0 and 9e6 as 8e6, so set_maxspeed clamps into 10 to
    // 8e6 before forwarding.
    ASSERT_EQ(set_maxspeed(1, 5.0), 0);
    double v = 0;
    ASSERT_EQ(AXC_ReadParameter(1, 9, &v), 0);
    EXPECT_EQ(v, 10.0);
    ASSERT_EQ(set_maxspeed(1, 9e6), 0);
    ASSERT_EQ(AXC_ReadParameter(1, 9, &v), 0);
    EXPECT_EQ(v, 8e6);
    // The legacy table keeps its default 8000; set_maxspeed only reaches the motion library.
    EXPECT_EQ(legacy::g_max_speed[0].get(), 8000.0);
    ForgetLog();
    EXPECT_EQ(set_maxspeed(1, 0.0), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "set_maxspeed: Input Parameter error")}));
    // The axis is the motion library's to refuse: no legacy message.
    ForgetLog();
    // Axis 13 passes the legacy value check and the motion library refuses it, so the entry
    // appears only in the motion library's log.
    EXPECT_EQ(set_maxspeed(13, 100.0), -1);
    EXPECT_TRUE(LegacyLogged().empty());
    EXPECT_FALSE(Logged().empty());
}
