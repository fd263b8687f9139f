// Reading a request within bounds: what is taken, and what is refused with which status.
#include "apps/qvhub/console/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* what;
  std::string bytes;
  ParseOutcome outcome;
  int status;  // for a refusal
};

std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

TEST(HttpRequest, TakesWhatIsWholeAndRefusesWhatPassesABoundOrBreaksTheForm) {
  const HttpLimits limits;  // 8 KiB target, 16 KiB head, 64 fields, 4 KiB body
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Case cases[] = {
      {"a whole GET", get, ParseOutcome::kComplete, 0},
      {"half a head", get.substr(0, 20), ParseOutcome::kIncomplete, 0},
      {"a body still coming",
       "POST /api/actions/probe HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{}",
       ParseOutcome::kIncomplete, 0},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", ParseOutcome::kComplete, 0},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", ParseOutcome::kRefused, 400},
      {"an unknown version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", ParseOutcome::kRefused, 505},
      {"no version", "GET /\r\nHost: h\r\n\r\n", ParseOutcome::kRefused, 400},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", ParseOutcome::kRefused,
       400},
      {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
       ParseOutcome::kRefused, 400},
      {"a target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       ParseOutcome::kRefused, 414},
      {"a request line over the head's bound, unfinished", "GET /" + std::string(20000, 'a'),
       ParseOutcome::kRefused, 414},
      {"1 MiB of header fields",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           Repeat("X-Filler: " + std::string(1000, 'x') + "\r\n", 1024),
       ParseOutcome::kRefused, 431},
      {"65 small header fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Repeat("A: b\r\n", 64) + "\r\n",
       ParseOutcome::kRefused, 431},
      {"a folded header line", "GET / HTTP/1.1\r\nHost: h\r\n  folded\r\n\r\n",
       ParseOutcome::kRefused, 400},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", ParseOutcome::kRefused,
       400},
      {"a control byte in a value", "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n", ParseOutcome::kRefused,
       400},
      {"a body over 4 KiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n",
       ParseOutcome::kRefused, 413},
      {"a chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseOutcome::kRefused, 411},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       ParseOutcome::kRefused, 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       ParseOutcome::kRefused, 400},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    const ParseResult result = ParseRequest(c.bytes, limits, &request);
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    if (c.outcome == ParseOutcome::kRefused) {
      EXPECT_EQ(result.status, c.status) << c.what << ": " << result.reason;
      EXPECT_FALSE(result.reason.empty()) << c.what;
    }
  }
}

TEST(HttpRequest, ReadsTheFieldsTheBodyAndWhereTheNextRequestBegins) {
  const std::string first =
      "POST /api/actions/break?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAUTHORIZATION:  Bearer "
      "abc \r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"sock\":12}";
  const std::string second = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  HttpRequest request;
  const ParseResult result = ParseRequest("\r\n" + first + second, HttpLimits{}, &request);
  ASSERT_EQ(result.outcome, ParseOutcome::kComplete);
  EXPECT_EQ(result.consumed, first.size() + 2);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/actions/break");
  EXPECT_EQ(request.query, "x=1");
  ASSERT_NE(request.Header("authorization"), nullptr);
  EXPECT_EQ(*request.Header("authorization"), "Bearer abc");
  EXPECT_EQ(request.body, "{\"sock\":12}");
  EXPECT_FALSE(request.KeepAlive());

  HttpRequest old;
  ASSERT_EQ(ParseRequest("GET / HTTP/1.0\r\n\r\n", HttpLimits{}, &old).outcome,
            ParseOutcome::kComplete);
  EXPECT_FALSE(old.KeepAlive());
  ASSERT_EQ(ParseRequest(second, HttpLimits{}, &old).outcome, ParseOutcome::kComplete);
  EXPECT_TRUE(old.KeepAlive());
}

}  // namespace
