// TCP sockets on the loopback address 127.0.0.1. Errors are the platform's
// error numbers. A peer that resets or closes the connection is reported as a
// reset; no signal ever reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkx::platform {

using TcpSocket = intptr_t;
constexpr TcpSocket kInvalidSocket = -1;

enum class NetStatus { Ok, Reset, Timeout, Failed };

// Start and stop of the socket library (nothing to do on POSIX): 0 or an error.
int NetStartup();
void NetCleanup();

// The error reported for a number that is not a port (outside 1..65535): no
// socket is made for it.
int NetErrorNoPort();

// Connects to 127.0.0.1:port within timeoutMs. On failure the socket is
// closed, kInvalidSocket is returned and *error holds the reason.
TcpSocket TcpConnect(long port, uint32_t timeoutMs, int* error);
// Listens on 127.0.0.1:port (address reuse on). Port 0 picks a free port.
TcpSocket TcpListen(long port, int backlog, int* error);
// The local port of a socket, 0 when unknown.
uint16_t TcpLocalPort(TcpSocket socket);
// Waits up to timeoutMs for a connection: kInvalidSocket with *error 0 on
// timeout.
TcpSocket TcpAccept(TcpSocket listener, uint32_t timeoutMs, int* error);

// Sends all n bytes before the deadline (MonotonicMs based). Before sending,
// bytes left unread on the connection are discarded, and a peer that has
// already closed or reset the connection gives Reset without a send.
NetStatus TcpSend(TcpSocket socket, const void* data, size_t n, uint64_t deadlineMs, int* error);
// Receives exactly n bytes before the deadline, gathering pieces. A peer that
// closes first gives Reset. *received (when given) counts the bytes read.
NetStatus TcpRecv(TcpSocket socket, void* data, size_t n, uint64_t deadlineMs, int* error,
                  size_t* received = nullptr);
// Waits until the socket has bytes to read (or was closed): Ok, Timeout, or
// Failed.
NetStatus TcpWaitReadable(TcpSocket socket, uint32_t timeoutMs);

void TcpClose(TcpSocket socket);
// Closes with a reset (linger 0) instead of an orderly close.
void TcpAbort(TcpSocket socket);

// A port on 127.0.0.1 that nothing listens on now, from the range below the
// system's ephemeral ports (24000..32000), chosen at random; 0 when none found.
uint16_t TcpFindFreePort();

}  // namespace tkx::platform
