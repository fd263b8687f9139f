// Sockets: IPv4 TCP sockets behind SOCKET handles that are never reused while the process runs,
// and their event registration (accept, read and close events posted as window messages).
// Every function is safe to call from any thread; one socket is used by one thread at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/socket_types.h>
#include <qvelsocketctrl/platform/types.h>

namespace net {

// How long a blocking connect may take before it fails with WSAETIMEDOUT.
constexpr int kConnectTimeoutMs = 20000;

struct WsaData {
  WORD wVersion = 0;      // the version granted
  WORD wHighVersion = 0;  // the highest version offered
};
// Socket library start-up: grants the requested version up to 2.2. Returns 0 (WSAEFAULT without
// data, WSAEINVAL for a version below 1.0).
int Startup(WORD requestedVersion, WsaData* data);

// A new IPv4 stream TCP socket, blocking until SelectEvents; INVALID_SOCKET on failure.
SOCKET OpenTcp();
// Dotted IPv4 text, optionally with ":port", into an address (family set, port in network order,
// 0 when absent). False for anything else.
bool ParseAddress(std::string_view text, sockaddr_in* address);
// The address as dotted text and port, "a.b.c.d:port".
std::string AddressText(const sockaddr_in& address);

// Binds (with SO_REUSEADDR, so that a server can listen again at once after a restart).
int Bind(SOCKET s, const sockaddr_in& address);
int Listen(SOCKET s, int backlog);
// Accepts one connection; the new socket inherits the listening socket's event registration.
// INVALID_SOCKET on failure (LastError says why; WSAEWOULDBLOCK when none is waiting).
SOCKET Accept(SOCKET s, sockaddr_in* peer);
// A blocking connect bounded by timeoutMs. 0 on success, SOCKET_ERROR on failure.
int Connect(SOCKET s, const sockaddr_in& address, int timeoutMs = kConnectTimeoutMs);
// Sends up to len bytes; returns the count accepted or SOCKET_ERROR (WSAEWOULDBLOCK when a
// registered socket's buffer is full). Never raises SIGPIPE.
int Send(SOCKET s, const void* data, int len);
// Sends all len bytes, waiting for buffer space for at most timeoutMs in all. Returns len, or
// SOCKET_ERROR when the socket failed or the time ran out (the count sent is then in *sent).
int SendAll(SOCKET s, const void* data, int len, int timeoutMs, int* sent = nullptr);
// Receives up to len bytes: the count, 0 when the peer closed, or SOCKET_ERROR. Re-enables the
// read event: when data is still waiting afterwards, the next read event is posted.
int Receive(SOCKET s, void* buffer, int len);
int Shutdown(SOCKET s, int how);
// Waits at most timeoutMs (0: only looks) until the socket can be read (forWrite false: data or
// its end waiting) or written (room in its buffer). 1 when it can, 0 when the time ran out,
// SOCKET_ERROR on failure. Receives nothing, so the read event's rule is untouched.
int WaitReady(SOCKET s, bool forWrite, int timeoutMs);
// Closes the socket, cancels its registration and drops its events still queued. The handle is
// never handed out again.
int Close(SOCKET s);
// Bytes waiting to be received (FIONREAD). 0 on success, SOCKET_ERROR on failure.
int BytesWaiting(SOCKET s, unsigned long* count);
// The addresses of a socket. 0 on success, SOCKET_ERROR on failure.
int LocalAddress(SOCKET s, sockaddr_in* address);
int PeerAddress(SOCKET s, sockaddr_in* address);

// Registers the socket's events (FD_READ, FD_ACCEPT, FD_CLOSE) with a window: each is posted to
// the window's thread as message msg, wParam the socket, lParam WSAMAKESELECTREPLY(event, error).
// Makes the socket non-blocking. After a read event the next one comes only after a Receive (or
// EnableReadEvent); after an accept event the next only after an Accept; a close event comes
// once, when the peer has closed and no data is left to read. events 0 cancels the registration.
// 0 on success, SOCKET_ERROR on failure (WSAEINVAL for other events or a window that does not
// exist).
int SelectEvents(SOCKET s, HWND hwnd, UINT msg, long events);
// Asks for the next read event without receiving (for a reader that paused under back-pressure).
int EnableReadEvent(SOCKET s);

// The calling thread's last socket error code (WSAE...).
int LastError();

// Sockets open now (for leak checks in tests).
std::size_t OpenSocketCount();

// ---- socket options (platform/socket_options.cpp) ----

// How a connected socket finds a peer that vanished without a word (a pulled cable, a frozen
// host, a firewall that drops its packets): TCP keep-alive probes while the link is idle, and a
// bound on how long sent data or probes may go unacknowledged. Each part is off at 0.
struct KeepAlive {
  int idleSeconds = 0;      // idle time before the first probe; 0: no probes
  int intervalSeconds = 0;  // between probes (1 to 32767 when probing)
  int probes = 0;           // unanswered probes that end the link (1 to 127 when probing)
  int userTimeoutMs = 0;    // unacknowledged time that ends the link; 0: the system's own rule

  bool operator==(const KeepAlive&) const = default;
};
// Sets the socket's keep-alive and user time-out. A link found dead fails its calls with
// WSAETIMEDOUT and its close event carries that code. 0 on success, SOCKET_ERROR on failure
// (WSAEINVAL for a value out of range).
int SetKeepAlive(SOCKET s, const KeepAlive& keepAlive);
// What the socket has now (a socket without probes reads with idle, interval and probes 0).
int GetKeepAlive(SOCKET s, KeepAlive* keepAlive);

}  // namespace net
