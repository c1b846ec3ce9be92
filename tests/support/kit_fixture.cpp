/*
 * Test helpers that give each test a private kit folder through TKX_HOME, reserve loopback ports
 * across concurrent test processes, and start build programs either through a shell (RunProgram,
 * which captures merged output) or by fork and exec (SpawnProgram). Emulated runs get a
 * TKX_MUTEX_WAIT_MS of at least 20 on both paths. ChildProcess wraps SpawnProgram, optionally
 * piping the child's stdout back, and clears its pid after Wait or Kill so a reaped child is never
 * signalled again.
 */
#include "kit_fixture.h"

#include "platform/net.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace tkx::test {

TempKit::TempKit() {
    char tmpl[] = "/tmp/tkxt-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        ADD_FAILURE() << "cannot create a temporary kit folder";
        // path_ stays empty, so the destructor removes no tree.
        return;
    }
    path_ = made;
    if (const char* old = std::getenv("TKX_HOME")) {
        hadOldHome_ = true;
        oldHome_ = old;
    }
    setenv("TKX_HOME", path_.c_str(), 1);
}

TempKit::~TempKit() {
    if (hadOldHome_) {
        setenv("TKX_HOME", oldHome_.c_str(), 1);
    } else {
        unsetenv("TKX_HOME");
    }
    // Runs after TKX_HOME is restored, so nothing later in the test points at the deleted folder.
    if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

uint16_t ReserveFreePort() {
    // One lock file for every test process of the user; a port is held by an
    // open-file lock on its byte. The file stays open for the process's life,
    // and the kernel drops the locks when the process ends.
    static const int fd = [] {
        const std::string path = "/tmp/tkxt-ports-" + std::to_string(getuid());
        return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }();
    static std::mutex lock;
    static std::set<uint16_t> mine;  // a second lock of this file's own byte would succeed
    // Without the lock file no port is reserved at all, so 0 is returned.
    if (fd < 0) return 0;
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < 100; ++i) {
        const uint16_t port = platform::TcpFindFreePort();
        if (port == 0) return 0;
        // This process already holds that byte, and relocking it through the same descriptor would
        // succeed and hand the port out twice.
        if (mine.count(port) != 0) continue;
        struct flock byte {};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        // The lock byte's offset is the port number itself, so the file never needs to hold data.
        byte.l_start = port;
        byte.l_len = 1;
        // F_OFD_SETLK does not wait; a byte held by another test process fails here, and up to 100
        // other ports are tried.
        if (fcntl(fd, F_OFD_SETLK, &byte) == 0) {
            mine.insert(port);
            return port;
        }
    }
    return 0;
}

std::string SelfDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string EmulatedMutexWait() {
    const char* v = std::getenv("TKX_MUTEX_WAIT_MS");
    const long ms = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    // A missing or non-numeric value parses as 0. For example, "50" gives "50", while "5" gives
    // "20".
    return std::to_string(ms > 20 ? ms : 20);
}

bool RunsEmulated() { return TKX_TEST_EMULATOR[0] != '\0'; }

std::string ShellCommand(const std::string& exe) {
    const std::string emulator = TKX_TEST_EMULATOR;
    return emulator.empty() ? exe : "env TKX_MUTEX_WAIT_MS=" + EmulatedMutexWait() + " " + emulator + " " + exe;
}

int RunProgram(const std::string& exe, const std::string& args, std::string* out, const std::string& env) {
    // timeout makes a hung program exit with 124. 2>&1 merges stderr into the captured output.
    const std::string cmd = env + " timeout 120 " + ShellCommand(exe) + " " + args + " 2>&1";
    out->clear();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t SpawnProgram(const std::string& exe, const std::vector<std::string>& args,
                   const std::function<void()>& beforeExec) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    // Starts at 1 because args[0] is the program name, and exe already takes that place.
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    std::vector<char*> emu;
    emu.push_back(const_cast<char*>("qemu-i386"));
    for (char* a : argv) emu.push_back(a);
    // An emulated program gets the README's register-mutex wait.
    std::vector<std::string> emuEnvStore;
    // The environment copy is built before the fork, so the child never allocates.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TKX_MUTEX_WAIT_MS=", 18) != 0) emuEnvStore.push_back(*e);
    }
    emuEnvStore.push_back("TKX_MUTEX_WAIT_MS=" + EmulatedMutexWait());
    std::vector<char*> emuEnv;
    for (auto& e : emuEnvStore) emuEnv.push_back(e.data());
    emuEnv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (beforeExec) beforeExec();
    execv(exe.c_str(), argv.data());
    // execv returns only on failure. ENOEXEC means the kernel cannot run this binary, so it is
    // retried under qemu-i386 found on PATH.
    if (errno == ENOEXEC) execvpe("qemu-i386", emu.data(), emuEnv.data());
    // _exit skips the parent's atexit handlers and stdio flushing inside the child.
    _exit(127);
}

ChildProcess::~ChildProcess() {
    Kill();
    if (out_) std::fclose(out_);
}

bool ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args, bool pipeOut) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!pipeOut) {
        pid_ = SpawnProgram(exe, argv);
        return pid_ > 0;
    }
    // Close-on-exec, so that no other child started meanwhile keeps the pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = SpawnProgram(exe, argv, [&] {
        // dup2 clears close-on-exec on fd 1, so only the child's stdout survives the exec.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
    });
    // The parent drops its write end so that fgets sees end of file once the child exits.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    if (out_ == nullptr) close(fds[0]);
    return pid_ > 0 && out_ != nullptr;
}

std::string ChildProcess::Line() {
    char line[256] = {};
    // A line longer than 255 characters comes back in pieces over several calls.
    return out_ && std::fgets(line, sizeof line, out_) ? std::string(line) : std::string();
}

int ChildProcess::Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    // Clearing the pid stops Kill from signalling an already reaped pid.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace tkx::test
