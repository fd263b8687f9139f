// The link-upkeep keys of the registry store: the keep-alive of every link and the retries of a
// client's links, read with their defaults, written and read back, and their values refused
// when the hub could not use them.
#include <gtest/gtest.h>

#include <string>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>
#include "tests/support/hub_test_support.h"

namespace {

using qvtest::TempHome;

// Writes past the checks of the settings writers, into either of the two keys. The type defaults
// to a DWORD and is changed only to plant a value of the wrong kind.
void WriteRaw(const std::string& path, const char* name, const std::string& bytes,
              DWORD type = REG_DWORD) {
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  qv::RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()));
  qv::RegCloseKey(key);
}

// The braces build the string from a list of four characters, so zero bytes are kept: 20 becomes
// 14 00 00 00, always four bytes long.
std::string Dword(std::uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

TEST(KeepAliveSettings, WithoutTheKeyTheDefaultsFindADeadPeerWithinThirtySeconds) {
  TempHome home;
  settings::ReadReport report;
  const settings::KeepAliveSettings read = settings::ReadKeepAliveSettings(&report);
  EXPECT_TRUE(report.Complete());
  EXPECT_EQ(read, (settings::KeepAliveSettings{10, 2, 3, 15}));
  // With the defaults this is 10 + 2 * 3 = 16 seconds. The bound is looser than the values, so
  // they may change as long as a dead peer is found within thirty seconds.
  EXPECT_LE(read.idleSeconds + read.intervalSeconds * read.count, 30);
  EXPECT_LE(read.userTimeoutSeconds, 30);
}

TEST(KeepAliveSettings, AreWrittenAsNumbersAndReadBack) {
  TempHome home;
  // The 0 in the last place is a valid user timeout, while a count of 0 is refused in the next
  // test; the lower limits differ by value.
  const settings::KeepAliveSettings values{30, 5, 7, 0};
  ASSERT_EQ(settings::WriteKeepAliveSettings(values), ERROR_SUCCESS);
  settings::ReadReport report;
  EXPECT_EQ(settings::ReadKeepAliveSettings(&report), values);
  EXPECT_TRUE(report.Complete());
  // Written over the values above, so reading it back shows that switching off replaces the old
  // numbers. The read also shows that the report may be null.
  ASSERT_EQ(settings::WriteKeepAliveSettings(settings::kKeepAliveOff), ERROR_SUCCESS);
  EXPECT_EQ(settings::ReadKeepAliveSettings(nullptr), settings::kKeepAliveOff);
}

TEST(KeepAliveSettings, AValueTheHubCannotUseReadsAsItsDefaultAndIsNamed) {
  TempHome home;
  const std::string path = settings::KeepAliveKeyPath();
  WriteRaw(path, settings::kKeepAliveIdle, Dword(40000));  // above 32767
  WriteRaw(path, settings::kKeepAliveCount, Dword(0));     // below 1
  // Two bytes where a DWORD needs four. They hold a 5 that could be read as a number, but the size
  // alone gets it refused.
  WriteRaw(path, settings::kKeepAliveInterval, std::string("\x05\x00", 2), REG_BINARY);
  // The one good value among bad ones. It must read as 20 and not as the default 15, since each
  // value is judged by itself.
  WriteRaw(path, settings::kKeepAliveUserTimeout, Dword(20));
  settings::ReadReport report;
  const settings::KeepAliveSettings read = settings::ReadKeepAliveSettings(&report);
  EXPECT_EQ(read, (settings::KeepAliveSettings{10, 2, 3, 20}));
  // The count was stored before the interval but is reported after it: the issues follow the order
  // in which the reader goes through the values, not the order of writing.
  ASSERT_EQ(report.issues.size(), 3u);
  EXPECT_EQ(report.issues[0].name, settings::kKeepAliveIdle);
  EXPECT_EQ(report.issues[0].problem, settings::ValueProblem::kOutOfRange);
  EXPECT_EQ(report.issues[0].storedNumber, 40000);
  EXPECT_EQ(report.issues[1].name, settings::kKeepAliveInterval);
  EXPECT_EQ(report.issues[1].problem, settings::ValueProblem::kWrongSize);
  EXPECT_EQ(report.issues[2].name, settings::kKeepAliveCount);
  EXPECT_EQ(report.issues[2].problem, settings::ValueProblem::kOutOfRange);
}

TEST(ReconnectSettings, AreOffByDefaultAndRoundTrip) {
  TempHome home;
  settings::ReadReport report;
  const settings::ReconnectSettings defaults = settings::ReadReconnectSettings(&report);
  EXPECT_TRUE(report.Complete());
  EXPECT_FALSE(defaults.backup);
  EXPECT_FALSE(defaults.main);
  EXPECT_EQ(defaults, settings::ReconnectSettings{});
  // The two flags differ and the waits are unequal, so a writer or reader that mixed up two of
  // them would fail the comparison.
  const settings::ReconnectSettings values{true, false, 250, 8000, 0};
  ASSERT_EQ(settings::WriteReconnectSettings(values), ERROR_SUCCESS);
  EXPECT_EQ(settings::ReadReconnectSettings(nullptr), values);
}

TEST(ReconnectSettings, AFlagOtherThanZeroOrOneAndACeilingBelowTheFirstWaitAreNotTaken) {
  TempHome home;
  const std::string path = settings::ReconnectKeyPath();
  // A flag of 2 does not count as true; it is refused and the default, off, is used.
  WriteRaw(path, settings::kReconnectMain, Dword(2));
  WriteRaw(path, settings::kReconnectBackup, Dword(1));
  // Both waits are acceptable alone and wrong only as a pair, because the ceiling of 1000 lies
  // below the first wait of 5000.
  WriteRaw(path, settings::kReconnectFirstDelay, Dword(5000));
  WriteRaw(path, settings::kReconnectMaxDelay, Dword(1000));
  WriteRaw(path, settings::kReconnectJitter, Dword(0xffffffff));  // -1 as a signed number
  settings::ReadReport report;
  const settings::ReconnectSettings read = settings::ReadReconnectSettings(&report);
  EXPECT_TRUE(read.backup);
  EXPECT_FALSE(read.main);
  EXPECT_EQ(read.firstDelayMs, 5000);
  EXPECT_EQ(read.maxDelayMs, 5000);  // never below the first wait
  EXPECT_EQ(read.jitterPercent, 20);
  // Only the flag and the jitter are listed. The ceiling was raised from 1000 to 5000 without an
  // entry, so a report with no issues does not prove that every number was used as stored.
  ASSERT_EQ(report.issues.size(), 2u);
  EXPECT_EQ(report.issues[0].name, settings::kReconnectMain);
  EXPECT_EQ(report.issues[1].name, settings::kReconnectJitter);
  // The report keeps the number unsigned, so the user sees 4294967295 and not -1.
  EXPECT_EQ(report.issues[1].storedNumber, 4294967295);
}

}  // namespace
