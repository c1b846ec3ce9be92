// Environment variables by their exact names and plain file checks. Paths
// written the Windows way (backslashes) are translated where they touch the
// file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tkx::platform {

// The environment variable of exactly this name (e.g. "programdata"); empty
// when unset.
std::string EnvVar(std::string_view name);
// Sets (or, with an empty value, removes) an environment variable of this
// process. False for a name that cannot be an environment variable.
bool SetEnvVar(std::string_view name, std::string_view value);

// The program-data folder as the system names it: the variable
// "programdata" when set; otherwise the folder where the installed kit keeps
// its card service (<prefix>/libexec/tkx/programdata, found from the place of
// the library or program running this code), when it exists; else empty.
std::string ProgramDataFolder();
// EnvVar, with "programdata" (any case) given by ProgramDataFolder().
std::string SystemVar(std::string_view name);

// Backslashes become slashes.
std::string TranslatePath(std::string_view path);

// True when the translated path names an existing file of any kind.
bool FileExists(std::string_view path);

// The content of a private file: a regular file (not a link) of this user,
// not readable or writable by group or others, of at most maxBytes bytes.
// Anything else gives nothing.
std::optional<std::string> ReadPrivateFile(const std::string& path, size_t maxBytes);
// The same for a file that may be absent: Missing when nothing is at path,
// Refused with the reason in *why when what is there is not such a file.
enum class PrivateFile { Read, Missing, Refused };
PrivateFile ReadPrivateFileChecked(const std::string& path, size_t maxBytes, std::string* content,
                                   std::string* why);

// Opens path for appending without following a symbolic link, creating it
// (mode 0600) when missing, and keeps it only when it is a regular file owned
// by this user with no other name (hard link). A descriptor, or -1 with the
// reason in *why.
int OpenAppendOwnFile(const std::string& path, std::string* why);
void CloseFile(int fd);

// The content of a regular file that the caller names (links followed), of
// at most maxBytes bytes; nothing for anything else.
std::optional<std::string> ReadTextFile(const std::string& path, size_t maxBytes);
// Why ReadTextFile refused path, looked at after it failed: nothing there or
// no access, not a regular file, or larger than maxBytes.
enum class TextFileRefusal { Unreadable, NotRegular, TooLarge };
TextFileRefusal TextFileRefusalOf(const std::string& path, size_t maxBytes);

// Writes data to path through a temporary file and a rename, with the mode
// given; false on failure.
bool WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// Writes data to path so that it survives a crash of the process or of the
// machine: through path + ".new" (which the caller keeps other writers of
// path away from), flushed to the disk, renamed over path, and the rename
// flushed too. Afterwards path holds either its old content or all of data.
// False on failure (path then keeps its old content).
bool WriteFileDurable(const std::string& path, std::string_view data, uint32_t mode);
// Removes path (absent counts as removed) and flushes its folder; false when
// something stays.
bool RemoveFileDurable(const std::string& path);

// Copies an executable file to dest (created with mode 0755, replacing what
// was there), creating missing folders (0755) of the translated dest path.
bool InstallExecutable(const std::string& source, std::string_view dest);

// A presence mark: a file that a process holds (a shared lock) for as long
// as it is there, so that other processes can tell whether any holder is
// alive; the lock ends with the holder's process, however it ends.
// HoldPresence creates the file (mode 0600, no link followed) and returns the
// descriptor that holds it, or -1; ReleasePresence gives it up. PresenceHeld
// is true while any process holds the mark at path.
int HoldPresence(const std::string& path);
void ReleasePresence(int fd);
bool PresenceHeld(const std::string& path);

}  // namespace tkx::platform
