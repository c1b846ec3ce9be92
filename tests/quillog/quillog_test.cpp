// Tests of the logging library: stored bytes, the record view, indexing and
// retention, the version table, clearing, concurrency and the TKX_LOG mirror.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kit_fixture.h"
#include "quillog/quillog_testing.h"
#include "tkx/quillog.h"

namespace {

// Fills the record with 0xAB before the call, so any field that QLT_GetRecord leaves unwritten
// shows up as a wrong value rather than a zero. It fails the test unless the call returns 0.
// Negative indexes count back from the newest record, with -1 the newest, as the tests below show.
QlWholeRecord Whole(int32_t index) {
    QlWholeRecord r;
    std::memset(&r, 0xAB, sizeof(r));
    EXPECT_EQ(QLT_GetRecord(index, &r), 0) << "index " << index;
    return r;
}

// Uses the stored length rather than a terminating NUL, so the compared text is exactly the bytes
// the record claims to hold.
std::string TextOf(const QlWholeRecord& r) { return std::string(r.text, r.length); }

// The ASSERT ends only this helper on failure, not the calling test. Module 0x1004 and level 2 are
// ordinary defaults for records whose module and level do not matter.
void Log(uint32_t number, const std::string& text, uint32_t module = 0x1004, uint8_t level = 2) {
    ASSERT_EQ(LOG_SetLog(level, module, number, text.c_str(), static_cast<uint32_t>(text.size())), 0);
}

// The 0xCD fill exposes bytes that LOG_GetBufData does not write. The reported length must equal
// the full structure size.
LogBufData BufData() {
    LogBufData data;
    std::memset(&data, 0xCD, sizeof(data));
    uint32_t length = 0;
    EXPECT_EQ(LOG_GetBufData(0, &data, sizeof(data), &length), 0);
    EXPECT_EQ(length, sizeof(LogBufData));
    return data;
}

// Entry 1 of the version table is the one that banner records of module 0x1005 with number 1
// update, as MotionVersionOutlivesItsRecord and MalformedVersionKeepsPrevious show.
std::vector<uint16_t> MotionVersion() {
    const LogBufData d = BufData();
    return {d.entry[1].version, d.entry[1].version + 4};
}

// Clearing in SetUp empties the ring for each test but does not reset the sequence counter, so
// tests measure sequence numbers from a value they read first.
class QuillogTest : public ::testing::Test {
protected:
    void SetUp() override { LOG_ClearLog(); }
};

// In the view's word, the low byte is the low byte of the number and the level sits in bits 14 and
// 15. Level 2 with number 0x12345678 gives 0x8078, level 1 with 0x100 gives 0x4000, and a banner
// leaves those bits zero. The view's module keeps only the low 16 bits, so 0x12345 becomes 0x2345.
TEST_F(QuillogTest, RecordViewLayout) {
    struct Case {
        uint8_t level;
        uint32_t module;
        uint32_t number;
        uint32_t word;
        uint16_t module16;
    };
    const Case cases[] = {
        {2, 0x1005, 0x12345678, 0x8078, 0x1005},
        {3, 0x12345, 0xFFFFFFFF, 0xC0FF, 0x2345},
        {LOG_LEVEL_BANNER, 0x1300, 19, 0x0013, 0x1300},
        {1, 0, 0x100, 0x4000, 0},
    };
    for (const Case& c : cases) {
        const std::string text = "view text";
        ASSERT_EQ(LOG_SetLog(c.level, c.module, c.number, text.c_str(), 9), 0);
        const LogRecord* v = LOG_GetLog(-1);
        ASSERT_NE(v, nullptr);
        // Copies the view once so that every check below reads the same bytes.
        const LogRecord copy = *v;
        EXPECT_EQ(copy.word, c.word) << std::hex << c.number;
        EXPECT_NE(copy.present, 0);
        EXPECT_EQ(copy.module, c.module16);
        EXPECT_EQ(std::string(copy.text, 9), text);
        // Every byte after the text must be zero, so nothing from an earlier, longer record can
        // show through.
        for (size_t i = 9; i < sizeof(copy.text); ++i) ASSERT_EQ(copy.text[i], 0) << i;
        // Whole record keeps the full number and module.
        const QlWholeRecord w = Whole(-1);
        EXPECT_EQ(w.level, c.level);
        EXPECT_EQ(w.module, c.module);
        EXPECT_EQ(w.number, c.number);
    }
}

// Text is copied as raw bytes and never treated as a format. Copying stops at whichever comes
// first, the given length or the first NUL. A null pointer with a nonzero length still succeeds
// and stores an empty record.
TEST_F(QuillogTest, TextStoredByteForByte) {
    static const char kEmbeddedNul[] = "ab\0cd";
    struct Case {
        const char* text;
        uint32_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"%s%n%d", 6, "%s%n%d"},                        // never a format
        {"Gr\xC3\xB6\xC3\x9F" "e \xC2\xB1" "5 \xC2\xB5m", 15, "Gr\xC3\xB6\xC3\x9F" "e \xC2\xB1" "5 \xC2\xB5m"},
        {"abcdef", 3, "abc"},                           // length shorter than the string
        {kEmbeddedNul, 5, "ab"},                        // never past the first NUL
        {"short", 1000, "short"},                       // length beyond the NUL
        {"", 0, ""},
        {nullptr, 10, ""},                              // null text: empty record
    };
    for (const Case& c : cases) {
        ASSERT_EQ(LOG_SetLog(2, 7, 1, c.text, c.length), 0);
        const QlWholeRecord w = Whole(-1);
        EXPECT_EQ(w.length, c.expected.size());
        EXPECT_EQ(TextOf(w), c.expected);
        // The stored text is always NUL-terminated at its length, even when the length came from
        // the caller.
        EXPECT_EQ(w.text[w.length], '\0');
        const LogRecord* v = LOG_GetLog(-1);
        ASSERT_NE(v, nullptr);
        // strnlen is bounded by the view's buffer because a long enough text fills that buffer
        // with no terminator.
        EXPECT_EQ(std::string(v->text, strnlen(v->text, sizeof(v->text))), c.expected);
    }
}

