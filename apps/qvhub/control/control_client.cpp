// The client end of a station's control socket.
#include "apps/qvhub/control/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A station whose listening queue is full takes the next connection once it accepts again.
constexpr std::chrono::milliseconds kConnectRetry{20};

// The milliseconds poll waits until deadline (-1: no deadline), at least 0.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
}

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout <= ControlConnection::kNoTimeout) return std::nullopt;
  return Clock::now() + timeout;
}

bool Passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlConnection::Connect(const std::string& path, std::chrono::milliseconds timeout,
                                std::string* message) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    *message = fmt::format("the control socket's path {} is too long for a socket", path);
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    *message = fmt::format("cannot make a socket: {}", std::strerror(errno));
    return false;
  }
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const auto deadline = DeadlineAfter(timeout);
  int error = 0;
  for (;;) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    error = errno;
    if (error != EAGAIN || Passed(deadline)) break;
    std::this_thread::sleep_for(kConnectRetry);
  }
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
    case EAGAIN:
      *message = fmt::format(
          "the station on {} takes no connection within {} s (it does not accept them: "
          "stuck, or stopped with SIGSTOP; --timeout SECONDS waits longer)",
          path, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      break;
    default:
      *message = fmt::format("cannot reach {}: {}", path, std::strerror(error));
      break;
  }
  return false;
}

bool ControlConnection::SendLine(const std::string& line, std::chrono::milliseconds timeout) {
  const std::string data = line + "\n";
  const auto deadline = DeadlineAfter(timeout);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Passed(deadline)) return false;
      pollfd room{fd_, POLLOUT, 0};
      ::poll(&room, 1, PollTimeout(deadline));
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ControlConnection::Next ControlConnection::NextLine(int stopFd, std::chrono::milliseconds timeout,
                                                    std::string* line) {
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return Next::kLine;
    }
    if (Passed(deadline)) return Next::kTimedOut;
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(watched, stopFd >= 0 ? 2 : 1, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Next::kClosed;
    }
    if (ready == 0) continue;  // the deadline is looked at above
    if (stopFd >= 0 && (watched[1].revents & POLLIN)) return Next::kStopped;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Next::kClosed;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool StationAnswers(const std::string& path, std::chrono::milliseconds timeout) {
  ControlConnection connection;
  std::string message;
  if (!connection.Connect(path, timeout, &message)) return false;
  if (!connection.SendLine("status", timeout)) return false;
  std::string line;
  return connection.NextLine(-1, timeout, &line) == ControlConnection::Next::kLine;
}
