// The listening socket: each failure of its set-up shows its message box and closes the socket;
// blanks around the address and a port in its text do not matter.
#include <gtest/gtest.h>

#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "platform/socket.h"
#include "tests/server/server_rig.h"
#include "tests/support/test_net.h"

namespace {

using servertest::ServerRig;
using namespace std::chrono_literals;

enum class Address { kBlank, kUnparsable, kAlreadyListenedOn };

struct ListenFailure {
  Address address;
  int testNumber;
};

class ListenFailures : public testing::TestWithParam<ListenFailure> {};

TEST_P(ListenFailures, ShowTheirMessageBoxAndLeaveNothingOpen) {
  const ListenFailure failure = GetParam();
  const std::string serverIp = qvtest::Ip("127.20." + std::to_string(failure.testNumber) + ".1");
  std::optional<std::string> stored;
  std::string expected;
  std::optional<qvtest::RawServer> occupant;
  switch (failure.address) {
    case Address::kBlank:
      stored = " \t  ";
      expected = QVTranslate("IDS_MATRIXSERVER_LOCALIPWRONG", 0, 1);
      break;
    case Address::kUnparsable:
      stored = "not.an.address";
      expected = QVTranslate("IDS_MATRIXSERVER_LOCALIPWRONG", 0, 1);
      break;
    case Address::kAlreadyListenedOn:
      occupant.emplace(serverIp);
      ASSERT_TRUE(occupant->ok());
      expected = QVTranslate("IDS_MATRIXSWITCHSERVER_BINDSERVERSOCKETFAIL", 0, 1) + "\r\n" +
                 QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {-1});
      break;
  }
  ServerRig rig(failure.testNumber);
  // Role selection trims the stored address and stops at an empty one before this runs.
  rig.Peer().SetLocalIP(stored.value_or(serverIp));
  const std::size_t socketsBefore = net::OpenSocketCount();

  EXPECT_EQ(rig.Peer().InitServerSocket(), 0);
  EXPECT_EQ(rig.Peer().SocketReady(), 0);
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore);
  ASSERT_EQ(rig.messageBoxes.size(), 1u);
  EXPECT_EQ(rig.messageBoxes[0].text, expected);
  EXPECT_EQ(rig.messageBoxes[0].caption, "Error");
  EXPECT_EQ(rig.messageBoxes[0].style, 0u);
  EXPECT_EQ(rig.messageBoxes[0].timeoutMs, 5000);
  // Nothing listens on the address for the hub.
  qvtest::RawPeer station;
  if (failure.address != Address::kAlreadyListenedOn) {
    EXPECT_FALSE(station.Connect(rig.StationIp(1), serverIp));
  }
}

INSTANTIATE_TEST_SUITE_P(Server, ListenFailures,
                         testing::Values(ListenFailure{Address::kBlank, 1},
                                         ListenFailure{Address::kUnparsable, 2},
                                         ListenFailure{Address::kAlreadyListenedOn, 3}),
                         [](const auto& info) {
                           switch (info.param.address) {
                             case Address::kBlank:
                               return "Blank";
                             case Address::kUnparsable:
                               return "Unparsable";
                             default:
                               return "AlreadyListenedOn";
                           }
                         });

TEST(ServerListen, BlanksAroundTheAddressAndAPortInItStillListenOnPort5000) {
  ServerRig rig(4, "  " + qvtest::Ip("127.20.4.1") + ":6000 \t");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  EXPECT_EQ(rig.Peer().SocketReady(), 1);
  EXPECT_TRUE(rig.messageBoxes.empty());
  EXPECT_TRUE(rig.Connect(1).has_value());
  qvtest::RawPeer other;
  EXPECT_FALSE(other.Connect(rig.StationIp(2), rig.ServerIp(), 6000));
}

TEST(ServerListen, ASecondInitListensAgainWithoutLeavingTheFirstSocketOpen) {
  ServerRig rig(5);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto first = rig.Connect(1);
  ASSERT_TRUE(first);
  const std::size_t sockets = net::OpenSocketCount();
  // The same address again: the earlier listening socket gives way to the new one.
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  EXPECT_TRUE(rig.messageBoxes.empty());
  EXPECT_EQ(net::OpenSocketCount(), sockets);
  EXPECT_TRUE(rig.Connect(2).has_value());
  EXPECT_EQ(rig.Peer().Links().Count(), 2);
}

}  // namespace

namespace {

// Every station link gets the keep-alive of the settings as they were when the role started: the
// defaults without the key, what the key says once it is stored and the role starts again.
class ServerKeepAlive : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerKeepAlive, EveryStationLinkGetsTheStoredKeepAliveAsTheRoleStarts) {
  ServerRig rig(71, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET sock = INVALID_SOCKET;
  auto station = rig.Connect(1, &sock);
  ASSERT_TRUE(station);
  net::KeepAlive read;
  ASSERT_EQ(net::GetKeepAlive(sock, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{10, 2, 3, 15000}));

  ASSERT_EQ(settings::WriteKeepAliveSettings({20, 4, 5, 0}), ERROR_SUCCESS);
  auto before = rig.Connect(2, &sock);  // the role read the settings when it started
  ASSERT_TRUE(before);
  ASSERT_EQ(net::GetKeepAlive(sock, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{10, 2, 3, 15000}));

  rig.Hub().ReleaseLocalSocket(0);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto after = rig.Connect(3, &sock);
  ASSERT_TRUE(after);
  ASSERT_EQ(net::GetKeepAlive(sock, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{20, 4, 5, 0}));

  ASSERT_EQ(settings::WriteKeepAliveSettings(settings::kKeepAliveOff), ERROR_SUCCESS);
  rig.Hub().ReleaseLocalSocket(0);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto off = rig.Connect(4, &sock);
  ASSERT_TRUE(off);
  ASSERT_EQ(net::GetKeepAlive(sock, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerKeepAlive,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
