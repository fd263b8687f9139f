// The console's HTTP server under clients that are slow, silent, greedy or gone: each costs a
// bounded buffer and gets a clear refusal, and none delays another client or the stop. Real
// sockets on this run's own loopback addresses.
#include "apps/qvhub/console/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
using Clock = std::chrono::steady_clock;

using consoletest::Get;
using consoletest::Wire;

// The client of the wire the running test is on (null: plain TCP), set by the fixture.
SSL_CTX* g_wireClient = nullptr;

// A client socket that speaks raw bytes over the running test's wire.
class Peer : public consoletest::HttpPeer {
 public:
  Peer(const std::string& address, int port, const std::string& from = {})
      : HttpPeer(address, port, from, g_wireClient) {}
};

HttpResponse Text(const std::string& body) {
  HttpResponse response;
  response.contentType = "text/plain";
  response.body = body;
  return response;
}

// A server whose handler answers /hello at once, defers /later, streams /stream; over TLS with
// a certificate of the test's CA when the test's wire is TLS.
class HttpServerFixture : public ::testing::Test {
 protected:
  explicit HttpServerFixture(Wire wire) : wire_(wire) {
    g_wireClient = wire == Wire::kTls ? certificates_.client() : nullptr;
  }
  ~HttpServerFixture() override { g_wireClient = nullptr; }

  void Serve(HttpServer::Limits limits = {}) {
    server_ = std::make_unique<HttpServer>(limits);
    if (wire_ == Wire::kTls) server_->UseTls(certificates_.server());
    std::string message;
    ASSERT_TRUE(server_->Start(
        address_, 0,
        [this](HttpServer::ConnectionId id, const HttpRequest& request, const std::string&) {
          if (request.path == "/hello") {
            server_->Respond(id, Text("hello " + request.query));
          } else if (request.path.rfind("/echo", 0) == 0) {
            const std::string* authorization = request.Header("authorization");
            server_->Respond(
                id, Text(request.method + " " + request.path + " ?" + request.query + " [" +
                         (authorization ? *authorization : "-") + "] " + request.body));
          } else if (request.path == "/big") {
            server_->Respond(id, Text(std::string(8 << 20, 'b')));
          } else if (request.path == "/later") {
            server_->Defer(id, 300ms, Text("fallback"));
            MutexLock lock(deferredMutex_);
            deferred_.push_back(id);
          } else if (request.path == "/stream") {
            HttpResponse head;
            head.contentType = "text/event-stream";
            if (!server_->OpenStream(id, head, "first\n")) {
              HttpResponse busy = Text("busy");
              busy.status = 503;
              server_->Respond(id, busy);
            }
          } else {
            HttpResponse missing = Text("missing");
            missing.status = 404;
            server_->Respond(id, missing);
          }
        },
        "the test", &message))
        << message;
  }
  int port() const { return server_->port(); }

  const Wire wire_;
  const std::string address_ = qvtest::Ip("127.70.1.1");
  consoletest::TestCertificates certificates_{address_};
  std::unique_ptr<HttpServer> server_;
  // The deferred requests, oldest first (the server's thread adds them).
  std::vector<HttpServer::ConnectionId> Deferred() EXCLUDES(deferredMutex_) {
    MutexLock lock(deferredMutex_);
    return deferred_;
  }

  Mutex deferredMutex_;
  std::vector<HttpServer::ConnectionId> deferred_ GUARDED_BY(deferredMutex_);
};

// Every bound, over plain HTTP and over TLS.
class HttpServerTest : public HttpServerFixture, public ::testing::WithParamInterface<Wire> {
 protected:
  HttpServerTest() : HttpServerFixture(GetParam()) {}
};

