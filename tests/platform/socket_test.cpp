// Sockets and their events, on real loopback connections. Each test uses its own address (the
// process's own for 127.10.N.1) with a port chosen by the system.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/window.h>
#include "platform/socket.h"
#include "tests/support/test_net.h"

namespace {

// Two message numbers, so that a test which registers a socket a second time can tell events of
// the new registration from those of the old one.
constexpr UINT kSocketMessage = WM_USER + 0x46;
constexpr UINT kOtherSocketMessage = WM_USER + 0x47;

struct SocketEvent {
  UINT message;
  WPARAM socket;
  WORD event;
  WORD error;
};

// Records the socket events it receives; onEvent, when set, runs for each of them.
class EventWindow : public CWnd {
 public:
  // Keeps the two socket messages for itself and passes everything else to CWnd. The handle comes
  // in wParam; lParam carries the event in its low word and the error in its high word.
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg != kSocketMessage && msg != kOtherSocketMessage) {
      return CWnd::WindowProc(msg, wParam, lParam);
    }
    SocketEvent event{msg, wParam, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)};
    events.push_back(event);
    // Runs after the event is recorded, so a handler that counts events sees its own. It gets the
    // local copy, which stays valid even if the vector grows meanwhile.
    if (onEvent) onEvent(event);
    return 0;
  }

  int Count(SOCKET s, WORD event, UINT message = kSocketMessage) const {
    int count = 0;
    for (const SocketEvent& e : events) {
      count += (e.message == message && e.socket == s && e.event == event) ? 1 : 0;
    }
    return count;
  }

  std::vector<SocketEvent> events;
  std::function<void(const SocketEvent&)> onEvent;
};

// Handles messages until done() or five seconds have passed; returns done().
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the first pump, so one that already holds costs no time. It is
  // asked once more after the loop, so that an event handled in the last round still counts.
  while (!done() && std::chrono::steady_clock::now() < deadline)
    qv::PumpMessages(10);
  return done();
}

// The process's own loopback address for the logical one, port 0.
sockaddr_in Address(const char* logical) {
  const std::string ip = qvtest::Ip(logical);
  sockaddr_in address{};
  EXPECT_TRUE(net::ParseAddress(ip, &address)) << ip;
  return address;
}

