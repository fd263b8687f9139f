// The TLS transport over real socket pairs with certificates made here: the handshake and the
// identities both ends see, records both ways byte for byte, a bounded receive that leaves
// decrypted records inside and says so, a full buffer that refuses a record without breaking
// the stream, the goodbye, and every certificate a peer must refuse (of another CA, expired,
// naming another address, none at all) and bytes that are not TLS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <qvelsocketctrl/platform/guid.h>
#include "tests/support/test_net.h"
#include "tests/tls/tls_rig.h"

namespace {

using tlstest::CertificateFolder;
using tlstest::Network;
using tlstest::PatternImage;

constexpr const char* kStationGuid = "0c0c0c0c-0000-4000-8000-000000000001";

class TlsTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    serverIp_ = qvtest::Ip("127.31.0.1");
    clientIp_ = qvtest::Ip("127.31.0.2");
    server_ = Context(TlsSide::kServer, "server", network_.Issue({"Server", {}, {serverIp_}}));
    client_ = Context(TlsSide::kClient, "station",
                      network_.Issue({"Camera 1", std::string(kStationGuid), {}}));
  }

  std::shared_ptr<TlsContext> Context(TlsSide side, const std::string& name,
                                      const certs::KeyPair& pair,
                                      const certs::KeyPair* ca = nullptr) {
    const TlsFiles files = folder_.Write(name, pair, ca != nullptr ? *ca : network_.ca);
    std::string error;
    auto context = TlsContext::Make(side, files, &error);
    EXPECT_TRUE(context) << error;
    return context;
  }

  tlstest::Link Linked() {
    tlstest::Link link = tlstest::Handshake(server_, client_, serverIp_, clientIp_);
    EXPECT_TRUE(link.serverDone) << link.server->Failure();
    EXPECT_TRUE(link.clientDone) << link.client->Failure();
    // Non-blocking from here, as a link's sockets are once registered.
    EXPECT_TRUE(sink_.Register(link.server->sock()));
    EXPECT_TRUE(sink_.Register(link.client->sock()));
    return link;
  }

  // Receives exactly `bytes` into out, in receives of at most maxBytes each.
  static bool ReceiveAll(TlsTransport& end, std::size_t bytes, std::size_t maxBytes,
                         std::vector<std::uint8_t>* out) {
    std::vector<std::uint8_t> buffer(maxBytes);
    while (out->size() < bytes) {
      if (!end.HasBufferedInput() && net::WaitReady(end.sock(), false, 5000) != 1) return false;
      const Received got = end.Receive(buffer.data(), maxBytes);
      if (got.outcome == ReadOutcome::kRead) {
        out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(got.bytes));
      } else if (got.outcome != ReadOutcome::kNothing) {
        return false;
      }
    }
    return out->size() == bytes;
  }

  CertificateFolder folder_;
  Network network_;
  tlstest::EventSink sink_;
  std::string serverIp_, clientIp_;
  std::shared_ptr<TlsContext> server_, client_;
};

TEST_F(TlsTransportTest, BothEndsKnowEachOtherAndRecordsCrossByteForByte) {
  tlstest::Link link = Linked();
  ASSERT_TRUE(link.serverDone && link.clientDone);
  const CertificateIdentity station = link.server->PeerIdentity();
  ASSERT_TRUE(station.guid);
  EXPECT_EQ(qv::GuidToText(*station.guid), kStationGuid);
  EXPECT_EQ(link.client->PeerIdentity().name, "Server");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(link.client->SendWithin(PatternImage(i), 2000));
    ASSERT_EQ(link.server->Send(PatternImage(100 + i)), SendResult::kDelivered);
  }
  std::vector<std::uint8_t> atServer, atClient;
  ASSERT_TRUE(ReceiveAll(*link.server, 3 * kMessageSize, 64 * 1024, &atServer));
  ASSERT_TRUE(ReceiveAll(*link.client, 3 * kMessageSize, 64 * 1024, &atClient));
  for (int i = 0; i < 3; ++i) {
    const MessageImage sent = PatternImage(i);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), atServer.begin() + i * kMessageSize));
    const MessageImage back = PatternImage(100 + i);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), atClient.begin() + i * kMessageSize));
  }
}

