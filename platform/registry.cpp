// The registry stand-in: one text file in the kit folder, replaced whole
// (temporary file and rename) on every change, changes serialised by a lock
// file.
#include "registry.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "files.h"
#include "platform.h"

namespace tkx::platform {

namespace {

// Cap on the bytes read from the registry file, passed to ReadPrivateFile as its limit (1 << 20 =
// 1,048,576 bytes).
constexpr size_t kMaxFile = 1 << 20;

// One bracketed key and its name=value lines in file order; duplicate keys or names are kept as
// separate entries.
struct Entry {
    std::string key;
    std::vector<std::pair<std::string, std::string>> values;
};

// Folds only ASCII 'A'..'Z', so "Port" equals "PORT" while bytes outside that range must match
// exactly; differing lengths fail before any byte is compared.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A trailing '\r' is dropped; empty lines and lines starting with ';' or '#' are skipped; "[name]"
// opens a key, ignoring text after ']'; "name=value" splits at the first '=', so a value may hold
// '='. Value lines before any key, or without '=', are dropped. Example: "[A]\nx=1=2" gives key A
// with x set to "1=2".
std::vector<Entry> Parse(std::string_view text) {
    std::vector<Entry> keys;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            keys.push_back(Entry{std::string(line.substr(1, close - 1)), {}});
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || keys.empty()) continue;
        keys.back().values.emplace_back(std::string(line.substr(0, eq)),
                                        std::string(line.substr(eq + 1)));
    }
    return keys;
}

// Only keys and values survive a parse, so comment and skipped lines are gone once a change
// rewrites the file.
std::string Format(const std::vector<Entry>& keys) {
    std::string out;
    for (const auto& k : keys) {
        out += "[" + k.key + "]\n";
        for (const auto& v : k.values) out += v.first + "=" + v.second + "\n";
    }
    return out;
}

std::string RegistryPath() { return KitPath("registry"); }

// nullopt when the kit folder has no usable path. A missing file counts as an empty registry, so
// lookups report not found rather than access denied.
std::optional<std::string> ReadRegistry() {
    std::string path = RegistryPath();
    if (path.empty()) return std::nullopt;
    if (!FileExists(path)) return std::string();
    return ReadPrivateFile(path, kMaxFile);
}

// A line break or zero byte would break the one-entry-per-line format, and so would the caller's
// forbidden characters (']' in keys, '=' in names).
bool CleanText(std::string_view s, std::string_view forbidden) {
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == '\0' || forbidden.find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Serialises read-modify-write of the file between processes.
class FileLock {
public:
    // Polls a non-blocking flock every millisecond for up to 5000 ms. If the lock is still held
    // after that, ok() stays true and the caller proceeds unlocked. A failed open, including one
    // refused by O_NOFOLLOW on a symbolic link, leaves fd_ at -1.
    FileLock() {
        std::string path = KitPath("lock/registry.lock");
        if (!path.empty()) fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Holders keep the lock for a moment only; after a bound the change
        // goes ahead without it (the file is replaced whole).
        uint64_t deadline = MonotonicMs() + 5000;
        while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0 && MonotonicMs() < deadline) SleepMs(1);
    }
    ~FileLock() {
        // Unlocked explicitly: a child forked meanwhile shares the descriptor.
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    // False only when the lock file could not be opened, not when the wait ran out.
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A change that returns false means nothing to write: it gives kRegNotFound and leaves the file
// untouched. The lock is released only when the function returns, after WriteFileAtomic.
int Modify(const std::function<bool(std::vector<Entry>&)>& change) {
    FileLock lock;
    if (!lock.ok()) return kRegAccessDenied;
    auto text = ReadRegistry();
    if (!text) return kRegAccessDenied;
    auto keys = Parse(*text);
    if (!change(keys)) return kRegNotFound;
    return WriteFileAtomic(RegistryPath(), Format(keys), 0600) ? kRegOk : kRegAccessDenied;
}

// Each handle maps to the path it was opened with, and that path is looked up in the file again on
// every query. A handle therefore sees later changes, and a deleted key then reads as not found.
std::mutex g_handleLock;
std::map<RegKey, std::string> g_handles;
// Starts at 1 because 0 means no handle; numbers are not reused.
RegKey g_nextHandle = 1;

}  // namespace

// Every key that matches path is searched, so a name missing from the first duplicate key can
// still be found in a later one. keyFound tells a missing key apart from a missing value.
bool RegLookup(std::string_view text, std::string_view path, std::string_view name,
               std::string* value, bool* keyFound) {
    if (keyFound) *keyFound = false;
    for (const auto& k : Parse(text)) {
        if (!EqualNoCase(k.key, path)) continue;
        if (keyFound) *keyFound = true;
        for (const auto& v : k.values) {
            if (EqualNoCase(v.first, name)) {
                if (value) *value = v.second;
                return true;
            }
        }
    }
    return false;
}

int RegOpenKey(std::string_view path, RegKey* key) {
    if (key == nullptr) return kRegInvalidHandle;
    *key = 0;
    auto text = ReadRegistry();
    if (!text) return kRegAccessDenied;
    bool found = false;
    // The empty name serves only to learn whether the key exists.
    RegLookup(*text, path, std::string_view(), nullptr, &found);
    if (!found) return kRegNotFound;
    // The table lock is taken only after the file is read, so file access does not hold up other
    // threads' handle calls.
    std::lock_guard<std::mutex> guard(g_handleLock);
    *key = g_nextHandle++;
    g_handles[*key] = std::string(path);
    return kRegOk;
}

int RegQueryValue(RegKey key, std::string_view name, char* data, uint32_t* size) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        auto it = g_handles.find(key);
        if (it == g_handles.end()) return kRegInvalidHandle;
        path = it->second;
    }
    if (size == nullptr) return kRegBadData;
    auto text = ReadRegistry();
    if (!text) return kRegAccessDenied;
    std::string value;
    if (!RegLookup(*text, path, name, &value, nullptr)) return kRegNotFound;
    // The count includes the terminating zero: value "24000" needs 6 bytes. If *size is 5 or data
    // is null, *size becomes 6 and kRegMoreData returns without copying.
    uint32_t need = static_cast<uint32_t>(value.size() + 1);
    if (data == nullptr || *size < need) {
        *size = need;
        return kRegMoreData;
    }
    std::copy(value.begin(), value.end(), data);
    data[value.size()] = '\0';
    *size = need;
    return kRegOk;
}

