// HttpRequest and ParseRequest: one HTTP/1.x request read from the bytes a connection has
// received, within bounds that a hostile client cannot stretch: the head (request line and
// header fields) and the number of fields are bounded, so is the body, and a request that
// passes a bound is refused with its status (414, 431, 413) rather than stored. Only what the
// console needs is taken: origin-form targets, a body by Content-Length (no chunked bodies).
// Plain functions and values; safe on any thread.
#pragma once

#include <cstddef>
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
  std::string method;  // as sent (methods are case-sensitive)
  std::string path;    // the target up to '?', as sent (not decoded)
  std::string query;   // after '?', "" when none
  int minorVersion = 1;
  // Field names lower-cased, values without the blanks around them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that (lower-case) name, or null.
  const std::string* Header(std::string_view name) const;
  // Whether the client wants the connection kept after the answer.
  bool KeepAlive() const;
};

enum class ParseOutcome {
  kIncomplete,  // more bytes are needed
  kComplete,    // *request holds the request; `consumed` bytes were used
  kRefused,     // `status` and `reason` say why; the connection is answered and closed
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kIncomplete;
  std::size_t consumed = 0;
  int status = 0;
  std::string reason;
};

// Reads one request from the start of `received`.
ParseResult ParseRequest(std::string_view received, const HttpLimits& limits, HttpRequest* request);

// The reason phrase of a status code the console answers with ("Not Found").
const char* HttpReasonPhrase(int status);
