// A connection's read path: whole records handed on in stream order from reads cut anywhere,
// a record begun kept until it is complete, the end of the stream, and the counters.
#include "links/connection.h"

#include <gtest/gtest.h>

#include <vector>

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

// Reads until the connection has taken `bytes` in all (blocking reads).
std::vector<std::vector<std::uint8_t>> ReadAll(Connection& connection, std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> seen;
  std::vector<std::uint8_t> scratch(64 * 1024);
  // `bytes` is a total since the connection was made, not an amount for this call, because the
  // counter is never restarted. Asking for more than was written would block for good.
  while (connection.Counters().bytesIn < bytes) {
    const ReadOutcome outcome = connection.ReadRecords(
        scratch.data(), scratch.size(),
        [&](const std::uint8_t* image) { seen.emplace_back(image, image + kMessageSize); });
    // Stops at the end of the stream or an error; the caller notices from the number of records it
    // got.
    if (outcome != ReadOutcome::kRead) break;
  }
  return seen;
}

TEST(ConnectionReads, RecordsCutAtEveryPlaceArriveWholeAndInOrder) {
  const std::vector<std::uint8_t> stream = Records(3);
  // Cut points: every byte of the first record's end and the next one's start, then the rest.
  for (std::size_t cut : {std::size_t{1}, kMessageSize - 1, kMessageSize, kMessageSize + 1,
                          2 * kMessageSize - 1, 2 * kMessageSize + 530}) {
    SCOPED_TRACE(cut);
    SocketPair pair;
    Connection connection(pair.reader, pair.readerPeer);
    pair.Write(stream.data(), cut);
    std::vector<std::vector<std::uint8_t>> seen = ReadAll(connection, cut);
    // A cut at kMessageSize + 1 must give one whole record and leave one byte kept back. The
    // second write then completes that record and brings the third.
    EXPECT_EQ(seen.size(), cut / kMessageSize);
    EXPECT_EQ(connection.PartialSize(), cut % kMessageSize);
    pair.Write(stream.data() + cut, stream.size() - cut);
    // The target is the whole stream, since the first part is already in the counter.
    for (auto& record : ReadAll(connection, stream.size()))
      seen.push_back(std::move(record));
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_TRUE(std::equal(seen[r].begin(), seen[r].end(),
                             stream.begin() + static_cast<std::ptrdiff_t>(r * kMessageSize)))
          << "record " << r;
    }
    EXPECT_EQ(connection.PartialSize(), 0u);
    const ConnectionCounters counters = connection.Counters();
    EXPECT_EQ(counters.recordsIn, 3u);
    EXPECT_EQ(counters.bytesIn, stream.size());
  }
}

TEST(ConnectionReads, AReadTakesNoMoreThanItIsAllowed) {
  SocketPair pair;
  Connection connection(pair.reader, pair.readerPeer);
  const std::vector<std::uint8_t> stream = Records(4);
  pair.Write(stream.data(), stream.size());
  std::vector<std::uint8_t> scratch(64 * 1024);
  int records = 0;
  // Room for exactly two records: the other two stay in the socket.
  std::size_t taken = 0;
  // A TCP read may return less than it was allowed, so the allowance shrinks by what has been
  // taken and the loop can never pass two records.
  while (taken < 2 * kMessageSize) {
    ASSERT_EQ(connection.ReadRecords(scratch.data(), 2 * kMessageSize - taken,
                                     [&](const std::uint8_t*) { ++records; }),
              ReadOutcome::kRead);
    taken = connection.Counters().bytesIn;
  }
  EXPECT_EQ(records, 2);
  unsigned long waiting = 0;
  ASSERT_EQ(net::BytesWaiting(pair.reader, &waiting), 0);
  EXPECT_EQ(waiting, 2 * kMessageSize);
  // Two records are still waiting, so a zero allowance must report that nothing was read and not
  // be mistaken for the end of the stream.
  EXPECT_EQ(connection.ReadRecords(scratch.data(), 0, [](const std::uint8_t*) {}),
            ReadOutcome::kNothing);
}

TEST(ConnectionReads, TheEndOfTheStreamIsReportedAndTheIdentityTravelsWithTheLink) {
  SocketPair pair;
  Connection connection(pair.reader, pair.readerPeer);
  GUID station;
  station.Data1 = 0x1234;
  connection.SetIdentity(station, "Studio 7");
  const tagSocketLinkInfo link = connection.LinkInfo();
  EXPECT_EQ(link.sock, pair.reader);
  EXPECT_EQ(link.guidDevice, station);
  EXPECT_EQ(link.strDeviceName, "Studio 7");
  EXPECT_EQ(link.addr.sin_port, pair.readerPeer.sin_port);

  const std::vector<std::uint8_t> stream = Records(1);
  pair.Write(stream.data(), 500);
  // Closes only the sending direction: the reader first gets the 500 bytes and then the end of the
  // stream. That is less than one record, so no record may be handed on.
  net::Shutdown(pair.writer, SD_SEND);
  std::vector<std::uint8_t> scratch(64 * 1024);
  ReadOutcome outcome = ReadOutcome::kRead;
  int records = 0;
  while (outcome == ReadOutcome::kRead)
    outcome = connection.ReadRecords(scratch.data(), scratch.size(),
                                     [&](const std::uint8_t*) { ++records; });
  EXPECT_EQ(outcome, ReadOutcome::kPeerClosed);
  EXPECT_EQ(records, 0);
  // Reaching the end does not clear the unfinished record; it stays until DropPartial is called.
  EXPECT_EQ(connection.PartialSize(), 500u);  // the role's close path drops it
  connection.DropPartial();
  EXPECT_EQ(connection.PartialSize(), 0u);
}

// The socket number is only a placeholder, as the test does no input or output on it. BeginClose
// sets the closing flag and returns true just once, so two paths that both find the link broken
// cannot both carry out the close.
TEST(ConnectionClose, OnlyTheFirstCallerBeginsTheClose) {
  Connection connection(SOCKET{99}, sockaddr_in{});
  EXPECT_FALSE(connection.closing());
  EXPECT_TRUE(connection.BeginClose());
  EXPECT_FALSE(connection.BeginClose());
  EXPECT_TRUE(connection.closing());
}

}  // namespace
