// TLS for the tests of the hub: a station network's CA and certificates made here (files in the
// test's home, keys 0600), the settings that put a server or a client set on TLS, and the
// contexts that the test's own peers (a station, a server) speak TLS with. The behaviour tests
// take the wire (plain or TLS) as a parameter.
// Belongs to the test's thread.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tests/support/hub_test_support.h"
#include "tls/certificates.h"

namespace qvtest {

// How a test's links cross: the plain protocol, or inside TLS.
enum class Wire { kPlain, kTls };
inline const char* WireName(Wire wire) {
  return wire == Wire::kTls ? "Tls" : "Plain";
}
inline constexpr int kTlsPort = 5001;

class TestTls {
 public:
  // The CA, a server's certificate naming serverIps, and the test peers' certificates, in
  // home/tls.
  TestTls(const TempHome& home, std::vector<std::string> serverIps);
  ~TestTls();
  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;

  // Stores the TLS settings of a server station: its certificate, listening for TLS on
  // kTlsPort, and on the plain port too when plainToo.
  void StoreServer(bool plainToo = false, int handshakeTimeoutMs = 10000) const;
  // Stores a client station's certificate (named name, and guid when given) and set `set`
  // linking over TLS.
  void StoreClient(int set, const std::string& name, const std::string& guid = {});

  // A certificate of this network's CA, and one of another CA, written as NAME.pem/NAME.key.
  certs::KeyPair Issue(const certs::Holder& holder, certs::Validity validity) const;
  std::string Write(const std::string& name, const certs::KeyPair& pair) const;

  // The test's station: a TLS client checking the server by the CA (and its certificate is the
  // station's, named "Station"); the test's server: asks for and checks a station's certificate.
  SSL_CTX* StationContext() const { return station_; }
  SSL_CTX* ServerContext() const { return server_; }
  // A station context with another certificate (the caller frees it).
  SSL_CTX* StationContextWith(const certs::KeyPair& pair) const;
  const std::string& folder() const { return folder_; }
  const certs::KeyPair& ca() const { return ca_; }

 private:
  std::string folder_;
  certs::KeyPair ca_;
  std::string serverCertificate_, serverKey_;
  SSL_CTX* station_ = nullptr;
  SSL_CTX* server_ = nullptr;
};

}  // namespace qvtest