// A SOCKET closed at the end of the test.
class OwnedSocket {
 public:
  explicit OwnedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~OwnedSocket() {
    if (s_ != INVALID_SOCKET) net::Close(s_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  // Closes the handle held so far before taking the new one. Assigning INVALID_SOCKET is therefore
  // the way to close early, as TearDown does.
  OwnedSocket& operator=(SOCKET s) {
    if (s_ != INVALID_SOCKET) net::Close(s_);
    s_ = s;
    return *this;
  }
  // Lets the object be passed straight to the net functions. The handle stays owned here, so code
  // that closes it itself must take it with Release first.
  operator SOCKET() const { return s_; }
  // Gives up the handle without closing it and leaves INVALID_SOCKET behind, so the destructor has
  // nothing left to close.
  SOCKET Release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

// A plain POSIX socket for the far end, closed at the end of the test.
class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connect(const sockaddr_in& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    return fd_ >= 0 &&
           ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool SendText(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return instead of a SIGPIPE.
    // A short send counts as failure too.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void ResetOnClose() {
    // Linger switched on with a time of 0 makes close() drop the connection with a reset instead
    // of the orderly FIN. It has to be set before Close.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second Close, such as the one from the destructor after a test has closed
    // the peer itself, does nothing.
    fd_ = -1;
  }
  sockaddr_in LocalAddress() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return address;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Gives each test a window that records events and two owned sockets, and checks that the test
// leaves as many sockets open as it found.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the test opens anything, as TearDown compares against this number.
    openAtStart_ = net::OpenSocketCount();
    ASSERT_TRUE(window_.CreateEx());
  }
  void TearDown() override {
    // The members outlive TearDown, so they are closed by hand before the count is compared.
    // Sockets held in locals of the test body are already gone by now.
    listener_ = INVALID_SOCKET;
    server_ = INVALID_SOCKET;
    EXPECT_EQ(net::OpenSocketCount(), openAtStart_);
  }

  // Listens on the process's own address for ip (see Address) with a port chosen by the system;
  // registered with the window for events (none when 0). Returns the address to connect to.
  sockaddr_in Listen(const char* ip, long events, int backlog = 16) {
    listener_ = net::OpenTcp();
    EXPECT_NE(listener_, INVALID_SOCKET);
    EXPECT_EQ(net::Bind(listener_, Address(ip)), 0);
    // Registering before net::Listen means that no connection can arrive ahead of the
    // registration.
    if (events != 0) {
      EXPECT_EQ(net::SelectEvents(listener_, window_.GetSafeHwnd(), kSocketMessage, events), 0);
    }
    EXPECT_EQ(net::Listen(listener_, backlog), 0);
    // Bind was given port 0, so the port to connect to is known only by asking the socket.
    sockaddr_in bound{};
    EXPECT_EQ(net::LocalAddress(listener_, &bound), 0);
    return bound;
  }

  // A raw peer connected to server_ (listening as Listen does), which is registered for read and
  // close events.
  void Connect(const char* ip, RawPeer* peer) {
    // The listener has no registration for the accepted socket to inherit, so server_ gets its own
    // below, and nothing reaches the window before that.
    sockaddr_in address = Listen(ip, 0);
    // The peer's blocking connect returns once the system has queued the connection, so it can
    // come before Accept on the same thread.
    ASSERT_TRUE(peer->Connect(address));
    server_ = net::Accept(listener_, nullptr);
    ASSERT_NE(server_, INVALID_SOCKET);
    ASSERT_EQ(net::SelectEvents(server_, window_.GetSafeHwnd(), kSocketMessage, FD_READ | FD_CLOSE),
              0);
  }

  // Handles messages for a while so that events that should not come have a chance to.
  static void PumpAWhile() { qv::PumpMessages(300); }

  EventWindow window_;
  OwnedSocket listener_;
  OwnedSocket server_;

 private:
  std::size_t openAtStart_ = 0;
};

TEST(SocketAddress, ParseAddressTakesOnlyFourDecimalNumbersAndAnOptionalPort) {
  using namespace std::literals;
  struct Case {
    std::string_view text;
    bool valid;
    const char* asText;  // AddressText of the result
  };
  // Most refused forms are near misses: too few or too many numbers, a leading zero, hexadecimal,
  // blanks, a sign before the port. inet_aton would accept some of them, such as 1.2.3 or
  // 0x7f.0.0.1. The last row needs the sv suffix: it keeps all 12 characters, where a plain
  // literal would end at the NUL and read as the valid 1.2.3.4.
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1:0"},
      {"10.0.0.5:6000", true, "10.0.0.5:6000"},
      {"0.0.0.0", true, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"", false, ""},
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"256.1.1.1", false, ""},
      {"1..3.4", false, ""},
      {"01.2.3.4", false, ""},
      {"0x7f.0.0.1", false, ""},
      {"2130706433", false, ""},
      {"a.b.c.d", false, ""},
      {"localhost", false, ""},
      {" 1.2.3.4", false, ""},
      {"1.2.3.4 ", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:-1", false, ""},
      {"1.2.3.4:+80", false, ""},
      {"1.2.3.4:80x", false, ""},
      {"1.2.3.4:1:2", false, ""},
      {"1.2.3.4\0junk"sv, false, ""},
  };
  for (const Case& c : cases) {
    sockaddr_in address{};
    EXPECT_EQ(net::ParseAddress(c.text, &address), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(address.sin_family, AF_INET);
      EXPECT_EQ(net::AddressText(address), c.asText);
    }
  }
}

TEST(SocketStartup, GrantsTheRequestedVersionUpTo22) {
  // MAKEWORD takes the major version first, as the low byte. A request above 2.2 is granted as
  // 2.2, so 2.5 and 3.0 both give 2.2, while 1.1 and 2.0 are granted as asked.
  const std::pair<WORD, WORD> cases[] = {
      {MAKEWORD(2, 0), MAKEWORD(2, 0)}, {MAKEWORD(2, 2), MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), MAKEWORD(1, 1)}, {MAKEWORD(2, 5), MAKEWORD(2, 2)},
      {MAKEWORD(3, 0), MAKEWORD(2, 2)},
  };
  for (auto [requested, granted] : cases) {
    net::WsaData data;
    EXPECT_EQ(net::Startup(requested, &data), 0);
    EXPECT_EQ(data.wVersion, granted) << requested;
    // The highest version is reported as 2.2 whatever was requested.
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  }
  EXPECT_NE(net::Startup(MAKEWORD(2, 0), nullptr), 0);
  net::WsaData data;
  // A version below the supported range is an error, unlike one above it, which is lowered to 2.2.
  EXPECT_NE(net::Startup(MAKEWORD(0, 9), &data), 0);
}

