// Arbitrary bytes as replies to the service client, through every export.
// The first byte picks the export and whether replies are made to match the
// request (seq, command, stamp) so that their data is used; the next bytes
// set its arguments and the send and receive outcomes; the rest are replies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "client.h"
#include "tkx/morvish.h"

using namespace tkx::svc;
namespace plat = tkx::platform;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    // Byte answers 0 once the input is used up, so each stub still picks an outcome after the data
    // ends.
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// All stubs draw from g_in, so the order of the client's platform calls decides which bytes drive
// which outcome.
Input g_in;
uint8_t g_flags;
// g_request holds the last full-size message sent, so the receive stub can echo its sequence and
// command.
Message g_request;
// A fake clock: the sleep stub adds to it and the clock stub reads it, so timeouts pass without
// waiting.
uint64_t g_now;

const Platform kFuzz = {
    [] { return 0; },
    [] {},
    [](long port, uint32_t, int* error) -> plat::TcpSocket {
        *error = (g_in.Byte() & 3) == 0 ? 111 : 0;
        return (*error == 0 && port > 0) ? 7 : plat::kInvalidSocket;
    },
    [](plat::TcpSocket, const void* data, size_t n, uint64_t, int* error) {
        // The byte is also the reported error code; remainders 1 and 2 modulo 13 give Reset and
        // Failed.
        uint8_t b = g_in.Byte();
        *error = b;
        if (n == kMessageSize) std::memcpy(g_request.data(), data, n);
        if (b % 13 == 1) return plat::NetStatus::Reset;
        if (b % 13 == 2) return plat::NetStatus::Failed;
        return plat::NetStatus::Ok;
    },
    [](plat::TcpSocket, void* data, size_t n, uint64_t, int* error, size_t*) {
        *error = 0;
        // Asking for more bytes than remain reports Reset, which ends the exchange once the input
        // runs out.
        if (g_in.size < n) return plat::NetStatus::Reset;
        auto* out = static_cast<uint8_t*>(data);
        std::memcpy(out, g_in.data, n);
        g_in.data += n;
        g_in.size -= n;
        // Under flag 0x80 a full reply takes the request's sequence and command and is restamped,
        // so the client goes on to use its data.
        if ((g_flags & 0x80) && n == kMessageSize) {
            std::memcpy(out + kRepSeq, &g_request[kReqSeq], 4);
            std::memcpy(out + kRepCommand, &g_request[kReqCommand], 2);
            Message m;
            std::memcpy(m.data(), out, n);
            StampReply(m, DefaultStampKey());
            std::memcpy(out, m.data(), n);
        }
        return plat::NetStatus::Ok;
    },
    [](plat::TcpSocket) {},
    [](std::string_view, plat::RegKey* key) {
        *key = 1;
        return (g_in.Byte() & 7) == 0 ? 2 : 0;
    },
    [](plat::RegKey, std::string_view, char* data, uint32_t* size) {
        // The value is 0 to 11 input bytes plus a terminator; 234 when that exceeds the caller's
        // buffer or the input is short.
        size_t n = g_in.Byte() % 12;
        if (n + 1 > *size || g_in.size < n) return 234;
        std::memcpy(data, g_in.data, n);
        data[n] = '\0';
        g_in.data += n;
        g_in.size -= n;
        return 0;
    },
    [](plat::RegKey) {},
    [](int* error) -> plat::ScHandle {
        *error = 5;
        return (g_in.Byte() & 15) == 0 ? 0 : 1;
    },
    [](plat::ScHandle, std::string_view, int* error) -> plat::ScHandle {
        *error = 1060;
        return (g_in.Byte() & 15) == 0 ? 0 : 2;
    },
    [](plat::ScHandle, const plat::ServiceConfig&, int* error) -> plat::ScHandle {
        *error = 5;
        return (g_in.Byte() & 7) == 0 ? 0 : 3;
    },
    [](plat::ScHandle, uint32_t* state, int* error) {
        *error = 6;
        *state = g_in.Byte() % 8;
        return *state != 0;
    },
    [](plat::ScHandle, int* error) {
        *error = 5;
        return (g_in.Byte() & 3) != 0;
    },
    [](plat::ScHandle, uint32_t* state, int* error) {
        *error = 5;
        *state = 3;
        return (g_in.Byte() & 3) != 0;
    },
    [](plat::ScHandle, int* error) {
        *error = 1072;
        return (g_in.Byte() & 3) != 0;
    },
    [](plat::ScHandle) {},
    [](std::string_view) { return std::string("C:\\ProgramData"); },
    [](std::string_view) { return true; },
    [](uint32_t ms) { g_now += ms; },
    [] { return g_now; },
    [] { return 1234u; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_in = Input{data, size};
    g_flags = g_in.Byte();
    g_now = 0;
    SetPlatform(&kFuzz);
    ClientState& st = State();
    // Bit 0x40 starts the client as connected on socket 7, so the input chooses whether an export
    // must connect first.
    st.connected = (g_flags & 0x40) != 0;
    st.socket = st.connected ? 7 : plat::kInvalidSocket;
    st.netStarted = st.connected;
    st.exePath = "C:\\ProgramData\\Dervan.Server\\Debug\\DervanServer.exe";

    int32_t count = 0;
    CardInfo info{};
    uint32_t words[20] = {};
    char text[64] = {};
    // A signed byte lets card numbers go negative as well as 0 to 127.
    int32_t card = static_cast<int8_t>(g_in.Byte());
    switch (g_flags & 7) {
        case 0: VSC_Initialize(); break;
        case 1: VSC_Exit(); break;
        case 2: VSC_ReadCardCount(&count); break;
        case 3: VSC_ReadPhysicalCardCount(&count); break;
        case 4: VSC_ReadCardInfo(card, &info); break;
        case 5: VSC_ReadPhysicalCardInfo(card, &info); break;
        default: {
            // n runs 0 to 20, the size of words, and textLen -64 to 64, so negative text lengths
            // are passed too.
            int32_t n = g_in.Byte() % 21;
            int32_t textLen = static_cast<int8_t>(g_in.Byte()) % 65;
            VSC_ReadServerVersion(static_cast<uint32_t>(card) % 8, words, n, text, textLen);
            break;
        }
    }
    return 0;
}
