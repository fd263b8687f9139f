// A re-link that is still connecting when the host releases the links does not bring its link
// back afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace {

using namespace std::chrono_literals;

TEST(ClientRelinkDuringRelease, TheReleaseWinsOverAConnectStillUnderWay) {
  qvtest::TempHome home;
  qvtest::HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  qvtest::RawServer main(qvtest::Ip("127.30.191.1"), 5000, /*backlog=*/0);
  qvtest::RawServer back(qvtest::Ip("127.30.191.2"));
  ASSERT_TRUE(main.ok() && back.ok());
  qvtest::StoreClientSet(1, qvtest::Ip("127.30.191.1"), qvtest::Ip("127.30.191.2"),
                         qvtest::Ip("127.30.191.3"), "Studio 90");
  ASSERT_EQ(t.hub->InitLocalSocket(0, 1), LINKSTATUS_ALL);
  auto firstMain = main.Accept(5s);
  auto backPeer = back.Accept(5s);
  ASSERT_TRUE(firstMain && backPeer);
  t.hub->ReleaseLocalSocket(1);  // the main link is down
  ASSERT_EQ(peer.SocketReady(), 0);

  // One connection waits unaccepted in the main server's backlog, so the next connect hangs.
  qvtest::RawPeer filler;
  ASSERT_TRUE(filler.Connect(qvtest::Ip("127.30.191.4"), qvtest::Ip("127.30.191.1")));
  ASSERT_TRUE(backPeer->SendRecord(qvtest::MakeRecord(wire::kRelinkMain)));
  qvtest::PumpUntil([] { return false; }, 1200ms);  // the worker is now inside its connect

  t.hub->ReleaseLocalSocket(0);
  auto waiting = main.Accept(5s);  // frees the backlog: the re-link's connect completes now
  ASSERT_TRUE(waiting);
  auto relinked = main.Accept(10s);
  ASSERT_TRUE(relinked) << "the re-link never reached the main server";
  EXPECT_TRUE(relinked->WaitClosed(5s)) << "the re-link kept its connection";
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(peer.SocketReady(), 0);
  EXPECT_EQ(peer.BackSocketReady(), 0);
}

}  // namespace
