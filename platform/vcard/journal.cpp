#include "journal.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "cardlock.h"
#include "futex.h"

namespace tkx::sim {

namespace {

// A stamp with this bit set is a claim: the cell is being written or read by
// the party the rest of the word names, so two claims never look alike and a
// party whose claim was taken over fails to release it. A writer is named by
// its entry's sequence number (one Append and one Finish per number, one
// after the other), a reader by its process and thread.
constexpr uint64_t kClaim = uint64_t{1} << 63;
constexpr uint64_t kReaderClaim = uint64_t{1} << 62;
constexpr uint64_t kFinishClaim = uint64_t{1} << 61;
constexpr uint64_t kSeqBits = kFinishClaim - 1;
// A claim is held for a few stores. A writer that finds one held longer takes
// it over (its claimer died or lost its processor): a request never waits
// long under its card's lock, and a cell whose claimer died serves again the
// next time the ring comes round to it. A reader waits a little longer and
// then passes the entry over.
constexpr uint64_t kTakeOverUs = 5;
constexpr uint64_t kWriterBoundUs = 1000;
constexpr uint64_t kReaderBoundUs = 50000;
constexpr unsigned kSpinsBeforeClock = 64;

uint64_t Load64(const uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }

// This thread's claim word as a reader; the process part is new after a fork.
uint64_t ReaderClaim() {
    static std::atomic<uint32_t> threads{0};
    thread_local const uint32_t thread = threads.fetch_add(1, std::memory_order_relaxed) & 0x3fffffffu;
    return kClaim | kReaderClaim | uint64_t{CurrentPid() & 0x3fffffffu} << 30 | thread;
}

// Claims a cell whose stamp satisfies ok(stamp). False when ok() refused it
// or the cell stayed claimed past boundUs. A writer (mayTakeOver) takes
// over a claim held for kTakeOverUs; the stamp the cell had is then unknown
// (*had = 0).
template <typename Ok>
bool TakeCell(uint64_t& stamp, uint64_t claim, bool mayTakeOver, uint64_t boundUs, Ok ok, uint64_t* had) {
    uint64_t seen = 0;     // the other party's claim being waited on
    uint64_t sinceUs = 0;  // since when (read only once the spinning is over)
    unsigned spins = 0;
    while (true) {
        uint64_t s = Load64(stamp);
        if ((s & kClaim) == 0) {
            if (!ok(s)) return false;
            if (__atomic_compare_exchange_n(&stamp, &s, claim, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                *had = s;
                return true;
            }
            continue;
        }
        if (s != seen) {
            seen = s;
            sinceUs = 0;
            spins = 0;
        }
        if (++spins < kSpinsBeforeClock) {
            platform::shared::CpuRelax();
            continue;
        }
        const uint64_t now = platform::shared::NowUs();
        if (sinceUs == 0) sinceUs = now;
        const uint64_t held = now - sinceUs;
        if (mayTakeOver && held >= kTakeOverUs &&
            __atomic_compare_exchange_n(&stamp, &s, claim, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            *had = 0;
            return true;
        }
        if (held >= boundUs) return false;
        std::this_thread::yield();
    }
}

// Ends a claim: the cell holds entry seq. Fails (and changes nothing) when
// the claim was taken over meanwhile.
bool Release(uint64_t& stamp, uint64_t claim, uint64_t seq) {
    return __atomic_compare_exchange_n(&stamp, &claim, seq, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// The entry's own sequence number is its last store: a writer whose claim was
// taken over and that stores on all the same leaves a number that does not
// match the stamp, and readers pass the entry over.
void Seal(JournalWords& w, uint64_t seq) { __atomic_store_n(&w.seq, seq, __ATOMIC_RELEASE); }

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
    Fill(seq, entry);
    return seq;
}

void JournalRing::Fill(uint64_t seq, const JournalEntry& entry) {
    JournalCell& c = cells_[seq & mask_];
    const uint64_t claim = kClaim | (seq & kSeqBits);
    uint64_t had = 0;
    // A cell already holding a newer entry (this writer fell a whole ring
    // behind) is left alone.
    if (!TakeCell(c.stamp, claim, true, kWriterBoundUs, [seq](uint64_t s) { return s < seq; }, &had)) return;
    JournalEntry e = entry;
    e.seq = seq;
    c.entry = ToWords(e);
    Seal(c.entry, seq);
    Release(c.stamp, claim, seq);
}

void JournalRing::Finish(uint64_t seq, bool ok, uint32_t value) {
    JournalCell& c = cells_[seq & mask_];
    const uint64_t claim = kClaim | kFinishClaim | (seq & kSeqBits);
    uint64_t had = 0;
    // Only the entry itself: a claim in the way (a reader, or a writer of a
    // newer round) is waited for briefly (this runs under the card's lock),
    // never taken over.
    if (!TakeCell(c.stamp, claim, false, kWriterBoundUs, [seq](uint64_t s) { return s == seq; }, &had)) return;
    c.entry.ok = ok ? 1u : 0u;
    c.entry.value = value;
    Seal(c.entry, seq);
    Release(c.stamp, claim, seq);
}

uint64_t JournalRing::ClaimForTest() {
    const uint64_t seq = __atomic_fetch_add(next_, 1, __ATOMIC_SEQ_CST);
    JournalCell& c = cells_[seq & mask_];
    uint64_t had = 0;
    TakeCell(c.stamp, kClaim | (seq & kSeqBits), true, kWriterBoundUs, [seq](uint64_t s) { return s < seq; }, &had);
    return seq;
}

bool JournalRing::Read(uint64_t seq, JournalEntry* e) const {
    JournalCell& c = cells_[seq & mask_];
    const uint64_t claim = ReaderClaim();
    uint64_t had = 0;
    if (!TakeCell(c.stamp, claim, false, kReaderBoundUs, [seq](uint64_t s) { return s == seq; }, &had)) return false;
    const JournalWords w = c.entry;
    // A claim taken over while it read, or an entry a late writer stored over.
    if (!Release(c.stamp, claim, seq) || w.seq != seq) return false;
    *e = FromWords(w);
    return true;
}

}  // namespace tkx::sim
