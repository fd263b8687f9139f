// A client station whose main server host is killed: its sends go over the backup link, a re-link
// order over the backup while the main server is still down changes nothing, and the one after
// the main server is back restores the main link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/support/test_net.h"
#include "tests/support/test_tls.h"
#include "tests/support/wire_codes.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

std::string MainIp() {
  return qvtest::Ip("127.70.9.1");
}
std::string BackIp() {
  return qvtest::Ip("127.70.9.2");
}
std::string StationIp() {
  return qvtest::Ip("127.70.9.3");
}

// True while /proc/net/tcp has a connection from localIp to remoteIp:port that the local side
// has not closed (established, or the peer's close not yet taken).
bool ConnectionOpen(const std::string& localIp, const std::string& remoteIp, int port) {
  const auto hex = [](const std::string& ip, int p) {
    in_addr address{};
    inet_pton(AF_INET, ip.c_str(), &address);
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", address.s_addr, p);
    return std::string(text);
  };
  const std::string remote = hex(remoteIp, port);
  const std::string localPrefix = hex(localIp, 0).substr(0, 9);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // 01 established, 08 close-wait.
    if (local.rfind(localPrefix, 0) == 0 && peer == remote && (state == "01" || state == "08")) {
      return true;
    }
  }
  return false;
}

// A client station with its main and backup server hosts, over the plain protocol or TLS (the
// network's certificates made with qvhub tls, each station pointed at its own with qvhub config
// tls, and admission known, so that the station's certificate must name it). Test thread only.
class Failover : public ::testing::TestWithParam<qvtest::Wire> {
 protected:
  int Port() const { return GetParam() == qvtest::Wire::kTls ? qvtest::kTlsPort : 5000; }

  // The network's CA in the main server's home; a certificate for each station in its home.
  bool SecureTheNetwork() {
    if (GetParam() != qvtest::Wire::kTls) return true;
    const std::string ca = mainHome.path() + "/tls/ca.pem";
    const auto pointAt = [&](const HostHome& home, const std::string& base,
                             std::vector<std::string> more) {
      std::vector<std::string> args = {
          "config",      "tls",   "--home",      home.path(), "--certificate",
          base + ".pem", "--key", base + ".key", "--ca",      ca};
      args.insert(args.end(), more.begin(), more.end());
      return Admin(args);
    };
    return Admin({"tls", "ca", "new", "--home", mainHome.path()}) &&
           Admin({"tls", "issue", "main", "--ip", MainIp(), "--home", mainHome.path()}) &&
           Admin({"tls", "issue", "backup", "--ip", BackIp(), "--home", mainHome.path(), "--out",
                  backHome.path() + "/tls/backup"}) &&
           Admin({"tls", "issue", "Roamer", "--guid", GuidToString(station_), "--home",
                  mainHome.path(), "--out", stationHome.path() + "/tls/Roamer"}) &&
           pointAt(mainHome, mainHome.path() + "/tls/main", {"--listen", "on", "--plain", "off"}) &&
           pointAt(backHome, backHome.path() + "/tls/backup",
                   {"--listen", "on", "--plain", "off"}) &&
           pointAt(stationHome, stationHome.path() + "/tls/Roamer",
                   {"--set", "1", "--use", "on"}) &&
           Admin({"config", "admission", "--mode", "known", "--home", mainHome.path()}) &&
           Admin({"config", "admission", "--mode", "known", "--home", backHome.path()});
  }

  // The station sends a command tagged tag; it must reach the owner of `to`, and not that of
  // `other` when one is given.
  void ExpectSendReaches(Host& to, Host* other, std::uint32_t tag) {
    const GUID task = SequenceGuid(tag);
    const auto isOurs = [&](const json& e) {
      return OwnerRecordOf(9035, station_)(e) &&
             e.at("record").value("guidTask", "") == GuidToString(task);
    };
    EXPECT_EQ(station.Call("send " + RecordJson(68, station_, task)), 1) << "send " << tag;
    EXPECT_TRUE(to.WaitFor(isOurs, 30s)) << "send " << tag << " did not reach its server";
    if (other == nullptr) return;
    other->Pump();
    EXPECT_TRUE(other->All(isOurs).empty()) << "send " << tag << " reached the other server too";
  }

  // The backup server's host orders its stations to link the main server again.
  void OrderRelink(Host& backup) {
    EXPECT_EQ(backup.Call("send " + RecordJson(wire::kRelinkMain, station_)), 1);
  }

  const GUID station_ = qv::GuidFromText("0a0a0a0a-0000-4000-8000-00000000f00d").value_or(GUID{});
  HostHome mainHome, backHome, stationHome;
  Host station;
};

TEST_P(Failover, SendsGoOverTheBackupWhileTheMainServerIsDeadAndARelinkRestoresTheMainLink) {
  // One database for the network, as its stations share it.
  const std::string db = mainHome.DefaultDb();
  ASSERT_TRUE(SecureTheNetwork());
  auto mainServer = std::make_unique<Host>();
  Host backServer;
  ASSERT_TRUE(StartServer(*mainServer, mainHome, MainIp(), db));
  ASSERT_TRUE(StartServer(backServer, backHome, BackIp(), db));
  ASSERT_EQ(
      StartClient(station, stationHome, "Roamer", station_, MainIp(), BackIp(), StationIp(), db),
      3);
  // Both servers answer the registration.
  ASSERT_TRUE(station.WaitFor(EventIs("owner", "msg", 9033), 30s));
  ASSERT_TRUE(station.WaitFor(
      [n = 0](const json& e) mutable { return EventIs("owner", "msg", 9033)(e) && ++n == 2; },
      30s));
  ExpectSendReaches(*mainServer, &backServer, 1);

  // The main server dies; once the station has taken the close of its main link, the backup
  // carries the sends.
  mainServer->Kill();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ConnectionOpen(StationIp(), MainIp(), Port()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(ConnectionOpen(StationIp(), MainIp(), Port())) << "the station kept its main link";
  ExpectSendReaches(backServer, nullptr, 2);

  // A re-link order while the main server is down finds nobody there: sends stay on the backup.
  OrderRelink(backServer);
  ExpectSendReaches(backServer, nullptr, 3);

  // The main server is back (a new process over the same home); the next re-link order restores
  // the main link, and the station's registration there is answered.
  mainServer = std::make_unique<Host>();
  ASSERT_TRUE(StartServer(*mainServer, mainHome, MainIp(), db));
  const std::size_t mark = station.Mark();
  OrderRelink(backServer);
  EXPECT_TRUE(station.WaitFor(EventIs("owner", "msg", 9033), 30s, mark))
      << "the station did not register with the main server again";
  ExpectSendReaches(*mainServer, &backServer, 4);

  const auto links = mainServer->Links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->at(0).at("guidDevice"), GuidToString(station_));
  EXPECT_EQ(links->at(0).at("strDeviceName"), "Roamer");
  const auto backLinks = backServer.Links();
  ASSERT_TRUE(backLinks);
  EXPECT_EQ(backLinks->size(), 1u) << "the backup link did not stay";

  EXPECT_EQ(station.Quit(), 0);
  EXPECT_EQ(mainServer->Quit(), 0);
  EXPECT_EQ(backServer.Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Wires, Failover, testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
}  // namespace faulttest