// The whole record keeps at most 255 bytes and the view shows at most the first 100. A length of
// UINT32_MAX is cut to 255 like any other length above 255.
TEST_F(QuillogTest, LongTextsTruncatedTo255) {
    std::string big(400, '\0');
    // Letters cycling from A to Z give 400 bytes with no NUL, so only the length limits the copy.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
    struct Case {
        uint32_t length;
        uint32_t stored;
    };
    const Case cases[] = {{99, 99}, {100, 100}, {255, 255}, {256, 255}, {400, 255}, {UINT32_MAX, 255}};
    for (const Case& c : cases) {
        ASSERT_EQ(LOG_SetLog(2, 1, 2, big.c_str(), c.length), 0);
        const QlWholeRecord w = Whole(-1);
        EXPECT_EQ(w.length, c.stored) << c.length;
        EXPECT_EQ(TextOf(w), big.substr(0, c.stored));
        const LogRecord* view = LOG_GetLog(-1);
        ASSERT_NE(view, nullptr);
        const LogRecord v = *view;
        const size_t shown = c.stored < 100 ? c.stored : 100;
        EXPECT_EQ(std::string(v.text, shown), big.substr(0, shown));
        // A terminator is expected only when the text is shorter than the 100-byte view. At 100
        // bytes or more, the text fills the view completely.
        if (shown < 100) {
            EXPECT_EQ(v.text[shown], '\0');
        }
    }
}

