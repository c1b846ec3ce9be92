// The host's journal ring and the host's spin lock, directly.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "journal.h"
#include "spin_mutex.h"

using namespace tkx::sim;
using tkx::platform::SpinMutex;

namespace {

// Builds a read entry with only pid and reg set. The threaded test uses reg as each thread's
// running number.
JournalEntry Of(uint32_t pid, uint32_t reg) {
    JournalEntry e;
    e.pid = pid;
    e.reg = reg;
    e.kind = AccessKind::Read;
    return e;
}

TEST(JournalRing, KeepsTheNewestEntriesInOrderAndHidesWhatWasCleared) {
    JournalRing ring(4);
    // Append numbers entries from 1. Ten entries into four cells leave only seq 7 to 10.
    for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(ring.Append(Of(1, i)), i);
    auto all = ring.Collect([](const JournalEntry&) { return true; });
    ASSERT_EQ(all.size(), 4u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].seq, 7 + i);
        EXPECT_EQ(all[i].reg, 7 + i);
    }
    // A late result reaches its own entry only, never the one that took its cell.
    ring.Finish(10, false, 99);
    // Seq 6 is no longer held, so its result is dropped. The oldest kept entry, seq 7, stays ok.
    ring.Finish(6, false, 55);
    all = ring.Collect([](const JournalEntry&) { return true; });
    EXPECT_FALSE(all.back().ok);
    EXPECT_EQ(all.back().value, 99u);
    EXPECT_TRUE(all[0].ok);
    // Of regs 7 to 10, only 8 and 10 are even.
    EXPECT_EQ(ring.Collect([](const JournalEntry& e) { return e.reg % 2 == 0; }).size(), 2u);

    ring.Clear();
    EXPECT_TRUE(ring.Collect([](const JournalEntry&) { return true; }).empty());
    // Clear hides the entries but keeps the sequence numbering.
    EXPECT_EQ(ring.Append(Of(1, 11)), 11u);  // numbering goes on
    EXPECT_EQ(ring.Collect([](const JournalEntry&) { return true; }).size(), 1u);
}

TEST(JournalRing, ThreadsAppendingSideBySideLoseNothing) {
    // 8 threads × 5000 appends = 40000 entries. These fit in 65536 cells, so nothing is
    // overwritten and every entry can be checked.
    JournalRing ring(1 << 16);
    constexpr uint32_t kThreads = 8, kEach = 5000;
    std::vector<std::thread> threads;
    for (uint32_t t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&ring, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint64_t seq = ring.Append(Of(t, i));
                ring.Finish(seq, i % 2 == 0, i);
            }
        });
    }
    // A reader meanwhile sees whole entries only.
    for (int k = 0; k < 20; ++k) {
        // A pid outside 1..8 would mean a reader saw a half-written entry.
        for (const auto& e : ring.Collect([](const JournalEntry&) { return true; })) {
            ASSERT_GE(e.pid, 1u);
            ASSERT_LE(e.pid, kThreads);
        }
    }
    for (auto& t : threads) t.join();
    auto all = ring.Collect([](const JournalEntry&) { return true; });
    ASSERT_EQ(all.size(), kThreads * kEach);
    std::vector<uint32_t> next(kThreads + 1, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        // Sequence numbers come out as 1..40000 with no gap.
        EXPECT_EQ(all[i].seq, i + 1);
        // Each thread's entries in the order it made them, with their results.
        EXPECT_EQ(all[i].reg, next[all[i].pid]++);
        EXPECT_EQ(all[i].value, all[i].reg);
        EXPECT_EQ(all[i].ok, all[i].reg % 2 == 0);
    }
}

TEST(SpinMutex, KeepsThreadsOutOfEachOther) {
    SpinMutex lock;
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<SpinMutex> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads × 20000 locked increments leave exactly 160000 only if no increment was lost.
    EXPECT_EQ(counter, 8u * 20000u);
    // try_lock takes the free lock, then fails while it is held.
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
