// The read-back entry points of the kit's tests (quillog_testing.h). They are
// part of the logging library as the build tree holds it, never of the
// installed one.
#include "quillog_testing.h"

#include <cstring>
#include <mutex>

#include "quillog_ring.h"

using namespace tkx::quillog;

namespace {

void CopyWhole(const Stored& r, QlWholeRecord* out) {
    std::memset(out, 0, sizeof(*out));
    out->level = r.level;
    out->module = r.module;
    out->number = r.number;
    out->length = r.length;
    std::memcpy(out->text, r.text, r.length);
}

}  // namespace

extern "C" {

int32_t TKX_CALL QLT_GetRecord(int32_t index, QlWholeRecord* out) {
    if (out == nullptr) return -1;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const Stored* r = ByIndex(s, index);
    if (r == nullptr) return -1;
    CopyWhole(*r, out);
    return 0;
}

uint64_t TKX_CALL QLT_Sequence(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.total;
}

int32_t TKX_CALL QLT_GetRecordBySeq(uint64_t seq, QlWholeRecord* out) {
    if (out == nullptr) return -1;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const Stored* r = BySeq(s, seq);
    if (r == nullptr) return -1;
    CopyWhole(*r, out);
    return 0;
}

int32_t TKX_CALL QLT_ReloadMirror(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    OpenMirror(s.mirror);
    return s.mirror.file != nullptr ? 1 : 0;
}

}  // extern "C"
