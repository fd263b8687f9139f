// The admission, limit and TLS keys of the registry store: a stored number the hub cannot use is
// not taken (the setting keeps its default, the off or described behaviour) and is named.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/tls_settings.h>
#include "tests/support/hub_test_support.h"

namespace {

using qvtest::TempHome;

void WriteDword(const std::string& path, const char* name, std::uint32_t value) {
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(qv::RegSetDwordValue(key, name, value), ERROR_SUCCESS);
  qv::RegCloseKey(key);
}

struct OutOfRange {
  const char* what;
  std::function<std::string()> keyPath;
  const char* name;
  std::uint32_t stored;
  // Reads the setting with a report; true when it kept its default.
  std::function<bool(settings::ReadReport*)> readsAsDefault;
};

TEST(AdmissionAndTlsSettings, AStoredNumberOutOfRangeKeepsTheDefaultAndIsNamed) {
  const auto admission = [](settings::ReadReport* report) {
    return settings::ReadAdmissionSettings(report) == settings::AdmissionSettings{};
  };
  const auto limits = [](settings::ReadReport* report) {
    return settings::ReadLimitSettings(report) == settings::LimitSettings{};
  };
  const auto tls = [](settings::ReadReport* report) {
    return settings::ReadTlsSettings(report) == settings::TlsSettings{};
  };
  const auto clientTls = [](settings::ReadReport* report) {
    return !settings::ReadClientUsesTls(2, report);
  };
  const OutOfRange cases[] = {
      {"admission mode 3", settings::AdmissionKeyPath, settings::kAdmissionMode, 3, admission},
      {"identity in use -1", settings::AdmissionKeyPath, settings::kAdmissionIdentityInUse,
       0xffffffff, admission},
      {"links per source", settings::LimitsKeyPath, settings::kLimitLinksPerSource, 100001, limits},
      {"TLS port 0", settings::TlsKeyPath, settings::kTlsPort, 0, tls},
      {"TLS port 65536", settings::TlsKeyPath, settings::kTlsPort, 65536, tls},
      {"TLS listen 2", settings::TlsKeyPath, settings::kTlsListen, 2, tls},
      {"handshake 99 ms", settings::TlsKeyPath, settings::kTlsHandshakeTimeout, 99, tls},
      {"client set's tls 2", [] { return settings::ClientKeyPath(2); }, settings::kClientTls, 2,
       clientTls},
      {"client set's tls -1", [] { return settings::ClientKeyPath(2); }, settings::kClientTls,
       0xffffffff, clientTls},
  };
  for (const OutOfRange& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    WriteDword(c.keyPath(), c.name, c.stored);
    settings::ReadReport report;
    EXPECT_TRUE(c.readsAsDefault(&report));
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].name, c.name);
    EXPECT_EQ(report.issues[0].problem, settings::ValueProblem::kOutOfRange);
    EXPECT_EQ(report.issues[0].storedNumber, static_cast<std::int64_t>(c.stored));
  }
}

TEST(AdmissionAndTlsSettings, AClientSetLinksOverTlsOnlyWhenItsValueIsOne) {
  TempHome home;
  settings::ReadReport report;
  EXPECT_FALSE(settings::ReadClientUsesTls(1, &report));
  EXPECT_TRUE(report.issues.empty());
  ASSERT_EQ(settings::WriteClientUsesTls(1, true), ERROR_SUCCESS);
  EXPECT_TRUE(settings::ReadClientUsesTls(1, &report));
  ASSERT_EQ(settings::WriteClientUsesTls(1, false), ERROR_SUCCESS);
  EXPECT_FALSE(settings::ReadClientUsesTls(1, &report));
  EXPECT_TRUE(report.issues.empty());
}

}  // namespace
