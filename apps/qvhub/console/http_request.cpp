// The bounds of a request head that the HTTP library leaves to the console.
#include "apps/qvhub/console/http_request.h"

#include <algorithm>
#include <cctype>

namespace {

// RFC 9110 token characters (field names).
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0) return true;
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return kMarks.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Visible characters, blanks and obs-text; no control character but tab.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// A target of visible ASCII only (no blank, no control, no byte above 0x7e).
bool IsTargetText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

HttpRefusal Refused(int status, std::string reason) {
  return HttpRefusal{status, std::move(reason)};
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return &value;
  }
  return nullptr;
}

void SetTarget(std::string_view target, HttpRequest* request) {
  const std::size_t question = target.find('?');
  request->path = std::string(target.substr(0, question));
  request->query =
      question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
}

std::optional<HttpRefusal> CheckRequestHead(const HttpRequest& request, std::string_view target,
                                            std::size_t headBytes, const HttpLimits& limits) {
  if (target.size() > limits.maxTargetBytes) return Refused(414, "the request target is too long");
  if (target.empty() || target.front() != '/' || !IsTargetText(target)) {
    return Refused(400, "the request target must be a path beginning with '/'");
  }
  if (headBytes > limits.maxHeadBytes) {
    return Refused(431, "the request's header fields are too large");
  }
  if (request.headers.size() > limits.maxHeaders) {
    return Refused(431, "the request has too many header fields");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Refused(400, "a header line is not NAME: VALUE");
    if (!IsFieldValue(value)) return Refused(400, "a header value holds a control character");
  }
  if (request.version != "HTTP/1.0" && request.Header("host") == nullptr) {
    return Refused(400, "an HTTP/1.1 request must name its Host");
  }
  if (request.Header("transfer-encoding") != nullptr) {
    return Refused(411, "a body must come with Content-Length, not a transfer coding");
  }
  std::optional<std::string_view> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 12 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return Refused(400, "Content-Length is not a number");
    }
    if (length && *length != value) return Refused(400, "two different Content-Lengths");
    length = value;
  }
  if (length && std::stoull(std::string(*length)) > limits.maxBodyBytes) {
    return Refused(413, "the request's body is too large");
  }
  return std::nullopt;
}
