// Opening a client's link: a socket bound to the station's own address, connected to a server
// within a bound, with the keep-alive every link gets. The socket is then the caller's, to make
// a Connection of (whose close gate closes it).
// Safe to call from any thread; it blocks while it connects.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

struct LinkRequest {
  std::string localIp;   // the station's address (blanks at its ends ignored)
  std::string serverIp;  // the server's (likewise)
  std::uint16_t port = 0;
  int timeoutMs = net::kConnectTimeoutMs;
  net::KeepAlive keepAlive;  // a socket that refuses the options still serves as a link
};

struct OpenedLink {
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in server{};
};

// The connected socket, or nullopt when the socket library, an address, the bind or the connect
// failed (nothing is left open then).
std::optional<OpenedLink> OpenLink(const LinkRequest& request);
