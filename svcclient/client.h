// Internals of the service client: its state, the platform calls it makes
// (replaceable by tests), the exchange and the connection ladder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"
#include "svcwire.h"

namespace tkx::svc {

// Result codes of the client.
constexpr int32_t kErrArgument = 0x1310;
constexpr int32_t kErrStampOrInstall = 0x1311;
constexpr int32_t kErrRemove = 0x1312;
constexpr int32_t kErrStart = 0x1313;
constexpr int32_t kErrStop = 0x1314;
constexpr int32_t kErrSocketLibrary = 0x1381;
constexpr int32_t kErrConnected = 0x1382;
constexpr int32_t kErrNotConnected = 0x1383;
constexpr int32_t kErrNoConnection = 0x1384;
constexpr int32_t kErrReplyMismatch = 0x1385;
constexpr int32_t kErrSend = 0x1393;
constexpr int32_t kErrRecv = 0x1394;

constexpr const char* kServiceName = "DervanServer";
constexpr const char* kPortKey = "SOFTWARE\\WOW6432Node\\DervanServer";
constexpr const char* kPortValue = "ServicePort";
constexpr const char* kExeSuffix = "\\Dervan.Server\\Debug\\DervanServer.exe";
constexpr int32_t kLowPort = 23800;

// Every system call of the client, so tests can stand in for the system.
struct Platform {
    int (*netStartup)();
    void (*netCleanup)();
    platform::TcpSocket (*connect)(long port, uint32_t timeoutMs, int* error);
    platform::NetStatus (*send)(platform::TcpSocket s, const void* data, size_t n, uint64_t deadlineMs,
                                int* error);
    platform::NetStatus (*recv)(platform::TcpSocket s, void* data, size_t n, uint64_t deadlineMs,
                                int* error, size_t* received);
    void (*close)(platform::TcpSocket s);
    int (*regOpenKey)(std::string_view path, platform::RegKey* key);
    int (*regQueryValue)(platform::RegKey key, std::string_view name, char* data, uint32_t* size);
    void (*regCloseKey)(platform::RegKey key);
    platform::ScHandle (*scOpenManager)(int* error);
    platform::ScHandle (*scOpenService)(platform::ScHandle manager, std::string_view name, int* error);
    platform::ScHandle (*scCreateService)(platform::ScHandle manager, const platform::ServiceConfig& config,
                                          int* error);
    bool (*scQueryState)(platform::ScHandle service, uint32_t* state, int* error);
    bool (*scStart)(platform::ScHandle service, int* error);
    bool (*scControlStop)(platform::ScHandle service, uint32_t* state, int* error);
    bool (*scDelete)(platform::ScHandle service, int* error);
    void (*scClose)(platform::ScHandle handle);
    std::string (*envVar)(std::string_view name);
    bool (*fileExists)(std::string_view path);
    void (*sleepMs)(uint32_t ms);
    uint64_t (*monotonicMs)();
    uint32_t (*processId)();
};

const Platform& Plat();
// Replaces the platform calls (null restores the system's). Tests only.
void SetPlatform(const Platform* platform);

struct ClientState {
    // One exchange at a time; held by start-up and exit too. Free in a forked
    // child, whose exit only lets go of its copy of the connection.
    platform::ForkFreeMutex lock;
    bool connected = false;
    uint32_t connectedBy = 0;  // the process that connected (a forked child inherits the connection)
    platform::TcpSocket socket = platform::kInvalidSocket;
    uint32_t seqNo = 1;  // never reset
    bool netStarted = false;
    std::string exePath;
    StampKey key = DefaultStampKey();
};
ClientState& State();

// Bounds, from settings.
uint32_t ReplyTimeoutMs();  // TKX_SVC_REPLY_TIMEOUT_MS, default 5000
uint32_t StateTimeoutMs();  // TKX_SVC_STATE_TIMEOUT_MS, default 10000

// Logs at level 2; module and number split from value (bits 8..23 and 0..7).
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void LogSplit(uint32_t value, const char* format, ...);

// Connection and service control; the caller holds the client lock.
int32_t ConnectServer();
// Connects again to a service that runs, installing and starting nothing
// (a detach, whose connection the service closed while it was idle).
bool ReconnectRunning();
// The port value; *isPort tells whether it was read and is a port (1..65535).
int32_t RegQueryPortValue(bool* isPort);
bool InstallServerService();
bool StartServerService();
bool StopServerService();
uint32_t QueryServerServiceState();

// The reply of an exchange; its data counts only when accepted (seq, command
// and stamp right).
struct Reply {
    Message message{};
    bool accepted = false;
};

// One request and its reply: 0 or the service's result, or a failure code.
// logConnect: log a failed reconnection (the count reads do); reconnect:
// a reset connection is made again, starting the service if need be (false:
// only a running service is connected again; otherwise the reset is a failed
// send).
int32_t Exchange(uint16_t command, const uint8_t* data, size_t size, bool withStatus, Reply* reply,
                 bool logConnect, bool reconnect = true);

}  // namespace tkx::svc
