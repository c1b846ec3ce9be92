// The motion library unloaded without AXC_Exit: its work thread runs on, so
// the library stays loaded once started and the program that unloaded it
// goes on and ends normally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit_fixture.h"
#include "tests/startup/startup_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {
class Unload : public StartupTest {};
}  // namespace

TEST_F(Unload, AProgramThatUnloadsTheLibraryWithoutAXC_ExitGoesOn) {
    const uint32_t status = core::AxisRegAddress(1, core::axreg::kStatus);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        ChildProcess client;
        ASSERT_TRUE(client.Start(TKX_UNLOAD_CLIENT, {TKX_RAVIK_LIBRARY}));
        std::vector<std::string> lines;
        for (std::string l = client.Line(); !l.empty(); l = client.Line()) lines.push_back(l);
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"init 0\n", "move 0\n", "unloaded\n",
                                                   "init again 1\n", "done 1000\n"}));
        // The move was started on the card, and nobody stopped it.
        EXPECT_EQ(host_->Peek(0, status) & core::axstat::kStopped, 0u);
        // Stop it as the driver would, for the next run.
        const uint32_t readBack = host_->Peek(0, core::AxisRegAddress(1, core::axreg::kCommandReadBack));
        ASSERT_TRUE(host_->Write(0, core::AxisRegAddress(1, core::axreg::kCommand),
                                 ~readBack & core::cmdbit::kImmediateStop));
        EXPECT_NE(host_->Peek(0, status) & core::axstat::kStopped, 0u);
    }
}
