// Morvish, the service client: attaches to the local card service and reads
// the card count, the card records and the service's version from it. Loading
// the library does no work: VSC_Initialize acquires everything and VSC_Exit
// releases it.
#include "tkx/morvish.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "build_stamp.h"
#include "client.h"
#include "files.h"
#include "notes.h"
#include "platform.h"
#include "tkx/quillog.h"

namespace tkx::svc {

namespace {

#define MSG_INITIALIZE "failed to initialize Vantis_Server client\xEF\xBC\x9BVSC_Initialize\xEF\xBC\x9A{0x%x}"
#define MSG_WINSOCK                                                                           \
    "\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96winsock\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9BInitWinSock" \
    "\xEF\xBC\x9A{0x%x}"
#define MSG_EXIT "failed to exit Vantis_Server client\xEF\xBC\x9BVSC_Exit\xEF\xBC\x9A{0x%x}\xEF\xBC\x9B"
#define MSG_CONNECT_MODULE \
    "failed to connect Vantis_Server Server module \xEF\xBC\x9B" "connect\xEF\xBC\x9A{0x%x}\xEF\xBC\x9B"
#define MSG_SEND \
    "failed to send message to Vantis_Server Server module \xEF\xBC\x9Bsend\xEF\xBC\x9A{0x%x}\xEF\xBC\x9B"
#define MSG_RECV \
    "failed to recv message from Vantis_Server Server module \xEF\xBC\x9Brecv\xEF\xBC\x9A{0x%x}\xEF\xBC\x9B"

constexpr uint32_t kBannerModule = 0x1300;

// The platform's calls; a few through notes:: that say in the kit's log why
// they failed.
const Platform kSystem = {
    platform::NetStartup,     platform::NetCleanup,       platform::TcpConnect,
    platform::TcpSend,        platform::TcpRecv,          platform::TcpClose,
    notes::RegOpenKey,        platform::RegQueryValue,    platform::RegCloseKey,
    notes::ScOpenManager,     platform::ScOpenService,    notes::ScCreateService,
    notes::ScQueryState,      notes::ScStart,             platform::ScControlStop,
    platform::ScDelete,       platform::ScClose,          notes::ProgramData,
    notes::ExecutableExists,  platform::SleepMs,          platform::MonotonicMs,
    platform::CurrentProcessId,
};

const Platform* g_platform = &kSystem;

void Banner(uint32_t number, const char* text) {
    LOG_SetLog(LOG_LEVEL_BANNER, kBannerModule, number, text, static_cast<uint32_t>(std::strlen(text)));
}

void CloseSocket(ClientState& st) {
    if (st.socket != platform::kInvalidSocket) Plat().close(st.socket);
    st.socket = platform::kInvalidSocket;
}

void StopNet(ClientState& st) {
    if (st.netStarted) Plat().netCleanup();
    st.netStarted = false;
}

int32_t SendAttach(uint32_t flag) {
    uint8_t data[8];
    Put32(data, flag);
    Put32(data + 4, Plat().processId());
    Reply reply;
    // A detach never installs or starts a service (it would serve no host and
    // nobody): a reset connection is made again only to a service that runs
    // (one that closed the connection while it was idle).
    return Exchange(kCmdAttach, data, sizeof data, false, &reply, false, flag == 1);
}

// The frame of the read exports: connected first, then the arguments, then
// one exchange whose accepted reply copy() takes its data from.
template <typename Copy>
int32_t Read(bool argumentsOk, uint16_t command, uint32_t parameter, bool logConnect, Copy copy) {
    ClientState& st = State();
    std::lock_guard<platform::ForkFreeMutex> guard(st.lock);
    if (!st.connected) return kErrNotConnected;
    if (!argumentsOk) return kErrArgument;
    uint8_t param[4];
    size_t size = ParamText(parameter, param);
    bool withStatus = command == kCmdReadCardInfo || command == kCmdReadPhysicalCardInfo ||
                      command == kCmdReadServerVersion;
    Reply reply;
    int32_t r = Exchange(command, param, size, withStatus, &reply, logConnect);
    if (reply.accepted) copy(reply.message);
    return r;
}

int32_t ReadCount(uint16_t command, int32_t* count) {
    return Read(count != nullptr, command, 0, true, [&](const Message& m) {
        std::memcpy(count, &m[kRepCount], sizeof *count);
    });
}

// Card numbers above 255 have no one-byte parameter text: refused.
int32_t ReadInfo(uint16_t command, int32_t card, CardInfo* info) {
    return Read(card >= 1 && card <= 255 && info != nullptr, command, static_cast<uint32_t>(card), false,
                [&](const Message& m) { std::memcpy(info, &m[kRepCardInfo], sizeof *info); });
}

}  // namespace

const Platform& Plat() { return *g_platform; }
void SetPlatform(const Platform* platform) { g_platform = platform ? platform : &kSystem; }

ClientState& State() {
    static ClientState* state = new ClientState();
    return *state;
}

uint32_t ReplyTimeoutMs() {
    return static_cast<uint32_t>(platform::SettingInt("SVC_REPLY_TIMEOUT_MS", 5000, 1, 600000));
}

uint32_t StateTimeoutMs() {
    return static_cast<uint32_t>(platform::SettingInt("SVC_STATE_TIMEOUT_MS", 10000, 1, 600000));
}

void LogSplit(uint32_t value, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    uint32_t length = static_cast<uint32_t>(std::strlen(text));
    LOG_SetLog(LOG_LEVEL_ERROR, (value >> 8) & 0xFFFFu, value & 0xFFu, text, length);
}

int32_t Exchange(uint16_t command, const uint8_t* data, size_t size, bool withStatus, Reply* reply,
                 bool logConnect, bool reconnect) {
    ClientState& st = State();
    Message request;
    BuildRequest(request, st.seqNo, command, data, size, withStatus, st.key);
    Message& in = reply->message;
    in.fill(0);
    reply->accepted = false;
    for (int attempt = 0;; ++attempt) {
        uint64_t deadline = Plat().monotonicMs() + ReplyTimeoutMs();
        int error = 0;
        platform::NetStatus sent = Plat().send(st.socket, request.data(), request.size(), deadline, &error);
        if (sent == platform::NetStatus::Reset && !reconnect) {
            st.connected = false;
            if (ReconnectRunning()) {
                deadline = Plat().monotonicMs() + ReplyTimeoutMs();
                sent = Plat().send(st.socket, request.data(), request.size(), deadline, &error);
            }
        } else if (sent == platform::NetStatus::Reset) {
            st.connected = false;
            int32_t c = ConnectServer();
            if (c != 0) {
                if (logConnect) LogSplit(kErrNoConnection, MSG_CONNECT_MODULE, c);
                // Detached now: nothing is left for VSC_Exit to release.
                CloseSocket(st);
                StopNet(st);
                return c;
            }
            deadline = Plat().monotonicMs() + ReplyTimeoutMs();
            sent = Plat().send(st.socket, request.data(), request.size(), deadline, &error);
        }
        if (sent != platform::NetStatus::Ok) {
            LogSplit(kErrSend, MSG_SEND, error);
            return kErrSend;
        }
        ++st.seqNo;
        deadline = Plat().monotonicMs() + ReplyTimeoutMs();
        if (Plat().recv(st.socket, in.data(), in.size(), deadline, &error, nullptr) !=
            platform::NetStatus::Ok) {
            LogSplit(kErrRecv, MSG_RECV, error);
            return kErrRecv;
        }
        if (Get32(&in[kRepSeq]) == Get32(&request[kReqSeq]) && Get16(&in[kRepCommand]) == command) {
            break;
        }
        if (attempt >= 1) return kErrReplyMismatch;
    }
    if (!ReplyStampOk(in, st.key)) return kErrStampOrInstall;
    reply->accepted = true;
    return static_cast<int32_t>(Get32(&in[kRepResult]));
}

}  // namespace tkx::svc