TEST_F(SocketTest, AcceptReadAndCloseEventsNameTheSocketAndTheEvent) {
  // The listener asks for read and close events as well because the accepted socket takes over its
  // registration; FD_ACCEPT alone would leave that socket without events of its own.
  sockaddr_in address = Listen("127.10.1.1", FD_READ | FD_ACCEPT | FD_CLOSE);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(listener_, FD_ACCEPT) == 1; }));
  EXPECT_EQ(window_.events[0].error, 0);

  sockaddr_in from{};
  OwnedSocket accepted(net::Accept(listener_, &from));
  ASSERT_NE(accepted, INVALID_SOCKET);
  // The address Accept reports must be the one the peer has for its own end, including the port
  // the system gave it.
  EXPECT_EQ(net::AddressText(from), net::AddressText(peer.LocalAddress()));
  sockaddr_in seen{};
  ASSERT_EQ(net::PeerAddress(accepted, &seen), 0);
  EXPECT_EQ(net::AddressText(seen), net::AddressText(peer.LocalAddress()));

  // The accepted socket inherited the registration: its events come with its own handle.
  ASSERT_TRUE(peer.SendText("hello"));
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(accepted, FD_READ) == 1; }));
  EXPECT_EQ(window_.events.back().error, 0);
  unsigned long waiting = 0;
  ASSERT_EQ(net::BytesWaiting(accepted, &waiting), 0);
  EXPECT_EQ(waiting, 5u);
  char buffer[16] = {};
  ASSERT_EQ(net::Receive(accepted, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(accepted, FD_CLOSE) == 1; }));
  EXPECT_EQ(window_.events.back().error, 0);
  // Time for repeats to show up: each event so far must have come exactly once, and no accept
  // event may carry the accepted socket's handle.
  PumpAWhile();
  EXPECT_EQ(window_.Count(accepted, FD_CLOSE), 1);
  EXPECT_EQ(window_.Count(accepted, FD_READ), 1);
  EXPECT_EQ(window_.Count(listener_, FD_ACCEPT), 1);
  EXPECT_EQ(window_.Count(accepted, FD_ACCEPT), 0);
}

TEST_F(SocketTest, NextAcceptEventComesOnlyAfterAnAccept) {
  sockaddr_in address = Listen("127.10.2.1", FD_ACCEPT);
  RawPeer first, second;
  ASSERT_TRUE(first.Connect(address));
  ASSERT_TRUE(second.Connect(address));
  // Both connections are queued before any message is handled, yet only one event comes. Accept is
  // what allows the next.
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(listener_, FD_ACCEPT) == 1; }));
  PumpAWhile();
  EXPECT_EQ(window_.Count(listener_, FD_ACCEPT), 1);

  OwnedSocket a(net::Accept(listener_, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  // The second connection was already waiting, so the first Accept alone brings this event, with
  // no new connection.
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(listener_, FD_ACCEPT) == 2; }));
  OwnedSocket b(net::Accept(listener_, nullptr));
  ASSERT_NE(b, INVALID_SOCKET);
  // The queue is empty after the second Accept, so the count has to stay at 2.
  PumpAWhile();
  EXPECT_EQ(window_.Count(listener_, FD_ACCEPT), 2);
  // Registered and nothing waiting: the listener is non-blocking.
  EXPECT_EQ(net::Accept(listener_, nullptr), INVALID_SOCKET);
  EXPECT_EQ(net::LastError(), WSAEWOULDBLOCK);
}

