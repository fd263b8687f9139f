// Reading an HTTP/1.x request within bounds.
#include "http_request.h"

#include <algorithm>
#include <cctype>

namespace {

// RFC 9110 token characters (method and field names).
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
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

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

ParseResult Refused(int status, std::string reason) {
  ParseResult result;
  result.outcome = ParseOutcome::kRefused;
  result.status = status;
  result.reason = std::move(reason);
  return result;
}

// The request line: METHOD SP TARGET SP HTTP/1.x.
ParseResult ReadRequestLine(std::string_view line, const HttpLimits& limits, HttpRequest* request) {
  const std::size_t firstBlank = line.find(' ');
  const std::size_t lastBlank = line.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank) {
    return Refused(400, "the request line is not METHOD TARGET VERSION");
  }
  const std::string_view method = line.substr(0, firstBlank);
  const std::string_view target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  const std::string_view version = line.substr(lastBlank + 1);
  if (!IsToken(method)) return Refused(400, "the method is not a token");
  if (target.size() > limits.maxTargetBytes) return Refused(414, "the request target is too long");
  if (target.empty() || target.front() != '/' || !IsTargetText(target)) {
    return Refused(400, "the request target must be a path beginning with '/'");
  }
  if (version == "HTTP/1.1") {
    request->minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    request->minorVersion = 0;
  } else if (version.substr(0, 5) == "HTTP/") {
    return Refused(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
  } else {
    return Refused(400, "the request line does not end with an HTTP version");
  }
  request->method = std::string(method);
  const std::size_t question = target.find('?');
  request->path = std::string(target.substr(0, question));
  request->query =
      question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  return {};
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return &value;
  }
  return nullptr;
}

bool HttpRequest::KeepAlive() const {
  const std::string* connection = Header("connection");
  const std::string value = connection != nullptr ? Lower(*connection) : std::string();
  const bool saysClose = value.find("close") != std::string::npos;
  const bool saysKeep = value.find("keep-alive") != std::string::npos;
  return minorVersion >= 1 ? !saysClose : saysKeep;
}

ParseResult ParseRequest(std::string_view received, const HttpLimits& limits,
                         HttpRequest* request) {
  // Blank lines before a request are ignored (RFC 9112 2.2).
  std::size_t start = 0;
  while (start + 1 < received.size() && received[start] == '\r' && received[start + 1] == '\n')
    start += 2;
  const std::size_t headEnd = received.find("\r\n\r\n", start);
  if (headEnd == std::string_view::npos) {
    if (received.size() - start > limits.maxHeadBytes) {
      const std::size_t lineEnd = received.find("\r\n", start);
      if (lineEnd == std::string_view::npos) {
        return Refused(received.size() - start > limits.maxTargetBytes ? 414 : 431,
                       "the request line is too long");
      }
      return Refused(431, "the request's header fields are too large");
    }
    return {};
  }
  if (headEnd + 4 - start > limits.maxHeadBytes) {
    return Refused(431, "the request's header fields are too large");
  }
  *request = HttpRequest{};
  const std::string_view head = received.substr(start, headEnd - start);
  std::size_t lineEnd = head.find("\r\n");
  if (ParseResult line = ReadRequestLine(head.substr(0, lineEnd), limits, request);
      line.outcome == ParseOutcome::kRefused) {
    return line;
  }
  while (lineEnd != std::string_view::npos) {
    const std::size_t lineStart = lineEnd + 2;
    lineEnd = head.find("\r\n", lineStart);
    const std::string_view line =
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return Refused(400, "folded header lines are not accepted");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refused(400, "a header line is not NAME: VALUE");
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!IsFieldValue(value)) return Refused(400, "a header value holds a control character");
    if (request->headers.size() >= limits.maxHeaders) {
      return Refused(431, "the request has too many header fields");
    }
    request->headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  }
  if (request->minorVersion >= 1 && request->Header("host") == nullptr) {
    return Refused(400, "an HTTP/1.1 request must name its Host");
  }
  if (request->Header("transfer-encoding") != nullptr) {
    return Refused(411, "a body must come with Content-Length, not a transfer coding");
  }
  std::size_t bodyBytes = 0;
  bool lengthSeen = false;
  for (const auto& [field, value] : request->headers) {
    if (field != "content-length") continue;
    if (value.empty() || value.size() > 12 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return Refused(400, "Content-Length is not a number");
    }
    const std::size_t length = std::stoull(value);
    if (lengthSeen && length != bodyBytes) return Refused(400, "two different Content-Lengths");
    bodyBytes = length;
    lengthSeen = true;
  }
  if (bodyBytes > limits.maxBodyBytes) return Refused(413, "the request's body is too large");
  const std::size_t bodyStart = headEnd + 4;
  if (received.size() - bodyStart < bodyBytes) return {};
  request->body = std::string(received.substr(bodyStart, bodyBytes));
  ParseResult result;
  result.outcome = ParseOutcome::kComplete;
  result.consumed = bodyStart + bodyBytes;
  return result;
}

const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}
