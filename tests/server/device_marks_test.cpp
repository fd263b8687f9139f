// The enabled flags of registered stations in a device database that another program holds
// locked: the worker does not stall for the database's wait, a mark that fails is retried until
// it is written, the dialog says so once while it fails and once when it is written (or given
// up), and the latest mark of a device wins.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <qvelsocketctrl/identity_text.h>
#include "server/device_marks.h"
#include "server/info_lines.h"
#include "server/retry_clock.h"
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

// Another program's connection to the device database that holds its write lock until
// released (readers still read: the file is in WAL mode).
class LockingWriter {
 public:
  explicit LockingWriter(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    Run("BEGIN IMMEDIATE");
  }
  ~LockingWriter() { sqlite3_close(db_); }
  void Run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
  void Release() { Run("COMMIT"); }

 private:
  sqlite3* db_ = nullptr;
};

// The dialog's lines that begin with the text and hold the part.
std::size_t LinesWith(const ServerRig& rig, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(rig.infoLines.begin(), rig.infoLines.end(),
                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

const GUID kStation = GuidOf("5ca1ab1e-0000-4000-8000-0000000000d1");

class DeviceMarksOfStations : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(DeviceMarksOfStations, ALockedDatabaseDoesNotStallTheWorkerAndTheMarkIsWrittenOnceItIsFree) {
  ServerRig rig(72, GetParam());
  qvtest::AddDevice(rig.Node(), kStation, "Studio Nine");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  LockingWriter other(rig.Node().strDatabase);

  // The registration and the command right after it: the command reaches the owner without
  // waiting for the database's lock (which the registration's mark would wait for 5 s).
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, kStation)));
  ASSERT_TRUE(station->SendRecord(MakeRecord(77, kStation)));
  ASSERT_TRUE(rig.WaitForOwner(0x234B, 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(rig.OwnerRecords().front().nCmd, 77);
  EXPECT_TRUE(rig.Receive(*station));  // the registration was answered

  // Told once while it fails, however often it is retried.
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "retrying") == 1; }, 5s));
  qvtest::PumpUntil([] { return false; }, 2s);  // room for three or four retries
  EXPECT_EQ(LinesWith(rig, "retrying"), 1u);
  EXPECT_EQ(LinesWith(rig, "Studio Nine"), 2u);  // registered, and could not be marked
  const std::string failing = rig.infoLines.back();
  EXPECT_NE(failing.find("could not be marked enabled in the device database"), std::string::npos)
      << failing;
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kStation), false);

  // Once the other program lets go, the mark is written and told once.
  other.Release();
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] { return LinesWith(rig, "marked enabled in the device database after") == 1; }, 20s));
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kStation), true);
  qvtest::PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(LinesWith(rig, "Studio Nine"), 3u);
}

TEST_P(DeviceMarksOfStations, TheLatestMarkOfADeviceWinsOverOneThatWaitsForItsRetry) {
  ServerRig rig(73, GetParam());
  qvtest::AddDevice(rig.Node(), kStation, "Studio Nine");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  LockingWriter other(rig.Node().strDatabase);
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, kStation)));
  ASSERT_TRUE(rig.Receive(*station));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "retrying") == 1; }, 5s));

  // The station goes while its "enabled" waits: "disabled" is what is written.
  station->Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "disconnected") == 1; }, 5s));
  other.Release();
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] { return LinesWith(rig, "marked disabled in the device database after") == 1; }, 20s));
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kStation), false);
  EXPECT_EQ(LinesWith(rig, "marked enabled in the device database after"), 0u);
}

TEST_P(DeviceMarksOfStations, AMarkWhoseDeviceWasRemovedMeanwhileIsGivenUpWithTheReason) {
  ServerRig rig(74, GetParam());
  qvtest::AddDevice(rig.Node(), kStation, "Studio Nine");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  LockingWriter other(rig.Node().strDatabase);
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, kStation)));
  ASSERT_TRUE(rig.Receive(*station));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "retrying") == 1; }, 5s));
  other.Run("DELETE FROM DEVICEINFO WHERE lower(DEVICEGUID) = '" + GuidToString(kStation) + "'");
  other.Release();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "gave up after") == 1; }, 20s));
  EXPECT_NE(rig.infoLines.back().find("no device has the GUID"), std::string::npos)
      << rig.infoLines.back();
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kStation), std::nullopt);
}

