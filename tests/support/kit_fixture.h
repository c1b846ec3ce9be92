// Test support: a private kit folder per test, and helpers to read the log.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tkx::test {

// Creates a fresh kit folder under /tmp, points TKX_HOME at it for the life of
// the object, and removes it afterwards. Each ctest case runs in its own
// process, so the environment change never meets another test.
class TempKit {
public:
    TempKit();
    ~TempKit();
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    std::string oldHome_;
    bool hadOldHome_ = false;
};

// A fixture that owns a TempKit.
class KitTest : public ::testing::Test {
protected:
    TempKit kit_;
};

// Removes a directory tree (best effort).
void RemoveTree(const std::string& path);

// A free loopback port that no other test process has chosen: ctest runs
// many cases at once, and each case's card service binds its port only when
// the case starts the kit, so two cases could otherwise pick the same port in
// that window (the later service cannot listen, or a client reaches the other
// case's service). The choice is held (an flock on a file named after the
// port in a folder of the user's under /tmp) until this process ends. 0 when
// none was found.
uint16_t ReserveFreePort();

// The directory of the running test binary, to find helper executables.
std::string SelfDir();

// A shell command line that runs a program of this build (prefixed with the
// build's emulator where one is needed, and then with the register-mutex wait
// that the README gives emulated programs, TKX_MUTEX_WAIT_MS of at least 20).
std::string ShellCommand(const std::string& exe);

// Whether this build's programs run under an emulator (qemu-i386). qemu-user
// may abort a forked child of a process with threads that starts a thread of
// its own, so tests that need such a child leave that step out there.
bool RunsEmulated();

// TKX_MUTEX_WAIT_MS for an emulated program: the README's 20, or more when
// this process is given more.
std::string EmulatedMutexWait();

// Runs a program of this build with arguments (a shell's words), env (shell
// assignments, may be empty) before it; its exit status and output (both
// streams) in *out. A program that does not end within two minutes is ended:
// status 124. -1 when it could not be run or did not exit.
int RunProgram(const std::string& exe, const std::string& args, std::string* out, const std::string& env = "");

// Starts exe with args (args[0] is the program name) as a child process and
// returns its pid (-1 on failure). On a kernel that cannot run 32-bit
// programs it runs them under qemu-i386 (with EmulatedMutexWait()), so tests
// can start helpers of either width. The child runs beforeExec first, which may only make
// async-signal-safe calls (dup2, close): the test process has threads, and a
// child that allocated after the fork could wait forever for a lock another
// thread held at the fork. Everything else is made ready before the fork.
pid_t SpawnProgram(const std::string& exe, const std::vector<std::string>& args,
                   const std::function<void()>& beforeExec = {});

// A helper program started with SpawnProgram, its stdout on a pipe to read
// line by line (or left as this process's). Killed and reaped if it still
// runs when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts exe with args (after the program name); true when it runs and,
    // with pipeOut, its stdout can be read.
    bool Start(const std::string& exe, const std::vector<std::string>& args, bool pipeOut = true);
    // The next line of its stdout with its newline ("" at the end or without a pipe).
    std::string Line();
    // Waits for it to end: its exit status, -1 when it did not exit.
    int Wait();
    // Ends it at once (SIGKILL) and reaps it.
    void Kill();
    // Its pid while it has not been waited for, else -1.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace tkx::test
