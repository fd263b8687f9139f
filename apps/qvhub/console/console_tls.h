// The certificate and key the console serves HTTPS with: the station's own (qvhub config tls),
// read from their PEM files and checked with the library the HTTP side speaks TLS through
// (GnuTLS), so that a station names what is wrong before it serves, instead of a listener that
// fails its first browser. The key is refused when others may read it, as the links refuse it.
// Pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/qvhub/console/http_server.h"

// The certificate (its chain after it) and key as PEM texts, or nullopt with the reason in
// *error: none set, a file that cannot be read, not PEM, a key that is not the certificate's,
// a key that others may read.
std::optional<HttpTls> LoadConsoleTls(const std::string& certificatePath,
                                      const std::string& keyPath, std::string* error);

// What a browser will check of the console's certificate.
struct ConsoleCertificateFacts {
  std::int64_t notAfter = 0;  // Unix time
  bool namesAddress = false;  // an IP subjectAltName of the address asked about
};
// Of the first certificate of pem, for the address a browser reaches the console by; nullopt
// when it is not a certificate.
std::optional<ConsoleCertificateFacts> ConsoleCertificateFactsOf(const std::string& pem,
                                                                 const std::string& address);
