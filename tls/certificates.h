// The certificates of a station network, made with OpenSSL: a CA of the network, and a
// certificate per station that it signs, naming the station's identity (its name as the
// subject's common name, its GUID as a urn:uuid: subjectAltName URI) and, for a server, the IP
// addresses a client checks it by. Keys are EC P-256. Also what a certificate says (for qvhub tls
// show and the expiry warnings) and the writing of a key file that only its owner may read.
// Plain types only (no hub types), so that qvhub and the tests link it beside the hub's library.
// Pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace certs {

// A certificate and its private key, PEM.
struct KeyPair {
  std::string certificatePem;
  std::string keyPem;
};

// When a certificate is valid, in seconds from now (a negative start or end for tests).
struct Validity {
  std::int64_t fromSeconds = -300;  // a little in the past: clocks of a network differ
  std::int64_t untilSeconds = 0;
};
Validity ValidForDays(int days);

// What a station's certificate names.
struct Holder {
  std::string name;                 // the subject's common name: the station's name
  std::optional<std::string> guid;  // GUID text: a subjectAltName URI urn:uuid:GUID
  std::vector<std::string> ips;     // dotted IPv4: subjectAltName IP addresses (a server's)
};

// A self-signed CA certificate with a new key. nullopt with the reason in *error.
std::optional<KeyPair> MakeCa(const std::string& name, const Validity& validity,
                              std::string* error);
// A certificate for the holder with a new key, signed by the CA. nullopt with the reason.
std::optional<KeyPair> Issue(const KeyPair& ca, const Holder& holder, const Validity& validity,
                             std::string* error);

// What a certificate says.
struct Facts {
  std::string subject;  // one line, RFC 2253
  std::string issuer;
  std::string commonName;
  std::vector<std::string> uris;  // subjectAltName URIs
  std::vector<std::string> ips;   // subjectAltName IP addresses
  std::int64_t notBefore = 0;     // Unix time
  std::int64_t notAfter = 0;
  bool isCa = false;
  std::string sha256;  // the fingerprint, hex pairs joined by ':'
};
// Every certificate of a PEM text, in order (none: nullopt with the reason).
std::optional<std::vector<Facts>> ReadFacts(const std::string& pem, std::string* error);

// Whether the key is the certificate's (a pair that belongs together).
bool KeyMatches(const KeyPair& pair, std::string* error);

// Writes text to path, mode 0600 (0644 when shared): made beside it as path.new (a stale one
// replaced), written whole and synced, then put in place (refusing an existing file unless
// replace), or nothing. False with the reason.
bool WriteFile(const std::string& path, const std::string& text, bool secret, bool replace,
               std::string* error);
// The whole file, or nullopt with the reason.
std::optional<std::string> ReadFile(const std::string& path, std::string* error);

}  // namespace certs
