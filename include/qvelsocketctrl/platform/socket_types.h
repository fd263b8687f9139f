// The socket handle type of the platform layer and the Windows Sockets constants that travel
// with it: events, error codes, shutdown directions. Plain data: safe to use from any thread.
#pragma once

#include <cstdint>

#include <qvelsocketctrl/platform/types.h>

using SOCKET = std::uint32_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

// Socket events, as registered with net::SelectEvents and carried in the low 16 bits of lParam.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr WORD WSAGETSELECTEVENT(LPARAM lParam) {
  return LOWORD(static_cast<std::uintptr_t>(lParam));
}
constexpr WORD WSAGETSELECTERROR(LPARAM lParam) {
  return HIWORD(static_cast<std::uintptr_t>(lParam));
}
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
  return static_cast<LPARAM>(MAKELONG(event, error));
}

// Error codes (net::LastError and the high 16 bits of an event's lParam).
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr WORD MAKEWORD(std::uint8_t low, std::uint8_t high) {
  return static_cast<WORD>(low | (high << 8));
}
