// Half-open links in network namespaces: a main server, a backup server and three stations, each
// a qvhub process on a host of its own (netns.sh), every link with the keep-alive the hub has by
// default. The bridge then drops every packet between one station and the main server, without
// a FIN or a reset: each end must find the link dead by itself within 30 s and end it through
// its normal close path (the server: the dialog's line, its list, the device marked disabled;
// the station: the link released, its next send over the backup), while the other stations go
// on as before.
//
// It needs root (or CAP_SYS_ADMIN) for the namespaces; without them it exits 77, which ctest
// counts as skipped. It stops by itself after kDeadline and removes every namespace it made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/network/netns_hosts.h"
#include "tests/support/hub_test_support.h"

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

constexpr int kStations = 3;
constexpr auto kFoundWithin = 30s;
constexpr auto kDeadline = 200s;

struct Station {
  std::string name;
  GUID guid;
  std::string ip;
  HostHome home;
  Host host;
};

bool NamedIn(const json& links, const std::string& name) {
  for (const json& link : links) {
    if (link.at("strDeviceName") == name) return true;
  }
  return false;
}

// The device's enabled flag in the SQLite database of a home.
std::optional<bool> EnabledIn(const HostHome& home, const GUID& guid) {
  return qvtest::DeviceEnabled(qvtest::SqliteNode(home.path() + "/devices.db"), guid);
}

class HalfOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetnsScript("up", std::to_string(kStations)), 0);
    // Each server marks devices in a database of its own; the stations find their identities
    // in the main server's.
    for (int i = 1; i <= kStations; ++i) {
      auto station = std::make_unique<Station>();
      station->name = "Station-0" + std::to_string(i);
      station->guid = SequenceGuid(static_cast<std::uint32_t>(0x4a1f0000 + i));
      station->ip = "10.99.1." + std::to_string(i);
      for (const HostHome* home : {&mainHome_, &backHome_}) {
        ASSERT_TRUE(faulttest::Admin({"devices", "add", station->name, "--guid",
                                      GuidToString(station->guid), "--db", home->DefaultDb()}));
      }
      stations_.push_back(std::move(station));
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      const auto tail = [](const std::string& who, Host& host) {
        host.Pump();
        const auto& events = host.events();
        std::fprintf(stderr, "--- %s, last of %zu events:\n", who.c_str(), events.size());
        for (std::size_t i = events.size() > 15 ? events.size() - 15 : 0; i < events.size(); ++i)
          std::fprintf(stderr, "  %s\n", events[i].dump().substr(0, 300).c_str());
        std::fprintf(stderr, "  stderr: %s\n", host.Errors().substr(0, 2000).c_str());
      };
      tail("main server", mainServer_);
      tail("backup server", backServer_);
      for (auto& station : stations_)
        tail(station->name, station->host);
    }
    for (auto& station : stations_)
      station->host.Kill();
    mainServer_.Kill();
    backServer_.Kill();
    EXPECT_EQ(NetnsScript("down"), 0) << "namespaces were left behind";
  }

  void StartServer(Host& host, const HostHome& home, const std::string& ip, const char* hostName) {
    ASSERT_TRUE(faulttest::Admin({"config", "server", "--local-ip", ip, "--home", home.path()}));
    ASSERT_TRUE(StartIn(hostName, host,
                        {"server", "--json", "--home", home.path(), "--db", home.DefaultDb()}));
    const auto status = host.WaitFor(EventIs("status"), 30s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->at("linkStatus"), 3);
  }

  void StartStation(Station& station, int number) {
    ASSERT_TRUE(faulttest::Admin({"config", "client", "1", "--server-ip", kMainIp,
                                  "--back-server-ip", kBackupIp, "--client-ip", station.ip,
                                  "--name", station.name, "--home", station.home.path()}));
    ASSERT_TRUE(StartIn("s" + std::to_string(number), station.host,
                        {"client", "--set", "1", "--json", "--home", station.home.path(), "--db",
                         mainHome_.DefaultDb()}));
    const auto status = station.host.WaitFor(EventIs("status"), 60s);
    ASSERT_TRUE(status) << station.name;
    ASSERT_EQ(status->at("linkStatus"), 3) << station.name;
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

  // The station sends a command tagged with round; true once it reached `to`'s owner.
  bool SendReaches(Station& station, Host& to, std::uint32_t round) {
    if (station.host.Call("send " + RecordJson(80, station.guid, SequenceGuid(round))) != 1) {
      return false;
    }
    return WaitUntil([&] { return Reached(to, station, round); }, 30s);
  }

  static bool Reached(Host& server, const Station& station, std::uint32_t round) {
    for (const json& event : server.All(OwnerRecordOf(9035, station.guid))) {
      if (event.at("record").at("guidTask") == GuidToString(SequenceGuid(round))) return true;
    }
    return false;
  }

  HostHome mainHome_, backHome_;
  Host mainServer_, backServer_;
  std::vector<std::unique_ptr<Station>> stations_;
};