TEST_P(HttpServerTest, AnswersKeptAliveAndPipelinedRequestsInOrder) {
  Serve();
  Peer peer(address_, port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.Send(Get("/hello?1") + Get("/hello?2") + Get("/nothing")));
  const std::string answers = peer.Read(5s, "missing");
  const std::size_t one = answers.find("hello 1"), two = answers.find("hello 2");
  const std::size_t three = answers.find("404 Not Found");
  EXPECT_NE(one, std::string::npos);
  EXPECT_NE(two, std::string::npos);
  EXPECT_NE(three, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_FALSE(peer.closed());
}

TEST_P(HttpServerTest, SlowAndSilentClientsNeverDelayAnother) {
  Serve();
  // Half requests that stop, and clients that send a byte now and then, from two addresses
  // (each within the bound of one address).
  std::vector<std::unique_ptr<Peer>> idle;
  const std::string slow[] = {qvtest::Ip("127.70.1.4"), qvtest::Ip("127.70.1.5")};
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<Peer>(address_, port(), slow[i % 2]));
    ASSERT_TRUE(idle.back()->Send(i % 2 == 0 ? "GET /hello HTTP/1.1\r\nHo" : "G"));
  }
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    Peer peer(address_, port());
    ASSERT_TRUE(peer.Send(Get("/hello?now")));
    EXPECT_EQ(peer.Status(), 200);
    // Far below the 5 s a silent connection may stay: nothing waited for the silent ones.
    EXPECT_LT(Clock::now() - start, 1s);
    for (int i = 0; i < 60; i += 7)
      idle[i]->Send("x");
  }
}

TEST_P(HttpServerTest, RefusesWhatPassesABoundOrBreaksTheForm) {
  Serve();  // 8 KiB target, 16 KiB head, 64 fields, 4 KiB body
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
      out += text;
    return out;
  };
  const Case cases[] = {
      {"a whole GET", Get("/hello"), 200},
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"an unknown version", "GET /hello HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414},
      {"a request line past the library's memory, unfinished", "GET /" + std::string(40000, 'a'),
       414},
      {"header fields over 16 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           repeat("X-Filler: " + std::string(100, 'x') + "\r\n", 170) + "\r\n",
       431},
      {"1 MiB of header fields",
       "GET / HTTP/1.1\r\nHost: h\r\n" +
           repeat("X-Filler: " + std::string(1000, 'x') + "\r\n", 1024),
       431},
      {"65 small header fields", "GET / HTTP/1.1\r\nHost: h\r\n" + repeat("A: b\r\n", 64) + "\r\n",
       431},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"a control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", 400},
      {"a body over 4 KiB", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", 413},
      {"a chunked body", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       400},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
  };
  for (const Case& c : cases) {
    Peer peer(address_, port());
    peer.Send(c.bytes);
    EXPECT_EQ(peer.Status(), c.status) << c.what;
    if (c.status >= 400) {
      // A refusal is said, and the connection ends with it: nothing of the request is kept.
      peer.Read(3s);
      EXPECT_TRUE(peer.closed()) << c.what;
    }
  }
  EXPECT_GE(server_->GetCounts().refused, 5u);  // the bounds the library leaves to the console
}

TEST_P(HttpServerTest, HandsOnTheTargetAsSentTheFieldsAndTheBody) {
  Serve();
  Peer peer(address_, port());
  peer.Send(
      "\r\nPOST /echo%2Fa?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAUTHORIZATION:  Bearer "
      "abc \r\nContent-Length: 11\r\n\r\n{\"sock\":12}" +
      Get("/hello?next"));
  const std::string answers = peer.Read(5s, "hello next");
  EXPECT_NE(answers.find("POST /echo%2Fa ?x=1&y=%20 [Bearer abc] {\"sock\":12}"), std::string::npos)
      << answers;
  EXPECT_NE(answers.find("hello next"), std::string::npos);
  EXPECT_FALSE(peer.closed());
}

TEST_P(HttpServerTest, ASilentConnectionOrAHalfRequestEndsAtTheIdleTime) {
  HttpServer::Limits limits;
  limits.idleTimeout = 1s;
  Serve(limits);
  Peer half(address_, port());
  half.Send("GET /hello HTTP/1.1\r\nHost: h\r\n");  // and nothing more
  Peer silent(address_, port());
  Peer kept(address_, port());
  kept.Send(Get("/hello?kept"));
  EXPECT_EQ(kept.Status(), 200);
  const auto start = Clock::now();
  for (Peer* peer : {&half, &silent, &kept}) {
    peer->Read(4s);
    EXPECT_TRUE(peer->closed());
  }
  EXPECT_LT(Clock::now() - start, 3500ms);
  for (int i = 0; i < 100 && server_->GetCounts().connections > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->GetCounts().connections, 0u);
}