TEST_F(TlsTransportTest, ABoundedReceiveLeavesTheRestInsideAndSaysSo) {
  tlstest::Link link = Linked();
  ASSERT_TRUE(link.serverDone && link.clientDone);
  constexpr int kImages = 6;
  for (int i = 0; i < kImages; ++i)
    ASSERT_TRUE(link.client->SendWithin(PatternImage(i), 2000));
  // Every record on the wire before the first receive: one receive takes them all in.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::uint8_t> buffer(kMessageSize);
  ASSERT_EQ(net::WaitReady(link.server->sock(), false, 5000), 1);
  std::vector<std::uint8_t> all;
  for (int i = 0; i < kImages; ++i) {
    const Received got = link.server->Receive(buffer.data(), 700);
    ASSERT_EQ(got.outcome, ReadOutcome::kRead) << i;
    EXPECT_LE(got.bytes, 700u);
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(got.bytes));
    if (all.size() < kImages * kMessageSize) {
      EXPECT_TRUE(link.server->HasBufferedInput() ||
                  net::WaitReady(link.server->sock(), false, 0) == 1)
          << "bytes neither held nor waiting after " << all.size();
    }
  }
  ASSERT_TRUE(ReceiveAll(*link.server, kImages * kMessageSize, 700, &all));
  EXPECT_FALSE(link.server->HasBufferedInput());
  for (int i = 0; i < kImages; ++i) {
    const MessageImage sent = PatternImage(i);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), all.begin() + i * kMessageSize)) << i;
  }
}

TEST_F(TlsTransportTest, AFullBufferRefusesARecordAtOnceAndTheStreamStaysWhole) {
  tlstest::Link link = Linked();
  ASSERT_TRUE(link.serverDone && link.clientDone);
  int delivered = 0;
  // The client does not read: the server's buffer fills and a send is refused whole.
  int refusedAt = -1;
  for (int i = 0; i < 100000 && refusedAt < 0; ++i) {
    const int ready = net::WaitReady(link.server->sock(), true, 0);
    if (ready != 1) {
      EXPECT_EQ(link.server->Send(PatternImage(i)), SendResult::kFailed);
      refusedAt = i;
      break;
    }
    if (link.server->Send(PatternImage(i)) != SendResult::kDelivered) break;
    ++delivered;
  }
  ASSERT_GE(refusedAt, 0) << "the buffer never filled";
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ReceiveAll(*link.client, static_cast<std::size_t>(delivered) * kMessageSize,
                         64 * 1024, &all));
  for (int i = 0; i < delivered; i += 97) {
    const MessageImage sent = PatternImage(i);
    ASSERT_TRUE(std::equal(sent.begin(), sent.end(), all.begin() + i * kMessageSize)) << i;
  }
  ASSERT_TRUE(link.server->SendWithin(PatternImage(7), 2000));
  std::vector<std::uint8_t> next;
  ASSERT_TRUE(ReceiveAll(*link.client, kMessageSize, 64 * 1024, &next));
  const MessageImage seven = PatternImage(7);
  EXPECT_TRUE(std::equal(seven.begin(), seven.end(), next.begin()));
}

TEST_F(TlsTransportTest, AClosedEndSaysGoodbyeAndThePeerReadsItsEnd) {
  tlstest::Link link = Linked();
  ASSERT_TRUE(link.serverDone && link.clientDone);
  ASSERT_TRUE(link.client->SendWithin(PatternImage(1), 2000));
  link.client->Close(false);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ReceiveAll(*link.server, kMessageSize, 64 * 1024, &all));
  std::uint8_t buffer[64];
  Received got;
  for (int i = 0; i < 10 && got.outcome != ReadOutcome::kPeerClosed; ++i) {
    net::WaitReady(link.server->sock(), false, 2000);
    got = link.server->Receive(buffer, sizeof buffer);
  }
  EXPECT_EQ(got.outcome, ReadOutcome::kPeerClosed);
  link.server->Close(false);
}

struct RefusedCase {
  const char* name;
  enum { kOtherCa, kExpired, kOtherAddress, kNoCertificate } what;
  bool serverRefuses;  // else the client does
  const char* reason;  // a part of the refusing end's failure
};

