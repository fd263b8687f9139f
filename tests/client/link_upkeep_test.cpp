// The upkeep of a client station's links: the keep-alive each link gets, and the retries of links
// that went down (off by default; the backup link whenever it is down, the main link unless a
// server ordered it dropped), with a back-off that doubles to its ceiling.
#include <gtest/gtest.h>

#include <qvelsocketctrl/settings.h>
#include "platform/socket.h"
#include "tests/client/client_rig.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::ClientRig;
using qvtest::MakeRecord;
using namespace std::chrono_literals;

// Retries as a test wants them: quick, without the random spread.
settings::ReconnectSettings QuickRetries(bool backup, bool main) {
  return {backup, main, 150, 600, 0};
}

class ClientLinkUpkeep : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientLinkUpkeep, BothLinksGetTheStoredKeepAlive) {
  ClientRig rig(140, "Station", true, true, GetParam());
  ASSERT_EQ(settings::WriteKeepAliveSettings({12, 3, 4, 9}), ERROR_SUCCESS);
  ASSERT_TRUE(rig.StartBoth());
  for (const SOCKET sock : {rig.Peer().ClientSocket(), rig.Peer().BackClientSocket()}) {
    net::KeepAlive read;
    ASSERT_EQ(net::GetKeepAlive(sock, &read), 0);
    EXPECT_EQ(read, (net::KeepAlive{12, 3, 4, 9000}));
  }
}

// A backup link that a retry opens later gets the stored keep-alive as well.
TEST_P(ClientLinkUpkeep, ABackupLinkOpenedByARetryGetsTheStoredKeepAlive) {
  ClientRig rig(146, "Station", /*mainListens=*/true, /*backListens=*/false, GetParam());
  ASSERT_EQ(settings::WriteKeepAliveSettings({7, 2, 5, 11}), ERROR_SUCCESS);
  ASSERT_EQ(settings::WriteReconnectSettings(QuickRetries(true, false)), ERROR_SUCCESS);
  ASSERT_EQ(rig.Start(), LINKSTATUS_MAIN);
  ASSERT_TRUE(rig.AcceptMain());
  rig.backServer.emplace(rig.BackIp(), rig.Port());
  ASSERT_TRUE(rig.backServer->ok());
  ASSERT_TRUE(rig.AcceptBack(nullptr, 5s));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().BackSocketReady() == 1; }, 5s));
  net::KeepAlive read;
  ASSERT_EQ(net::GetKeepAlive(rig.Peer().BackClientSocket(), &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{7, 2, 5, 11000}));
}

TEST_P(ClientLinkUpkeep, WithoutRetriesABackupServerThatWasDownStaysUnlinked) {
  ClientRig rig(141, "Station", /*mainListens=*/true, /*backListens=*/false, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_MAIN);
  ASSERT_TRUE(rig.AcceptMain());
  rig.backServer.emplace(rig.BackIp(), rig.Port());
  ASSERT_TRUE(rig.backServer->ok());
  // Longer than the first wait of the retry settings and its spread.
  EXPECT_FALSE(rig.AcceptBack(nullptr, 2s));
  EXPECT_FALSE(rig.Peer().RetryArmed(ServerLink::kBackup));
}

TEST_P(ClientLinkUpkeep, ABackupServerThatWasDownIsLinkedOnceItListens) {
  ClientRig rig(142, "Station", /*mainListens=*/true, /*backListens=*/false, GetParam());
  ASSERT_EQ(settings::WriteReconnectSettings(QuickRetries(true, false)), ERROR_SUCCESS);
  ASSERT_EQ(rig.Start(), LINKSTATUS_MAIN);
  ASSERT_TRUE(rig.AcceptMain());
  // The retries fail meanwhile; the wait doubles up to its ceiling.
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] { return rig.Peer().NextRetryDelayMs(ServerLink::kBackup) == 600; }, 5s));
  rig.backServer.emplace(rig.BackIp(), rig.Port());
  ASSERT_TRUE(rig.backServer->ok());
  tagQVELCTaskCmdInfo init;
  ASSERT_TRUE(rig.AcceptBack(&init, 5s));
  EXPECT_EQ(init.nCmd, wire::kStationInit);
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().BackSocketReady() == 1; }, 5s));
  // Linked: the next loss starts from the first wait again.
  EXPECT_EQ(rig.Peer().NextRetryDelayMs(ServerLink::kBackup), 0);
  EXPECT_FALSE(rig.Peer().RetryArmed(ServerLink::kBackup));
  EXPECT_EQ(rig.Hub().GetLinkStatus(), LINKSTATUS_ALL);
}

