// The pacing key: the described pacing without it, the stored values when they are in range,
// the refused ones named, and the role start that hands them to both roles.
#include <gtest/gtest.h>

#include <string>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>
#include "tests/support/hub_test_support.h"

namespace {

using qvtest::TempHome;
using settings::PacingSettings;
using settings::ValueProblem;

// Stores bytes as they are, past the range check of WritePacingSettings, so a test can plant
// values that the writer would refuse. A failed ASSERT_EQ leaves only this helper: the test is
// marked as failed, but its body runs on.
void WriteRaw(const char* name, const std::string& bytes, DWORD type = REG_DWORD) {
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, settings::PacingKeyPath().c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  qv::RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()));
  qv::RegCloseKey(key);
}

// Lowest byte first, as a DWORD lies in little-endian memory: 70000 is 0x00011170 and becomes 70
// 11 01 00.
std::string Dword(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}

TEST(PacingSettings, WithoutTheKeyThePacingIsTheDescribedOne) {
  TempHome home;
  settings::ReadReport report;
  const PacingSettings read = settings::ReadPacingSettings(&report);
  EXPECT_TRUE(report.Complete());
  EXPECT_EQ(read, (PacingSettings{100, 400, 400, 400, 400, 200, 500}));
  EXPECT_EQ(settings::PacingProfileOf(read), "described");
  EXPECT_EQ(settings::PacingProfileNamed("fast"), (PacingSettings{0, 0, 0, 0, 0, 0, 0}));
  // An unknown name gives no value instead of falling back to some profile, so callers must check
  // before they dereference.
  EXPECT_EQ(settings::PacingProfileNamed("quick"), std::nullopt);
}

TEST(PacingSettings, WrittenValuesReadBackAndAnUnnamedMixIsNoProfile) {
  TempHome home;
  // The last value is 10000 while the worker wait stops at 1000, so each value has to be checked
  // against its own range.
  const PacingSettings mixed{0, 5, 10, 0, 20, 30, 10000};
  ASSERT_EQ(settings::WritePacingSettings(mixed), ERROR_SUCCESS);
  settings::ReadReport report;
  EXPECT_EQ(settings::ReadPacingSettings(&report), mixed);
  EXPECT_TRUE(report.Complete());
  EXPECT_EQ(settings::PacingProfileOf(mixed), std::nullopt);
}

TEST(PacingSettings, AStoredValueOutOfRangeOrOfTheWrongSizeIsNotTaken) {
  TempHome home;
  // Zero is within range and must be taken. It shows that a stored 0 is told apart from a missing
  // value, which would read as 100.
  WriteRaw(settings::kPacingWorkerWait, Dword(0));
  WriteRaw(settings::kPacingMessagePause, Dword(70000));
  // Two bytes cannot fill a DWORD, so this one is refused for its size before any number could be
  // compared with a range.
  WriteRaw(settings::kPacingProbePause, std::string(2, '\0'), REG_BINARY);
  WriteRaw(settings::kPacingRetryPause, Dword(0xffffffffu));  // -1 as a signed number
  settings::ReadReport report;
  const PacingSettings read = settings::ReadPacingSettings(&report);
  // Each refused value falls back alone: the three bad ones read as their defaults, and the good
  // worker wait of 0 stays.
  EXPECT_EQ(read, (PacingSettings{0, 400, 400, 400, 400, 200, 500}));
  ASSERT_EQ(report.issues.size(), 3u);
  EXPECT_EQ(report.issues[0].name, settings::kPacingMessagePause);
  EXPECT_EQ(report.issues[0].problem, ValueProblem::kOutOfRange);
  EXPECT_EQ(report.issues[0].storedNumber, 70000u);
  EXPECT_EQ(report.issues[1].problem, ValueProblem::kWrongSize);
  EXPECT_EQ(report.issues[1].name, settings::kPacingProbePause);
  EXPECT_EQ(report.issues[1].storedBytes, 2u);
  EXPECT_EQ(report.issues[2].problem, ValueProblem::kOutOfRange);
  EXPECT_EQ(report.issues[2].name, settings::kPacingRetryPause);
}

TEST(PacingSettings, AWriteWithAValueOutOfRangeStoresNothing) {
  TempHome home;
  PacingSettings values;
  // One above the limit of 1000. The other fields keep their valid defaults, so this single value
  // has to stop the whole write.
  values.workerWaitMs = 1001;
  EXPECT_EQ(settings::WritePacingSettings(values), ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  // Even the key is absent, which means the values are checked before the key is created and no
  // half-written set can remain.
  EXPECT_EQ(
      qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings::PacingKeyPath().c_str(), 0, KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
  // Relies on the worker wait being the first entry of the table; a new entry placed before it
  // would break the checks below.
  const settings::PacingValue& wait = settings::PacingValues()[0];
  EXPECT_EQ(settings::PacingRangeProblem(wait, 1000), std::nullopt);
  EXPECT_EQ(settings::PacingRangeProblem(wait, 1001),
            "a worker's wait for the stop event per pass is 0 to 1000 ms");
}

TEST(PacingSettings, ARoleStartHandsThePacingAsStoredNowToBothRoles) {
  TempHome home;
  qvtest::HubUnderTest t(home);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  EXPECT_EQ(peer.ServerPacing(), PacingSettings{});
  // The profile is dereferenced directly, which holds as long as "fast" stays a known name.
  ASSERT_EQ(settings::WritePacingSettings(*settings::PacingProfileNamed("fast")), ERROR_SUCCESS);
  EXPECT_EQ(peer.ServerPacing(), PacingSettings{});  // only a role start reads it
  t.hub->InitLocalSocket(2, 0);
  // One role start has to refresh both copies, so the server side and the client side are each
  // compared with the stored profile.
  EXPECT_EQ(peer.ServerPacing(), *settings::PacingProfileNamed("fast"));
  EXPECT_EQ(peer.ClientPacing(), *settings::PacingProfileNamed("fast"));
}

}  // namespace
