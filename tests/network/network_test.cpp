// The multi-host network test: a main server, a backup server and 20 client stations, each a
// qvhub process on a host of its own (a network namespace with one port on a bridge, netns.sh).
// The bridge then drops everything between the stations and the main server, and lets it through
// again. Checked: every station's sends reach a server, the main server's probe finds the stations
// cut off, and afterwards the network is back at full strength.
//
// It needs root (or CAP_SYS_ADMIN) for the namespaces; without them it exits 77, which ctest
// counts as skipped. It stops by itself after kDeadline and removes every namespace it made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/network/netns_hosts.h"
#include "tests/support/wire_codes.h"

namespace {

using faulttest::EventIs;
using faulttest::Host;
using faulttest::HostHome;
using faulttest::json;
using faulttest::OwnerRecordOf;
using faulttest::RecordJson;
using faulttest::SequenceGuid;
using netnstest::HasConnectionTo;
using netnstest::kBackupIp;
using netnstest::kMainIp;
using netnstest::NetnsScript;
using netnstest::StartIn;
using namespace std::chrono_literals;

constexpr int kStations = 20;
constexpr auto kDeadline = 240s;

// One station host: its identity, address, namespace, home and qvhub process.
struct Station {
  std::string name;
  GUID guid;
  std::string ip;
  std::string ns;  // its host's namespace ("s1", ...)
  HostHome home;
  Host host;
};

// The whole network: its namespaces, the two server hosts and the stations. Test thread only.
class NetworkPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetnsScript("up", std::to_string(kStations)), 0);
    db_ = mainHome_.DefaultDb();
    for (int i = 1; i <= kStations; ++i) {
      auto station = std::make_unique<Station>();
      char name[16];
      std::snprintf(name, sizeof name, "Station-%02d", i);
      station->name = name;
      station->guid = SequenceGuid(static_cast<std::uint32_t>(0x57a70000 + i));
      station->ip = "10.99.1." + std::to_string(i);
      station->ns = "s" + std::to_string(i);
      ASSERT_TRUE(
          faulttest::Admin({"devices", "add", station->name, "--guid", GuidToString(station->guid),
                            "--db", db_, "--home", mainHome_.path()}));
      stations_.push_back(std::move(station));
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the hosts said last, for the failure report.
      const auto tail = [](const char* who, Host& host) {
        host.Pump();
        const auto& events = host.events();
        std::fprintf(stderr, "--- %s, last of %zu events:\n", who, events.size());
        for (std::size_t i = events.size() > 15 ? events.size() - 15 : 0; i < events.size(); ++i)
          std::fprintf(stderr, "  %s\n", events[i].dump().substr(0, 300).c_str());
        std::fprintf(stderr, "  stderr: %s\n", host.Errors().substr(0, 2000).c_str());
      };
      tail("main server", mainServer_);
      tail("backup server", backServer_);
      for (auto& station : stations_)
        tail(station->name.c_str(), station->host);
    }
    for (auto& station : stations_)
      station->host.Kill();
    mainServer_.Kill();
    backServer_.Kill();
    EXPECT_EQ(NetnsScript("down"), 0) << "namespaces were left behind";
  }

  void StartServer(Host& host, const HostHome& home, const std::string& ip, const char* hostName) {
    ASSERT_TRUE(faulttest::Admin({"config", "server", "--local-ip", ip, "--home", home.path()}));
    ASSERT_TRUE(StartIn(hostName, host, {"server", "--json", "--home", home.path(), "--db", db_}));
    const auto status = host.WaitFor(EventIs("status"), 30s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->at("linkStatus"), 3);
  }

  void StartStation(Station& station) {
    ASSERT_TRUE(faulttest::Admin({"config", "client", "1", "--server-ip", kMainIp,
                                  "--back-server-ip", kBackupIp, "--client-ip", station.ip,
                                  "--name", station.name, "--home", station.home.path()}));
    ASSERT_TRUE(
        StartIn(station.ns, station.host,
                {"client", "--set", "1", "--json", "--home", station.home.path(), "--db", db_}));
  }

  // Reads every host's output (so that none blocks on a full pipe) until done() holds.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      mainServer_.Pump();
      backServer_.Pump();
      for (auto& station : stations_)
        station->host.Pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The names in a link table; every link must be named.
  static std::multiset<std::string> LinkNames(const json& links) {
    std::multiset<std::string> names;
    for (const json& link : links)
      names.insert(link.at("strDeviceName").get<std::string>());
    return names;
  }

  std::multiset<std::string> AllNames() const {
    std::multiset<std::string> names;
    for (const auto& station : stations_)
      names.insert(station->name);
    return names;
  }

  // Every station sends one command tagged with the round; each must reach `to`'s owner and
  // none `other`'s.
  void EveryStationSendsTo(Host& to, Host& other, std::uint32_t round) {
    for (auto& station : stations_) {
      EXPECT_EQ(station->host.Call("send " + RecordJson(80, station->guid, SequenceGuid(round))), 1)
          << station->name;
    }
    const auto reached = [&](Host& server, const Station& station) {
      for (const json& event : server.All(OwnerRecordOf(9035, station.guid))) {
        if (event.at("record").at("guidTask") == GuidToString(SequenceGuid(round))) return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& station : stations_) {
            if (!reached(to, *station)) return false;
          }
          return true;
        },
        60s))
        << "round " << round << ": not every station's send reached its server";
    for (const auto& station : stations_) {
      EXPECT_TRUE(reached(to, *station)) << station->name << " round " << round;
      EXPECT_FALSE(reached(other, *station)) << station->name << " round " << round;
    }
  }

  // Waits until every station has had n registration answers since marks[i]; "" when all had,
  // else the stations that had fewer.
  std::string EveryStationAnswered(const std::vector<std::size_t>& marks, int n) {
    const auto answers = [&](std::size_t i) {
      int count = 0;
      const auto& events = stations_[i]->host.events();
      for (std::size_t e = marks[i]; e < events.size(); ++e)
        count += EventIs("owner", "msg", 9033)(events[e]) ? 1 : 0;
      return count;
    };
    WaitUntil(
        [&] {
          for (std::size_t i = 0; i < stations_.size(); ++i) {
            if (answers(i) < n) return false;
          }
          return true;
        },
        120s);
    std::string missing;
    for (std::size_t i = 0; i < stations_.size(); ++i) {
      if (answers(i) < n) {
        missing += stations_[i]->name + " (" + std::to_string(answers(i)) + " answers) ";
      }
    }
    return missing;
  }

  std::vector<std::size_t> StationMarks() {
    std::vector<std::size_t> marks;
    for (auto& station : stations_)
      marks.push_back(station->host.Mark());
    return marks;
  }

  std::string db_;
  HostHome mainHome_, backHome_;
  Host mainServer_, backServer_;
  std::vector<std::unique_ptr<Station>> stations_;
};

