// The certificate identity of a peer.
#include "tls/certificate_identity.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include <qvelsocketctrl/platform/text.h>

namespace {

constexpr std::string_view kUuidPrefix = "urn:uuid:";
constexpr std::size_t kGuidTextSize = 36;
constexpr int kMaxNameBytes = 1024;

bool IsGuidText(std::string_view text) {
  if (text.size() != kGuidTextSize) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

struct NamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

}  // namespace

std::optional<GUID> GuidOfUuidUri(std::string_view uri) {
  if (uri.size() != kUuidPrefix.size() + kGuidTextSize) return std::nullopt;
  if (!qv::EqualsIgnoringCase(uri.substr(0, kUuidPrefix.size()), kUuidPrefix)) return std::nullopt;
  const std::string_view text = uri.substr(kUuidPrefix.size());
  if (!IsGuidText(text)) return std::nullopt;
  return qv::GuidFromText(std::string(text));
}

std::string UuidUriOf(const GUID& guid) {
  return std::string(kUuidPrefix) + qv::GuidToText(guid);
}

CertificateIdentity IdentityOf(X509* certificate) {
  CertificateIdentity identity;
  if (certificate == nullptr) return identity;
  std::unique_ptr<GENERAL_NAMES, NamesDeleter> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_STRING* uri = name->d.uniformResourceIdentifier;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
    const std::optional<GUID> guid = GuidOfUuidUri(text);
    if (!guid) continue;
    // Two different identities in one certificate name nobody.
    if (identity.guid && *identity.guid != *guid) return CertificateIdentity{};
    identity.guid = guid;
  }
  if (identity.guid) return identity;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // A second common name makes the subject ambiguous.
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return identity;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length > 0 && length <= kMaxNameBytes) {
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    if (qv::IsValidUtf8(name) && name.find('\0') == std::string::npos) identity.name = name;
  }
  OPENSSL_free(utf8);
  return identity;
}

CertificateIdentity IdentityOfDer(const std::uint8_t* der, std::size_t size) {
  const unsigned char* cursor = der;
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
  if (certificate == nullptr) return {};
  CertificateIdentity identity = IdentityOf(certificate);
  X509_free(certificate);
  return identity;
}

bool IdentityMatches(const CertificateIdentity& identity, const GUID& guid, std::string_view name) {
  if (identity.guid) return *identity.guid == guid;
  return !identity.name.empty() && identity.name == name;
}

std::string IdentityText(const CertificateIdentity& identity) {
  if (identity.guid) return UuidUriOf(*identity.guid);
  if (!identity.name.empty()) return "the name \"" + identity.name + "\"";
  return "no identity";
}
