// The reasons a role could not start, found by trying its failed step again.
#include "apps/qvhub/station/role_failure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/stored_settings.h"

namespace {

constexpr int kConnectTryMs = 3000;

// An IPv4 stream socket closed when it goes out of scope.
class ProbeSocket {
 public:
  ProbeSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string SystemReason(int error) {
  return std::strerror(error);
}

bool ToAddress(const std::string& ip, int port, sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

// The system's reason why ip:port cannot be listened on; "" when it can be now.
std::string ListenError(const std::string& ip, int port) {
  sockaddr_in address;
  if (!ToAddress(ip, port, &address)) return "not a dotted IPv4 address";
  ProbeSocket probe;
  if (probe.fd() < 0) return SystemReason(errno);
  const int on = 1;
  ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the hub binds
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(probe.fd(), 1) != 0) {
    return SystemReason(errno);
  }
  return {};
}

// The system's reason why clientIp cannot link to serverIp:port; "" when it can now.
std::string ConnectError(const std::string& clientIp, const std::string& serverIp, int port) {
  sockaddr_in local;
  sockaddr_in server;
  if (!ToAddress(clientIp, 0, &local)) return "the client address is not a dotted IPv4 address";
  if (!ToAddress(serverIp, port, &server)) return "not a dotted IPv4 address";
  ProbeSocket probe;
  if (probe.fd() < 0) return SystemReason(errno);
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return "the client address " + clientIp + ": " + SystemReason(errno);
  }
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    return {};
  }
  if (errno != EINPROGRESS) return SystemReason(errno);
  pollfd waiting{probe.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, kConnectTryMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return SystemReason(ETIMEDOUT);
  int error = 0;
  socklen_t size = sizeof error;
  if (ready < 0 || ::getsockopt(probe.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return SystemReason(errno);
  }
  return error == 0 ? std::string() : SystemReason(error);
}

std::string WithReason(const std::string& what, const std::string& reason) {
  return reason.empty() ? what + " (it can be used now: tell the station to start again)"
                        : what + ": " + reason;
}

}  // namespace

std::string ServerFailureReason(const std::string& localIp, const StoredServerPorts& ports) {
  if (localIp.empty()) {
    return "no listening address is stored (SKParam localip); set it with: "
           "qvhub config server --local-ip IP";
  }
  // The first port that fails now names the reason; the plain one first, as the hub opens it.
  const int first = ports.plain ? kStationPort : ports.tlsPort;
  std::string error = ListenError(localIp, first);
  int port = first;
  if (error.empty() && ports.plain && ports.tls) {
    error = ListenError(localIp, ports.tlsPort);
    if (!error.empty()) port = ports.tlsPort;
  }
  return WithReason(fmt::format("cannot listen on {}:{}", localIp, port), error);
}

std::string ClientFailureReason(int set) {
  const StoredClientSet stored = ReadStoredClientSet(set);
  if (!stored.report.Complete()) {
    return fmt::format(
        "client parameter set {} is incomplete; set it with: qvhub config client {} "
        "--server-ip IP --back-server-ip IP --client-ip IP --name NAME",
        set, set);
  }
  const int port = ReadStoredClientLink(set).port;
  const auto link = [&](const char* which, const std::string& serverIp) {
    const std::string error = ConnectError(qv::TrimBoth(stored.values.clientIp), serverIp, port);
    return fmt::format("the {} server {}:{} ({})", which, serverIp, port,
                       error.empty() ? "it answers now" : error);
  };
  return "cannot link to " + link("main", qv::TrimBoth(stored.values.serverIp)) + " nor to " +
         link("backup", qv::TrimBoth(stored.values.backServerIp));
}
