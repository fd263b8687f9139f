// TlsContext: the TLS settings every link of one side shares: the station's certificate and key,
// the network's CA that every peer is checked by, TLS 1.3 preferred and 1.2 the least, no
// renegotiation, no session tickets. A server asks every client for its certificate; a client
// checks the server's certificate and its address. With SSLKEYLOGFILE set in the environment
// the session keys are appended to that file (for captures read with the key log): only then.
// Made once when a role starts; shared (std::shared_ptr) by the links made with it, and safe to
// use from any thread.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

enum class TlsSide { kServer, kClient };

struct TlsFiles {
  std::string certificate;  // PEM: the station's certificate (intermediates after it)
  std::string privateKey;   // PEM
  std::string ca;           // PEM: the network's CA certificate
};

class TlsContext {
 public:
  // nullopt-like null with the reason in *error (a file missing, unreadable, not PEM, a key that
  // is not the certificate's, a key readable by others).
  static std::shared_ptr<TlsContext> Make(TlsSide side, const TlsFiles& files, std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return context_; }
  TlsSide side() const { return side_; }
  // When the station's certificate expires (Unix time).
  std::int64_t CertificateNotAfter() const { return notAfter_; }

 private:
  TlsContext(TlsSide side, SSL_CTX* context) : side_(side), context_(context) {}

  const TlsSide side_;
  SSL_CTX* const context_;
  std::int64_t notAfter_ = 0;
};
