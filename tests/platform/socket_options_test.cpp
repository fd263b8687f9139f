// The keep-alive options of a connected socket: set, read back, turned off, refused out of range.
#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/support/test_net.h"

namespace {

// A connected pair on the process's own loopback address: the accepted end and the client end.
struct ConnectedPair {
  SOCKET listener = net::OpenTcp();
  SOCKET client = net::OpenTcp();
  SOCKET accepted = INVALID_SOCKET;

  // The calls have to run in this order: binding to port 0 lets the system choose the port,
  // LocalAddress then writes that port into address, and only then can Connect reach the listener.
  ConnectedPair() {
    sockaddr_in address{};
    EXPECT_TRUE(net::ParseAddress(qvtest::Ip("127.10.40.1"), &address));
    EXPECT_EQ(net::Bind(listener, address), 0);
    EXPECT_EQ(net::Listen(listener, 4), 0);
    EXPECT_EQ(net::LocalAddress(listener, &address), 0);
    // The handshake completes in the listen queue, so one thread can connect first and accept
    // afterwards without waiting on itself.
    EXPECT_EQ(net::Connect(client, address), 0);
    accepted = net::Accept(listener, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET);
  }
  ~ConnectedPair() {
    for (const SOCKET s : {listener, client, accepted})
      net::Close(s);
  }
};

TEST(SocketKeepAlive, IsSetOnEitherEndAndReadsBackAsSet) {
  ConnectedPair pair;
  // All four values are non-zero and differ, so two values swapped on the way to the socket or
  // back would show.
  const net::KeepAlive wanted{10, 2, 3, 15000};
  for (const SOCKET s : {pair.accepted, pair.client}) {
    ASSERT_EQ(net::SetKeepAlive(s, wanted), 0);
    net::KeepAlive read;
    ASSERT_EQ(net::GetKeepAlive(s, &read), 0);
    EXPECT_EQ(read, wanted);
  }
}

TEST(SocketKeepAlive, ZeroTurnsEachPartOff) {
  ConnectedPair pair;
  ASSERT_EQ(net::SetKeepAlive(pair.client, {10, 2, 3, 15000}), 0);
  // An idle time of 0 turns the probes off whatever follows it: the 2 and 3 given here read back
  // as 0.
  ASSERT_EQ(net::SetKeepAlive(pair.client, {0, 2, 3, 0}), 0);
  // Filled with ones so that the zeros expected below can only come from GetKeepAlive.
  net::KeepAlive read{1, 1, 1, 1};
  ASSERT_EQ(net::GetKeepAlive(pair.client, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{0, 0, 0, 0}));
  // Probes without a user time-out, and a user time-out without probes.
  ASSERT_EQ(net::SetKeepAlive(pair.client, {30, 5, 4, 0}), 0);
  ASSERT_EQ(net::GetKeepAlive(pair.client, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{30, 5, 4, 0}));
  ASSERT_EQ(net::SetKeepAlive(pair.client, {0, 0, 0, 2500}), 0);
  ASSERT_EQ(net::GetKeepAlive(pair.client, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{0, 0, 0, 2500}));
}

TEST(SocketKeepAlive, ValuesOutOfRangeAndClosedHandlesAreRefused) {
  ConnectedPair pair;
  // Each row breaks one limit. The second and third values may be 0 only when the first is 0 too:
  // {10, 0, 3, 0} is refused, {0, 0, 0, 2500} above is taken.
  const net::KeepAlive refused[] = {
      {-1, 2, 3, 0},   {32768, 2, 3, 0},  {10, 0, 3, 0}, {10, 2, 0, 0},
      {10, 2, 128, 0}, {10, 32768, 3, 0}, {0, 0, 0, -1},
  };
  for (const net::KeepAlive& values : refused) {
    EXPECT_EQ(net::SetKeepAlive(pair.client, values), SOCKET_ERROR) << values.idleSeconds;
    EXPECT_EQ(net::LastError(), WSAEINVAL);
  }
  // Nothing was changed by a refusal.
  net::KeepAlive read{1, 1, 1, 1};
  ASSERT_EQ(net::GetKeepAlive(pair.client, &read), 0);
  EXPECT_EQ(read, (net::KeepAlive{0, 0, 0, 0}));

  const SOCKET closed = net::OpenTcp();
  net::Close(closed);
  EXPECT_EQ(net::SetKeepAlive(closed, {10, 2, 3, 0}), SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAENOTSOCK);
  EXPECT_EQ(net::GetKeepAlive(closed, &read), SOCKET_ERROR);
  EXPECT_EQ(net::GetKeepAlive(pair.client, nullptr), SOCKET_ERROR);
}

}  // namespace