// A client that sends a byte now and then is never silent for the idle time, yet its request
// must be whole within the request time; a kept-alive client's time begins again after each
// answer.
TEST_P(HttpServerTest, ARequestThatTricklesInEndsAtTheRequestTime) {
  HttpServer::Limits limits;
  limits.requestTime = 1500ms;
  Serve(limits);
  Peer trickling(address_, port());
  Peer kept(address_, port());
  const std::string request =
      "GET /hello?late HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  const auto start = Clock::now();
  std::size_t sent = 0;
  auto trickledUntil = Clock::now();
  // A byte of the trickling request, and a whole request of the kept-alive client, every 200 ms
  // for more than twice the request time.
  while (Clock::now() - start < 4s) {
    if (!trickling.closed() && sent < request.size()) {
      trickling.Send(request.substr(sent++, 1));
      trickledUntil = Clock::now();
    }
    kept.Forget();
    ASSERT_TRUE(kept.Send(Get("/hello?kept")));
    EXPECT_EQ(kept.Status(), 200);
    ASSERT_FALSE(kept.closed()) << "a kept-alive client whose requests are whole was closed";
    if (!trickling.closed()) {
      EXPECT_EQ(trickling.Read(200ms).find("200 OK"), std::string::npos);
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(trickling.closed()) << "still open after " << sent << " bytes";
  EXPECT_LT(trickledUntil - start, 2500ms);
}

TEST_P(HttpServerTest, ConnectionsPastTheirBoundsWaitOrAreClosedAndStreamsAreAnswered503) {
  HttpServer::Limits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerAddress = 3;
  limits.maxStreams = 2;
  Serve(limits);
  const std::string from = qvtest::Ip("127.70.1.2"), other = qvtest::Ip("127.70.1.3");
  std::vector<std::unique_ptr<Peer>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Peer>(address_, port(), from));
    streams.back()->Send(Get("/stream"));
    EXPECT_NE(streams.back()->Read(5s, "first").find("first"), std::string::npos);
  }
  auto third = std::make_unique<Peer>(address_, port(), from);
  third->Send(Get("/stream"));
  EXPECT_EQ(third->Status(), 503);
  // A fourth from the same address is one too many for it: closed at once, nothing said.
  Peer greedy(address_, port(), from);
  greedy.Send(Get("/hello"));
  greedy.Read(2s);
  EXPECT_TRUE(greedy.closed());
  EXPECT_EQ(greedy.Status(100ms), 0);
  Peer fourth(address_, port(), other);
  fourth.Send(Get("/hello"));
  EXPECT_EQ(fourth.Status(), 200);
  // Four are open (two streams, the third kept alive, the fourth): the fifth waits in the
  // listening queue, costing the server nothing, until one of them ends.
  Peer fifth(address_, port(), other);
  fifth.Send(Get("/hello?fifth"));
  EXPECT_EQ(fifth.Read(1s).find("hello fifth"), std::string::npos);
  third.reset();
  EXPECT_NE(fifth.Read(5s, "hello fifth").find("hello fifth"), std::string::npos);
}

TEST_P(HttpServerTest, AStreamThatIsNeverReadIsDroppedAtItsBacklog) {
  HttpServer::Limits limits;
  limits.streamBacklogBytes = 256 * 1024;
  limits.writeStall = 1s;
  Serve(limits);
  Peer reader(address_, port());
  reader.Send(Get("/stream"));
  EXPECT_NE(reader.Read(5s, "first").find("first"), std::string::npos);
  Peer sleeper(address_, port());  // never reads a byte after its request
  sleeper.Send(Get("/stream"));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && server_->GetCounts().streams < 2; ++i)
      std::this_thread::sleep_for(10ms);
    return server_->GetCounts().streams == 2;
  }());
  // 32 MiB published at a pace a reader keeps up with (more than the kernel holds for the
  // sleeper): the reader stays, the sleeper's backlog passes its bound.
  const std::string chunk(16 * 1024, 'e');
  std::atomic<bool> publishing{true};
  std::size_t readerGot = 0;
  std::thread drain([&] {
    while (publishing)
      readerGot = reader.Read(20ms).size();
  });
  for (int i = 0; i < 2048 && server_->GetCounts().streamsDropped == 0; ++i) {
    server_->Publish(chunk);
    std::this_thread::sleep_for(500us);
  }
  for (int i = 0; i < 300 && server_->GetCounts().streamsDropped == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // Nothing more is kept for the sleeper; its connection ends at the write stall at the latest.
  sleeper.Read(4s);
  EXPECT_TRUE(sleeper.closed());
  publishing = false;
  drain.join();
  const HttpServer::Counts counts = server_->GetCounts();
  EXPECT_EQ(counts.streamsDropped, 1u);
  EXPECT_EQ(counts.streams, 1u);
  EXPECT_GT(readerGot, 0u);
  EXPECT_FALSE(reader.closed());
}

