/*
 * Tests how tkx::platform reads settings from the environment. It covers integer settings from
 * TKX_-prefixed variables, the kit folder chosen from TKX_HOME or XDG_RUNTIME_DIR, and the checks
 * KitHome and KitPath make on that folder and on the folders inside it. Each test sets variables
 * with setenv, calls the functions, then unsets or resets the variables so later tests start from
 * a known environment. TempKit supplies the scratch folder used by the folder tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        // The name is given without its TKX_ prefix, yet the value is read from TKX_TEST_INT. The
        // streamed value labels a failing case.
        EXPECT_EQ(SettingInt("TEST_INT", 7, 0, 100000), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TKX_TEST_INT");
}

TEST(Settings, KitHomeDefaultsWhenUnset) {
    tkx::test::TempKit kit;
    std::string xdg = kit.path() + "/run";
    unsetenv("TKX_HOME");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    // The runtime folder is made first; with TKX_HOME unset the kit folder is expected to be "tkx"
    // inside it.
    ASSERT_EQ(system(("mkdir -p " + xdg).c_str()), 0);
    EXPECT_EQ(KitHome(), xdg + "/tkx");
    unsetenv("XDG_RUNTIME_DIR");
}

// The kit folder and the folders in it are used only when they are folders
// of this user that nobody else may write; a link is never followed. An
// existing folder of the user's loses read and search rights of others.
TEST(Settings, KitFolderAndItsFoldersMustBeTheUsersOwn) {
    tkx::test::TempKit kit;
    const std::string base = kit.path();
    // Changing a folder's owner needs root, so the case marked needsRoot is skipped for other
    // users.
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> make;
        std::string why;
    };
    const Case cases[] = {
        {"writable by others", false,
         [](const std::string& p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         },
         "group or others may write to it (mode 0777)"},
        {"writable by the group", false,
         [](const std::string& p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(chmod(p.c_str(), 0770), 0);
         },
         "group or others may write to it (mode 0770)"},
        {"a link to a folder of the user", false,
         [&](const std::string& p) {
             // The link points at a real private folder, so the link itself is the only reason
             // left for refusal.
             ASSERT_EQ(mkdir((p + ".real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         "it is a symbolic link"},
        {"a file", false, [](const std::string& p) { ASSERT_EQ(close(creat(p.c_str(), 0600)), 0); },
         "it is not a folder"},
        {"another user's", true,
         [](const std::string& p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         "it is not owned by this user (owner 65534)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        // As the kit folder.
        const std::string home = base + "/home" + std::to_string(++n);
        c.make(home);
        setenv("TKX_HOME", home.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(KitHome(), "");
        EXPECT_EQ(KitPath("svc/x"), "");
        // Both calls are captured together, yet exactly one refusal line is expected.
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "tkx: refusing the kit folder \"" + home + "\": " + c.why + "\n");
        // As a folder in a good kit folder.
        setenv("TKX_HOME", base.c_str(), 1);
        const std::string inner = base + "/inner" + std::to_string(n);
        c.make(inner);
        testing::internal::CaptureStderr();
        EXPECT_EQ(KitPath("inner" + std::to_string(n) + "/file"), "");
        said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "tkx: refusing \"" + inner + "\" in the kit folder: " + c.why + "\n");
    }
    // A folder of the user's that others may only read and search is made private.
    const std::string open = base + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // Mode 0755 lets others read and search but not write, so the folder is accepted and then
    // tightened to 0700.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    setenv("TKX_HOME", open.c_str(), 1);
    EXPECT_EQ(KitHome(), open);
    struct stat st {};
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    setenv("TKX_HOME", base.c_str(), 1);
}