// Closing an unknown or already closed handle does nothing.
void RegCloseKey(RegKey key) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    g_handles.erase(key);
}

int RegSetValue(std::string_view path, std::string_view name, std::string_view value) {
    // A name starting with '[', ';' or '#' would be read back as a key line or a comment, so it is
    // refused.
    if (path.empty() || name.empty() || !CleanText(path, "]") || !CleanText(name, "=") ||
        !CleanText(value, "") || std::string_view("[;#").find(name[0]) != std::string_view::npos) {
        return kRegBadData;
    }
    // Replaces the value in the first matching key, else appends the name to that key, else
    // appends a new key at the end. A key keeps the spelling it was first written with.
    return Modify([&](std::vector<Entry>& keys) {
        for (auto& k : keys) {
            if (!EqualNoCase(k.key, path)) continue;
            for (auto& v : k.values) {
                if (EqualNoCase(v.first, name)) {
                    v.second = std::string(value);
                    return true;
                }
            }
            k.values.emplace_back(std::string(name), std::string(value));
            return true;
        }
        keys.push_back(Entry{std::string(path), {{std::string(name), std::string(value)}}});
        return true;
    });
}

// When the value already exists, the change returns false, which Modify reports as kRegNotFound.
// That code is turned into kRegOk with *value set to the held value; every other result passes
// through unchanged.
int RegSetDefault(std::string_view path, std::string_view name, std::string* value) {
    if (value == nullptr || path.empty() || name.empty() || !CleanText(path, "]") || !CleanText(name, "=") ||
        !CleanText(*value, "") || std::string_view("[;#").find(name[0]) != std::string_view::npos) {
        return kRegBadData;
    }
    std::string held;
    int r = Modify([&](std::vector<Entry>& keys) {
        for (auto& k : keys) {
            if (!EqualNoCase(k.key, path)) continue;
            for (auto& v : k.values) {
                if (EqualNoCase(v.first, name)) {
                    held = v.second;
                    return false;
                }
            }
            k.values.emplace_back(std::string(name), *value);
            return true;
        }
        keys.push_back(Entry{std::string(path), {{std::string(name), *value}}});
        return true;
    });
    if (r == kRegNotFound) {  // held already: nothing written
        *value = held;
        return kRegOk;
    }
    return r;
}

std::string RegFilePath() { return RegistryPath(); }

// Empty unless ReadPrivateFileChecked reports Refused, so a missing file or a readable one gives
// an empty string.
std::string RegFileProblem() {
    std::string path = RegistryPath();
    if (path.empty()) return "no usable kit folder";
    std::string why;
    if (ReadPrivateFileChecked(path, kMaxFile, nullptr, &why) != PrivateFile::Refused) return std::string();
    return why;
}

// Removes every key matching path regardless of case, duplicates included. When none matched, the
// change returns false, so nothing is written and kRegNotFound comes back.
int RegDeleteKey(std::string_view path) {
    return Modify([&](std::vector<Entry>& keys) {
        size_t before = keys.size();
        std::erase_if(keys, [&](const Entry& k) { return EqualNoCase(k.key, path); });
        return keys.size() != before;
    });
}

}  // namespace tkx::platform