// With an empty ring even -1 is invalid. With three records, only -1 to -3 resolve. Indexes 0 and
// above, -4, -65 (past the 64 records kept in the next test) and the int32 extremes all give null
// or -1.
TEST_F(QuillogTest, IndicesOutOfRangeGiveNull) {
    QlWholeRecord w;
    EXPECT_EQ(LOG_GetLog(-1), nullptr);
    EXPECT_EQ(QLT_GetRecord(-1, &w), -1);
    for (uint32_t i = 0; i < 3; ++i) Log(i, "r" + std::to_string(i));
    for (int32_t index : {0, 1, 2, -4, -65, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(LOG_GetLog(index), nullptr) << index;
        EXPECT_EQ(QLT_GetRecord(index, &w), -1) << index;
    }
    EXPECT_EQ(QLT_GetRecord(-1, nullptr), -1);
    for (int32_t k = 1; k <= 3; ++k) {
        const LogRecord* v = LOG_GetLog(-k);
        ASSERT_NE(v, nullptr) << k;
        // The low byte of the word carries the number, so -1 must be record 2 and -3 must be
        // record 0.
        EXPECT_EQ(v->word & 0xFF, static_cast<uint32_t>(3 - k));
        EXPECT_EQ(TextOf(Whole(-k)), "r" + std::to_string(3 - k));
    }
}

// Each record raises the sequence by one. After 1000 records, -k holds number 1000 - k, sequence
// before + count is the newest and before + count - 63 is the 64th newest. Sequence before + 1 has
// been overwritten, and future sequences, 0 and a null output are refused.
TEST_F(QuillogTest, KeepsNewestRecordsAndSequence) {
    const uint64_t before = QLT_Sequence();
    const uint32_t count = 1000;
    for (uint32_t i = 0; i < count; ++i) Log(i, "n=" + std::to_string(i));
    EXPECT_EQ(QLT_Sequence(), before + count);
    for (int32_t k = 1; k <= 64; ++k) {
        const QlWholeRecord w = Whole(-k);
        ASSERT_EQ(w.number, count - static_cast<uint32_t>(k));
        ASSERT_EQ(TextOf(w), "n=" + std::to_string(w.number));
        ASSERT_NE(LOG_GetLog(-k), nullptr);
    }
    QlWholeRecord w;
    ASSERT_EQ(QLT_GetRecordBySeq(before + count, &w), 0);
    EXPECT_EQ(w.number, count - 1);
    ASSERT_EQ(QLT_GetRecordBySeq(before + count - 63, &w), 0);
    EXPECT_EQ(w.number, count - 64);
    EXPECT_EQ(QLT_GetRecordBySeq(before + 1, &w), -1);  // left the ring
    EXPECT_EQ(QLT_GetRecordBySeq(before + count + 1, &w), -1);
    EXPECT_EQ(QLT_GetRecordBySeq(0, &w), -1);
    EXPECT_EQ(QLT_GetRecordBySeq(before + count, nullptr), -1);
}

// Clearing removes the records but keeps the counter, so the next record gets seq + 1 and no
// sequence number is reused after a clear.
TEST_F(QuillogTest, ClearLogRemovesRecordsOnly) {
    Log(5, "old");
    const uint64_t seq = QLT_Sequence();
    EXPECT_EQ(LOG_ClearLog(), 0);
    QlWholeRecord w;
    EXPECT_EQ(LOG_GetLog(-1), nullptr);
    EXPECT_EQ(QLT_GetRecordBySeq(seq, &w), -1);
    EXPECT_EQ(QLT_Sequence(), seq);
    Log(6, "new");
    EXPECT_EQ(TextOf(Whole(-1)), "new");
    EXPECT_EQ(LOG_GetLog(-2), nullptr);
    EXPECT_EQ(QLT_GetRecordBySeq(seq + 1, &w), 0);
}

TEST_F(QuillogTest, MotionVersionOutlivesItsRecord) {
    Log(0, "ZTV", 0x1005, LOG_LEVEL_BANNER);
    Log(1, "V1.3.0.1430", 0x1005, LOG_LEVEL_BANNER);
    for (uint32_t i = 0; i < 600; ++i) Log(i, "filler");
    LOG_ClearLog();

    const LogBufData d = BufData();
    EXPECT_EQ(std::vector<uint16_t>(d.entry[0].version, d.entry[0].version + 4),
              (std::vector<uint16_t>{1, 0, 0, 1}));
    EXPECT_EQ(MotionVersion(), (std::vector<uint16_t>{1, 3, 0, 1430}));
    for (int e : {2, 3}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&d.entry[e]);
        for (size_t i = 0; i < sizeof(LogBufEntry); ++i) ASSERT_EQ(bytes[i], 0) << e << ":" << i;
    }
}