// The retries' clock of a test: time stands still until the retries wait, and then moves at
// once to the moment they wait for, noting how long that wait was.
class SteppingClock final : public RetryClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void WaitUntil(HANDLE wake, TimePoint until) override {
    if (until == TimePoint::max()) {
      qv::WaitForSingleObject(wake, 20);  // nothing is due: only a new mark or the stop
      return;
    }
    std::lock_guard lock(mutex_);
    waitsMs_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_).count());
    now_ = std::max(now_, until);
  }
  std::vector<long long> WaitsMs() {
    std::lock_guard lock(mutex_);
    return waitsMs_;
  }

 private:
  std::mutex mutex_;
  TimePoint now_ = std::chrono::steady_clock::now();
  std::vector<long long> waitsMs_;
};

// The described schedule, run through on the test's clock: each wait twice the one before, from
// a quarter of a second up to half a minute; twenty attempts in all, the first one included;
// then the mark is given up and the dialog says so once, with the attempts and the reason.
// Plain only: no station links here, the marks are driven directly.
TEST(DeviceMarks, RetriesDoubleTheirWaitToHalfAMinuteAndGiveUpAfterTwentyAttempts) {
  ServerRig rig(76);
  qvtest::AddDevice(rig.Node(), kStation, "Studio Nine");
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(rig.Node()), 1);
  db.SetBusyWait(0);  // each attempt fails at once
  LockingWriter other(rig.Node().strDatabase);
  SteppingClock clock;
  struct Reported {
    DeviceMarks::Outcome outcome;
    int attempts;
    std::string reason;
  };
  std::mutex reportedMutex;
  std::vector<Reported> reported;
  CServerInfoDlg& dialog = rig.Hub().ServerInfoDlg();
  DeviceMarks marks(
      &db,
      [&](const tagSocketLinkInfo& link, int flag, DeviceMarks::Outcome outcome, int attempts,
          const std::string& reason) {
        {
          std::lock_guard lock(reportedMutex);
          reported.push_back({outcome, attempts, reason});
        }
        AddMarkLine(dialog, link, flag, outcome, attempts, reason);
      },
      clock);
  tagSocketLinkInfo link;
  link.guidDevice = kStation;
  link.strDeviceName = "Studio Nine";
  marks.Mark(link, 1);
  const auto givenUp = [&] {
    std::lock_guard lock(reportedMutex);
    return !reported.empty() && reported.back().outcome == DeviceMarks::Outcome::kGivenUp;
  };
  ASSERT_TRUE(qvtest::PumpUntil(givenUp, 30s));
  marks.Stop();

  std::lock_guard lock(reportedMutex);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].outcome, DeviceMarks::Outcome::kFailing);
  EXPECT_EQ(reported[0].attempts, 1);
  EXPECT_EQ(reported[1].attempts, 20);
  EXPECT_FALSE(reported[1].reason.empty());
  const std::vector<long long> doubling = {250,   500,   1000,  2000,  4000,  8000,  16000,
                                           30000, 30000, 30000, 30000, 30000, 30000, 30000,
                                           30000, 30000, 30000, 30000, 30000};
  EXPECT_EQ(clock.WaitsMs(), doubling);
  ASSERT_TRUE(qvtest::PumpUntil([&] { return LinesWith(rig, "gave up after") == 1; }, 5s));
  EXPECT_NE(rig.infoLines.back().find("Device Studio Nine ("), std::string::npos)
      << rig.infoLines.back();
  EXPECT_NE(rig.infoLines.back().find("could not be marked enabled in the device database; "
                                      "gave up after 20 attempts: "),
            std::string::npos)
      << rig.infoLines.back();
  EXPECT_EQ(LinesWith(rig, "retrying"), 1u);
  other.Release();
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kStation), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Wires, DeviceMarksOfStations,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
