// A re-link that is still connecting when the host releases the links does not bring its link
// back afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/client/client_rig.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::ClientRig;
using namespace std::chrono_literals;

class ClientRelinkDuringRelease : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientRelinkDuringRelease, TheReleaseWinsOverAConnectStillUnderWay) {
  ClientRig rig(191, "Studio 90", true, true, GetParam());
  // backlog 0: one connection waits unaccepted, and the next connect hangs until it is.
  rig.mainServer.emplace(rig.MainIp(), rig.Port(), /*backlog=*/0);
  ASSERT_TRUE(rig.mainServer->ok());
  ASSERT_TRUE(rig.StartBoth());
  rig.Hub().ReleaseLocalSocket(1);  // the main link is down
  ASSERT_EQ(rig.Peer().SocketReady(), 0);

  // One connection waits unaccepted in the main server's backlog, so the next connect hangs.
  qvtest::RawPeer filler;
  ASSERT_TRUE(filler.Connect(qvtest::Ip("127.30.191.4"), rig.MainIp(), rig.Port()));
  ASSERT_TRUE(rig.backPeer.SendRecord(qvtest::MakeRecord(wire::kRelinkMain)));
  qvtest::PumpUntil([] { return false; }, 1200ms);  // the worker is now inside its connect

  rig.Hub().ReleaseLocalSocket(0);
  auto waiting = rig.mainServer->Accept(5s);  // frees the backlog: the re-link's connect completes
  ASSERT_TRUE(waiting);
  auto relinked = rig.mainServer->Accept(10s);
  ASSERT_TRUE(relinked) << "the re-link never reached the main server";
  // Over TLS the server answers as a real one would; the release may end the handshake early.
  rig.AnswerHandshake(*relinked);
  EXPECT_TRUE(relinked->WaitClosed(5s)) << "the re-link kept its connection";
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.Peer().SocketReady(), 0);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 0);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientRelinkDuringRelease,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