TEST_F(HalfOpen, BothEndsFindALinkThatDroppedEveryPacketWithinThirtySeconds) {
  StartServer(mainServer_, mainHome_, kMainIp, "m");
  StartServer(backServer_, backHome_, kBackupIp, "b");
  for (int i = 0; i < kStations; ++i)
    StartStation(*stations_[i], i + 1);
  // Every station registered with both servers and is marked enabled by the main one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& station : stations_) {
          if (station->host.All(EventIs("owner", "msg", 9033)).size() < 2) return false;
        }
        return true;
      },
      60s));
  for (const auto& station : stations_)
    EXPECT_EQ(EnabledIn(mainHome_, station->guid), true) << station->name;
  Station& cut = *stations_[0];
  const std::size_t mainMark = mainServer_.Mark();
  const std::size_t cutMark = cut.host.Mark();

  ASSERT_EQ(NetnsScript("partition", "1"), 0);
  const auto partitioned = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - partitioned).count();
  };

  // The server: its close path names the station, the list loses it, the device is disabled.
  const std::string disconnected = "Device " + cut.name + " (" + cut.ip;
  std::optional<double> serverFound, stationFound;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (!serverFound) {
          for (std::size_t i = mainMark; i < mainServer_.events().size(); ++i) {
            const json& event = mainServer_.events()[i];
            if (EventIs("linkinfo")(event) &&
                event.at("text").get<std::string>().rfind(disconnected, 0) == 0) {
              serverFound = seconds();
            }
          }
        }
        if (!stationFound && cut.host.WaitFor(EventIs("status", "linkStatus", 1), 0ms, cutMark)) {
          stationFound = seconds();
        }
        return serverFound && stationFound;
      },
      std::chrono::duration_cast<std::chrono::seconds>(kFoundWithin)));
  ASSERT_TRUE(serverFound) << "the main server kept the cut-off station's link";
  ASSERT_TRUE(stationFound) << "the cut-off station kept its main link";
  std::printf("half-open: the server found the dead link after %.1f s, the station after %.1f s\n",
              *serverFound, *stationFound);
  ::testing::Test::RecordProperty("server_seconds", static_cast<int>(*serverFound));
  ::testing::Test::RecordProperty("station_seconds", static_cast<int>(*stationFound));

  const auto links = mainServer_.Links();
  ASSERT_TRUE(links);
  EXPECT_FALSE(NamedIn(*links, cut.name)) << links->dump();
  EXPECT_EQ(links->size(), static_cast<std::size_t>(kStations - 1)) << links->dump();
  EXPECT_EQ(EnabledIn(mainHome_, cut.guid), false);
  // The metrics tell this close apart from a station that closed its link itself.
  const std::size_t metricsMark = mainServer_.Mark();
  ASSERT_TRUE(mainServer_.Call("metrics"));
  const auto metrics = mainServer_.WaitFor(EventIs("metrics"), 0ms, metricsMark);
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->at("text").get<std::string>().find("\nqvhub_station_timeouts_total 1\n"),
            std::string::npos)
      << metrics->at("text").get<std::string>();
  const auto hint = cut.host.WaitFor(EventIs("status", "linkStatus", 1), 0ms, cutMark);
  ASSERT_TRUE(hint);
  EXPECT_NE(hint->value("hint", "").find("main server's link is down"), std::string::npos);
  EXPECT_FALSE(HasConnectionTo(cut.host.pid(), kMainIp, 5000));
  EXPECT_TRUE(HasConnectionTo(cut.host.pid(), kBackupIp, 5000));

  // The cut-off station's next send goes over the backup; the others still reach the main
  // server, and the main server still reaches them.
  EXPECT_TRUE(SendReaches(cut, backServer_, 1));
  EXPECT_FALSE(Reached(mainServer_, cut, 1));
  for (int i = 1; i < kStations; ++i) {
    Station& other = *stations_[i];
    EXPECT_TRUE(NamedIn(*links, other.name)) << other.name;
    EXPECT_EQ(EnabledIn(mainHome_, other.guid), true) << other.name;
    EXPECT_TRUE(SendReaches(other, mainServer_, 2)) << other.name;
    EXPECT_TRUE(HasConnectionTo(other.host.pid(), kMainIp, 5000)) << other.name;
    const std::size_t mark = other.host.Mark();
    EXPECT_EQ(mainServer_.Call("send " + RecordJson(5, other.guid, SequenceGuid(3))), 1);
    EXPECT_TRUE(other.host.WaitFor(EventIs("owner", "msg", 9034), 10s, mark)) << other.name;
  }
  // No other station's link was touched.
  for (std::size_t i = mainMark; i < mainServer_.events().size(); ++i) {
    const json& event = mainServer_.events()[i];
    if (!EventIs("linkinfo")(event)) continue;
    EXPECT_EQ(event.at("text").get<std::string>().rfind(disconnected, 0), 0u) << event.dump();
  }

  ASSERT_EQ(NetnsScript("heal"), 0);
  for (auto& station : stations_)
    EXPECT_EQ(station->host.Quit(), 0) << station->name;
  EXPECT_EQ(mainServer_.Quit(), 0);
  EXPECT_EQ(backServer_.Quit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  return netnstest::RunInNamespaces(argc, argv, kDeadline);
}
