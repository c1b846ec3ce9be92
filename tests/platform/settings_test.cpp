#include <gtest/gtest.h>

#include <cstdlib>

#include "kit_fixture.h"
#include "platform.h"

using namespace tkx::platform;

TEST(Settings, IntegerSettingsFallBackOnBadValues) {
    struct Case {
        const char* value;
        long expected;
    } cases[] = {{nullptr, 7}, {"", 7}, {"12", 12}, {"x", 7}, {"12x", 7}, {"-1", 7}, {"100001", 7}, {"100000", 100000}};
    for (const auto& c : cases) {
        if (c.value) setenv("TKX_TEST_INT", c.value, 1); else unsetenv("TKX_TEST_INT");
        EXPECT_EQ(SettingInt("TEST_INT", 7, 0, 100000), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TKX_TEST_INT");
}

TEST(Settings, KitHomeDefaultsWhenUnset) {
    tkx::test::TempKit kit;
    std::string xdg = kit.path() + "/run";
    unsetenv("TKX_HOME");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ASSERT_EQ(system(("mkdir -p " + xdg).c_str()), 0);
    EXPECT_EQ(KitHome(), xdg + "/tkx");
    unsetenv("XDG_RUNTIME_DIR");
}
