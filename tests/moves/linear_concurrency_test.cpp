// Linear moves started from several threads at once: every line gets its own
// link id and its own link record, whatever the interleaving. Also built for
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "moves_fixture.h"
#include "tkx/ravik.h"

using namespace tkx;
using namespace tkx::core;

namespace {

class LinearRaceTest : public test::MovesTest {};

}  // namespace

TEST_F(LinearRaceTest, ThreadsStartingLinesOnDisjointAxesNeverShareALinkId) {
    constexpr int kLines = 120;
    const std::vector<std::vector<int32_t>> sets = {{5, 6}, {7, 8, 9}, {1, 2}};
    std::vector<std::vector<int32_t>> ids(sets.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sets.size(); ++t) {
        threads.emplace_back([&, t] {
            MultiParam axes{};
            for (size_t k = 0; k < sets[t].size(); ++k) axes.iValue[k] = sets[t][k];
            MultiParam none{};  // relative 0: every step runs, nothing is started
            for (int i = 0; i < kLines; ++i) {
                if (AXC_MoveLinear(static_cast<int32_t>(sets[t].size()), axes, none, 0, 100, 0, 0, 0,
                                   1) != 0)
                    return;
                ids[t].push_back(AxisAct(sets[t][0]).linkGroupId.load());
            }
        });
    }
    for (auto& th : threads) th.join();

    // 120 lines of 2 + 3 + 2 axes advance the counter 840 times: no wrap, so
    // every id is new.
    std::set<int32_t> seen;
    for (size_t t = 0; t < sets.size(); ++t) {
        ASSERT_EQ(ids[t].size(), static_cast<size_t>(kLines)) << "thread " << t;
        for (int32_t id : ids[t]) {
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
            EXPECT_GE(id, 100);
            EXPECT_LT(id, 940);
        }
    }
    EXPECT_EQ(g_state.nextLinkGroupId.load(), 940);
    // The last record of each thread holds its own axes.
    for (size_t t = 0; t < sets.size(); ++t) {
        int32_t count = 0;
        int32_t members[kLinkAxesRoom] = {};
        MCCP_GetLinkAxes(ids[t].back(), &count, members);
        EXPECT_EQ(std::vector<int32_t>(members, members + count), sets[t]) << "thread " << t;
    }
}
