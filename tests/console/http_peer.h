// The console tests' client: raw bytes over a socket of its own, in the clear or inside TLS
// (OpenSSL, checking the server by a CA the test made), so that every bound is tried over both
// transports with the same cases. Also the CA and the server certificate the tests serve with.
// Belongs to the test's thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "apps/qvhub/console/http_server.h"
#include "tls/certificates.h"

namespace consoletest {

using namespace std::chrono_literals;

// How the tests' connections cross: plain HTTP, or HTTPS.
enum class Wire { kPlain, kTls };
inline const char* WireName(Wire wire) {
  return wire == Wire::kTls ? "Tls" : "Plain";
}

using ClientContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A CA made for the test and a server certificate it signed, naming address.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& address);

  const HttpTls& server() const { return server_; }
  // Another server certificate of the CA, naming address.
  HttpTls Server(const std::string& address) const;
  const std::string& caPem() const { return ca_.certificatePem; }
  // A client that trusts the CA (a peer checks the address it connects to), with OpenSSL's
  // versions.
  SSL_CTX* client() const { return client_.get(); }
  // Such a client of the TLS versions from..to only (TLS1_VERSION, ...).
  ClientContext Client(int fromVersion, int toVersion) const;

 private:
  certs::KeyPair ca_;
  HttpTls server_;
  ClientContext client_{nullptr, &SSL_CTX_free};
};

class HttpPeer {
 public:
  // From `from` (a loopback address) when given; over TLS with tls (not owned), checking that
  // the server's certificate names address, else plain.
  HttpPeer(const std::string& address, int port, const std::string& from = {},
           SSL_CTX* tls = nullptr);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool connected() const { return connected_; }
  // Sends every byte (over TLS: the handshake first, within 2 s); false when the connection
  // broke before. Over TLS, a peer that never sends never begins its handshake either.
  bool Send(const std::string& bytes);
  // What comes within the time (until the server closes, or `until` is seen).
  std::string Read(std::chrono::milliseconds within, const std::string& until = {});
  // One whole answer's head: its status, or 0.
  int Status(std::chrono::milliseconds within = 5000ms);
  bool closed() const { return closed_; }
  void Forget() { received_.clear(); }
  // Over TLS: whether the handshake finished, and the version it agreed ("TLSv1.3").
  bool secured() const { return secured_; }
  std::string version() const;

 private:
  // Over TLS: moves the handshake, the bytes to send and the bytes that came as far as they go
  // now; waits up to the deadline for the socket when nothing moved. False when nothing more
  // can ever move.
  bool Pump(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  bool secured_ = false;
  bool started_ = false;      // over TLS: the handshake was begun
  bool writeFailed_ = false;  // over TLS: the server took no more bytes
  std::string outbox_;        // over TLS: what is still to be sent
  std::string received_;
};

// GET path with a Host field, kept alive.
std::string Get(const std::string& path, const std::string& extra = {});

}  // namespace consoletest
