// A legacy application of either width (the legacy library is shipped
// 32-bit) drives the cards that a host of this test's width serves.
#include <csignal>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx::test;

TEST_F(LegacyTest, ALegacyApplicationOfEitherWidthMovesAnAxis) {
    int ran = 0;
    for (const char* exe : {TKX_LEGACY_CLIENT_SAME, TKX_LEGACY_CLIENT_OTHER}) {
        struct stat st {};
        if (stat(exe, &st) != 0) {
            // The other width is built by the full test command only.
            std::printf("skipping missing program %s\n", exe);
            continue;
        }
        SCOPED_TRACE(exe);
        const pid_t pid = SpawnProgram(exe, {exe});
        ASSERT_GT(pid, 0);
        int status = 0;
        // The card's clock runs while the program waits for its move.
        for (int i = 0; i < 600000; ++i) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            host_->StepClock(1000);
            usleep(100);
        }
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ++ran;
        // The axis stands at 500 on the card; bring it back for the next program.
        ASSERT_TRUE(host_->Poke(0, 0x28, 0));
    }
    EXPECT_GT(ran, 0);
}
