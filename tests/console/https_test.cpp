// The console's HTTP server over TLS, where TLS itself is the case: the versions it agrees to,
// plain bytes sent to it, and handshakes that never finish (silent, or a hello cut short), which
// must hold neither the other clients nor the stop. The bounds shared with plain HTTP are tried
// over both in http_server_test.cpp. Real sockets, a CA made by the test.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/qvhub/console/http_server.h"
#include "tests/console/http_peer.h"
#include "tests/support/test_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using consoletest::Get;
using consoletest::HttpPeer;

// The first bytes of a TLS ClientHello, and no more.
const std::string kHelloBegun("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a\x5a", 15);

class HttpsTest : public ::testing::Test {
 protected:
  void Serve(HttpServer::Limits limits = {}) {
    server_ = std::make_unique<HttpServer>(limits);
    server_->UseTls(certificates_.server());
    std::string message;
    ASSERT_TRUE(server_->Start(
        address_, 0,
        [this](HttpServer::ConnectionId id, const HttpRequest& request, const std::string&) {
          HttpResponse response;
          response.contentType = "text/plain";
          if (request.path == "/stream") {
            server_->OpenStream(id, response, "first\n");
            return;
          }
          response.body = "hello " + request.query;
          server_->Respond(id, response);
        },
        "the test", &message))
        << message;
    EXPECT_TRUE(server_->tls());
  }
  std::unique_ptr<HttpPeer> Secure() {
    return std::make_unique<HttpPeer>(address_, server_->port(), "", certificates_.client());
  }

  const std::string address_ = qvtest::Ip("127.70.2.1");
  consoletest::TestCertificates certificates_{address_};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpsTest, AgreesToTls13FirstAnd12AtLeast) {
  Serve();
  struct Case {
    const char* what;
    int from, to;
    const char* version;  // "" : refused
  } const cases[] = {
      {"a client of every version", 0, 0, "TLSv1.3"},
      {"a TLS 1.2 client", TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
      {"a TLS 1.0 or 1.1 client", TLS1_VERSION, TLS1_1_VERSION, ""},
  };
  for (const Case& c : cases) {
    const consoletest::ClientContext client = certificates_.Client(c.from, c.to);
    HttpPeer peer(address_, server_->port(), "", client.get());
    peer.Send(Get("/hello?v"));
    if (c.version[0] == '\0') {
      peer.Read(3s);
      EXPECT_FALSE(peer.secured()) << c.what;
      EXPECT_TRUE(peer.closed()) << c.what;
    } else {
      EXPECT_EQ(peer.Status(), 200) << c.what;
      EXPECT_EQ(peer.version(), c.version) << c.what;
    }
  }
}

TEST_F(HttpsTest, PlainHttpToTheTlsListenerIsRefusedWithoutAnAnswer) {
  Serve();
  HttpPeer plain(address_, server_->port());
  ASSERT_TRUE(plain.connected());
  plain.Send(Get("/hello?plain"));
  const std::string got = plain.Read(3s);
  EXPECT_TRUE(plain.closed());
  EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
  EXPECT_EQ(got.find("hello"), std::string::npos);
  EXPECT_EQ(server_->GetCounts().requests, 0u);
  // And the listener serves on.
  auto secure = Secure();
  secure->Send(Get("/hello?after"));
  EXPECT_NE(secure->Read(5s, "hello after").find("hello after"), std::string::npos);
}

TEST_F(HttpsTest, HandshakesNeverFinishedDelayNoOneAndEndAtTheIdleTime) {
  HttpServer::Limits limits;
  limits.idleTimeout = 1s;
  Serve(limits);
  // From two addresses, each within the bound of one: connections that never say a word, and
  // hellos cut short.
  const std::string from[] = {qvtest::Ip("127.70.2.4"), qvtest::Ip("127.70.2.5")};
  std::vector<std::unique_ptr<HttpPeer>> stuck;
  for (int i = 0; i < 40; ++i) {
    stuck.push_back(std::make_unique<HttpPeer>(address_, server_->port(), from[i % 2]));
    ASSERT_TRUE(stuck.back()->connected());
    if (i % 2 == 0) stuck.back()->Send(kHelloBegun);
  }
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto peer = Secure();
    peer->Send(Get("/hello?now"));
    EXPECT_EQ(peer->Status(), 200);
    EXPECT_TRUE(peer->secured());
    // Far below the idle time: nothing waited for the stuck handshakes.
    EXPECT_LT(Clock::now() - start, 1s);
  }
  const auto start = Clock::now();
  for (auto& peer : stuck) {
    peer->Read(4s);
    EXPECT_TRUE(peer->closed());
  }
  EXPECT_LT(Clock::now() - start, 3500ms);
  for (int i = 0; i < 100 && server_->GetCounts().connections > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->GetCounts().connections, 0u);
  EXPECT_EQ(server_->GetCounts().requests, 5u);
}

TEST_F(HttpsTest, StopsAtOnceWithHandshakesHalfDoneAndStreamsOpen) {
  Serve();
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 2) {
      peers.push_back(Secure());
      peers.back()->Send(Get("/stream"));
      EXPECT_NE(peers.back()->Read(5s, "first").find("first"), std::string::npos);
    } else {
      peers.push_back(std::make_unique<HttpPeer>(address_, server_->port()));
      if (i % 3 == 1) peers.back()->Send(kHelloBegun);
    }
  }
  const auto start = Clock::now();
  server_->Stop();
  EXPECT_LT(Clock::now() - start, 600ms);
  for (auto& peer : peers) {
    peer->Read(2s);
    EXPECT_TRUE(peer->closed());
  }
}

}  // namespace
