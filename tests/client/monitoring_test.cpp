// What a client hub tells a host that watches it: its two links with the station's own
// identity and their counters (GetLinkMonitor), their traffic and the sends that went to the
// backup server (GetStatistics).
#include <gtest/gtest.h>

#include "tests/client/client_rig.h"

namespace {

using clienttest::ClientRig;
using qvtest::MakeRecord;
using namespace std::chrono_literals;

class ClientMonitoring : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientMonitoring, ShowsBothLinksTheirTrafficAndTheFailoversToTheBackup) {
  ClientRig rig(150, "Studio 8", true, true, GetParam());
  const GUID identity = qvtest::GuidOf("8e8e8e8e-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), identity, "Studio 8");
  ASSERT_TRUE(rig.StartBoth());

  HubLinkMonitor links = rig.Hub().GetLinkMonitor();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].kind, HubLinkKind::kMainServer);
  EXPECT_EQ(links[1].kind, HubLinkKind::kBackupServer);
  for (const HubLinkEntry& entry : links) {
    EXPECT_EQ(entry.link.guidDevice, identity);
    EXPECT_EQ(entry.link.strDeviceName, "Studio 8");
    EXPECT_EQ(entry.recordsOut, 1u);  // the station's announcement
  }
  EXPECT_EQ(FormatIPAddress(links[0].link), rig.MainIp());
  EXPECT_EQ(FormatIPAddress(links[1].link), rig.BackIp());

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(5)));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 3));
  links = rig.Hub().GetLinkMonitor();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].recordsIn, 3u);
  EXPECT_EQ(links[0].bytesIn, 3 * kMessageSize);
  EXPECT_EQ(links[1].recordsIn, 0u);

  // The main server goes: the station's next command goes to the backup server.
  rig.mainPeer.Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return !rig.Hub().GetStatistics().mainLinkUp; }, 5s));
  EXPECT_EQ(rig.Hub().GetLinkMonitor().size(), 1u);
  ASSERT_EQ(rig.Hub().SendSocketCommand(MakeRecord(12, identity)), 1);
  EXPECT_EQ(rig.backPeer.ReceiveRecord(5s), MakeRecord(12, identity));

  const HubStatistics stats = rig.Hub().GetStatistics();
  EXPECT_EQ(stats.role, 0);
  EXPECT_FALSE(stats.mainLinkUp);
  EXPECT_TRUE(stats.backupLinkUp);
  EXPECT_EQ(stats.failovers, 1u);
  EXPECT_EQ(stats.clientTraffic.recordsIn, 3u);
  EXPECT_EQ(stats.clientTraffic.recordsOut, 3u);  // two announcements and the command
  EXPECT_EQ(stats.clientTraffic.bytesOut, 3 * kMessageSize);
  EXPECT_EQ(stats.clientTraffic.sendFailures, 0u);
  EXPECT_EQ(stats.serverTraffic.recordsIn, 0u);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientMonitoring,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
