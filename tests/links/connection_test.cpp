// A connection's read path: whole records handed on in stream order from reads cut anywhere,
// a record begun kept until it is complete, the end of the stream, and the counters.
#include "links/connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/window.h>
#include "platform/socket_table_internal.h"
#include "tests/support/back_pressure_marks.h"
#include "tests/support/test_net.h"

namespace {

// Two ends of one TCP connection over loopback. Tests declare the pair before the Connection that
// reads from it, so the Connection is destroyed while its socket is still open.
struct SocketPair {
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  sockaddr_in readerPeer{};
  SocketPair() {
    sockaddr_in address{};
    net::ParseAddress(qvtest::Ip("127.90.0.1"), &address);
    const SOCKET listener = net::OpenTcp();
    EXPECT_EQ(net::Bind(listener, address), 0);
    EXPECT_EQ(net::Listen(listener, 1), 0);
    // Reads the bound address back, so that the connect below uses the port the listener really
    // has.
    EXPECT_EQ(net::LocalAddress(listener, &address), 0);
    writer = net::OpenTcp();
    // One thread can play both sides, because the listen backlog completes the connection before
    // Accept is called. The accepted socket does not depend on the listener, which can then be
    // closed.
    EXPECT_EQ(net::Connect(writer, address), 0);
    reader = net::Accept(listener, &readerPeer);
    net::Close(listener);
  }
  ~SocketPair() {
    net::Close(writer);
    net::Close(reader);
  }
  void Write(const std::uint8_t* data, std::size_t size) {
    ASSERT_EQ(net::SendAll(writer, data, static_cast<int>(size), 2000), static_cast<int>(size));
  }
};

// Since 31 is odd, the values run through all 256 before they repeat within a record, so a shifted
// or lost byte shows up in the comparison. The record's index is added on top. Byte 9 of the first
// record is 279, cut to 23.
std::vector<std::uint8_t> Records(int count) {
  std::vector<std::uint8_t> stream(kMessageSize * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < stream.size(); ++i)
    stream[i] = static_cast<std::uint8_t>(i * 31 + i / kMessageSize);
  return stream;
}

// The owner of a connection under test: keeps every record it is handed and every close, and
// queues against the connection's account as a role does.
struct Recorder final : Connection::Handler {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<CloseReason> closes;
  int pauses = 0;
  bool count = false;  // count each record against the account
  bool OnRecord(Connection& connection, const std::uint8_t* image) override {
    records.emplace_back(image, image + kMessageSize);
    return count && connection.account().Queued();
  }
  void OnClose(Connection&, CloseReason reason) override { closes.push_back(reason); }
  bool ShutsDownFirst(CloseReason) const override { return false; }
  void OnPaused(Connection&) override { ++pauses; }
};

// Reads until the connection has taken `bytes` in all (blocking reads).
void ReadAll(Connection& connection, std::size_t bytes) {
  std::vector<std::uint8_t> scratch(64 * 1024);
  while (connection.Counters().bytesIn < bytes) {
    if (connection.ReadAvailable(scratch.data(), scratch.size()) != ReadOutcome::kRead) break;
  }
}

TEST(ConnectionReads, RecordsCutAtEveryPlaceArriveWholeAndInOrder) {
  const std::vector<std::uint8_t> stream = Records(3);
  // Cut points: every byte of the first record's end and the next one's start, then the rest.
  for (std::size_t cut : {std::size_t{1}, kMessageSize - 1, kMessageSize, kMessageSize + 1,
                          2 * kMessageSize - 1, 2 * kMessageSize + 530}) {
    SCOPED_TRACE(cut);
    SocketPair pair;
    Recorder owner;
    Connection connection(pair.reader, pair.readerPeer, &owner);
    pair.Write(stream.data(), cut);
    ReadAll(connection, cut);
    EXPECT_EQ(owner.records.size(), cut / kMessageSize);
    EXPECT_EQ(connection.PartialSize(), cut % kMessageSize);
    pair.Write(stream.data() + cut, stream.size() - cut);
    ReadAll(connection, stream.size());
    ASSERT_EQ(owner.records.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_TRUE(std::equal(owner.records[r].begin(), owner.records[r].end(),
                             stream.begin() + static_cast<std::ptrdiff_t>(r * kMessageSize)))
          << "record " << r;
    }
    EXPECT_EQ(connection.PartialSize(), 0u);
    const ConnectionCounters counters = connection.Counters();
    EXPECT_EQ(counters.recordsIn, 3u);
    EXPECT_EQ(counters.bytesIn, stream.size());
  }
}

TEST(ConnectionReads, AReadTakesNoMoreThanTheAccountHasRoomForAndThenPausesUntilResumed) {
  SocketPair pair;
  Recorder owner;
  owner.count = true;
  QueueAccount account;
  // Room for exactly two records: the other two stay in the socket.
  for (int i = 0; i < 62; ++i)
    account.Queued();
  Connection connection(pair.reader, pair.readerPeer, &owner, &account);
  const std::vector<std::uint8_t> stream = Records(4);
  pair.Write(stream.data(), stream.size());
  ReadAll(connection, 2 * kMessageSize);
  EXPECT_EQ(owner.records.size(), 2u);
  EXPECT_TRUE(connection.paused());
  EXPECT_EQ(owner.pauses, 1);
  unsigned long waiting = 0;
  ASSERT_EQ(net::BytesWaiting(pair.reader, &waiting), 0);
  EXPECT_EQ(waiting, 2 * kMessageSize);
  std::vector<std::uint8_t> scratch(64 * 1024);
  EXPECT_EQ(connection.ReadAvailable(scratch.data(), scratch.size()), ReadOutcome::kNothing);
  EXPECT_EQ(owner.records.size(), 2u);  // paused: not read
  // Drained to the low mark, the reader resumes and takes the rest.
  while (account.Waiting() > documented::kLowWaterMark)
    account.Removed();
  connection.Resume();
  EXPECT_FALSE(connection.paused());
  ReadAll(connection, stream.size());
  EXPECT_EQ(owner.records.size(), 4u);
}

TEST(ConnectionReads, TheEndOfTheStreamDropsWhatWasBegunAndTheIdentityTravelsWithTheLink) {
  SocketPair pair;
  Recorder owner;
  Connection connection(pair.reader, pair.readerPeer, &owner);
  GUID station;
  station.Data1 = 0x1234;
  connection.SetIdentity(station, "Studio 7");
  const tagSocketLinkInfo link = connection.LinkInfo();
  EXPECT_EQ(link.sock, pair.reader);
  EXPECT_EQ(link.guidDevice, station);
  EXPECT_EQ(link.strDeviceName, "Studio 7");
  EXPECT_EQ(link.addr.sin_port, pair.readerPeer.sin_port);
  EXPECT_EQ(link.addr.sin_addr.s_addr, pair.readerPeer.sin_addr.s_addr);

  const std::vector<std::uint8_t> stream = Records(1);
  pair.Write(stream.data(), 500);
  net::Shutdown(pair.writer, SD_SEND);
  std::vector<std::uint8_t> scratch(64 * 1024);
  ReadOutcome outcome = ReadOutcome::kRead;
  while (outcome == ReadOutcome::kRead)
    outcome = connection.ReadAvailable(scratch.data(), scratch.size());
  EXPECT_EQ(outcome, ReadOutcome::kPeerClosed);
  EXPECT_TRUE(owner.records.empty());
  EXPECT_EQ(connection.PartialSize(), 0u);  // what was begun can never be completed
  EXPECT_TRUE(owner.closes.empty());        // the close event ends the link, not the read
}

TEST(ConnectionClose, OnlyTheFirstOfManyClosersRunsTheStepsAndClosesTheSocket) {
  SocketPair pair;
  Recorder owner;
  Connection connection(pair.reader, pair.readerPeer, &owner);
  const std::size_t open = net::OpenSocketCount();
  std::atomic<int> winners{0};
  std::vector<std::thread> closers;
  for (const CloseReason reason :
       {CloseReason::kProbeFailed, CloseReason::kPeerClosed, CloseReason::kSendFailed}) {
    closers.emplace_back([&, reason] { winners += connection.Close(reason) ? 1 : 0; });
  }
  for (std::thread& closer : closers)
    closer.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(owner.closes.size(), 1u);
  EXPECT_TRUE(connection.closing());
  EXPECT_EQ(net::OpenSocketCount(), open - 1);
  EXPECT_FALSE(connection.Close(CloseReason::kReleased));
  EXPECT_EQ(owner.closes.size(), 1u);
}

// Two threads sending on one link while its peer reads slowly: a send whose image went out in
// part finishes it before another thread's image may start, so the peer reads only whole images.
TEST(ConnectionSends, ImagesFromTwoThreadsNeverInterleaveWhenTheBufferFillsAndDrains) {
  SocketPair pair;
  CWnd window;
  ASSERT_TRUE(window.CreateEx());
  // Registered for events, the socket no longer blocks: a full buffer takes part of an image.
  ASSERT_EQ(net::SelectEvents(pair.writer, window.GetSafeHwnd(), WM_USER + 1, FD_CLOSE), 0);
  {
    const int small = 4096;
    const auto use = net_internal::SocketUse::Acquire(pair.writer);
    ASSERT_TRUE(use);
    ::setsockopt(use->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  Connection connection(pair.writer, sockaddr_in{});
  MessageImage images[2];
  images[0].fill(0xA5);
  images[1].fill(0x5A);
  constexpr int kEach = 400;
  std::atomic<int> broken{0};
  const auto sender = [&](const MessageImage& image) {
    for (int sent = 0; sent < kEach;) {
      switch (connection.Send(image)) {
        case SendResult::kDelivered:
          ++sent;
          break;
        case SendResult::kFailed:  // no room at all: nothing of it went out
          std::this_thread::yield();
          break;
        case SendResult::kBrokenStream:
          ++broken;
          return;
      }
    }
  };
  std::vector<std::uint8_t> received;
  const std::size_t wanted = 2 * kEach * kMessageSize;
  std::thread reader([&] {
    std::uint8_t chunk[700];
    while (received.size() < wanted) {
      const int got = net::Receive(pair.reader, chunk, sizeof chunk);
      if (got <= 0) break;
      received.insert(received.end(), chunk, chunk + got);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::thread first(sender, std::cref(images[0]));
  std::thread second(sender, std::cref(images[1]));
  first.join();
  second.join();
  if (broken.load() > 0) net::Shutdown(pair.writer, SD_BOTH);
  reader.join();
  ASSERT_EQ(broken.load(), 0);
  ASSERT_EQ(received.size(), wanted);
  int mixed = 0;
  for (std::size_t at = 0; at < received.size(); at += kMessageSize) {
    const auto begin = received.begin() + static_cast<std::ptrdiff_t>(at);
    const std::uint8_t first = *begin;
    if (!std::all_of(begin, begin + kMessageSize, [first](std::uint8_t b) { return b == first; }))
      ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "images read mixed with another's bytes";
}

}  // namespace