// 65535 is the largest field value accepted. Each rejected case breaks one rule: four
// dot-separated decimal fields after a leading V with no signs, spaces, empty fields, extra
// characters or values above 65535, plus the right module (0x1005) and number (1). Only the final
// valid banner replaces the stored version.
TEST_F(QuillogTest, MalformedVersionKeepsPrevious) {
    Log(1, "V2.7.1.65535", 0x1005, LOG_LEVEL_BANNER);
    const std::vector<uint16_t> good{2, 7, 1, 65535};
    ASSERT_EQ(MotionVersion(), good);
    struct Case {
        uint32_t module;
        uint32_t number;
        const char* text;
    };
    const Case cases[] = {
        {0x1005, 1, "V1.3.0"},           {0x1005, 1, "V1.3.0.1430x"},
        {0x1005, 1, "1.3.0.1430"},       {0x1005, 1, "V1.3.0.65536"},
        {0x1005, 1, "V1,3,0,1430"},      {0x1005, 1, "V1.3..1430"},
        {0x1005, 1, "V-1.3.0.1430"},     {0x1005, 1, "V 1.3.0.1430"},
        {0x1005, 1, "V1.3.0.0000001430"}, {0x1005, 1, "%s%s%s%s"},
        {0x1005, 1, ""},                 {0x1005, 0, "V9.9.9.9"},
        {0x1300, 1, "V9.9.9.9"},         {0x1100, 1, "V9.9.9.9"},
    };
    for (const Case& c : cases) {
        Log(c.number, c.text, c.module, LOG_LEVEL_BANNER);
        EXPECT_EQ(MotionVersion(), good) << c.text;
    }
    Log(1, "V1.0.1.1151", 0x1005, LOG_LEVEL_BANNER);
    EXPECT_EQ(MotionVersion(), (std::vector<uint16_t>{1, 0, 1, 1151}));
}

// Rejects a null buffer, a size one byte short of 176, and a null length with size 0, leaving the
// buffer untouched. A null length is allowed when the buffer is big enough. Exactly 176 bytes are
// written, and a first argument of 7 still succeeds.
TEST_F(QuillogTest, GetBufDataRejectsBadBuffers) {
    unsigned char big[200];
    std::memset(big, 0xEE, sizeof(big));
    uint32_t length = 0;
    EXPECT_NE(LOG_GetBufData(0, nullptr, 176, &length), 0);
    EXPECT_NE(LOG_GetBufData(0, big, 175, &length), 0);
    EXPECT_NE(LOG_GetBufData(0, big, 0, nullptr), 0);
    EXPECT_EQ(big[0], 0xEE);  // untouched on error
    EXPECT_EQ(LOG_GetBufData(0, big, sizeof(big), nullptr), 0);
    EXPECT_EQ(big[176], 0xEE);  // writes exactly 176 bytes
    EXPECT_EQ(LOG_GetBufData(7, big, 176, &length), 0);
    EXPECT_EQ(length, 176u);
}

