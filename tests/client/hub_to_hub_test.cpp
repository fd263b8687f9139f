// A client hub against a server hub in one process, both on the test thread with their own
// owner windows: registration, commands both ways, and drop and re-link of the main link.
#include <gtest/gtest.h>

#include "tests/client/client_rig.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace {

using namespace std::chrono_literals;
using qvtest::GuidOf;
using qvtest::HubUnderTest;
using qvtest::MakeRecord;
using qvtest::PumpUntil;

std::string ServerIp() {
  return qvtest::Ip("127.30.90.1");
}
std::string BackupIp() {
  return qvtest::Ip("127.30.90.2");
}
std::string StationIp() {
  return qvtest::Ip("127.30.90.3");
}
constexpr int kSet = 90;

// Plain only: both hubs share this thread, and a client's role start makes its TLS handshake
// before it returns, which the server hub could answer only after it; qvhub processes link hub
// to hub over TLS in tests/faults/failover_test.cpp.
TEST(ClientAgainstServerHub, TheStationRegistersAndEachOwnerHearsTheOther) {
  qvtest::TempHome home;
  const GUID station = GuidOf("90909090-aaaa-bbbb-cccc-dddddddddddd");
  const GUID task = GuidOf("12121212-3434-5656-7878-909090909090");
  HubUnderTest server(home);
  ASSERT_TRUE(server.created);
  qvtest::AddDevice(server.node, station, "Station-90");
  qvtest::StoreLocalIP(ServerIp());
  ASSERT_EQ(server.hub->InitLocalSocket(1, 0), LINKSTATUS_ALL);

  // The backup server is a raw one: it orders the re-link later.
  qvtest::RawServer backup(BackupIp());
  ASSERT_TRUE(backup.ok());
  qvtest::StoreClientSet(kSet, ServerIp(), BackupIp(), StationIp(), "Station-90");
  HubUnderTest client(home);
  ASSERT_TRUE(client.created);
  ASSERT_EQ(client.hub->InitLocalSocket(0, kSet), LINKSTATUS_ALL);
  std::optional<qvtest::RawPeer> backupEnd;
  ASSERT_TRUE(PumpUntil([&] { return (backupEnd = backup.Accept(0ms)).has_value(); }, 5s));

  // Registration: the server names the link and enables the device; the station's owner hears
  // the answer.
  ASSERT_TRUE(PumpUntil([&] { return !client.owner.SeenOf(WM_QVEL_INIT_ANSWER).empty(); }, 10s));
  CQVELSocketCtrlWndTestPeer serverPeer(*server.hub);
  ASSERT_EQ(serverPeer.Links().Count(), 1);
  const auto link = serverPeer.Links().CopyAt(0);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->guidDevice, station);
  EXPECT_EQ(link->strDeviceName, "Station-90");
  EXPECT_EQ(qvtest::DeviceEnabled(server.node, station), std::optional<bool>(true));

  // The station's command reaches the server's owner...
  ASSERT_EQ(client.hub->SendSocketCommand(MakeRecord(5, station, task)), 1);
  ASSERT_TRUE(PumpUntil([&] { return !server.owner.SeenOf(WM_QVEL_SERVER_COMMAND).empty(); }, 10s));
  const auto atServer = server.owner.SeenOf(WM_QVEL_SERVER_COMMAND)[0].record;
  ASSERT_TRUE(atServer);
  EXPECT_EQ(*atServer, MakeRecord(5, station, task));

  // ...and the server's command the station's owner.
  ASSERT_EQ(server.hub->SendSocketCommand(MakeRecord(7, station, task)), 1);
  ASSERT_TRUE(PumpUntil([&] { return !client.owner.SeenOf(WM_QVEL_CLIENT_COMMAND).empty(); }, 10s));
  const auto atStation = client.owner.SeenOf(WM_QVEL_CLIENT_COMMAND)[0].record;
  ASSERT_TRUE(atStation);
  EXPECT_EQ(*atStation, MakeRecord(7, station, task));

  // The server orders every station off its main link: the server loses the link.
  CQVELSocketCtrlWndTestPeer clientPeer(*client.hub);
  server.hub->SendMessageToAll(MakeRecord(wire::kDropMainLink));
  ASSERT_TRUE(PumpUntil([&] { return clientPeer.SocketReady() == 0; }, 10s));
  ASSERT_TRUE(PumpUntil([&] { return serverPeer.Links().Count() == 0; }, 10s));
  EXPECT_EQ(clientPeer.BackSocketReady(), 1);

  // The re-link comes over the backup; the station registers with the server again.
  ASSERT_TRUE(backupEnd->SendRecord(MakeRecord(wire::kRelinkMain)));
  ASSERT_TRUE(PumpUntil([&] { return client.owner.SeenOf(WM_QVEL_INIT_ANSWER).size() == 2; }, 10s));
  EXPECT_EQ(clientPeer.SocketReady(), 1);
  ASSERT_EQ(serverPeer.Links().Count(), 1);
  EXPECT_EQ(serverPeer.Links().CopyAt(0)->guidDevice, station);
  EXPECT_EQ(client.owner.SeenOf(WM_QVEL_CLIENT_COMMAND).size(), 1u);  // the link orders are not
}

}  // namespace
