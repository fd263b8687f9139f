// The PostgreSQL server of a server host stops while the host runs, and starts again: stations go
// on registering (without their names while it is down), the hub reconnects, nothing crashes.
// The test runs its own PostgreSQL server (ctest fixture faults_pg), which it stops and starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

// The standard output lines of a qvhub admin command.
std::vector<std::string> AdminOutput(const std::vector<std::string>& args) {
  servertest::HostProcess process;
  std::vector<std::string> lines;
  if (!process.Start(args)) return lines;
  process.CloseInput();
  while (std::optional<std::string> line = process.NextLine(20s))
    lines.push_back(*line);
  EXPECT_EQ(process.Wait(20s), 0) << process.Errors();
  return lines;
}

// "enabled" or "disabled" for the device of `devices list`, "" when it is not listed.
std::string DeviceState(const std::vector<std::string>& list, const GUID& device) {
  const std::string guid = GuidToString(device);
  for (const std::string& line : list) {
    if (line.rfind(guid + "\t", 0) == 0)
      return line.substr(guid.size() + 1, line.find('\t', guid.size() + 1) - guid.size() - 1);
  }
  return "";
}

// A server host over the fixture's PostgreSQL server, which the test stops and starts.
// Test thread only.
class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* state = std::getenv("QV_FAULTS_PG_STATE");
    ASSERT_NE(state, nullptr) << "QV_FAULTS_PG_STATE is not set: run this test through ctest, "
                                 "whose fixture faults_pg starts its PostgreSQL server";
    state_ = state;
    std::ifstream in(state_ + "/uri");
    std::getline(in, uri_);
    ASSERT_FALSE(uri_.empty()) << "no PostgreSQL server was started in " << state_;
  }

  void TearDown() override {
    // The server runs again for whoever comes next, whatever happened.
    if (stopped_) Cluster("start");
  }

  void Cluster(const char* action) {
    const std::string command =
        std::string(QV_PG_CLUSTER_SCRIPT) + " " + action + " '" + state_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    stopped_ = std::string(action) == "stop";
  }

  // A raw station registers from ip; the server answers it. Returns the name its link got.
  std::optional<std::string> Register(qvtest::RawPeer& peer, const std::string& ip,
                                      const GUID& identity) {
    if (!peer.Connect(ip, qvtest::Ip("127.70.5.1"))) return std::nullopt;
    if (!peer.SendRecord(qvtest::MakeRecord(wire::kStationInit, identity))) return std::nullopt;
    const auto answer = peer.ReceiveRecord(30s);
    if (!answer || answer->nCmd != wire::kInitAnswer) return std::nullopt;
    const auto links = server.Links();
    if (!links) return std::nullopt;
    for (const json& link : *links) {
      if (link.at("guidDevice") == GuidToString(identity)) {
        return link.at("strDeviceName").get<std::string>();
      }
    }
    return std::nullopt;
  }

  std::string state_;
  std::string uri_;
  bool stopped_ = false;
  HostHome home;
  Host server;
};

TEST_F(DatabaseOutage, PostgresStopsAndStartsWhileTheServerHostRegistersStations) {
  const GUID alpha = qv::GuidFromText("da7aba5e-0000-4000-8000-00000000000a").value_or(GUID{});
  const GUID bravo = qv::GuidFromText("da7aba5e-0000-4000-8000-00000000000b").value_or(GUID{});
  const GUID charlie = qv::GuidFromText("da7aba5e-0000-4000-8000-00000000000c").value_or(GUID{});
  for (const auto& [name, guid] :
       {std::pair{"Alpha", alpha}, {"Bravo", bravo}, {"Charlie", charlie}}) {
    ASSERT_TRUE(Admin({"devices", "add", name, "--guid", GuidToString(guid), "--db", uri_, "--home",
                       home.path()}));
  }
  ASSERT_TRUE(StartServer(server, home, qvtest::Ip("127.70.5.1"), uri_));

  qvtest::RawPeer alphaPeer, bravoPeer, charliePeer;
  EXPECT_EQ(Register(alphaPeer, qvtest::Ip("127.70.5.2"), alpha), "Alpha");

  // While the database is down a station still registers, without its name, and the stations'
  // messages still reach the owner.
  Cluster("stop");
  EXPECT_EQ(Register(bravoPeer, qvtest::Ip("127.70.5.3"), bravo), "");
  std::size_t mark = server.Mark();
  ASSERT_TRUE(alphaPeer.SendRecord(qvtest::MakeRecord(73, alpha)));
  EXPECT_TRUE(server.WaitFor(OwnerRecordOf(9035, alpha), 30s, mark));

  // The mark of the station that registered meanwhile could not be written: told once, and
  // retried.
  const std::string bravoLink = "(" + qvtest::Ip("127.70.5.3") + ", socket ";
  const auto bravoLines = [&](const std::string& part) {
    std::size_t count = 0;
    for (const json& event : server.All(EventIs("linkinfo"))) {
      const std::string text = event.at("text");
      count += text.find(bravoLink) != std::string::npos && text.find(part) != std::string::npos;
    }
    return count;
  };
  const std::string failing = "could not be marked enabled in the device database; retrying";
  EXPECT_TRUE(server.WaitFor([&](const json&) { return bravoLines(failing) == 1; }, 10s));
  server.WaitFor([](const json&) { return false; }, 2s);  // room for a few retries
  EXPECT_EQ(bravoLines(failing), 1u);

  // Once it is back the hub reconnects by itself: the next station gets its name and is marked
  // enabled, and so, at its next retry, is the station that registered while it was away.
  Cluster("start");
  EXPECT_EQ(Register(charliePeer, qvtest::Ip("127.70.5.4"), charlie), "Charlie");
  EXPECT_TRUE(server.WaitFor(
      [&](const json&) { return bravoLines("marked enabled in the device database after") == 1; },
      60s));
  mark = server.Mark();
  ASSERT_TRUE(bravoPeer.SendRecord(qvtest::MakeRecord(74, bravo)));
  EXPECT_TRUE(server.WaitFor(OwnerRecordOf(9035, bravo), 30s, mark));
  const auto devices = AdminOutput({"devices", "list", "--db", uri_, "--home", home.path()});
  EXPECT_EQ(DeviceState(devices, alpha), "enabled");
  EXPECT_EQ(DeviceState(devices, bravo), "enabled");
  EXPECT_EQ(DeviceState(devices, charlie), "enabled");
  EXPECT_EQ(bravoLines("retrying"), 1u);

  const auto links = server.Links();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 3u);
  EXPECT_EQ(server.Quit(), 0) << server.Errors();
}

}  // namespace
}  // namespace faulttest
