// Releasing the server role: every link and the listening socket closed, the table and the queue
// emptied, the dialog left as it was, the registrations kept in the database.
#include <gtest/gtest.h>

#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

class ServerRelease : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerRelease, ClosesThreeStationsAndTheListeningSocketAndEmptiesTheLists) {
  ServerRig rig(70, GetParam());
  const GUID identity = GuidOf("9e9e9e9e-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), identity, "Playout");
  const std::size_t socketsBefore = net::OpenSocketCount();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto a = rig.Connect(1);
  auto b = rig.Connect(2);
  auto c = rig.Connect(3);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(rig.Register(*a, identity));
  ASSERT_EQ(rig.deviceLists.back().size(), 3u);
  // Messages waiting in the queue are dropped unhandled.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(b->SendRecord(MakeRecord(100 + i, identity)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().ServerQueue().Count() >= 3; }, 5s));
  const std::size_t lines = rig.infoLines.size();
  const std::size_t refreshes = rig.deviceLists.size();

  rig.Hub().ReleaseLocalSocket(2);  // the server role ignores the type

  EXPECT_EQ(rig.Peer().Links().Count(), 0);
  EXPECT_EQ(rig.Peer().ServerQueue().Count(), 0);
  EXPECT_EQ(rig.Peer().SocketReady(), 0);
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore);
  EXPECT_TRUE(a->WaitClosed(2s));
  EXPECT_TRUE(b->WaitClosed(2s));
  EXPECT_TRUE(c->WaitClosed(2s));
  qvtest::RawPeer late;
  EXPECT_FALSE(late.Connect(rig.StationIp(4), rig.ServerIp(), rig.Port()));

  qvtest::PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(rig.infoLines.size(), lines);  // no close events, no disconnect lines
  EXPECT_EQ(rig.deviceLists.size(), refreshes);
  EXPECT_LE(rig.OwnerRecords().size(), 1u);  // at most the one the worker held
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), identity), std::optional<bool>(true));

  // The role can listen again at once.
  EXPECT_EQ(rig.Start(), LINKSTATUS_ALL);
  EXPECT_TRUE(rig.Connect(1).has_value());
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerRelease,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
