/*
 * Holds a whole configuration file in memory and answers key lookups from it. Open first calls
 * Close, then reads the file through the platform helper with kMaxBytes as the cap; if that fails,
 * it asks RefusalOf why. OpenText fills the same buffer from a string. GetKeyValue scans the text
 * line by line on every call, and GetKeyInt builds on it, turning the value into a number with
 * ParseInt. Close frees the buffer but leaves the open flag as it was, so lookups after it scan
 * empty text and find nothing.
 */
#include "legacy/inifile.h"

#include <limits>

#include "files.h"

namespace tkx::legacy {

namespace {

// Why a path that could not be read was refused; looked at only after the
// read failed, to name the reason in the message.
CIniFile::Refusal RefusalOf(const char* path) {
    switch (platform::TextFileRefusalOf(path, CIniFile::kMaxBytes)) {
        case platform::TextFileRefusal::NotRegular: return CIniFile::Refusal::NotRegular;
        case platform::TextFileRefusal::TooLarge: return CIniFile::Refusal::TooLarge;
        case platform::TextFileRefusal::Unreadable: break;
    }
    return CIniFile::Refusal::Unreadable;
}

}  // namespace

bool CIniFile::Open(const char* path, Refusal* why) {
    Close();
    if (why) *why = Refusal::None;
    if (path == nullptr) {
        if (why) *why = Refusal::Unreadable;
        return false;
    }
    auto content = platform::ReadTextFile(path, kMaxBytes);
    if (!content) {
        if (why) *why = RefusalOf(path);
        return false;
    }
    text_ = std::move(*content);
    open_ = true;
    return true;
}

void CIniFile::OpenText(std::string_view text) {
    text_.assign(text);
    open_ = true;
}

void CIniFile::Close() {
    // The open flag keeps its value until the next open; the content goes.
    text_.clear();
    text_.shrink_to_fit();
}

int CIniFile::GetKeyValue(std::string_view key, std::string* value) const {
    if (!open_) return 1;
    const std::string_view all(text_);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        // A trailing carriage return is dropped, so files with CRLF line ends match; no other
        // whitespace is removed.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        const size_t eq = line.find('=');
        // The key must equal the text before the first '=' exactly, so a line "Axis1 =5" does not
        // match the key "Axis1".
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        value->assign(line.substr(eq + 1));
        return 0;
    }
    return 1;
}

int CIniFile::GetKeyInt(std::string_view key, int32_t* number) const {
    std::string value;
    if (GetKeyValue(key, &value) != 0) return 1;
    if (!value.empty()) *number = ParseInt(value);
    return 0;
}

int32_t ParseInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    // The limit is 2^31, one past the largest int32. So "-2147483648" negates to the smallest
    // int32, while "2147483648" clamps to 2147483647.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > kLimit) v = kLimit;  // saturated; the rest only keeps it there
    }
    if (negative) return static_cast<int32_t>(-v);
    return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(v);
}

}  // namespace tkx::legacy
