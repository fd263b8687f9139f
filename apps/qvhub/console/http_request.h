// HttpRequest: one request as the console's HTTP server hands it to its handler, and the bounds
// of a request head that the HTTP library (libmicrohttpd: it reads, frames and bounds the bytes)
// leaves to its user: the number of header fields, the head's and the target's size, the
// target's form, the fields' text, and a body by Content-Length only and within its bound. A
// request that passes a bound is refused with its status (431, 414, 413, 411, 400).
// Plain functions and values; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpLimits {
  std::size_t maxTargetBytes = 8 * 1024;  // the request target (path and query)
  std::size_t maxHeadBytes = 16 * 1024;   // request line and header fields, with their ends
  std::size_t maxHeaders = 64;
  std::size_t maxBodyBytes = 4 * 1024;
};

struct HttpRequest {
  std::string method;   // as sent (methods are case-sensitive)
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // the target up to '?', as sent (not decoded)
  std::string query;    // after '?', "" when none
  // Field names lower-cased, values as the library trimmed them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that (lower-case) name, or null.
  const std::string* Header(std::string_view name) const;
};

struct HttpRefusal {
  int status = 400;
  std::string reason;
};

// Splits a target as sent ("/path?query") into the request's path and query.
void SetTarget(std::string_view target, HttpRequest* request);
// Whether a request whose head (headBytes long, target as sent) the library has read stays
// within limits; the refusal when not. The body is not there yet: its announced length is
// checked.
std::optional<HttpRefusal> CheckRequestHead(const HttpRequest& request, std::string_view target,
                                            std::size_t headBytes, const HttpLimits& limits);
