// The console's API against a station written here (ConsoleStation): the views, the guard of
// the actions and of the views away from loopback, the answer of a station that is busy, the
// event stream and the page's files with their policy. Real sockets on this run's loopback.
#include "apps/qvhub/console/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "tests/console/http_peer.h"
#include "tests/support/test_net.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// One request on a connection of its own: the status and the body.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// The data of a chunked body, as far as its chunks are whole.
std::string Dechunked(const std::string& body) {
  std::string data;
  std::size_t at = 0;
  for (;;) {
    const std::size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0 || body.size() < lineEnd + 2 + size) break;
    data += body.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  return data;
}

// The wire of the running test: its CA's client (null: plain HTTP), set by the fixture.
consoletest::TestCertificates* g_certificates = nullptr;

Answer Ask(const std::string& address, int port, const std::string& request,
           std::chrono::milliseconds within = 5000ms, const std::string& until = {}) {
  Answer answer;
  consoletest::HttpPeer peer(address, port, "",
                             g_certificates != nullptr ? g_certificates->client() : nullptr);
  if (!peer.connected()) return answer;
  peer.Send(request);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline && !peer.closed()) {
    if (!until.empty() && text.find(until) != std::string::npos) break;
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (until.empty() && headEnd != std::string::npos) {
      const std::size_t length = text.find("Content-Length: ");
      if (length != std::string::npos && length < headEnd &&
          text.size() >= headEnd + 4 + std::stoul(text.substr(length + 16))) {
        break;
      }
    }
    text = peer.Read(20ms);
  }
  if (g_certificates != nullptr) {
    EXPECT_TRUE(peer.secured());
  }
  const std::size_t headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  answer.head = text.substr(0, headEnd);
  answer.body = text.substr(headEnd + 4);
  if (answer.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    answer.body = Dechunked(answer.body);
  }
  return answer;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::string& headers = {}, const std::string& body = {}) {
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

// The id of the event stream message whose data is json, or nullopt.
std::optional<std::uint64_t> IdOf(const std::string& stream, const std::string& json) {
  const std::size_t data = stream.find("\ndata: " + json + "\n\n");
  if (data == std::string::npos) return std::nullopt;
  const std::size_t id = stream.rfind("id: ", data);
  if (id == std::string::npos) return std::nullopt;
  return std::stoull(stream.substr(id + 4, data - id - 4));
}

std::string Bearer(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\n";
}

// A station on a thread of its own that answers the console as a window thread would, and can
// be held busy.
class FakeStation : public ConsoleStation {
 public:
  explicit FakeStation(Console& console, std::vector<std::string>* record = nullptr)
      : record_(record), console_(console) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{console_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        MutexLock lock(serving_);
        if (!busy_) console_.Serve(*this);
      }
    });
  }
  ~FakeStation() override {
    stop_ = true;
    thread_.join();
  }

  // Once Hold returns the station is outside Serve, and serves nothing until Free.
  void Hold() EXCLUDES(serving_) {
    MutexLock lock(serving_);
    busy_ = true;
  }
  void Free() EXCLUDES(serving_) {
    MutexLock lock(serving_);
    busy_ = false;
  }

  ordered_json Status() override { return {{"role", "server"}, {"renders", ++statusRenders_}}; }
  ordered_json Links() override { return ordered_json::array({{{"sock", 7}}}); }
  std::string Metrics() override { return "qvhub_up 1\n"; }
  ConsoleAnswer Act(const ConsoleAction& action) override {
    if (record_ != nullptr)
      record_->push_back(action.name + " " + std::to_string(action.sock.value_or(-1)) + " " +
                         std::to_string(action.type) + " from " + action.from);
    return {200, {{"command", action.name}}};
  }

  std::atomic<int> statusRenders_{0};
  std::vector<std::string>* const record_;  // written on the station's thread

 private:
  Console& console_;
  Mutex serving_;
  bool busy_ GUARDED_BY(serving_) = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Served {
  std::unique_ptr<Console> console;
  std::unique_ptr<FakeStation> station;
  std::string address;
  int port = 0;
};

// Over the running test's wire: its certificate names the address.
Served Serve(const std::string& logical, ConsoleOptions options) {
  Served served;
  served.address = qvtest::Ip(logical);
  options.address = served.address;
  if (g_certificates != nullptr) options.tls = g_certificates->Server(served.address);
  served.console = std::make_unique<Console>(options);
  std::string message;
  EXPECT_TRUE(served.console->Start(&message)) << message;
  served.port = served.console->port();
  served.station = std::make_unique<FakeStation>(*served.console);
  return served;
}

// Every view, action and guard over plain HTTP and over TLS.
class ConsoleApi : public ::testing::TestWithParam<consoletest::Wire> {
 protected:
  ConsoleApi() {
    if (GetParam() == consoletest::Wire::kTls) g_certificates = &certificates_;
  }
  ~ConsoleApi() override { g_certificates = nullptr; }

  consoletest::TestCertificates certificates_{qvtest::Ip("127.71.0.1")};
};

