// The client end of a station's control socket.
#include "apps/qvhub/control/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlConnection::Connect(const std::string& path, std::string* message) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    *message = fmt::format("the control socket's path {} is too long for a socket", path);
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *message = fmt::format("cannot make a socket: {}", std::strerror(errno));
    return false;
  }
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  switch (error) {
    case ENOENT:
      *message = fmt::format(
          "no station runs here: {} does not exist (is the station started, "
          "and is this its --home?)",
          path);
      break;
    case ECONNREFUSED:
      *message =
          fmt::format("no station answers on {}: the station that made it has stopped", path);
      break;
    case EACCES:
    case EPERM:
      *message = fmt::format(
          "cannot reach {}: {} (a station's control socket answers only its "
          "own user and root)",
          path, std::strerror(error));
      break;
    default:
      *message = fmt::format("cannot reach {}: {}", path, std::strerror(error));
      break;
  }
  return false;
}

bool ControlConnection::SendLine(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ControlConnection::NextLine(int stopFd, bool* stopped) {
  *stopped = false;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(watched, stopFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (stopFd >= 0 && (watched[1].revents & POLLIN)) {
      *stopped = true;
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}