TEST_P(ClientLinkUpkeep, AMainLinkLostWithoutAnOrderIsRetriedButADropOrderHoldsUntilTheRelink) {
  ClientRig rig(143, "Station", true, true, GetParam());
  ASSERT_EQ(settings::WriteReconnectSettings(QuickRetries(false, true)), ERROR_SUCCESS);
  ASSERT_TRUE(rig.StartBoth());

  // The main server closes the link: the station links to it again by itself.
  rig.mainPeer.Close();
  tagQVELCTaskCmdInfo init;
  ASSERT_TRUE(rig.AcceptMain(&init, 5s));
  EXPECT_EQ(init.nCmd, wire::kStationInit);
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 1; }, 5s));

  // A server orders the main link dropped: no retry, however long.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_TRUE(rig.mainPeer.WaitClosed(5s));
  EXPECT_FALSE(rig.AcceptMain(nullptr, 2s));
  EXPECT_FALSE(rig.Peer().RetryArmed(ServerLink::kMain));

  // The re-link order opens it; a loss after that is retried again.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
  ASSERT_TRUE(rig.AcceptMain(&init, 5s));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 1; }, 5s));
  rig.mainPeer.Reset();
  ASSERT_TRUE(rig.AcceptMain(&init, 5s));
  EXPECT_EQ(init.nCmd, wire::kStationInit);
}

// A drop order holds the main link down whatever opens it meanwhile: the host connecting it
// itself, a connect of its that fails or a link of its that the server closes, is not retried
// before the re-link order.
TEST_P(ClientLinkUpkeep, AfterADropOrderTheHostsOwnMainLinkIsNotRetriedBeforeTheRelink) {
  ClientRig rig(145, "Station", true, true, GetParam());
  ASSERT_EQ(settings::WriteReconnectSettings(QuickRetries(false, true)), ERROR_SUCCESS);
  ASSERT_TRUE(rig.StartBoth());
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_TRUE(rig.mainPeer.WaitClosed(5s));

  // The host links it itself; the server closes that link: no retry.
  EXPECT_EQ(rig.InitClientSocket(), 1);
  ASSERT_TRUE(rig.AcceptMain(nullptr, 5s));
  rig.mainPeer.Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_FALSE(rig.AcceptMain(nullptr, 1500ms)) << "retried after a server's drop order";
  EXPECT_FALSE(rig.Peer().RetryArmed(ServerLink::kMain));

  // The host's connect fails (nothing listens): no retry either, once the server listens again.
  rig.mainServer.reset();
  EXPECT_EQ(rig.InitClientSocket(), 0);
  EXPECT_FALSE(rig.Peer().RetryArmed(ServerLink::kMain));
  rig.mainServer.emplace(rig.MainIp(), rig.Port());
  ASSERT_TRUE(rig.mainServer->ok());
  EXPECT_FALSE(rig.AcceptMain(nullptr, 1500ms)) << "retried after a server's drop order";

  // After the re-link order a loss is retried again.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
  ASSERT_TRUE(rig.AcceptMain(nullptr, 5s));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 1; }, 5s));
  rig.mainPeer.Close();
  EXPECT_TRUE(rig.AcceptMain(nullptr, 5s));
}

TEST_P(ClientLinkUpkeep, ReleasedLinksAreNotRetried) {
  ClientRig rig(144, "Station", true, true, GetParam());
  ASSERT_EQ(settings::WriteReconnectSettings(QuickRetries(true, true)), ERROR_SUCCESS);
  ASSERT_TRUE(rig.StartBoth());
  rig.Hub().ReleaseLocalSocket(1);
  EXPECT_TRUE(rig.mainPeer.WaitClosed(5s));
  rig.Hub().ReleaseLocalSocket(2);
  EXPECT_TRUE(rig.backPeer.WaitClosed(5s));
  EXPECT_FALSE(rig.AcceptMain(nullptr, 1500ms));
  EXPECT_FALSE(rig.AcceptBack(nullptr, 500ms));
  EXPECT_EQ(rig.Hub().GetLinkStatus(), LINKSTATUS_NONE);

  // Leaving the client role stops the retries of a link that went down as well.
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  ASSERT_TRUE(rig.AcceptMain() && rig.AcceptBack());
  rig.Hub().InitLocalSocket(2, 0);
  rig.mainPeer.Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_FALSE(rig.AcceptMain(nullptr, 1500ms));
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientLinkUpkeep,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