using namespace tkx::svc;

extern "C" {

MORVISH_API int32_t TKX_CALL VSC_Initialize(void) {
    ClientState& st = State();
    std::lock_guard<tkx::platform::ForkFreeMutex> guard(st.lock);
    Banner(0, "VantisSv");
    Banner(1, "V1,0,0,1090");
    char built[64];
    std::snprintf(built, sizeof built, "%s, %s[]", tkx::BuildDate(), tkx::BuildTime());
    Banner(19, built);

    if (st.connected) {
        LogSplit(kErrConnected, MSG_INITIALIZE, kErrConnected);
        return kErrConnected;
    }
    // A key file that is there but cannot be used is no key: the client does
    // not fall back to the built-in key, it reports why and connects to nothing.
    if (std::string why; !LoadStampKey(&st.key, &why)) {
        LogSplit(kErrNoConnection, "stamp key file unusable: %s: %s", why.c_str(), StampKeyPath().c_str());
        return kErrNoConnection;
    }
    if (int error = Plat().netStartup(); error != 0) {
        LogSplit(static_cast<uint32_t>(error), MSG_WINSOCK, error);
        LogSplit(kErrSocketLibrary, MSG_INITIALIZE, kErrSocketLibrary);
        return kErrSocketLibrary;
    }
    st.netStarted = true;
    std::string programData = Plat().envVar("programdata");
    st.exePath = programData.empty() ? std::string() : programData + kExeSuffix;

    int32_t r = ConnectServer();
    st.connectedBy = Plat().processId();
    if (r == 0) r = SendAttach(1);
    if (r != 0) {
        CloseSocket(st);
        st.connected = false;
        StopNet(st);
    }
    return r;
}

MORVISH_API int32_t TKX_CALL VSC_Exit(void) {
    ClientState& st = State();
    std::lock_guard<tkx::platform::ForkFreeMutex> guard(st.lock);
    if (!st.connected) {
        LogSplit(kErrNotConnected, MSG_EXIT, kErrNotConnected);
        return kErrNotConnected;
    }
    // A forked child shares its parent's connection and attachment: it lets
    // go of its copy of the socket and tells the service nothing.
    int32_t r = st.connectedBy == Plat().processId() ? SendAttach(0) : 0;
    st.connected = false;
    CloseSocket(st);
    StopNet(st);
    return r;
}

MORVISH_API int32_t TKX_CALL VSC_ReadCardCount(int32_t* count) {
    return ReadCount(kCmdReadCardCount, count);
}

MORVISH_API int32_t TKX_CALL VSC_ReadCardInfo(int32_t card, CardInfo* info) {
    return ReadInfo(kCmdReadCardInfo, card, info);
}

MORVISH_API int32_t TKX_CALL VSC_ReadPhysicalCardCount(int32_t* count) {
    return ReadCount(kCmdReadPhysicalCardCount, count);
}

MORVISH_API int32_t TKX_CALL VSC_ReadPhysicalCardInfo(int32_t card, CardInfo* info) {
    return ReadInfo(kCmdReadPhysicalCardInfo, card, info);
}

// Copies at most 14 words and at most 40 text bytes (the reply's version
// record); words and text bytes beyond them are left as they were.
MORVISH_API int32_t TKX_CALL VSC_ReadServerVersion(uint32_t index, uint32_t* words, int32_t n, char* text,
                                                   int32_t textLen) {
    bool ok = index <= 4 && n >= 4 && words != nullptr && text != nullptr;
    return Read(ok, kCmdReadServerVersion, index, false, [&](const Message& m) {
        size_t count = static_cast<size_t>(n) < kMaxVersionWords ? static_cast<size_t>(n) : kMaxVersionWords;
        std::memcpy(words, &m[kRepVersionWords], count * 4);
        if (textLen >= 1) {
            size_t bytes = static_cast<size_t>(textLen) < kMaxVersionText ? static_cast<size_t>(textLen)
                                                                           : kMaxVersionText;
            std::memcpy(text, &m[kRepVersionText], bytes);
        }
    });
}

}  // extern "C"
