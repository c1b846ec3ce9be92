// The journal of requests and register accesses: a ring of the newest
// entries in the cards' shared state (cardstate.h), appended by every
// requesting thread of every process without a lock they share. An entry's
// sequence number is its place in the ring, so the journal reads back in
// order without sorting; each cell is guarded by its own stamp, so appends,
// late results and readers of different entries never meet. The stamp is a
// claim while a party writes or reads the cell (a few stores); a writer that
// finds a claim held for microseconds takes it over, so a process that dies
// between claiming a cell and filling it costs nobody a wait, and no request
// waits long for a cell under its card's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cardstate.h"
#include "driver.h"

namespace tkx::sim {

class JournalRing {
public:
    // A ring of this process's own memory keeping at least the newest
    // `limit` entries (rounded up to a power of two).
    explicit JournalRing(size_t limit);
    // The ring of a shared state: counters and `count` cells (a power of two).
    JournalRing(uint64_t* next, uint64_t* floor, JournalCell* cells, uint64_t count);
    ~JournalRing();
    JournalRing(const JournalRing&) = delete;
    JournalRing& operator=(const JournalRing&) = delete;

    // Rounds a limit up to the ring's size.
    static uint64_t SizeFor(size_t limit);

    // Appends e with the next sequence number and returns it. Entries that
    // must keep their order (the accesses to one card) are appended under
    // the lock that orders them.
    uint64_t Append(const JournalEntry& e);
    // The request's result, once known; nothing when the entry is gone.
    void Finish(uint64_t seq, bool ok, uint32_t value);
    // Entries after the last Clear, oldest first, that keep() accepts.
    template <typename Keep>
    std::vector<JournalEntry> Collect(Keep keep) const {
        std::vector<JournalEntry> out;
        const uint64_t head = LoadNext();
        uint64_t from = LoadFloor();
        if (head > mask_ + 1 && head - (mask_ + 1) > from) from = head - (mask_ + 1);
        JournalEntry e;
        for (uint64_t s = from; s < head; ++s) {
            if (Read(s, &e) && keep(e)) out.push_back(e);
        }
        return out;
    }
    // Hides every entry so far; numbering goes on.
    void Clear();
    // Tests: takes the next sequence number and claims its cell without
    // filling it, as a process that dies at that point leaves it.
    uint64_t ClaimForTest();

private:
    void Fill(uint64_t seq, const JournalEntry& e);
    bool Read(uint64_t seq, JournalEntry* e) const;
    uint64_t LoadNext() const;
    uint64_t LoadFloor() const;

    JournalCell* cells_ = nullptr;
    uint64_t mask_ = 0;
    uint64_t* next_ = nullptr;
    uint64_t* floor_ = nullptr;
    void* own_ = nullptr;  // the ring's memory when it is this process's
    uint64_t ownCounters_[2] = {1, 1};
};

}  // namespace tkx::sim
