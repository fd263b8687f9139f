// qvhub backup while a server station on the SQLite default works hard (stations registering and
// leaving, devices added, settings stored): each backup opens as a home with the devices and
// settings of one moment, its files with the modes of the originals; and qvhub restore, refused
// while a station of the home runs, puts a backup back and keeps what it replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/faults/station_churn.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// qvhub with args to its end (no host to read meanwhile): its standard output, failing the test
// when it exits with another status than `expected`.
std::string Qvhub(const std::vector<std::string>& args, int expected = 0) {
  const qvtest::ProgramOutcome outcome = qvtest::RunToEnd(QVHUB_PATH, args);
  std::string line;
  for (const std::string& arg : args)
    line += " " + arg;
  EXPECT_EQ(outcome.status, expected) << "qvhub" << line << ": " << outcome.err;
  return outcome.out + (expected == 0 ? "" : outcome.err);
}

// Device names of `qvhub devices list` (the third column).
std::set<std::string> DeviceNames(const std::string& home) {
  std::set<std::string> names;
  for (const std::string& line : Lines(Qvhub({"devices", "list", "--home", home}))) {
    const std::size_t second = line.find('\t', line.find('\t') + 1);
    if (second != std::string::npos) names.insert(line.substr(second + 1));
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(HomeBackup, ABackupTakenUnderLoadOpensAsAHomeWithTheSameDevicesAndSettings) {
  HostHome home;
  const std::string serverIp = qvtest::Ip("127.70.22.1");
  ASSERT_TRUE(Admin({"config", "pacing", "--profile", "fast", "--home", home.path()}));
  ASSERT_TRUE(Admin({"config", "client", "1", "--server-ip", serverIp, "--back-server-ip",
                     qvtest::Ip("127.70.22.9"), "--client-ip", qvtest::Ip("127.70.22.8"), "--name",
                     "Steady", "--home", home.path()}));
  ChurnStations stations;
  ASSERT_TRUE(AddChurnStations(home, home.DefaultDb(), "127.70.22.", 4, &stations));
  // Modes of their own, which the copies must keep.
  ASSERT_EQ(::chmod((home.path() + "/registry.db").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((home.path() + "/devices.db").c_str(), 0640), 0);
  Host server;
  ASSERT_TRUE(StartServer(server, home, serverIp));
  StationChurn churn(serverIp, stations.steady, stations.churning);
  churn.Start();

  // Devices added one after another, and a setting stored again and again, while the copies are
  // taken: each copy must hold a first run of the devices and one of the values, never a part.
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::atomic<int> stored{0};
  std::thread writer([&] {
    for (int n = 1; !stop; ++n) {
      if (qvtest::RunToEnd(QVHUB_PATH,
                           {"devices", "add", "Added " + std::to_string(n), "--home", home.path()})
              .status == 0) {
        added = n;
      }
      if (qvtest::RunToEnd(QVHUB_PATH, {"config", "keepalive", "--idle", std::to_string(100 + n),
                                        "--home", home.path()})
              .status == 0) {
        stored = n;
      }
    }
  });
  ReadFor(server, 1000ms);
  std::vector<std::string> backups;
  for (int i = 0; i < 3; ++i) {
    const std::string dir = home.path() + "-backup-" + std::to_string(i);
    const qvtest::ProgramOutcome outcome =
        RunQvhubBeside(server, {"backup", dir, "--home", home.path()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("copying the device database"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("backup written to " + dir), std::string::npos) << outcome.out;
    backups.push_back(dir);
    ReadFor(server, 500ms);
  }
  stop = true;
  writer.join();
  churn.Stop();
  EXPECT_EQ(churn.answered(), churn.registrations());
  EXPECT_GT(added.load(), 0);
  EXPECT_EQ(server.Quit(), 0) << server.Errors();

  for (const std::string& backup : backups) {
    SCOPED_TRACE(backup);
    EXPECT_EQ(ModeOf(backup + "/registry.db"), 0600u);
    EXPECT_EQ(ModeOf(backup + "/devices.db"), 0640u);
    const std::set<std::string> names = DeviceNames(backup);
    EXPECT_TRUE(names.count("Steady"));
    for (int n = 1; n <= 4; ++n)
      EXPECT_TRUE(names.count("Churning " + std::to_string(n)));
    std::size_t addedInCopy = 0;
    while (names.count("Added " + std::to_string(addedInCopy + 1)))
      ++addedInCopy;
    EXPECT_EQ(names.size(), 5 + addedInCopy) << "the devices of the copy are not a first run";
    EXPECT_LE(addedInCopy, static_cast<std::size_t>(added.load() + 1));
    if (backup == backups.back()) {
      EXPECT_GT(addedInCopy, 0u) << "no device was added meanwhile";
    }

    const std::string settings = Qvhub({"config", "show", "--home", backup});
    EXPECT_NE(settings.find("SKParam\tlocalip\t" + serverIp + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("CLParam1\tclientname\tSteady\n"), std::string::npos) << settings;
    const std::string keepalive = Qvhub({"config", "keepalive", "--home", backup});
    const std::size_t idle = keepalive.find("idle\t");
    ASSERT_NE(idle, std::string::npos) << keepalive;
    const int value = std::stoi(keepalive.substr(idle + 5));
    EXPECT_TRUE(value == 10 || (value > 100 && value <= 100 + stored.load() + 1)) << keepalive;
  }

  // The last copy is a home: a server station on it knows its devices by name.
  const std::string& last = backups.back();
  const std::string copyIp = qvtest::Ip("127.70.22.50");
  ASSERT_TRUE(Admin({"config", "server", "--local-ip", copyIp, "--home", last}));
  Host copy;
  ASSERT_TRUE(copy.Start({"server", "--json", "--home", last}));
  ASSERT_TRUE(copy.WaitFor(EventIs("status", "linkStatus", 3), 20s));
  qvtest::RawPeer peer;
  ASSERT_TRUE(peer.Connect(qvtest::Ip("127.70.22.51"), copyIp));
  ASSERT_TRUE(
      peer.SendRecord(qvtest::MakeRecord(wire::kStationInit, stations.churning[0].identity)));
  ASSERT_TRUE(peer.ReceiveRecord(20s));
  const auto links = copy.Links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->at(0).at("strDeviceName"), "Churning 1");
  EXPECT_EQ(copy.Quit(), 0) << copy.Errors();
  for (const std::string& backup : backups) {
    std::error_code ignored;
    std::filesystem::remove_all(backup, ignored);
  }
}

TEST(HomeBackup, RestoreWaitsForTheStationsToStopAndKeepsWhatItReplaces) {
  HostHome home;
  const std::string backup = home.path() + "-backup";
  const std::string serverIp = qvtest::Ip("127.70.23.1");
  ASSERT_TRUE(Admin({"config", "server", "--local-ip", serverIp, "--home", home.path()}));
  ASSERT_TRUE(Admin({"devices", "add", "Before", "--home", home.path()}));
  Qvhub({"backup", backup, "--home", home.path()});
  // The home goes on changing after the backup.
  ASSERT_TRUE(Admin({"devices", "add", "After", "--home", home.path()}));
  ASSERT_TRUE(
      Admin({"config", "server", "--local-ip", qvtest::Ip("127.70.23.2"), "--home", home.path()}));

  // Refused while a station of the home runs; nothing changes.
  Host server;
  ASSERT_TRUE(server.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(server.WaitFor(EventIs("status"), 20s));
  const std::string refused = Qvhub({"restore", backup, "--home", home.path()}, 1);
  EXPECT_NE(refused.find("a station (process " + std::to_string(server.pid()) + ") runs with"),
            std::string::npos)
      << refused;
  EXPECT_EQ(DeviceNames(home.path()), (std::set<std::string>{"After", "Before"}));
  EXPECT_EQ(server.Quit(), 0);

  // Not a backup: refused before anything moves.
  const std::string notBackup = home.path() + "-other";
  std::filesystem::create_directories(notBackup);
  { std::ofstream(notBackup + "/devices.db") << "not a database"; }
  const std::string wrong = Qvhub({"restore", notBackup, "--home", home.path()}, 1);
  EXPECT_NE(wrong.find("nothing was restored"), std::string::npos) << wrong;
  EXPECT_EQ(DeviceNames(home.path()), (std::set<std::string>{"After", "Before"}));

  const std::string restored = Qvhub({"restore", backup, "--home", home.path()});
  EXPECT_NE(restored.find("restored " + home.path()), std::string::npos) << restored;
  EXPECT_EQ(DeviceNames(home.path()), std::set<std::string>{"Before"});
  EXPECT_NE(
      Qvhub({"config", "show", "--home", home.path()}).find("SKParam\tlocalip\t" + serverIp + "\n"),
      std::string::npos);
  // What the restore replaced is kept, and is a home too.
  const std::size_t at = restored.find("before the restore are in ");
  ASSERT_NE(at, std::string::npos) << restored;
  const std::string aside = Lines(restored.substr(at + 26)).front();
  EXPECT_EQ(DeviceNames(aside), (std::set<std::string>{"After", "Before"}));

  std::error_code ignored;
  std::filesystem::remove_all(backup, ignored);
  std::filesystem::remove_all(notBackup, ignored);
}

// A home whose control socket's path is too long for a socket: the station runs without the
// socket, and its lock still keeps a restore (and a second station) away from its files.
TEST(HomeBackup, RestoreIsRefusedWhileAStationRunsWithoutItsControlSocket) {
  HostHome base;
  const std::string home = base.path() + "/" + std::string(100, 'h');
  ASSERT_TRUE(std::filesystem::create_directories(home));
  const std::string backup = base.path() + "/backup";
  ASSERT_TRUE(Admin({"config", "server", "--local-ip", qvtest::Ip("127.70.24.1"), "--home", home}));
  ASSERT_TRUE(Admin({"devices", "add", "Before", "--home", home}));
  Qvhub({"backup", backup, "--home", home});
  ASSERT_TRUE(Admin({"devices", "add", "After", "--home", home}));

  Host server;
  ASSERT_TRUE(server.Start({"server", "--json", "--home", home}));
  ASSERT_TRUE(server.WaitFor(EventIs("status"), 20s));
  const std::string refused = Qvhub({"restore", backup, "--home", home}, 1);
  EXPECT_NE(refused.find("a station (process " + std::to_string(server.pid()) + ") runs with"),
            std::string::npos)
      << refused;
  EXPECT_EQ(DeviceNames(home), (std::set<std::string>{"After", "Before"}));
  EXPECT_EQ(server.Quit(), 0);
}

}  // namespace
}  // namespace faulttest