TEST_F(SocketTest, OneReadEventUntilTheNextReceive) {
  RawPeer peer;
  Connect("127.10.3.1", &peer);
  ASSERT_TRUE(peer.SendText("0123456789"));
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_READ) == 1; }));
  // More data while the first event is still unanswered must not produce a second one.
  ASSERT_TRUE(peer.SendText("abcdefghij"));
  PumpAWhile();
  EXPECT_EQ(window_.Count(server_, FD_READ), 1);

  // A partial receive leaves data waiting: another read event follows.
  char buffer[64];
  ASSERT_EQ(net::Receive(server_, buffer, 4), 4);
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_READ) == 2; }));
  unsigned long waiting = 0;
  ASSERT_EQ(net::BytesWaiting(server_, &waiting), 0);
  // 20 bytes were sent and 4 received, which leaves 16, starting at the digit 4.
  ASSERT_EQ(waiting, 16u);
  ASSERT_EQ(net::Receive(server_, buffer, sizeof buffer), 16);
  EXPECT_EQ(std::string(buffer, 16), "456789abcdefghij");
  // That receive emptied the socket, so no third event may follow.
  PumpAWhile();
  EXPECT_EQ(window_.Count(server_, FD_READ), 2);

  // EnableReadEvent asks for the next one without receiving.
  ASSERT_TRUE(peer.SendText("xyz"));
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_READ) == 3; }));
  // The three bytes are still unread, so asking again brings an event at once, although nothing
  // new arrives.
  ASSERT_EQ(net::EnableReadEvent(server_), 0);
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_READ) == 4; }));
  EXPECT_EQ(window_.Count(server_, FD_CLOSE), 0);
}

TEST_F(SocketTest, ResetPeerGivesOneCloseEventWithConnectionReset) {
  RawPeer peer;
  Connect("127.10.4.1", &peer);
  peer.ResetOnClose();
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_CLOSE) == 1; }));
  // The reset travels as the error of the close event. No read event comes with it, as the counts
  // below check.
  EXPECT_EQ(window_.events.back().error, WSAECONNRESET);
  PumpAWhile();
  EXPECT_EQ(window_.Count(server_, FD_CLOSE), 1);
  EXPECT_EQ(window_.Count(server_, FD_READ), 0);
}

TEST_F(SocketTest, OrderlyCloseComesAfterEveryByteIsRead) {
  RawPeer peer;
  Connect("127.10.5.1", &peer);
  std::string sent;
  for (int i = 0; i < 5000; ++i)
    sent += static_cast<char>('a' + i % 26);
  std::string received;
  std::size_t receivedAtClose = 0;
  int closeError = -1;
  // Set before the data is sent, so that no read event is missed. Each Receive allows the next
  // read event: 5000 bytes at no more than 700 a time take at least 8 receives before the close
  // event may come.
  window_.onEvent = [&](const SocketEvent& event) {
    if (event.event == FD_READ) {
      char buffer[700];  // less than what is waiting, so several read events are needed
      int n = net::Receive(static_cast<SOCKET>(event.socket), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    } else if (event.event == FD_CLOSE) {
      // Noted at the moment of the close event; the final size alone would not show whether bytes
      // came after it.
      receivedAtClose = received.size();
      closeError = event.error;
    }
  };
  ASSERT_TRUE(peer.SendText(sent));
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_CLOSE) == 1; }));
  EXPECT_EQ(receivedAtClose, sent.size());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(closeError, 0);
  EXPECT_GE(window_.Count(server_, FD_READ), 2);
}

