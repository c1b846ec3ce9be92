// CIniFile: the reader of the legacy configuration files. A file is text of
// lines that pair a key with a value through the first "=" of the line;
// there are no sections, comments, escapes or trimming, and the first line
// of a key wins. The file is read once when it is opened (at most
// kMaxBytes); every lookup searches it from its first line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tkx::legacy {

class CIniFile {
public:
    static constexpr size_t kMaxBytes = 1u << 20;

    // Why an open failed: nothing there or no access (Unreadable), not a
    // regular file, or larger than kMaxBytes.
    enum class Refusal { None, Unreadable, NotRegular, TooLarge };

    // Opens a regular file for reading; false (open flag 0, the reason in
    // *why when given) when it cannot be opened or is larger than kMaxBytes.
    bool Open(const char* path, Refusal* why = nullptr);
    // Takes the file's content from memory (tests, fuzzing).
    void OpenText(std::string_view text);
    void Close();
    bool IsOpen() const { return open_; }

    // 0 with *value = the text after the key's "=", 1 when no line has the
    // key or the file is not open (value untouched).
    int GetKeyValue(std::string_view key, std::string* value) const;
    // 0 when found (a non-empty value is read as an integer into *number,
    // an empty one leaves it as it was), 1 when not.
    int GetKeyInt(std::string_view key, int32_t* number) const;

private:
    std::string text_;
    bool open_ = false;
};

// The integer at the start of text, read like atoi (leading blanks, a sign,
// digits up to the first other character; 0 without digits), saturating at
// the limits of a 32-bit integer instead of overflowing.
int32_t ParseInt(std::string_view text);

}  // namespace tkx::legacy
