// Quillog: an in-memory ring of the newest log records, the version table the
// motion library reads back, and an optional mirror of every record as a
// readable line (TKX_LOG).
#include "tkx/quillog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "files.h"
#include "platform.h"
#include "quillog_ring.h"

namespace tkx::quillog {

namespace {

constexpr uint32_t kMotionModule = 0x1005;
constexpr uint32_t kVersionNumber = 1;  // banner line carrying "V<a>.<b>.<c>.<d>"
constexpr uint16_t kOwnVersion[4] = {1, 0, 0, 1};

// Parses exactly "V<a>.<b>.<c>.<d>", each a decimal of at most 5 digits that
// fits 16 bits; anything else leaves out untouched.
bool ParseVersion(std::string_view text, uint16_t out[4]) {
    if (text.empty() || text[0] != 'V') return false;
    uint16_t parts[4];
    size_t pos = 1;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        uint32_t value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits > 5) return false;
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (digits == 0 || value > 0xFFFFu) return false;
        parts[i] = static_cast<uint16_t>(value);
    }
    if (pos != text.size()) return false;
    std::memcpy(out, parts, sizeof(parts));
    return true;
}

void CloseMirror(Mirror& m) {
    if (m.file != nullptr && m.ownsFile) std::fclose(m.file);
    m.file = nullptr;
    m.ownsFile = false;
}

}  // namespace

namespace {

// A fork waits until no other thread is inside the store, so that a child
// never finds its lock held by a thread it does not have, nor the mirror's
// file in the middle of a line.
void LockForFork() { TheState().lock.lock(); }
void UnlockAfterFork() { TheState().lock.unlock(); }

}  // namespace

State& TheState() {
    // Never destroyed, so libraries logging from their own static destructors
    // still find it.
    static State* state = [] {
        auto* made = new State();
        tkx::platform::OnFork(LockForFork, UnlockAfterFork, UnlockAfterFork);
        return made;
    }();
    return *state;
}

void OpenMirror(Mirror& m) {
    CloseMirror(m);
    m.ready = true;
    const std::string where = tkx::platform::Setting("LOG");
    if (where.empty()) return;
    if (where == "stderr") {
        m.file = stderr;
        return;
    }
    // No mirror rather than failing the caller; the reason goes to stderr
    // once. A link or another user's file at the path is never written.
    std::string why;
    const int fd = tkx::platform::OpenAppendOwnFile(where, &why);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            why = "cannot use it";
            tkx::platform::CloseFile(fd);
        }
        std::string line = "quillog: TKX_LOG mirror off: \"" + where + "\": " + why + "\n";
        if (line != m.reported) std::fputs(line.c_str(), stderr);
        m.reported = std::move(line);
        return;
    }
    m.reported.clear();
    std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    m.file = f;
    m.ownsFile = true;
}

namespace {

// One line per record: "[quillog <pid>] level <l> module 0x<m> number <n>: <text>".
// The number is shown signed since callers pass negative result codes; line
// breaks inside the text are escaped so each record stays on one line.
void WriteMirror(FILE* f, const Stored& r) {
    char head[96];
    int n = std::snprintf(head, sizeof(head), "[quillog %u] level %u module 0x%04x number %d: ",
                          static_cast<unsigned>(tkx::platform::CurrentProcessId()),
                          static_cast<unsigned>(r.level), static_cast<unsigned>(r.module),
                          static_cast<int>(static_cast<int32_t>(r.number)));
    std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
    for (uint32_t i = 0; i < r.length; ++i) {
        const char c = r.text[i];
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
}

}  // namespace

const Stored* ByIndex(const State& s, int32_t index) {
    if (index >= 0) return nullptr;
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(index));
    if (back > s.kept) return nullptr;
    return &s.ring[(s.total - back) % kRingSize];
}

const Stored* BySeq(const State& s, uint64_t seq) {
    if (seq == 0 || seq > s.total || seq <= s.total - s.kept) return nullptr;
    return &s.ring[(seq - 1) % kRingSize];
}

}  // namespace tkx::quillog

using namespace tkx::quillog;

extern "C" {

int32_t TKX_CALL LOG_SetLog(uint8_t level, uint32_t module, uint32_t number, const char* text,
                            uint32_t length) {
    const uint32_t cap = length < kMaxText ? length : kMaxText;
    const uint32_t n = text != nullptr ? static_cast<uint32_t>(strnlen(text, cap)) : 0;

    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Stored& r = s.ring[s.total % kRingSize];
    r.level = level;
    r.module = module;
    r.number = number;
    r.length = n;
    if (n > 0) std::memcpy(r.text, text, n);
    r.text[n] = '\0';
    ++s.total;
    if (s.kept < kRingSize) ++s.kept;

    // Keep the motion library's version beyond the life of its banner record.
    if (module == kMotionModule && number == kVersionNumber) {
        ParseVersion(std::string_view(r.text, n), s.motionVersion);
    }

    if (!s.mirror.ready) OpenMirror(s.mirror);
    if (s.mirror.file != nullptr) WriteMirror(s.mirror.file, r);
    return 0;
}

const LogRecord* TKX_CALL LOG_GetLog(int32_t index) {
    // A per-thread copy: the caller reads it while other threads keep logging.
    thread_local LogRecord view;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const Stored* r = ByIndex(s, index);
    if (r == nullptr) return nullptr;
    std::memset(&view, 0, sizeof(view));
    view.word = (r->number & 0xFFu) | (static_cast<uint32_t>(r->level & 3u) << 14);
    view.present = 1;
    std::memcpy(view.text, r->text, r->length < sizeof(view.text) ? r->length : sizeof(view.text));
    view.module = static_cast<uint16_t>(r->module & 0xFFFFu);
    return &view;
}

int32_t TKX_CALL LOG_GetBufData(int32_t /*kind*/, void* buffer, uint32_t size, uint32_t* length) {
    if (buffer == nullptr || size < sizeof(LogBufData)) return -1;
    LogBufData data;
    std::memset(&data, 0, sizeof(data));
    std::memcpy(data.entry[0].version, kOwnVersion, sizeof(kOwnVersion));
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        std::memcpy(data.entry[1].version, s.motionVersion, sizeof(s.motionVersion));
    }
    std::memcpy(buffer, &data, sizeof(data));
    if (length != nullptr) *length = sizeof(data);
    return 0;
}

int32_t TKX_CALL LOG_ClearLog(void) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.kept = 0;
    return 0;
}

}  // extern "C"
