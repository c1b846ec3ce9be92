// The host's journal of requests and register accesses: a ring of the
// newest entries, appended by every serving thread without a lock they
// share. An entry's sequence number is its place in the ring, so the
// journal reads back in order without sorting; each cell is guarded by its
// own stamp (a tiny spin lock), so appends, late results and readers of
// different entries never meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host.h"

namespace tkx::sim {

class JournalRing {
public:
    // Keeps at least the newest `limit` entries (rounded up to a power of two).
    explicit JournalRing(size_t limit);
    ~JournalRing();
    JournalRing(const JournalRing&) = delete;
    JournalRing& operator=(const JournalRing&) = delete;

    // Appends e with the next sequence number and returns it. Entries that
    // must keep their order (the accesses to one card) are appended under
    // the lock that orders them.
    uint64_t Append(JournalEntry e);
    // The request's result, once known; nothing when the entry is gone.
    void Finish(uint64_t seq, bool ok, uint32_t value);
    // Entries after the last Clear, oldest first, that keep() accepts.
    template <typename Keep>
    std::vector<JournalEntry> Collect(Keep keep) const {
        std::vector<JournalEntry> out;
        const uint64_t head = next_.load();
        uint64_t from = floor_.load();
        if (head > mask_ + 1 && head - (mask_ + 1) > from) from = head - (mask_ + 1);
        JournalEntry e;
        for (uint64_t s = from; s < head; ++s) {
            if (Read(s, &e) && keep(e)) out.push_back(e);
        }
        return out;
    }
    // Hides every entry so far; numbering goes on.
    void Clear() { floor_.store(next_.load()); }

private:
    struct Cell;
    bool Read(uint64_t seq, JournalEntry* e) const;

    Cell* cells_ = nullptr;
    uint64_t mask_ = 0;
    std::atomic<uint64_t> next_{1};
    std::atomic<uint64_t> floor_{1};
};

}  // namespace tkx::sim
