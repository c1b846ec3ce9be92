#include "journal.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "futex.h"

namespace tkx::sim {

namespace {

constexpr uint64_t kBusy = ~uint64_t{0};

}  // namespace

// stamp: 0 never written, kBusy held by one thread, else the sequence
// number of the entry the cell holds.
// A plain aggregate, so that zeroed memory from calloc is a ring of empty
// cells; the stamp is only reached through atomic built-ins.
struct alignas(64) JournalRing::Cell {
    uint64_t stamp;
    JournalEntry entry;
};

namespace {

// Takes a cell whose stamp satisfies ok(stamp); returns the stamp it had, or
// kBusy when ok() refused it. A holder keeps a cell for a few stores only.
template <typename Ok>
uint64_t TakeCell(uint64_t& stamp, Ok ok) {
    for (unsigned spins = 0;; ++spins) {
        uint64_t s = __atomic_load_n(&stamp, __ATOMIC_ACQUIRE);
        if (s != kBusy) {
            if (!ok(s)) return kBusy;
            if (__atomic_compare_exchange_n(&stamp, &s, kBusy, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return s;
        }
        if (spins < 1000) {
            platform::shared::CpuRelax();
        } else {
            std::this_thread::yield();  // the holder lost its processor
        }
    }
}

void Release(uint64_t& stamp, uint64_t seq) { __atomic_store_n(&stamp, seq, __ATOMIC_RELEASE); }

}  // namespace

JournalRing::JournalRing(size_t limit) {
    size_t size = 2;
    while (size < limit) size <<= 1;
    mask_ = size - 1;
    // Zeroed pages from the system: only the entries written cost memory.
    void* p = std::calloc(size, sizeof(Cell));
    if (p == nullptr) throw std::bad_alloc();
    cells_ = static_cast<Cell*>(p);
}

JournalRing::~JournalRing() { std::free(cells_); }

uint64_t JournalRing::Append(JournalEntry e) {
    const uint64_t seq = next_.fetch_add(1);
    e.seq = seq;
    Cell& c = cells_[seq & mask_];
    // A cell already holding a newer entry (this writer fell a whole ring
    // behind) is left alone.
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s < seq; }) == kBusy) return seq;
    c.entry = e;
    Release(c.stamp, seq);
    return seq;
}

void JournalRing::Finish(uint64_t seq, bool ok, uint32_t value) {
    Cell& c = cells_[seq & mask_];
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s == seq; }) == kBusy) return;
    c.entry.ok = ok;
    c.entry.value = value;
    Release(c.stamp, seq);
}

bool JournalRing::Read(uint64_t seq, JournalEntry* e) const {
    Cell& c = cells_[seq & mask_];
    if (TakeCell(c.stamp, [seq](uint64_t s) { return s == seq; }) == kBusy) return false;
    *e = c.entry;
    Release(c.stamp, seq);
    return true;
}

}  // namespace tkx::sim
