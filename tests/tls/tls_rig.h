// A TLS rig for the tests: a network CA and station certificates made here (real files in a
// temporary folder), and real links between two platform sockets on this process's own loopback
// addresses, each end a TlsTransport whose handshake runs on a thread of its own.
// Belongs to the test's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/certificates.h"
#include "tls/tls_transport.h"

namespace tlstest {

// A folder of certificate files, removed with the object.
class CertificateFolder {
 public:
  CertificateFolder();
  ~CertificateFolder();
  const std::string& path() const { return path_; }
  // Writes the pair as NAME.pem and NAME.key (0600); the file names.
  TlsFiles Write(const std::string& name, const certs::KeyPair& pair, const certs::KeyPair& ca);

 private:
  std::string path_;
};

// The network: its CA, and certificates it issues.
struct Network {
  Network();
  certs::KeyPair ca;
  certs::KeyPair Issue(const certs::Holder& holder,
                       certs::Validity validity = certs::ValidForDays(30));
};

// Both ends of one link, after their handshakes (each may have failed).
struct Link {
  std::unique_ptr<TlsTransport> server;
  std::unique_ptr<TlsTransport> client;
  bool serverDone = false;
  bool clientDone = false;
};

// A listening socket on `ip` and a client connected to it from another address; the server's
// end is accepted. Both are blocking (not registered), as a fresh link is.
struct SocketPair {
  SOCKET server = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
};
std::optional<SocketPair> Connect(const std::string& serverIp, const std::string& clientIp);
// A listening platform socket on ip:port (INVALID_SOCKET when it cannot listen).
SOCKET ListenOn(const std::string& ip, int port);
// A plain POSIX socket connected from clientIp to ip:port, for a peer that OpenSSL drives
// itself; -1 on failure.
int ConnectRaw(const std::string& ip, int port, const std::string& clientIp);

// A window of the test's thread that takes socket events and drops them: a socket registered
// with it is non-blocking, as a link's socket is.
class EventSink {
 public:
  EventSink();
  ~EventSink();
  // Registers the socket's read and close events (making it non-blocking).
  bool Register(SOCKET sock);

 private:
  struct Window;
  std::unique_ptr<Window> window_;
};

// Makes a link with those contexts and runs both handshakes at once (bounded).
Link Handshake(const std::shared_ptr<TlsContext>& serverContext,
               const std::shared_ptr<TlsContext>& clientContext, const std::string& serverIp,
               const std::string& clientIp, const std::string& checkedIp = {});

// A record image filled with a pattern of `seed`.
MessageImage PatternImage(int seed);

}  // namespace tlstest
