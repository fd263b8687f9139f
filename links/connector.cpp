// Opening a client's link.
#include "links/connector.h"

#include <arpa/inet.h>

#include <qvelsocketctrl/platform/text.h>

std::optional<OpenedLink> OpenLink(const LinkRequest& request) {
  net::WsaData granted;
  if (net::Startup(MAKEWORD(2, 0), &granted) != 0 || granted.wVersion != MAKEWORD(2, 0)) {
    return std::nullopt;
  }
  const SOCKET sock = net::OpenTcp();
  if (sock == INVALID_SOCKET) return std::nullopt;
  const auto fail = [sock]() -> std::optional<OpenedLink> {
    net::Close(sock);
    return std::nullopt;
  };
  const std::string localIp = qv::TrimBoth(request.localIp);
  sockaddr_in local{};
  if (localIp.empty() || !net::ParseAddress(localIp, &local)) return fail();
  local.sin_port = 0;  // any local port
  if (net::Bind(sock, local) != 0) return fail();
  const std::string serverIp = qv::TrimBoth(request.serverIp);
  OpenedLink opened{sock, {}};
  if (serverIp.empty() || !net::ParseAddress(serverIp, &opened.server)) return fail();
  opened.server.sin_port = htons(request.port);
  if (net::Connect(sock, opened.server, request.timeoutMs) != 0) return fail();
  // A server that vanishes without a word is found by the keep-alive and ends through the
  // link's close event.
  net::SetKeepAlive(sock, request.keepAlive);
  return opened;
}
