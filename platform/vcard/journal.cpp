#include "journal.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "futex.h"

namespace tkx::sim {

namespace {

constexpr uint64_t kBusy = ~uint64_t{0};
// A cell is held for a few stores; one held longer than this belongs to a
// thread that died (or stopped) holding it, and is passed over.
constexpr uint64_t kHoldBoundUs = 1000000;

uint64_t Load64(const uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }

// Takes a cell whose stamp satisfies ok(stamp); returns the stamp it had, or
// kBusy when ok() refused it or the cell stayed held past the bound.
template <typename Ok>
uint64_t TakeCell(uint64_t& stamp, Ok ok) {
    uint64_t since = 0;
    for (unsigned spins = 0;; ++spins) {
        uint64_t s = __atomic_load_n(&stamp, __ATOMIC_ACQUIRE);
        if (s != kBusy) {
            if (!ok(s)) return kBusy;
            if (__atomic_compare_exchange_n(&stamp, &s, kBusy, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return s;
        }
        if (spins < 1000) {
            platform::shared::CpuRelax();
            continue;
        }
        const uint64_t now = platform::shared::NowUs();
        if (since == 0) since = now;
        if (now - since > kHoldBoundUs) return kBusy;
        std::this_thread::yield();  // the holder lost its processor
    }
}

void Release(uint64_t& stamp, uint64_t seq) { __atomic_store_n(&stamp, seq, __ATOMIC_RELEASE); }

}  // namespace

uint64_t JournalRing::SizeFor(size_t limit) {
    uint64_t size = 2;
    while (size < limit) size <<= 1;
    return size;
}

JournalRing::JournalRing(size_t limit) {
    const uint64_t size = SizeFor(limit);
    mask_ = size - 1;
    // Zeroed pages from the system: only the entries written cost memory.
    own_ = std::calloc(size, sizeof(JournalCell));
    if (own_ == nullptr) throw std::bad_alloc();
    cells_ = static_cast<JournalCell*>(own_);
    next_ = &ownCounters_[0];
    floor_ = &ownCounters_[1];
}

JournalRing::JournalRing(uint64_t* next, uint64_t* floor, JournalCell* cells, uint64_t count)
    : cells_(cells), mask_(count - 1), next_(next), floor_(floor) {}

JournalRing::~JournalRing() { std::free(own_); }

uint64_t JournalRing::LoadNext() const { return Load64(*next_); }
uint64_t JournalRing::LoadFloor() const { return Load64(*floor_); }

void JournalRing::Clear() { __atomic_store_n(floor_, LoadNext(), __ATOMIC_SEQ_CST); }

uint64_t JournalRing::Append(const JournalEntry& entry) {
    const uint64_t seq = __atomic_fetch_add(next_, 1, __ATOMIC_SEQ_CST);
    JournalEntry e = entry;
    e.seq = seq;
    JournalCell& c = cells_[seq & mask_];
    // A cell already holding a newer entry (this writer fell a whole ring
    // behind) is left alone.
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s < seq; }) == kBusy) return seq;
    c.entry = ToWords(e);
    Release(c.stamp, seq);
    return seq;
}

void JournalRing::Finish(uint64_t seq, bool ok, uint32_t value) {
    JournalCell& c = cells_[seq & mask_];
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s == seq; }) == kBusy) return;
    c.entry.ok = ok ? 1u : 0u;
    c.entry.value = value;
    Release(c.stamp, seq);
}

bool JournalRing::Read(uint64_t seq, JournalEntry* e) const {
    JournalCell& c = cells_[seq & mask_];
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s == seq; }) == kBusy) return false;
    const JournalWords w = c.entry;
    Release(c.stamp, seq);
    *e = FromWords(w);
    return true;
}

}  // namespace tkx::sim
