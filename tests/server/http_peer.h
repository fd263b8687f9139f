// A raw HTTP client of a station's metrics listener, written here so that a test can send a
// request whole, in pieces, slowly, or not at all. Blocking, with time-outs.
// Belongs to the test's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace servertest {

struct HttpAnswer {
  int status = 0;    // the status code of the status line
  std::string head;  // the status line and the headers
  std::string body;
};

class HttpPeer {
 public:
  HttpPeer() = default;
  ~HttpPeer();
  HttpPeer(HttpPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool Connect(const std::string& ip, int port);
  // False when the listener has closed the connection (or the send failed).
  bool Send(const std::string& bytes);
  // The answer up to the end of the connection, nullopt when none came within the time-out.
  std::optional<HttpAnswer> Answer(std::chrono::milliseconds timeout);
  // True when the listener closed the connection within the time-out, with or without an answer.
  bool Closed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string received_;
};

// GET path, sent whole on a fresh connection; nullopt when no answer came within the time-out.
std::optional<HttpAnswer> HttpGet(const std::string& ip, int port, const std::string& path,
                                  std::chrono::milliseconds timeout);

}  // namespace servertest
