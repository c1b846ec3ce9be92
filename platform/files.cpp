// POSIX implementation of environment and file helpers.
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkx::platform {

namespace {

// Rejects names that getenv and setenv cannot take as given: empty, over 255 bytes, or holding '='
// (which would split name from value) or NUL (which would cut c_str() short).
bool ValidEnvName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        if (c == '=' || c == '\0') return false;
    }
    return true;
}

// Loops until all n bytes are out, moving p past each short write and retrying a write interrupted
// by a signal; any other write error gives false.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Creates every missing folder above path (mode 0755).
bool MakeParents(const std::string& path) {
    // Starting at 1 skips the leading slash of an absolute path; each later slash creates the
    // prefix before it, so "/a/b/c" makes "/a" then "/a/b" and never "/a/b/c" itself, with an
    // existing folder counting as success.
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') continue;
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string EnvVar(std::string_view name) {
    // An invalid name reads as unset, so callers cannot tell the two apart.
    if (!ValidEnvName(name)) return std::string();
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

bool SetEnvVar(std::string_view name, std::string_view value) {
    if (!ValidEnvName(name)) return false;
    std::string n(name);
    // An empty value removes the variable, so a variable set to the empty string cannot be made
    // here; EnvVar returns empty in both cases anyway.
    if (value.empty()) return unsetenv(n.c_str()) == 0;
    return setenv(n.c_str(), std::string(value).c_str(), 1) == 0;
}

std::string ProgramDataFolder() {
    // The variable, when set and non-empty, wins over any installed folder.
    std::string set = EnvVar("programdata");
    if (!set.empty()) return set;
    // The installed kit: relative to the folder of this library (or of the
    // program, when the platform layer is linked into it).
    // (A program started through PATH has no usable file name of its own in
    // dladdr: /proc/self/exe names it.)
    std::vector<std::string> modules;
    Dl_info info{};
    // dladdr on this function's own address names the module holding the code: the shared library,
    // or the program when linked in.
    if (dladdr(reinterpret_cast<void*>(&ProgramDataFolder), &info) != 0 && info.dli_fname != nullptr) {
        modules.emplace_back(info.dli_fname);
    }
    // Always tried after the dladdr name, for a program whose dladdr name is not a usable path.
    modules.emplace_back("/proc/self/exe");
    for (const auto& module : modules) {
        // Resolving links puts dir in the real installed folder, not in the folder of a link to
        // it.
        char* real = realpath(module.c_str(), nullptr);
        if (real == nullptr) continue;
        std::string path(real);
        std::free(real);
        std::string dir = path.substr(0, path.rfind('/'));
        // The two build-time relative paths are tried in order for each module; the first that is
        // an existing folder is returned in resolved form.
        for (const char* relative : {TKX_PROGRAMDATA_FROM_LIB, TKX_PROGRAMDATA_FROM_BIN}) {
            struct stat st {};
            std::string folder = dir + "/" + relative;
            if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                char* clean = realpath(folder.c_str(), nullptr);
                // A folder that stat saw but realpath cannot resolve is skipped for the next
                // candidate.
                if (clean == nullptr) continue;
                folder = clean;
                std::free(clean);
                return folder;
            }
        }
    }
    return std::string();
}

std::string SystemVar(std::string_view name) {
    std::string lower(name);
    // Only ASCII letters are lowered, so "ProgramData" and "PROGRAMDATA" both reach
    // ProgramDataFolder, while every other name goes to EnvVar with its case unchanged.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "programdata" ? ProgramDataFolder() : EnvVar(name);
}

std::string TranslatePath(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        // Only separators change; nothing else of a Windows path, such as a drive letter, is
        // rewritten.
        if (c == '\\') c = '/';
    }
    return out;
}

bool FileExists(std::string_view path) {
    if (path.empty()) return false;
    std::string p = TranslatePath(path);
    // An embedded NUL would make c_str() name a shorter, different path.
    if (p.find('\0') != std::string::npos) return false;
    struct stat st {};
    // lstat does not follow a final link, so a dangling symbolic link still counts as existing.
    return lstat(p.c_str(), &st) == 0;
}

namespace {

// Reads the whole of an open regular file of st.st_size bytes.
std::optional<std::string> ReadWhole(int fd, const struct stat& st) {
    // The size comes from fstat before reading: a file that shrinks meanwhile ends early and gives
    // nothing, and one that grows is read only up to the old size.
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = read(fd, data.data() + got, data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got != data.size()) return std::nullopt;
    return data;
}

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& path, size_t maxBytes) {
    std::string content, why;
    // Missing and Refused both become nothing here; the reason is dropped.
    if (ReadPrivateFileChecked(path, maxBytes, &content, &why) != PrivateFile::Read) return std::nullopt;
    return content;
}

PrivateFile ReadPrivateFileChecked(const std::string& path, size_t maxBytes, std::string* content,
                                   std::string* why) {
    std::string dummy;
    // With a local sink every branch below can write a reason without checking for null.
    if (why == nullptr) why = &dummy;
    if (path.find('\0') != std::string::npos) {
        *why = "not a file path";
        return PrivateFile::Refused;
    }
    // O_NOFOLLOW makes a link at the final component fail with ELOOP; O_NONBLOCK keeps a FIFO from
    // stalling the open; the checks below use fstat on this descriptor, so they see the very file
    // that is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // An absent file is Missing and leaves *why untouched.
        if (errno == ENOENT) return PrivateFile::Missing;
        *why = errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
        return PrivateFile::Refused;
    }
    struct stat st {};
    PrivateFile result = PrivateFile::Refused;
    char mode[8];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = "it is not owned by this user (owner " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & 0077) != 0) {
        // Eight bytes hold the at most four octal digits of a mode masked to 07777 plus the
        // terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = std::string("group or others may use it (mode ") + mode + ")";
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        *why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        std::optional<std::string> data = ReadWhole(fd, st);
        if (data) {
            if (content != nullptr) *content = std::move(*data);
            result = PrivateFile::Read;
        } else {
            *why = "cannot read it";
        }
    }
    // Every path past a successful open reaches this close.
    close(fd);
    return result;
}

