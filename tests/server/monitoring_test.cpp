// What a server hub tells a host that watches it: the counters of its traffic and of its links'
// lives (GetStatistics), its links with their own counters (GetLinkMonitor), and the subject of
// each server information line (onLinkEvent).
#include <gtest/gtest.h>

#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

struct Subject {
  std::string line;
  LinkInfoSubject subject;
};

class ServerMonitoring : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerMonitoring, CountsWhatTheStationsSentAndHowTheirLinksEnded) {
  ServerRig rig(150, GetParam());
  std::vector<Subject> subjects;
  rig.Hub().ServerInfoDlg().onLinkEvent = [&](const std::string& line, const LinkInfoSubject& s) {
    subjects.push_back({line, s});
    rig.infoLines.push_back(line);
  };
  const GUID identity = GuidOf("5e5e5e5e-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), identity, "Studio 5");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET sock = INVALID_SOCKET;
  auto station = rig.Connect(1, &sock);
  auto silent = rig.Connect(2);
  ASSERT_TRUE(station && silent);
  ASSERT_TRUE(rig.Register(*station, identity));

  // Three commands, two records that name no station, and the start of one more.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(station->SendRecord(MakeRecord(5, identity)));
  ASSERT_TRUE(station->SendRecord(MakeRecord(5)));
  ASSERT_TRUE(station->SendRecord(MakeRecord(6)));
  const std::vector<std::uint8_t> half(kMessageSize / 2, 0x11);
  ASSERT_TRUE(station->SendBytes(half.data(), half.size()));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 3));
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        return rig.Hub().GetStatistics().serverTraffic.bytesIn == 6 * kMessageSize + half.size();
      },
      5s));

  HubStatistics stats = rig.Hub().GetStatistics();
  EXPECT_EQ(stats.role, 1);
  EXPECT_TRUE(stats.listening);
  EXPECT_EQ(stats.stationsLinked, 2u);
  EXPECT_EQ(stats.stationsRegistered, 1u);
  EXPECT_EQ(stats.stationsAccepted, 2u);
  EXPECT_EQ(stats.registrationsAnswered, 1u);
  EXPECT_EQ(stats.serverTraffic.recordsIn, 6u);  // the registration, 3 commands, 2 unnamed
  EXPECT_EQ(stats.recordsWithoutIdentity, 2u);
  EXPECT_EQ(stats.serverTraffic.recordsOut, 1u);  // the registration's answer
  EXPECT_EQ(stats.serverTraffic.bytesOut, kMessageSize);
  // Each named record left a line in testrecevie.log.
  EXPECT_EQ(stats.traceLinesWritten, 4u);
  EXPECT_EQ(stats.traceLinesLost, 0u);

  const HubLinkMonitor links = rig.Hub().GetLinkMonitor();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].kind, HubLinkKind::kStation);
  EXPECT_EQ(links[0].link.sock, sock);
  EXPECT_EQ(links[0].link.guidDevice, identity);
  EXPECT_EQ(links[0].link.strDeviceName, "Studio 5");
  EXPECT_EQ(links[0].recordsIn, 6u);
  EXPECT_EQ(links[0].bytesIn, 6 * kMessageSize + half.size());
  EXPECT_EQ(links[0].recordsOut, 1u);
  EXPECT_LE(links[0].connectedAtMs, links[0].lastActivityMs);
  EXPECT_FALSE(links[0].paused);
  EXPECT_EQ(links[1].recordsIn, 0u);
  EXPECT_EQ(links[1].link.guidDevice, GUID{});

  // The probe finds the silent one dead, the other one closes its link; what each carried
  // stays counted.
  silent->Reset();
  std::this_thread::sleep_for(100ms);
  rig.Hub().SendTestLiveMessage();
  station->Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Hub().GetLinkMonitor().empty(); }, 5s));
  stats = rig.Hub().GetStatistics();
  EXPECT_EQ(stats.closedByProbe, 1u);
  EXPECT_EQ(stats.closedByStation, 1u);
  EXPECT_EQ(stats.stationsLinked, 0u);
  EXPECT_EQ(stats.serverTraffic.recordsIn, 6u);
  EXPECT_EQ(stats.serverTraffic.recordsOut, 2u);    // and the probe of the live one
  EXPECT_EQ(stats.serverTraffic.sendFailures, 1u);  // the probe of the dead one

  // Every line came with what it tells of.
  ASSERT_TRUE(qvtest::PumpUntil([&] { return subjects.size() >= 3; }, 5s));
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[0].subject.kind, LinkInfoKind::kRegistered);
  EXPECT_EQ(subjects[0].subject.link.guidDevice, identity);
  EXPECT_EQ(subjects[0].subject.link.strDeviceName, "Studio 5");
  EXPECT_EQ(subjects[0].subject.link.sock, sock);
  EXPECT_EQ(subjects[0].line, ServerRig::LinkLine("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS",
                                                  "Studio 5", rig.StationIp(1), sock));
  EXPECT_EQ(subjects[1].subject.kind, LinkInfoKind::kProbeFailed);
  EXPECT_EQ(FormatIPAddress(subjects[1].subject.link), rig.StationIp(2));
  EXPECT_EQ(subjects[2].subject.kind, LinkInfoKind::kDisconnected);
  EXPECT_EQ(subjects[2].subject.link.sock, sock);
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerMonitoring,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
