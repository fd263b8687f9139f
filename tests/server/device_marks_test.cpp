// The enabled flags of registered stations in a device database that another program holds
// locked: the worker does not stall for the database's wait, a mark that fails is retried until
// it is written, the dialog says so once while it fails and once when it is written (or given
// up), and the latest mark of a device wins.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <qvelsocketctrl/identity_text.h>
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

TEST(DeviceMarks, ALockedDatabaseDoesNotStallTheWorkerAndTheMarkIsWrittenOnceItIsFree) {
  ServerRig rig(72);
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

TEST(DeviceMarks, TheLatestMarkOfADeviceWinsOverOneThatWaitsForItsRetry) {
  ServerRig rig(73);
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

TEST(DeviceMarks, AMarkWhoseDeviceWasRemovedMeanwhileIsGivenUpWithTheReason) {
  ServerRig rig(74);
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

}  // namespace