class Refused : public TlsTransportTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, TheRefusingEndFailsTheHandshakeWithItsReason) {
  const RefusedCase c = GetParam();
  Network other;
  std::shared_ptr<TlsContext> server = server_;
  std::shared_ptr<TlsContext> client = client_;
  std::string checked;
  switch (c.what) {
    case RefusedCase::kOtherCa:
      // The station's certificate is of another network; it trusts ours.
      client =
          Context(TlsSide::kClient, "stranger", other.Issue({"Camera 1", {}, {}}), &network_.ca);
      break;
    case RefusedCase::kExpired:
      server =
          Context(TlsSide::kServer, "old",
                  network_.Issue({"Server", {}, {serverIp_}}, certs::Validity{-172800, -86400}));
      break;
    case RefusedCase::kOtherAddress:
      checked = qvtest::Ip("127.31.0.9");
      break;
    case RefusedCase::kNoCertificate: {
      // A peer that speaks TLS with no certificate of its own.
      const SOCKET listener = tlstest::ListenOn(serverIp_, 5002);
      ASSERT_NE(listener, INVALID_SOCKET);
      const int fd = tlstest::ConnectRaw(serverIp_, 5002, clientIp_);
      ASSERT_GE(fd, 0);
      sockaddr_in peer{};
      TlsTransport end(net::Accept(listener, &peer), server_);
      net::Close(listener);
      SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(bare, SSL_VERIFY_NONE, nullptr);
      std::thread station([&] {
        SSL* ssl = SSL_new(bare);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
          char byte = 0;
          SSL_read(ssl, &byte, 1);  // the server's alert
        }
        SSL_free(ssl);
      });
      EXPECT_FALSE(end.HandshakeWithin(3000));
      EXPECT_NE(end.Failure().find("certificate"), std::string::npos) << end.Failure();
      end.Close(false);
      station.join();
      ::close(fd);
      SSL_CTX_free(bare);
      return;
    }
  }
  tlstest::Link link = tlstest::Handshake(server, client, serverIp_, clientIp_, checked);
  TlsTransport& refusing = c.serverRefuses ? *link.server : *link.client;
  EXPECT_FALSE(c.serverRefuses ? link.serverDone : link.clientDone);
  EXPECT_NE(refusing.Failure().find(c.reason), std::string::npos) << refusing.Failure();
  std::uint8_t buffer[64];
  EXPECT_NE(refusing.Receive(buffer, sizeof buffer).outcome, ReadOutcome::kRead);
  EXPECT_FALSE(refusing.SendWithin(PatternImage(0), 100));
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Refused,
    testing::Values(RefusedCase{"ACertificateOfAnotherCa", RefusedCase::kOtherCa, true, "refused"},
                    RefusedCase{"AnExpiredCertificate", RefusedCase::kExpired, false, "expired"},
                    RefusedCase{"AServerOfAnotherAddress", RefusedCase::kOtherAddress, false,
                                "refused"},
                    RefusedCase{"NoCertificate", RefusedCase::kNoCertificate, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTransportTest, PlainBytesAreNoHandshake) {
  const auto sockets = tlstest::Connect(serverIp_, clientIp_);
  ASSERT_TRUE(sockets);
  TlsTransport end(sockets->server, server_);
  const MessageImage plain = PatternImage(3);
  ASSERT_EQ(net::SendAll(sockets->client, plain.data(), static_cast<int>(plain.size()), 2000),
            static_cast<int>(plain.size()));
  EXPECT_FALSE(end.HandshakeWithin(3000));
  EXPECT_FALSE(end.Failure().empty());
  net::Close(sockets->client);
}

TEST_F(TlsTransportTest, AHandshakeThatNeverFinishesEndsInTime) {
  const auto sockets = tlstest::Connect(serverIp_, clientIp_);
  ASSERT_TRUE(sockets);
  TlsTransport end(sockets->server, server_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(end.HandshakeWithin(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(end.Failure().find("in time"), std::string::npos) << end.Failure();
  net::Close(sockets->client);
}

}  // namespace

namespace {

// SSLKEYLOGFILE is honoured only when set: the session keys then go to that file, the user's
// alone; without it a context logs nothing.
TEST(TlsKeyLog, TheSessionKeysAreWrittenOnlyToTheFileTheEnvironmentNames) {
  CertificateFolder folder;
  Network network;
  const std::string log = folder.path() + "/keys.log";
  const std::string serverIp = qvtest::Ip("127.31.1.1");
  std::string error;
  const TlsFiles serverFiles =
      folder.Write("server", network.Issue({"Server", {}, {serverIp}}), network.ca);
  const TlsFiles stationFiles =
      folder.Write("station", network.Issue({"Station", {}, {}}), network.ca);
  ::unsetenv("SSLKEYLOGFILE");
  const auto quiet = TlsContext::Make(TlsSide::kServer, serverFiles, &error);
  ASSERT_TRUE(quiet) << error;
  EXPECT_EQ(SSL_CTX_get_keylog_callback(quiet->get()), nullptr);

  ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
  const auto server = TlsContext::Make(TlsSide::kServer, serverFiles, &error);
  const auto station = TlsContext::Make(TlsSide::kClient, stationFiles, &error);
  ::unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(server && station) << error;
  tlstest::Link link = tlstest::Handshake(server, station, serverIp, qvtest::Ip("127.31.1.2"));
  ASSERT_TRUE(link.serverDone && link.clientDone);
  const auto text = certs::ReadFile(log, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_NE(text->find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << *text;
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