// Events already queued for the window when their registration ends never reach it.
TEST_F(SocketTest, QueuedEventsOfAClosedCancelledOrReregisteredSocketAreDropped) {
  const HWND hwnd = window_.GetSafeHwnd();
  struct Case {
    const char* name;
    const char* ip;
    std::function<void(OwnedSocket&)> end;
    int newReadEvents;  // read events under the new registration (data is still waiting)
  };
  // The three ways a registration ends. The first takes the handle out with Release, so that
  // OwnedSocket does not close it a second time. In the last, the unread data gives one event
  // under the new message, and only one, because nothing is received.
  const Case cases[] = {
      {"closed", "127.10.6.1", [](OwnedSocket& s) { EXPECT_EQ(net::Close(s.Release()), 0); }, 0},
      {"cancelled", "127.10.6.2",
       [](OwnedSocket& s) { EXPECT_EQ(net::SelectEvents(s, 0, 0, 0), 0); }, 0},
      {"registered anew", "127.10.6.3",
       [&](OwnedSocket& s) {
         EXPECT_EQ(net::SelectEvents(s, hwnd, kOtherSocketMessage, FD_READ), 0);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window serves all three cases, so events of the case before are cleared first.
    window_.events.clear();
    RawPeer peer;
    Connect(c.ip, &peer);
    ASSERT_TRUE(peer.SendText("data"));
    // Wait until the read event is in the window thread's queue, without handling it.
    pollfd queued{qv::MessageQueueFd(), POLLIN, 0};
    // This is what makes the test meaningful: the event must already be queued when the
    // registration ends, otherwise there would be nothing to drop.
    ASSERT_EQ(::poll(&queued, 1, 5000), 1);
    // Kept because the closed case empties server_, while the counts below still need the old
    // handle value.
    const SOCKET s = server_;
    c.end(server_);
    // The result is ignored, since it may differ between the cases.
    peer.SendText("more");  // refused by a closed socket (reset), taken by a cancelled one
    PumpAWhile();
    EXPECT_EQ(window_.Count(s, FD_READ), 0);
    EXPECT_EQ(window_.Count(s, FD_READ, kOtherSocketMessage), c.newReadEvents);
    peer.Close();
    PumpAWhile();
    EXPECT_EQ(window_.Count(s, FD_CLOSE), 0);
    server_ = INVALID_SOCKET;
    listener_ = INVALID_SOCKET;
  }
}

TEST_F(SocketTest, ClosedHandlesAreNeverHandedOutAgainAndNeverReachANewSocket) {
  RawPeer peer;
  Connect("127.10.7.1", &peer);
  // Opened and closed again only to get a handle value that was valid once.
  const SOCKET stale = net::OpenTcp();
  ASSERT_NE(stale, INVALID_SOCKET);
  ASSERT_EQ(net::Close(stale), 0);
  // The next socket most likely gets the same file descriptor; its handle is new.
  OwnedSocket fresh(net::OpenTcp());
  ASSERT_NE(fresh, INVALID_SOCKET);
  EXPECT_NE(fresh, stale);
  EXPECT_NE(fresh, server_);

  char buffer[8] = {};
  unsigned long waiting = 0;
  sockaddr_in address{};
  // Each call is wrapped to return an int, so that one loop can check them all. Accept returns a
  // handle instead, so its INVALID_SOCKET is turned into SOCKET_ERROR.
  const std::pair<const char*, std::function<int()>> staleCalls[] = {
      {"Close", [&] { return net::Close(stale); }},
      {"Shutdown", [&] { return net::Shutdown(stale, SD_BOTH); }},
      {"Send", [&] { return net::Send(stale, "x", 1); }},
      {"SendAll", [&] { return net::SendAll(stale, "x", 1, 100); }},
      {"Receive", [&] { return net::Receive(stale, buffer, sizeof buffer); }},
      {"BytesWaiting", [&] { return net::BytesWaiting(stale, &waiting); }},
      {"LocalAddress", [&] { return net::LocalAddress(stale, &address); }},
      {"Bind", [&] { return net::Bind(stale, Address("127.10.7.1")); }},
      {"Listen", [&] { return net::Listen(stale, 1); }},
      {"SelectEvents",
       [&] { return net::SelectEvents(stale, window_.GetSafeHwnd(), kSocketMessage, FD_READ); }},
      {"EnableReadEvent", [&] { return net::EnableReadEvent(stale); }},
      {"Accept", [&] { return net::Accept(stale, nullptr) == INVALID_SOCKET ? SOCKET_ERROR : 0; }},
  };
  for (const auto& [name, call] : staleCalls) {
    EXPECT_EQ(call(), SOCKET_ERROR) << name;
    EXPECT_EQ(net::LastError(), WSAENOTSOCK) << name;
  }
  // The live connection was not touched.
  ASSERT_TRUE(peer.SendText("ok"));
  // A stale call that reached the wrong descriptor, a Shutdown or Receive for instance, would show
  // here as a dead link or lost data.
  ASSERT_TRUE(PumpUntil([&] { return window_.Count(server_, FD_READ) == 1; }));
  EXPECT_EQ(net::Receive(server_, buffer, sizeof buffer), 2);
  EXPECT_EQ(net::Send(server_, "back", 4), 4);
}

TEST_F(SocketTest, ConnectToAClosedPortIsRefusedAtOnce) {
  // A bound socket that does not listen keeps the port taken and refuses connections.
  OwnedSocket reserved(net::OpenTcp());
  ASSERT_EQ(net::Bind(reserved, Address("127.10.8.1")), 0);
  sockaddr_in address{};
  ASSERT_EQ(net::LocalAddress(reserved, &address), 0);

  OwnedSocket client(net::OpenTcp());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::Connect(client, address), SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAECONNREFUSED);
  // Together with the error code this shows that the refusal itself ended the call, not a long
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SocketTest, ConnectGivesUpWhenTheTimeOutPasses) {
  // Backlog 0 holds one connection; the server drops the handshake of the next.
  sockaddr_in address = Listen("127.10.9.1", 0, 0);
  OwnedSocket first(net::OpenTcp());
  // This connection is never accepted, so it goes on filling the queue while the second one tries.
  ASSERT_EQ(net::Connect(first, address, 2000), 0);
  OwnedSocket second(net::OpenTcp());
  // With the handshake dropped no refusal ever arrives, so only the limit of 300 ms can end the
  // call.
  EXPECT_EQ(net::Connect(second, address, 300), SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAETIMEDOUT);
}

TEST_F(SocketTest, SendToAPeerThatHasClosedNeverRaisesSigpipe) {
  auto previous = std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
  sockaddr_in address = Listen("127.10.10.1", 0);
  OwnedSocket client(net::OpenTcp());
  ASSERT_EQ(net::Connect(client, address), 0);
  // The far end is closed as soon as it is accepted, before the client has sent anything.
  ASSERT_EQ(net::Close(net::Accept(listener_, nullptr)), 0);

  const std::string block(1000, 'x');
  int result = 0;
  // The first send may still succeed, because the far end answers it with a reset only afterwards.
  // The pause gives that reset time to arrive, and the limit of 100 rounds ends the loop if no
  // send fails.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = net::Send(client, block.data(), static_cast<int>(block.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAECONNRESET);
  // The connection is known to be broken by now; SendAll too must report that by its return value
  // and not by a signal.
  EXPECT_EQ(net::SendAll(client, block.data(), static_cast<int>(block.size()), 1000), SOCKET_ERROR);
  std::signal(SIGPIPE, previous);
}

TEST_F(SocketTest, SendAllCompletesALargeBufferToASlowReader) {
  sockaddr_in address = Listen("127.10.11.1", 0);
  OwnedSocket client(net::OpenTcp());
  ASSERT_EQ(net::Connect(client, address), 0);
  // Non-blocking like a registered link, so that every send can come back short.
  ASSERT_EQ(net::SelectEvents(client, window_.GetSafeHwnd(), kSocketMessage, FD_CLOSE), 0);
  OwnedSocket reader(net::Accept(listener_, nullptr));
  ASSERT_NE(reader, INVALID_SOCKET);

  std::string data(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so a lost or swapped block of 4096 could go unnoticed.
  // Adding i / 4096 shifts each block: byte 0 is 0, while byte 4096 is 28672 + 1, which leaves 1
  // in a char.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread slowReader([&] {
    char buffer[16384];
    while (received.size() < data.size()) {
      // The listener was not registered, so this end is blocking and Receive waits for data. An
      // error or an early close ends the loop, and the comparison at the end then fails.
      int n = net::Receive(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int sent = 0;
  EXPECT_EQ(net::SendAll(client, data.data(), static_cast<int>(data.size()), 20000, &sent),
            static_cast<int>(data.size()));
  EXPECT_EQ(sent, static_cast<int>(data.size()));
  // The reader thread is the only one to touch received until here, so the comparison must wait
  // for the join.
  slowReader.join();
  // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print 4 MiB of data twice.
  EXPECT_TRUE(received == data);
}

TEST_F(SocketTest, SendAllStopsWhenTheTimeRunsOut) {
  sockaddr_in address = Listen("127.10.12.1", 0);
  OwnedSocket client(net::OpenTcp());
  ASSERT_EQ(net::Connect(client, address), 0);
  OwnedSocket idle(net::Accept(listener_, nullptr));  // never reads
  // 64 MiB, meant to be far more than the socket buffers of both ends take, so that SendAll gets
  // stuck partway.
  const std::string data(64 << 20, 'z');
  // Starts at -1 so that the check for more than 0 proves SendAll reports the bytes that went out
  // even when it fails.
  int sent = -1;
  EXPECT_EQ(net::SendAll(client, data.data(), static_cast<int>(data.size()), 300, &sent),
            SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAETIMEDOUT);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
}

TEST_F(SocketTest, CloseReleasesAReceiveBlockedOnAnotherThread) {
  sockaddr_in address = Listen("127.10.13.1", 0);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  // A plain SOCKET, because closing it from this thread while the other one uses it is what is
  // being tested.
  const SOCKET blocking = net::Accept(listener_, nullptr);
  ASSERT_NE(blocking, INVALID_SOCKET);
  std::promise<int> result;
  std::thread receiver([&] {
    char buffer[16];
    result.set_value(net::Receive(blocking, buffer, sizeof buffer));
  });
  // Gives the other thread time to enter Receive, so that Close meets a call that is already
  // blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(net::Close(blocking), 0);
  auto done = result.get_future();
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // If Close did not wake the receiver, the peer sends it some data so that the join can finish.
  // The thread must be joined before ASSERT_TRUE may leave the function, as destroying a joinable
  // std::thread ends the program.
  if (!returned) peer.SendText("unblock");
  receiver.join();
  ASSERT_TRUE(returned);
  // Either an end of stream (0) or an error will do, but not received bytes.
  EXPECT_LE(done.get(), 0);
}

TEST_F(SocketTest, OpenSocketCountFollowsOpenAcceptAndClose) {
  const std::size_t before = net::OpenSocketCount();
  sockaddr_in address = Listen("127.10.14.1", 0);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  const SOCKET accepted = net::Accept(listener_, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  // The listener and the accepted socket make 2. The RawPeer is opened with plain POSIX calls and
  // is not counted.
  EXPECT_EQ(net::OpenSocketCount(), before + 2);
  EXPECT_EQ(net::Close(accepted), 0);
  // Release hands the handle over, so that TearDown does not close it again.
  EXPECT_EQ(net::Close(listener_.Release()), 0);
  EXPECT_EQ(net::OpenSocketCount(), before);
}

TEST_F(SocketTest, SelectEventsRefusesUnsupportedEventsAndNoWindow) {
  OwnedSocket s(net::OpenTcp());
  EXPECT_EQ(net::SelectEvents(s, window_.GetSafeHwnd(), kSocketMessage, FD_WRITE), SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAEINVAL);
  // No window together with events is refused; with events 0 the same call is a cancellation, as
  // in the queued events test.
  EXPECT_EQ(net::SelectEvents(s, 0, kSocketMessage, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(net::LastError(), WSAEINVAL);
  // The refusals before it leave the socket usable: a proper registration still succeeds.
  EXPECT_EQ(net::SelectEvents(s, window_.GetSafeHwnd(), kSocketMessage, FD_READ | FD_CLOSE), 0);
}

}  // namespace