TEST_P(ConsoleApi, ServesTheViewsThePageAndMetricsWithTheirPolicy) {
  Served s = Serve("127.71.1.1", ConsoleOptions{});
  const Answer status = Ask(s.address, s.port, Request("GET", "/api/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body).at("role"), "server");
  EXPECT_NE(status.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(status.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(json::parse(Ask(s.address, s.port, Request("GET", "/api/links")).body),
            (json{{"links", {{{"sock", 7}}}}}));
  const Answer metrics = Ask(s.address, s.port, Request("GET", "/metrics"));
  EXPECT_EQ(metrics.body, "qvhub_up 1\n");
  EXPECT_NE(metrics.head.find("text/plain; version=0.0.4"), std::string::npos);
  const Answer page = Ask(s.address, s.port, Request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("console.js"), std::string::npos);
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/vendor/chart.min.js")).status, 200);
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/nothing")).status, 404);
  EXPECT_EQ(Ask(s.address, s.port, Request("POST", "/api/status")).status, 405);
  // A page of another site whose name was pointed at this address is refused.
  EXPECT_EQ(Ask(s.address, s.port,
                "GET /api/status HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n")
                .status,
            421);
}

TEST_P(ConsoleApi, ActionsNeedTheTokenAndReachTheStationWithTheirAsker) {
  struct Case {
    const char* what;
    ConsoleOptions options;
    std::string request;
    int status;
  };
  ConsoleOptions withToken;
  withToken.token = kToken;
  const Case cases[] = {
      {"no token set", {}, Request("POST", "/api/actions/probe", Bearer(kToken)), 403},
      {"no token given", withToken, Request("POST", "/api/actions/probe"), 401},
      {"a wrong token", withToken,
       Request("POST", "/api/actions/probe", Bearer("0123456789abcdef0123456789abcdeX")), 401},
      {"a prefix of the token", withToken,
       Request("POST", "/api/actions/probe", Bearer(kToken.substr(0, 31))), 401},
      {"a GET", withToken, Request("GET", "/api/actions/probe", Bearer(kToken)), 405},
      {"an unknown action", withToken, Request("POST", "/api/actions/quit", Bearer(kToken)), 404},
      {"break without its socket", withToken,
       Request("POST", "/api/actions/break", Bearer(kToken), "{}"), 400},
      {"a release type out of range", withToken,
       Request("POST", "/api/actions/release", Bearer(kToken), "{\"type\":3}"), 400},
      {"a body that is not JSON", withToken,
       Request("POST", "/api/actions/probe", Bearer(kToken), "probe"), 400},
      {"the token", withToken, Request("POST", "/api/actions/probe", Bearer(kToken)), 200},
  };
  for (const Case& c : cases) {
    Served s = Serve(std::string("127.71.2.") + c.what, c.options);
    const Answer answer = Ask(s.address, s.port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    s.station.reset();  // joined: what it did can be read
  }
}

TEST_P(ConsoleApi, TheActionsCarriedOutNameTheirArgumentsAndAsker) {
  ConsoleOptions options;
  options.token = kToken;
  const std::string address = qvtest::Ip("127.71.3.1");
  options.address = address;
  if (g_certificates != nullptr) options.tls = g_certificates->Server(address);
  Console console(options);
  std::string message;
  ASSERT_TRUE(console.Start(&message)) << message;
  std::vector<std::string> acted;
  {
    FakeStation station(console, &acted);
    Ask(address, console.port(),
        Request("POST", "/api/actions/break", Bearer(kToken), "{\"sock\":42}"));
    Ask(address, console.port(),
        Request("POST", "/api/actions/release", Bearer(kToken), "{\"type\":2}"));
    Ask(address, console.port(), Request("POST", "/api/actions/probe", Bearer(kToken)));
    // Refused ones never reach the station.
    Ask(address, console.port(), Request("POST", "/api/actions/probe"));
  }
  // The station's thread has ended: what it did can be read.
  ASSERT_EQ(acted.size(), 3u);
  EXPECT_EQ(acted[0].rfind("break 42 0 from 127.0.0.1:", 0), 0u) << acted[0];
  EXPECT_EQ(acted[1].rfind("release -1 2 from 127.0.0.1:", 0), 0u) << acted[1];
  EXPECT_EQ(acted[2].rfind("probe -1 0 from 127.0.0.1:", 0), 0u) << acted[2];
}

TEST_P(ConsoleApi, ViewsThatNeedTheTokenAreRefusedWithoutIt) {
  ConsoleOptions options;
  options.viewsNeedToken = true;
  {
    Served s = Serve("127.71.4.1", options);  // and no token is set: nobody sees them
    EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/api/status", Bearer(kToken))).status, 403);
  }
  options.token = kToken;
  Served s = Serve("127.71.4.2", options);
  for (const char* path : {"/api/status", "/api/links", "/api/history", "/api/events"}) {
    const Answer refused = Ask(s.address, s.port, Request("GET", path));
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_NE(refused.head.find("WWW-Authenticate: Bearer"), std::string::npos) << path;
    EXPECT_EQ(Ask(s.address, s.port, Request("GET", path, Bearer("wrong-token-0123456789"))).status,
              401)
        << path;
  }
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/api/status", Bearer(kToken))).status, 200);
  // The page holds nothing of the station, and the metrics keep their documented contract.
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/")).status, 200);
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/metrics")).status, 200);
}

TEST_P(ConsoleApi, ABusyStationIsAnsweredWithItsLastAnswerAfterASecond) {
  Served s = Serve("127.71.5.1", ConsoleOptions{});
  s.station->Hold();
  // Nothing answered yet: the console says so rather than hang.
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/api/status")).status, 503);
  s.station->Free();
  const Answer fresh = Ask(s.address, s.port, Request("GET", "/api/status"));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_GE(json::parse(fresh.body).at("renders"), 1);
  // Held outside its work: what it rendered last is what the console has kept.
  s.station->Hold();
  const int renderedLast = s.station->statusRenders_;
  const auto start = std::chrono::steady_clock::now();
  const Answer last = Ask(s.address, s.port, Request("GET", "/api/status"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(json::parse(last.body).at("renders"), renderedLast);
  s.station->Free();
}

TEST_P(ConsoleApi, TheEventStreamBeginsWithTheKeptEventsAndFollows) {
  Served s = Serve("127.71.6.1", ConsoleOptions{});
  s.console->AddEvent(R"({"event":"status","linkStatus":3})");
  s.console->AddEvent(R"({"event":"linkinfo","text":"one"})");
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    s.console->AddEvent(R"({"event":"linkinfo","text":"two"})");
  });
  const Answer all = Ask(s.address, s.port, Request("GET", "/api/events"), 5s, "two");
  later.join();
  EXPECT_NE(all.head.find("Content-Type: text/event-stream"), std::string::npos);
  const std::optional<std::uint64_t> first =
      IdOf(all.body, "{\"event\":\"status\",\"linkStatus\":3}");
  ASSERT_TRUE(first) << all.body;
  EXPECT_EQ(IdOf(all.body, "{\"event\":\"linkinfo\",\"text\":\"one\"}"), *first + 1);
  EXPECT_EQ(IdOf(all.body, "{\"event\":\"linkinfo\",\"text\":\"two\"}"), *first + 2);
  // A reader back after a break gets only what came after the last id it saw.
  const Answer after =
      Ask(s.address, s.port,
          Request("GET", "/api/events", "Last-Event-ID: " + std::to_string(*first + 1) + "\r\n"),
          1s, "two");
  EXPECT_EQ(after.body.find("\"one\""), std::string::npos);
  EXPECT_NE(after.body.find("\"two\""), std::string::npos);
  // An event too large for a stream travels as a notice of its kind and size.
  const std::string large =
      R"({"event":"links","ts":"t","links":")" + std::string(100000, 'x') + "\"}";
  EXPECT_EQ(EventStream::Message(9, large),
            "id: 9\ndata: {\"event\":\"links\",\"ts\":\"t\",\"omittedBytes\":" +
                std::to_string(large.size()) + "}\n\n");
}

// A page that comes back to a station started again, with the last id it saw of the one before,
// gets the new station's events: their ids begin above those of every earlier start.
TEST_P(ConsoleApi, AStationStartedAgainBeginsAboveTheIdsOfTheOneBefore) {
  std::optional<std::uint64_t> lastSeen;
  {
    Served before = Serve("127.71.6.2", ConsoleOptions{});
    for (const char* text : {"one", "two", "three"})
      before.console->AddEvent(std::string(R"({"event":"linkinfo","text":")") + text + "\"}");
    const Answer seen =
        Ask(before.address, before.port, Request("GET", "/api/events"), 2s, "three");
    lastSeen = IdOf(seen.body, R"({"event":"linkinfo","text":"three"})");
    ASSERT_TRUE(lastSeen) << seen.body;
  }
  std::this_thread::sleep_for(5ms);  // a restart takes longer than this
  Served again = Serve("127.71.6.2", ConsoleOptions{});
  again.console->AddEvent(R"({"event":"status","linkStatus":3})");
  const Answer back =
      Ask(again.address, again.port,
          Request("GET", "/api/events", "Last-Event-ID: " + std::to_string(*lastSeen) + "\r\n"), 1s,
          "linkStatus");
  EXPECT_NE(back.body.find(R"({"event":"status","linkStatus":3})"), std::string::npos)
      << "the restarted station's first event was passed over: " << back.body;
}

TEST_P(ConsoleApi, AMetricsOnlyListenerServesMetricsAlone) {
  ConsoleOptions options;
  options.page = false;
  Served s = Serve("127.71.7.1", options);
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/metrics")).body, "qvhub_up 1\n");
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/")).status, 404);
  EXPECT_EQ(Ask(s.address, s.port, Request("GET", "/api/status")).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Wires, ConsoleApi,
                         ::testing::Values(consoletest::Wire::kPlain, consoletest::Wire::kTls),
                         [](const auto& info) { return consoletest::WireName(info.param); });

}  // namespace