TEST_P(HttpServerTest, AQuietStreamGetsAHeartbeatAndOutlivesTheWriteStall) {
  HttpServer::Limits limits;
  limits.heartbeat = 1500ms;
  limits.writeStall = 1s;
  limits.idleTimeout = 1s;
  Serve(limits);
  Peer reader(address_, port());
  reader.Send(Get("/stream"));
  EXPECT_NE(reader.Read(5s, "first").find("first"), std::string::npos);
  // Quiet for longer than the write stall and the idle time: a reader that takes what comes
  // keeps its stream, one comment each heartbeat.
  const std::string quiet = reader.Read(4s);
  std::size_t beats = 0;
  for (std::size_t at = quiet.find(": still here"); at != std::string::npos;
       at = quiet.find(": still here", at + 1))
    ++beats;
  EXPECT_GE(beats, 2u);
  EXPECT_FALSE(reader.closed());
  server_->Publish("after the quiet\n");
  EXPECT_NE(reader.Read(2s, "after the quiet").find("after the quiet"), std::string::npos);
}

TEST_P(HttpServerTest, AnAnswerThatIsNeverReadEndsAtTheWriteStall) {
  HttpServer::Limits limits;
  limits.writeStall = 1s;
  Serve(limits);
  Peer peer(address_, port());
  peer.Send(Get("/big"));  // 8 MiB that no one reads
  for (int i = 0; i < 300 && server_->GetCounts().requests == 0; ++i)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 400 && server_->GetCounts().connections > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->GetCounts().connections, 0u);
  EXPECT_EQ(server_->GetCounts().timedOut, 1u);
}

TEST_P(HttpServerTest, DeferredAnswersComeLaterOrAsTheirFallback) {
  Serve();
  Peer answered(address_, port());
  Peer waiting(address_, port());
  answered.Send(Get("/later"));
  for (int i = 0; i < 100 && Deferred().size() < 1; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Deferred().size(), 1u);
  std::thread([server = server_.get(), id = Deferred()[0]] {
    server->Respond(id, Text("later"));
  }).join();
  EXPECT_NE(answered.Read(5s, "later").find("later"), std::string::npos);
  waiting.Send(Get("/later"));
  EXPECT_NE(waiting.Read(5s, "fallback").find("fallback"), std::string::npos);
  // An answer that comes after the fallback is dropped, and the connection serves on.
  server_->Respond(Deferred().back(), Text("too late"));
  waiting.Forget();
  waiting.Send(Get("/hello?again"));
  const std::string next = waiting.Read(5s, "again");
  EXPECT_NE(next.find("hello again"), std::string::npos);
  EXPECT_EQ(next.find("too late"), std::string::npos);
}

TEST_P(HttpServerTest, StopsAtOnceWhateverTheClientsAreDoing) {
  Serve();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<Peer>(address_, port()));
    peers.back()->Send(i % 3 == 0 ? Get("/stream") : i % 3 == 1 ? Get("/later") : "GET /he");
  }
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  server_->Stop();
  EXPECT_LT(Clock::now() - start, 600ms);
  for (auto& peer : peers) {
    peer->Read(2s);
    EXPECT_TRUE(peer->closed());
  }
}

TEST_P(HttpServerTest, ASecondServerCannotTakeAPortInUse) {
  Serve();
  HttpServer second;
  std::string message;
  EXPECT_FALSE(second.Start(
      address_, port(), [](auto, const auto&, const auto&) {}, "the console", &message));
  EXPECT_EQ(message, "cannot serve the console on " + address_ + ":" + std::to_string(port()) +
                         ": Address already in use");
  // The first still answers alone.
  Peer peer(address_, port());
  peer.Send(Get("/hello"));
  EXPECT_EQ(peer.Status(), 200);
}

INSTANTIATE_TEST_SUITE_P(Wires, HttpServerTest, ::testing::Values(Wire::kPlain, Wire::kTls),
                         [](const auto& info) { return consoletest::WireName(info.param); });

}  // namespace
