// Releasing the client links: type 0 both (with the pause and the client queue), 1 the main
// link, 2 the backup link, anything else nothing.
#include <gtest/gtest.h>

#include <qvelsocketctrl/command_codes.h>
#include "tests/client/client_rig.h"

namespace {

using clienttest::ClientRig;
using namespace std::chrono_literals;
using qvtest::MakeRecord;

struct ReleaseCase {
  int testNumber;
  int type;
  bool mainAfter;
  bool backAfter;
  bool queueCleared;
};

class ClientRelease : public testing::TestWithParam<std::tuple<ReleaseCase, qvtest::Wire>> {};

TEST_P(ClientRelease, ClosesTheLinksOfItsTypeAndClearsTheQueueOnlyForTypeZero) {
  const ReleaseCase& c = std::get<0>(GetParam());
  ClientRig rig(c.testNumber, "Station", true, true, std::get<1>(GetParam()));
  const std::size_t socketsBefore = net::OpenSocketCount();
  ASSERT_TRUE(rig.StartBoth());
  // Messages waiting: the worker's notification waits for this thread, so they stay queued.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(100 + i)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().ClientQueue().Count() >= 4; }, 5s));

  const auto startedAt = std::chrono::steady_clock::now();
  rig.Hub().ReleaseLocalSocket(c.type);
  const auto took = std::chrono::steady_clock::now() - startedAt;

  EXPECT_EQ(rig.Peer().SocketReady(), c.mainAfter ? 1 : 0);
  EXPECT_EQ(rig.Peer().BackSocketReady(), c.backAfter ? 1 : 0);
  if (c.queueCleared) {
    EXPECT_EQ(rig.Peer().ClientQueue().Count(), 0);
  } else {
    EXPECT_GT(rig.Peer().ClientQueue().Count(), 0);
  }
  if (c.type == 0) {
    EXPECT_GE(took, 500ms);
  } else {
    EXPECT_LT(took, 500ms);
  }
  EXPECT_EQ(rig.mainPeer.WaitClosed(c.mainAfter ? 200ms : 2s), !c.mainAfter);
  EXPECT_EQ(rig.backPeer.WaitClosed(c.backAfter ? 200ms : 2s), !c.backAfter);
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore + (c.mainAfter ? 1 : 0) + (c.backAfter ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Types, ClientRelease,
    testing::Combine(testing::Values(ReleaseCase{70, 0, false, false, true},
                                     ReleaseCase{71, 1, false, true, false},
                                     ReleaseCase{72, 2, true, false, false},
                                     ReleaseCase{73, 7, true, true, false},
                                     ReleaseCase{74, -1, true, true, false}),
                     testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls)),
    [](const auto& info) {
      const int type = std::get<0>(info.param).type;
      return "Type" + (type < 0 ? "Minus" + std::to_string(-type) : std::to_string(type)) +
             qvtest::WireName(std::get<1>(info.param));
    });

// Plain only: no server listens, so nothing crosses a link.
TEST(ClientReleaseLinksDown, TypeZeroStillPausesAndEmptiesTheQueue) {
  ClientRig rig(75, "Station", /*mainListens=*/false, /*backListens=*/false);
  rig.Owner().DestroyWindow();  // the worker then consumes quietly
  ASSERT_EQ(rig.Start(), LINKSTATUS_NONE);
  for (int i = 0; i < 4; ++i) {
    tagTaskMessageInfo info;
    info.cmdInfo = MakeRecord(5);
    rig.Peer().ClientQueue().Append(info);
  }
  const auto startedAt = std::chrono::steady_clock::now();
  rig.Hub().ReleaseLocalSocket(0);
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 500ms);
  EXPECT_EQ(rig.Peer().ClientQueue().Count(), 0);
}

class ClientReleaseMainDown : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientReleaseMainDown, TypeOneWithTheMainLinkDownLeavesTheBackupAlone) {
  ClientRig rig(76, "Station", /*mainListens=*/false, /*backListens=*/true, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_BACK);
  ASSERT_TRUE(rig.AcceptBack());
  rig.Hub().ReleaseLocalSocket(1);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
  EXPECT_FALSE(rig.backPeer.WaitClosed(200ms));
}

class ClientReleaseThenStart : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientReleaseThenStart, TheLinksComeBackAndCarryMessages) {
  ClientRig rig(77, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  rig.Hub().ReleaseLocalSocket(0);
  ASSERT_TRUE(rig.StartBoth());
  ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(5)));
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(6)));
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 2));
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientReleaseMainDown,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Wires, ClientReleaseThenStart,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace

namespace {

// Destroying the hub closes both server links whatever role it was last given: role 2 (or a bad
// role) opens and releases nothing, so the links of the client role are still open then.
class ClientDestroyedAfterRoleChange : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientDestroyedAfterRoleChange, ClosesBothLinks) {
  for (int role : {2, 7}) {
    SCOPED_TRACE(role);
    ClientRig rig(role == 2 ? 130 : 131, "Station", true, true, GetParam());
    const std::size_t socketsBefore = net::OpenSocketCount();
    ASSERT_TRUE(rig.StartBoth());
    ASSERT_EQ(rig.Hub().InitLocalSocket(role, rig.Set()), LINKSTATUS_NONE);
    ASSERT_EQ(rig.Peer().SocketReady(), 1);
    ASSERT_EQ(rig.Peer().BackSocketReady(), 1);
    rig.DestroyHub();
    EXPECT_TRUE(rig.mainPeer.WaitClosed(2s));
    EXPECT_TRUE(rig.backPeer.WaitClosed(2s));
    EXPECT_EQ(net::OpenSocketCount(), socketsBefore);
  }
}

// A switch to the server role without a release first: the server role's release closes its own
// sockets and leaves the client role's links to it; they are closed when the hub goes.
TEST_P(ClientDestroyedAfterRoleChange, ClosesTheLinksLeftUpBehindTheServerRole) {
  ClientRig rig(132, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  qvtest::StoreLocalIP(rig.StationIp());
  ASSERT_EQ(rig.Hub().InitLocalSocket(1, 0), LINKSTATUS_ALL);
  rig.Hub().ReleaseLocalSocket(0);
  EXPECT_EQ(rig.Hub().GetLinkStatus(), LINKSTATUS_NONE);
  EXPECT_FALSE(rig.mainPeer.WaitClosed(200ms));
  rig.DestroyHub();
  EXPECT_TRUE(rig.mainPeer.WaitClosed(2s));
  EXPECT_TRUE(rig.backPeer.WaitClosed(2s));
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientDestroyedAfterRoleChange,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