TEST_F(NetworkPartition, StationsFailOverToTheBackupAndTheNetworkReturnsToFullStrength) {
  const auto begin = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };

  // Full strength: every station is linked to both servers and registered by both.
  StartServer(mainServer_, mainHome_, kMainIp, "m");
  StartServer(backServer_, backHome_, kBackupIp, "b");
  for (auto& station : stations_)
    StartStation(*station);
  for (auto& station : stations_) {
    const auto status = station->host.WaitFor(EventIs("status"), 60s);
    ASSERT_TRUE(status) << station->name;
    ASSERT_EQ(status->at("linkStatus"), 3) << station->name;
  }
  ASSERT_EQ(EveryStationAnswered(std::vector<std::size_t>(kStations, 0), 2), "")
      << "not every station was registered by both servers";
  auto mainLinks = mainServer_.Links();
  auto backLinks = backServer_.Links();
  ASSERT_TRUE(mainLinks && backLinks);
  EXPECT_EQ(LinkNames(*mainLinks), AllNames());
  EXPECT_EQ(LinkNames(*backLinks), AllNames());
  EveryStationSendsTo(mainServer_, backServer_, 1);
  std::printf("network: %d stations registered and heard at %.1f s\n", kStations, seconds());

  // The partition. The main server's commands still go into its send buffers (nothing tells it
  // yet that they are never delivered); its probe then finds every station cut off.
  ASSERT_EQ(NetnsScript("partition"), 0);
  std::vector<std::string> commands;
  for (const auto& station : stations_)
    commands.push_back("send " + RecordJson(81, station->guid));
  const std::vector<json> accepted = mainServer_.CallAll(commands);
  EXPECT_EQ(accepted, std::vector<json>(kStations, 1));
  const std::size_t probeMark = mainServer_.Mark();
  EXPECT_EQ(mainServer_.Call("probe", 120s), nullptr);
  const auto dead = mainServer_.WaitFor(EventIs("owner", "msg", 9060), 5s, probeMark);
  ASSERT_TRUE(dead) << "the probe found no station cut off";
  const auto names = dead->at("names").get<std::vector<std::string>>();
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), AllNames());
  mainLinks = mainServer_.Links();
  ASSERT_TRUE(mainLinks);
  EXPECT_TRUE(mainLinks->empty()) << mainLinks->dump();
  std::printf("network: the probe found %zu stations cut off at %.1f s\n", names.size(), seconds());

  // The backup server's host orders the stations off their main link; their sends then go to
  // the backup.
  EXPECT_EQ(backServer_.Call("send " + RecordJson(wire::kDropMainLink, GUID{}), 120s), 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& station : stations_) {
          if (HasConnectionTo(station->host.pid(), kMainIp, 5000)) return false;
        }
        return true;
      },
      30s))
      << "a station kept its main link";
  EveryStationSendsTo(backServer_, mainServer_, 2);
  std::printf("network: every station's sends went to the backup at %.1f s\n", seconds());

  // Healed: the re-link order over the backup brings every station back to the main server.
  ASSERT_EQ(NetnsScript("heal"), 0);
  const std::vector<std::size_t> marks = StationMarks();
  EXPECT_EQ(backServer_.Call("send " + RecordJson(wire::kRelinkMain, GUID{}), 120s), 1);
  ASSERT_EQ(EveryStationAnswered(marks, 1), "")
      << "not every station registered with the main server again";
  mainLinks = mainServer_.Links();
  backLinks = backServer_.Links();
  ASSERT_TRUE(mainLinks && backLinks);
  EXPECT_EQ(LinkNames(*mainLinks), AllNames());
  EXPECT_EQ(LinkNames(*backLinks), AllNames());
  EveryStationSendsTo(mainServer_, backServer_, 3);
  const std::size_t lastProbe = mainServer_.Mark();
  EXPECT_EQ(mainServer_.Call("probe", 120s), nullptr);
  EXPECT_FALSE(mainServer_.WaitFor(EventIs("owner", "msg", 9060), 0ms, lastProbe))
      << "the probe found a station dead at full strength";
  mainLinks = mainServer_.Links();
  ASSERT_TRUE(mainLinks);
  EXPECT_EQ(LinkNames(*mainLinks), AllNames());

  for (auto& station : stations_)
    EXPECT_EQ(station->host.Quit(), 0) << station->name;
  EXPECT_EQ(mainServer_.Quit(), 0);
  EXPECT_EQ(backServer_.Quit(), 0);
  std::printf("network: back at full strength and stopped at %.1f s\n", seconds());
  ::testing::Test::RecordProperty("seconds", static_cast<int>(seconds()));
}

}  // namespace

int main(int argc, char** argv) {
  return netnstest::RunInNamespaces(argc, argv, kDeadline);
}