std::optional<std::string> ReadTextFile(const std::string& path, size_t maxBytes) {
    // Non-blocking open: a FIFO or device named by the caller never stalls.
    int fd = open(TranslatePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> result;
    // Anything not regular, or over maxBytes, leaves result empty without reading.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes)
        result = ReadWhole(fd, st);
    close(fd);
    return result;
}

TextFileRefusal TextFileRefusalOf(const std::string& path, size_t maxBytes) {
    struct stat st {};
    // Looks at the path again with stat, following links as the open did; nothing there or no
    // access gives Unreadable.
    if (stat(TranslatePath(path).c_str(), &st) != 0) return TextFileRefusal::Unreadable;
    if (!S_ISREG(st.st_mode)) return TextFileRefusal::NotRegular;
    // A regular file within the bound gives Unreadable too, as the failure then lay in reading it.
    return static_cast<uint64_t>(st.st_size) > maxBytes ? TextFileRefusal::TooLarge : TextFileRefusal::Unreadable;
}

int OpenAppendOwnFile(const std::string& path, std::string* why) {
    std::string dummy;
    if (why == nullptr) why = &dummy;
    if (path.empty() || path.find('\0') != std::string::npos) {
        *why = "not a file path";
        return -1;
    }
    // Non-blocking, so that a FIFO planted at the path cannot hold the caller.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link" : std::string("cannot open it: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = "it is not owned by this user (owner " + std::to_string(st.st_uid) + ")";
    } else if (st.st_nlink > 1) {
        // Another name of the same file, possibly one that was never meant to
        // receive these lines, as a symbolic link could be.
        *why = "it has more than one link (" + std::to_string(st.st_nlink) + " names)";
    } else {
        // O_NONBLOCK is cleared once the file is known to be a regular file, so later writes block
        // as usual; the caller owns the returned descriptor and ends it with CloseFile.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
        *why = std::string("cannot use it: ") + std::strerror(errno);
    }
    close(fd);
    return -1;
}

void CloseFile(int fd) {
    if (fd >= 0) close(fd);
}

bool WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
    // The temporary sits beside path, so the rename stays within one file system and replaces path
    // in a single step; the pid keeps processes from sharing a temporary.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode & 0777));
    if (fd < 0) return false;
    // fchmod sets the exact permission bits, which open's mode argument would have reduced by the
    // umask.
    bool ok = fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0 && WriteAll(fd, data.data(), data.size());
    // The close always runs, and its error also counts as failure.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    // On any failure the temporary is removed and path is left as it was.
    unlink(tmp.c_str());
    return false;
}

namespace {

// Flushes the folder that holds path, so that a rename or removal in it lasts.
bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "state" gives ".", "/state" gives "/", and "data/state" gives "data".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool WriteFileDurable(const std::string& path, std::string_view data, uint32_t mode) {
    const std::string tmp = path + ".new";
    // The O_EXCL open below would fail while a leftover exists.
    unlink(tmp.c_str());  // a leftover of a writer that died
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode & 0777));
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0 && WriteAll(fd, data.data(), data.size());
    // Data reaches the disk before the rename, so path never names a file whose content is not yet
    // written.
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    // The folder is flushed after the rename so that the new name itself lasts.
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return SyncFolderOf(path);
    unlink(tmp.c_str());
    return false;
}

bool RemoveFileDurable(const std::string& path) {
    // Absence counts as removed, but the folder is still flushed, so an earlier removal also
    // lasts.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    return SyncFolderOf(path);
}

bool InstallExecutable(const std::string& source, std::string_view dest) {
    std::string target = TranslatePath(dest);
    if (target.empty() || !MakeParents(target)) return false;
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string tmp = target + ".tmp." + std::to_string(getpid());
    // Kept at 0700 while incomplete; the final 0755 is set by fchmod only after the copy.
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        ok = WriteAll(out, buf, static_cast<size_t>(r));
    }
    close(in);
    // When the temporary could not be opened there is nothing to chmod or close.
    if (out >= 0) {
        ok = fchmod(out, 0755) == 0 && ok;
        ok = (close(out) == 0) && ok;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

int HoldPresence(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // Only a regular file owned by this user is held.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    // A process that looks for holders takes the lock for a moment: wait for
    // it, within a bound.
    for (int i = 0; i < 2000; ++i) {
        // A non-blocking shared lock, which any number of holders can have at once; 2000 tries
        // with 1 ms sleeps wait about two seconds for a checker's brief exclusive lock to end.
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) return fd;
        // Any error other than contention or an interrupt gives up at once.
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        usleep(1000);
    }
    close(fd);
    return -1;
}

void ReleasePresence(int fd) {
    if (fd >= 0) close(fd);  // the lock goes with the descriptor
}

bool PresenceHeld(const std::string& path) {
    // A path that cannot be opened, including one with nothing there, counts as not held.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Held only when the exclusive lock was refused for contention; other errors count as not
    // held, and getting the lock means no process holds a shared one.
    const bool held = r != 0 && errno == EWOULDBLOCK;
    close(fd);  // an exclusive lock taken here ends with it
    return held;
}

}  // namespace tkx::platform
