// The kit's one seam to the operating system. The libraries reach the system
// only through these functions; every piece of state shared between processes
// lives in the kit folder (TKX_HOME).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tkx::platform {

// ---- Settings -------------------------------------------------------------
// A setting NAME is the environment variable TKX_NAME.
std::string Setting(std::string_view name);
// An integer setting; unset, malformed or out-of-range values give def.
long SettingInt(std::string_view name, long def, long min, long max);

// The kit folder: TKX_HOME, else $XDG_RUNTIME_DIR/tkx, else $HOME/.tkx, else
// /tmp/tkx-<uid>. Created with mode 0700 on first use. Empty when it cannot be
// created or is not a private directory of this user.
std::string KitHome();
// The path KitHome names, without creating or checking anything (a cheap key
// for what a process keeps per kit folder).
std::string KitHomeName();
// A path inside the kit folder; intermediate folders are created (0700).
std::string KitPath(std::string_view relative);

// Trust of what the kit uses in its folder: the kit folder and every folder in
// it must be a folder (not a symbolic link) of this user that group and others
// cannot write, every socket a socket (not a link) of this user that group and
// others cannot write. Anything else is refused, and the refusal is said once
// on stderr ("tkx: refusing ...: <reason>").
// Creates a folder (0700) or accepts an existing trusted one (group and others
// lose read and search rights).
bool EnsureKitDir(const std::string& dir);
// The last refusal of this process, as said on stderr without "tkx: " and the
// line end ("refusing the kit folder \"...\": <reason>"); empty when none.
std::string LastKitRefusal();
// A trusted socket, in trusted folders up from the kit folder when it lies in
// it.
bool TrustedKitSocket(const std::string& path);

// ---- Time, processes, threads --------------------------------------------
void SleepMs(uint32_t ms);
uint32_t CurrentProcessId();
uint64_t MonotonicMs();

// Handlers run around every fork() of this process (pthread_atfork): prepare
// in the forking thread before the fork, parent and child in the forking
// thread of each process after it; any may be null. Prepare handlers run in
// the reverse order of their registration, the others in that order. A child
// has only the forking thread: a child handler makes free what the parent's
// other threads held. Registered for the life of the library that called it.
bool OnFork(void (*prepare)(), void (*parent)(), void (*child)());

// A mutex that a forked child finds free: a parent thread that held it at the
// fork does not live on in the child, so the child would otherwise wait for it
// forever. For locks held briefly, whose state the child rebuilds or leaves
// unread (a child's own start-up resets it). Objects of static lifetime only.
class ForkFreeMutex {
public:
    ForkFreeMutex();
    ForkFreeMutex(const ForkFreeMutex&) = delete;
    ForkFreeMutex& operator=(const ForkFreeMutex&) = delete;
    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    friend void ResetForkFreeMutexes();
    std::mutex m_;
    ForkFreeMutex* next_ = nullptr;
};

// A thread that can be started once and joined.
class Thread {
public:
    Thread();
    ~Thread();  // joins a thread that is still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool Start(std::function<void()> body);
    void Join();
    bool Running() const;
    // In a forked child, where the thread does not run: forgets it without a
    // join (Running() is false afterwards).
    void ForgetInChild();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Named mutex ----------------------------------------------------------
// Shared by every thread and process that uses the same kit folder, 32-bit and
// 64-bit alike, for any name of letters, digits, '-', '_' and '.' (such as
// "mutex" or "mailbox1"). Meant for short holds: a thread that finds it free
// takes it at once (no clock read, no process-wide lock); a waiter spins,
// sleeps until a release wakes it, and after about a millisecond joins a
// queue served in order, which newcomers do not pass, so no waiter starves.
// A waiter that gives up leaves the order of those behind it intact. A
// holder (or a queued waiter) that dies is passed over within about a
// millisecond, and so is a hold whose thread has ended (a process lives
// while any of its threads does). Not recursive: a holder that waits again
// times out.
using MutexHandle = intptr_t;  // 0: none
enum class WaitResult { Acquired, Timeout, Failed };

MutexHandle MutexCreate(std::string_view name);  // 0 on failure
WaitResult MutexWait(MutexHandle mutex, uint32_t timeoutMs);
bool MutexRelease(MutexHandle mutex);  // only by the holding thread; false when its hold was passed over
void MutexClose(MutexHandle mutex);    // a later wait on the handle fails
// Waiters in the queue (those that waited about a millisecond and more). For
// tests and diagnostics.
uint32_t MutexQueued(MutexHandle mutex);

// ---- Device access --------------------------------------------------------
// Devices of an interface class (a GUID such as "{4259F4A5-...}") are sockets
// in <kit>/dev/<GUID>/, served by the card host. Paths come back sorted.
using DeviceHandle = intptr_t;
constexpr DeviceHandle kInvalidDevice = -1;
enum class OpenError { None, AccessDenied, Other };

std::string DeviceClassDir(std::string_view interfaceClass);
std::vector<std::string> DeviceEnumerate(std::string_view interfaceClass);
DeviceHandle DeviceOpen(const std::string& path, OpenError* error);
// One I/O control request whose input and output are the same buffer. True
// when the host answered success; *returned then holds the reply's byte count.
// Every step of a request (a connect included) is bounded by
// TKX_IO_TIMEOUT_MS (default 5000), read when the device is opened. A request
// that fails on the bound leaves the process's connection to the host (and so
// its registration) in place; its late answer is dropped.
bool DeviceIoControl(DeviceHandle device, uint32_t code, void* buffer, uint32_t inSize,
                     uint32_t outSize, uint32_t* returned);
void DeviceClose(DeviceHandle device);
// Tests: bounds every later request of this process by ms instead of its
// device's bound (0 ends the override), e.g. only while a host stalls.
void DeviceOverrideTimeout(uint32_t ms);

// ---- Unix-domain sockets (shared with the card host) ----------------------
// Connect to or bind a socket path of any length (long paths go through the
// folder's descriptor). Return a descriptor, or -1 with errno set.
// nonBlocking: the descriptor is non-blocking, and a connect still in progress
// returns it (EAGAIN: the listener's queue is full).
int UnixConnect(const std::string& path, bool nonBlocking = false);
int UnixListen(const std::string& path, int backlog);
// Read or write exactly n bytes within the deadline (MonotonicMs based);
// false on timeout, error or end of stream.
bool ReadFull(int fd, void* data, size_t n, uint64_t deadlineMs);
bool WriteFull(int fd, const void* data, size_t n, uint64_t deadlineMs);

}  // namespace tkx::platform

namespace tkx::platform {

// ---- Window messages ------------------------------------------------------
// Waits for a card that keep the calling thread's user interface alive take
// one pending window message of that thread per poll and deliver it to its
// window's procedure. There is no window-message queue here: by default a
// delivery does nothing; an installed hook (an application's message step, or
// a test's) runs instead, on the waiting thread, and may call the libraries.
using MessageHook = void (*)(void* context);
void SetMessageHook(MessageHook hook, void* context);  // null: none
void DeliverOneMessage();

}  // namespace tkx::platform
