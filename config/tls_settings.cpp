// The TLS key and a client set's TLS flag.
#include <qvelsocketctrl/tls_settings.h>

#include <fmt/format.h>

#include <array>

#include "config/settings_keys_internal.h"

namespace settings {
namespace {

using internal::NumberField;

constexpr std::array<NumberField<TlsSettings>, 4> kTlsNumbers = {{
    {{kTlsListen, 0, 1}, nullptr, &TlsSettings::listen},
    {{kTlsPort, 1, 65535}, &TlsSettings::port, nullptr},
    {{kTlsPlain, 0, 1}, nullptr, &TlsSettings::plain},
    {{kTlsHandshakeTimeout, 100, 600000}, &TlsSettings::handshakeTimeoutMs, nullptr},
}};

}  // namespace

std::string TlsKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kTlsKeyName);
}

TlsSettings ReadTlsSettings(ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  TlsSettings values = internal::ReadNumbers(TlsKeyPath(), kTlsNumbers, &out);
  ReadReport texts;
  internal::ReadKey key(TlsKeyPath(), &texts);
  const auto text = [&](const char* name, std::string* member) {
    if (auto read = key.Text(name)) *member = qv::TrimBoth(*read);
  };
  text(kTlsCertificate, &values.certificate);
  text(kTlsPrivateKey, &values.privateKey);
  text(kTlsCa, &values.ca);
  for (ValueIssue& issue : texts.issues) {
    if (issue.problem != ValueProblem::kMissing) out.issues.push_back(std::move(issue));
  }
  return values;
}

LSTATUS WriteTlsSettings(const TlsSettings& values) {
  const LSTATUS status = internal::WriteNumbers(TlsKeyPath(), kTlsNumbers, values);
  if (status != ERROR_SUCCESS) return status;
  internal::WriteKey key(TlsKeyPath());
  key.Text(kTlsCertificate, values.certificate);
  key.Text(kTlsPrivateKey, values.privateKey);
  key.Text(kTlsCa, values.ca);
  return key.status();
}

std::span<const NumberRange> TlsRanges() {
  static const auto ranges = internal::RangesOf(kTlsNumbers);
  return ranges;
}

bool ReadClientUsesTls(int set, ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  internal::ReadKey key(ClientKeyPath(set), &out);
  const std::optional<std::int32_t> stored = key.Number(kClientTls, true);
  if (!stored || *stored == 0) return false;
  if (*stored != 1) {
    // Only 1 turns TLS on; anything else is the default (plain) and named.
    out.issues.push_back(ValueIssue{kClientTls, ValueProblem::kOutOfRange, 4,
                                    static_cast<std::uint32_t>(*stored)});
    return false;
  }
  return true;
}

LSTATUS WriteClientUsesTls(int set, bool tls) {
  internal::WriteKey key(ClientKeyPath(set));
  key.Number(kClientTls, tls ? 1 : 0);
  return key.status();
}

}  // namespace settings
