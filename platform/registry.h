// The registry stand-in: a small text file "registry" in the kit folder that
// holds keys of the local machine hive and their text values:
//
//   [SOFTWARE\WOW6432Node\DervanServer]
//   ServicePort=24000
//
// Key and value names compare without regard to ASCII case. Errors are the
// Windows numbers below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tkx::platform {

using RegKey = intptr_t;  // 0: none

constexpr int kRegOk = 0;
constexpr int kRegNotFound = 2;      // ERROR_FILE_NOT_FOUND
constexpr int kRegAccessDenied = 5;  // ERROR_ACCESS_DENIED
constexpr int kRegInvalidHandle = 6; // ERROR_INVALID_HANDLE
constexpr int kRegBadData = 13;      // ERROR_INVALID_DATA
constexpr int kRegMoreData = 234;    // ERROR_MORE_DATA

// Opens an existing key: kRegOk and *key, or an error.
int RegOpenKey(std::string_view path, RegKey* key);
// Reads a text value into data (size bytes); *size receives the bytes written
// including the terminating zero. kRegMoreData when it does not fit.
int RegQueryValue(RegKey key, std::string_view name, char* data, uint32_t* size);
void RegCloseKey(RegKey key);

// Writes a text value, creating the key. Names and values hold no line breaks
// or zero bytes; names no '=' and keys no ']'.
int RegSetValue(std::string_view path, std::string_view name, std::string_view value);
// Removes a key and its values; kRegNotFound when it was not there.
int RegDeleteKey(std::string_view path);

// Writes a value only when the key does not hold it yet (the kit folder's
// defaults); *value receives what the key holds afterwards. kRegOk, or the
// error of reading or writing the file.
int RegSetDefault(std::string_view path, std::string_view name, std::string* value);
// The registry file, and why it is not read (empty when it is read or does
// not exist).
std::string RegFilePath();
std::string RegFileProblem();

// Parses registry text and looks a value up (used by the functions above and
// by the fuzz target). True when found.
bool RegLookup(std::string_view text, std::string_view path, std::string_view name,
               std::string* value, bool* keyFound);

}  // namespace tkx::platform
