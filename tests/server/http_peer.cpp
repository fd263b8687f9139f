// The raw HTTP client of the tests.
#include "tests/server/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace servertest {

HttpPeer::~HttpPeer() {
  Close();
}

void HttpPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpPeer::Connect(const std::string& ip, int port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &where.sin_addr) != 1) return false;
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
}

bool HttpPeer::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpPeer::Closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
      return false;
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
    received_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<HttpAnswer> HttpPeer::Answer(std::chrono::milliseconds timeout) {
  if (!Closed(timeout) && received_.empty()) return std::nullopt;
  const std::size_t headEnd = received_.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  answer.head = received_.substr(0, headEnd);
  answer.body = received_.substr(headEnd + 4);
  const std::size_t space = answer.head.find(' ');
  if (space != std::string::npos) answer.status = std::atoi(answer.head.c_str() + space + 1);
  return answer;
}

std::optional<HttpAnswer> HttpGet(const std::string& ip, int port, const std::string& path,
                                  std::chrono::milliseconds timeout) {
  HttpPeer peer;
  if (!peer.Connect(ip, port)) return std::nullopt;
  if (!peer.Send("GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return peer.Answer(timeout);
}

}  // namespace servertest