// Writers log records whose text encodes their number; readers copy records
// while that happens and check each one is whole and consistent.
TEST_F(QuillogTest, ConcurrentLoggingAndReading) {
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kPerWriter = 2000;
    const uint64_t start = QLT_Sequence();
    std::vector<std::thread> threads;
    std::atomic<uint32_t> running{kWriters};
    std::atomic<uint32_t> checked{0};
    std::atomic<uint32_t> bad{0};
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([w, &running] {
            for (uint32_t i = 0; i < kPerWriter; ++i) {
                // The writer's index goes in the high 16 bits and its loop count in the low 16
                // bits. Together with module 0x1000 + w, this lets a reader tell from the number
                // alone which module and text a whole record must have.
                const uint32_t number = (w << 16) | i;
                const std::string text = "number " + std::to_string(number);
                LOG_SetLog(2, 0x1000 + w, number, text.c_str(), static_cast<uint32_t>(text.size()));
            }
            // Readers keep polling until every writer has decremented this counter.
            running.fetch_sub(1);
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (running.load() > 0) {
                for (int32_t k = 1; k <= 10; ++k) {
                    QlWholeRecord whole;
                    // A record whose text does not match its number, or whose module does not
                    // match the writer encoded in that number, counts as torn.
                    if (QLT_GetRecord(-k, &whole) == 0) {
                        const std::string expected = "number " + std::to_string(whole.number);
                        if (std::string(whole.text, whole.length) != expected ||
                            whole.module != 0x1000 + (whole.number >> 16)) {
                            bad.fetch_add(1);
                        }
                        checked.fetch_add(1);
                    }
                    const LogRecord* v = LOG_GetLog(-k);
                    if (v == nullptr) continue;
                    // The view is copied before parsing. "number " plus at most eight digits fits
                    // well inside the view's 100 bytes.
                    const LogRecord copy = *v;
                    const std::string text(copy.text, strnlen(copy.text, sizeof(copy.text)));
                    char* end = nullptr;
                    if (text.rfind("number ", 0) != 0) {
                        bad.fetch_add(1);
                        continue;
                    }
                    const unsigned long number = std::strtoul(text.c_str() + 7, &end, 10);
                    // The parse must consume the whole text, and the word's low byte and the
                    // module must agree with the parsed number.
                    if (*end != '\0' || copy.present == 0 || (copy.word & 0xFF) != (number & 0xFF) ||
                        copy.module != 0x1000 + (number >> 16)) {
                        bad.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0u);
    // No sequence increment is lost when four writers log at the same time.
    ASSERT_EQ(QLT_Sequence(), start + kWriters * kPerWriter);

    // Every writer's records that are still kept appear in its own order.
    std::vector<int64_t> last(kWriters, -1);
    uint32_t kept = 0;
    // Within each writer, the kept records must appear by sequence in strictly rising loop order.
    // At least 64 must survive the 8000 writes.
    for (uint64_t seq = start + 1; seq <= QLT_Sequence(); ++seq) {
        QlWholeRecord r;
        if (QLT_GetRecordBySeq(seq, &r) != 0) continue;
        ++kept;
        const uint32_t w = r.number >> 16;
        ASSERT_LT(w, kWriters);
        ASSERT_GT(static_cast<int64_t>(r.number & 0xFFFF), last[w]);
        last[w] = r.number & 0xFFFF;
    }
    EXPECT_GE(kept, 64u);
}

// If the file cannot be opened, nothing is streamed and the result is an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(QuillogTest, MirrorsToFileNamedByTkxLog) {
    tkx::test::TempKit kit;
    const std::string path = kit.file("mirror.log");
    setenv("TKX_LOG", path.c_str(), 1);
    // QLT_ReloadMirror returns 1 when it opened a mirror and 0 when none is open.
    ASSERT_EQ(QLT_ReloadMirror(), 1);
    Log(0xFFFFFFFF, "first %s line", 0x1005, 2);
    Log(42, "two\nlines\r", 0x1300, LOG_LEVEL_BANNER);
    // A null text is mirrored as a line that ends right after the colon.
    LOG_SetLog(3, 0, 7, nullptr, 0);

    // A path that cannot be opened gives no mirror and no failure.
    setenv("TKX_LOG", kit.file("missing/dir/x.log").c_str(), 1);
    // After a failed reload, nothing goes to the earlier file either, so only the three lines
    // above appear in it.
    EXPECT_EQ(QLT_ReloadMirror(), 0);
    Log(8, "not mirrored");
    unsetenv("TKX_LOG");
    EXPECT_EQ(QLT_ReloadMirror(), 0);

    std::istringstream lines(ReadFile(path));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 3u);
    // The number is printed as signed, so 0xFFFFFFFF shows as -1, and the module as four hex
    // digits. Newlines and carriage returns are escaped so each record stays on one line, and %s
    // is printed literally.
    const std::string suffixes[] = {
        "level 2 module 0x1005 number -1: first %s line",
        "level 32 module 0x1300 number 42: two\\nlines\\r",
        "level 3 module 0x0000 number 7: ",
    };
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].rfind("[quillog ", 0), 0u) << got[i];
        ASSERT_GE(got[i].size(), suffixes[i].size());
        EXPECT_EQ(got[i].substr(got[i].size() - suffixes[i].size()), suffixes[i]);
    }
}

