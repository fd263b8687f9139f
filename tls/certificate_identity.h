// The identity a peer's certificate gives it: the GUID of its one urn:uuid: subjectAltName URI,
// or else its subject's common name; and whether that is the identity a station registers with.
// Strict: a URI that is not exactly "urn:uuid:" and a GUID's 36 characters gives no GUID, two
// urn:uuid: URIs that differ give no identity at all.
// Pure functions: safe to call from any thread.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/guid.h>

struct CertificateIdentity {
  std::optional<GUID> guid;  // from urn:uuid:GUID
  std::string name;          // the common name (valid UTF-8), when there is no GUID
  bool Empty() const { return !guid && name.empty(); }
};

// "urn:uuid:" and GUID text (either case) to the GUID; nullopt for anything else.
std::optional<GUID> GuidOfUuidUri(std::string_view uri);
std::string UuidUriOf(const GUID& guid);

// What the certificate names.
CertificateIdentity IdentityOf(X509* certificate);
// The same from a DER certificate (for the fuzz target and tools); empty when it does not parse.
CertificateIdentity IdentityOfDer(const std::uint8_t* der, std::size_t size);

// Whether a station registering as guid, which the hub knows by name, is the one the certificate
// names: its GUID when the certificate has one, else its name (exactly, and not empty).
bool IdentityMatches(const CertificateIdentity& identity, const GUID& guid, std::string_view name);
// The identity as words for messages ("urn:uuid:...", "the name \"...\"", "no identity").
std::string IdentityText(const CertificateIdentity& identity);
