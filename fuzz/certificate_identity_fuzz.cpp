// The certificate identity of a TLS peer on arbitrary input: the first byte chooses a urn:uuid:
// URI text or a DER certificate. A URI is taken exactly when it is "urn:uuid:" (any case) and a
// GUID's 36 characters, and then names that GUID, which writes back to the same URI in lower
// case; a DER certificate that parses gives at most one identity (a GUID, or a name of valid
// UTF-8 without NUL), which matches the station it names and no other.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include "fuzz/fuzz_check.h"
#include "tls/certificate_identity.h"

namespace {

bool LooksLikeUuidUri(std::string_view text) {
  constexpr std::string_view kPrefix = "urn:uuid:";
  if (text.size() != kPrefix.size() + 36) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i]) return false;
  }
  const std::string_view guid = text.substr(kPrefix.size());
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const char c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t restSize = size - 1;
  if ((data[0] & 1) == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest), restSize);
    const auto guid = GuidOfUuidUri(text);
    FUZZ_CHECK(guid.has_value() == LooksLikeUuidUri(text));
    if (guid) FUZZ_CHECK(UuidUriOf(*guid) == Lower(text));
    return 0;
  }
  const CertificateIdentity identity = IdentityOfDer(rest, restSize);
  FUZZ_CHECK(!(identity.guid && !identity.name.empty()));
  GUID other{};
  other.Data1 = 0x5a5a5a5a;
  if (identity.guid) {
    FUZZ_CHECK(IdentityMatches(identity, *identity.guid, "whatever"));
    other.Data2 = static_cast<std::uint16_t>(identity.guid->Data2 + 1);
    FUZZ_CHECK(!IdentityMatches(identity, other, ""));
  } else if (!identity.name.empty()) {
    FUZZ_CHECK(qv::IsValidUtf8(identity.name));
    FUZZ_CHECK(identity.name.find('\0') == std::string::npos);
    FUZZ_CHECK(IdentityMatches(identity, other, identity.name));
    FUZZ_CHECK(!IdentityMatches(identity, other, identity.name + "x"));
  } else {
    FUZZ_CHECK(!IdentityMatches(identity, other, ""));
  }
  (void)IdentityText(identity);
  return 0;
}