TEST_F(QuillogTest, MirrorsToStderr) {
    // The value "stderr" selects standard error instead of a file path.
    setenv("TKX_LOG", "stderr", 1);
    ASSERT_EQ(QLT_ReloadMirror(), 1);
    testing::internal::CaptureStderr();
    Log(9, "to stderr", 0x1100, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("TKX_LOG");
    // Unsetting and reloading stops later tests from writing to stderr.
    QLT_ReloadMirror();
    EXPECT_NE(err.find("level 2 module 0x1100 number 9: to stderr\n"), std::string::npos) << err;
}

// The mirror appends only to a regular file of this user, reached without a
// link and with no other name: a link (symbolic or hard) planted at the path, another user's file, a folder or a FIFO
// get no line, and stderr says once why the mirror is off.
TEST_F(QuillogTest, MirrorRefusesLinksAndFilesOfOthers) {
    tkx::test::TempKit kit;
    const std::string victim = kit.file("victim.txt");
    {
        std::ofstream(victim) << "kept\n";
    }
    const std::string link = kit.file("link.log");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string hard = kit.file("hard.log");
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);  // another name of the victim
    const std::string dangling = kit.file("dangling.log");
    ASSERT_EQ(symlink(kit.file("created-through-link.log").c_str(), dangling.c_str()), 0);
    const std::string foreign = kit.file("foreign.log");
    {
        std::ofstream(foreign) << "";
    }
    // Only root can chown the file to uid 65534, so the foreign-owner case is added only then.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);  // another user's file
    }
    const std::string fifo = kit.file("fifo.log");
    // A FIFO with no reader must be refused at once rather than blocking the open.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {link, "it is a symbolic link"},
        {hard, "it has more than one link (2 names)"},
        {dangling, "it is a symbolic link"},
        {kit.path(), "cannot open it: Is a directory"},
        {fifo, "cannot open it"},  // no reader: refused at once, never blocks
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (root) all.push_back({foreign, "it is not owned by this user (owner 65534)"});
    for (const Case& c : all) {
        SCOPED_TRACE(c.path);
        setenv("TKX_LOG", c.path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(QLT_ReloadMirror(), 0);
        Log(5, "secret");
        Log(6, "secret");
        // A second reload with the same reason must not print the message again. The checks below
        // require that the message starts stderr and appears only once.
        EXPECT_EQ(QLT_ReloadMirror(), 0);  // same reason again: not repeated
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string expected = "quillog: TKX_LOG mirror off: \"" + c.path + "\": " + c.why;
        EXPECT_EQ(err.find(expected), 0u) << err;
        EXPECT_EQ(err.find("quillog:", 1), std::string::npos) << err;
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    }
    unsetenv("TKX_LOG");
    QLT_ReloadMirror();
    // Neither the linked target nor the foreign file gained a line, and the dangling link did not
    // create its target.
    EXPECT_EQ(ReadFile(victim), "kept\n");
    EXPECT_EQ(ReadFile(foreign), "");
    struct stat st {};
    EXPECT_NE(lstat(kit.file("created-through-link.log").c_str(), &st), 0);

    // A missing file is created for this user only; an own file is appended to.
    const std::string fresh = kit.file("fresh.log");
    setenv("TKX_LOG", fresh.c_str(), 1);
    ASSERT_EQ(QLT_ReloadMirror(), 1);
    Log(7, "mirrored");
    unsetenv("TKX_LOG");
    QLT_ReloadMirror();
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    // A newly created mirror file has exactly mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(fresh).find("number 7: mirrored"), std::string::npos);
}

}  // namespace
