// Back-pressure: a flooding station is no longer read while its messages fill the queue, and is
// read again as they drain; nothing is lost, the order holds, and other stations go on meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/server/server_rig.h"
#include "tests/support/back_pressure_marks.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

class ServerBackPressure : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerBackPressure, AFloodIsHeldAtTheHighWaterMarkWhileAnotherStationRegisters) {
  ServerRig rig(60, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET floodSock = INVALID_SOCKET;
  auto flooder = rig.Connect(1, &floodSock);
  auto other = rig.Connect(2);
  ASSERT_TRUE(flooder && other);
  constexpr int kMessages = documented::kHighWaterMark + 40;
  const GUID floodId = GuidOf("f1f1f1f1-1234-4321-abcd-0123456789ab");
  std::jthread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      flooder->SendRecord(MakeRecord(1000 + i, floodId));
  });

  MessageQueue& queue = rig.Peer().ServerQueue();
  int most = 0;
  const auto watch = [&] {
    most = std::max(most, queue.Count());
    return false;
  };
  // Near the mark (the worker takes one now and then, and its count follows its removal).
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        watch();
        return queue.Count() >= documented::kHighWaterMark - 4;
      },
      10s));
  qvtest::PumpUntil(watch, 1s);
  // Paused: the rest waits in the connection, not in the queue.
  EXPECT_LE(most, documented::kHighWaterMark);
  EXPECT_LT(queue.Count() + static_cast<int>(rig.OwnerRecords().size()), kMessages);

  // Another station registers; its message waits behind the flood's.
  ASSERT_TRUE(other->SendRecord(MakeRecord(1, GuidOf("a2222222-b333-c444-d555-e66666666666"))));

  // Drain the flood's messages as the worker does (faster); the worker takes the registration.
  std::vector<int> taken;
  const auto drained = [&] {
    while (auto first = queue.CopyFirst()) {
      if (first->message.linkInfo.sock != floodSock) break;
      if (const auto removal = queue.RemoveTaken(first->ticket)) {
        rig.Peer().ServerMessageRemoved(removal);
      }
      taken.push_back(first->message.cmdInfo.nCmd);
    }
    // Counted while the registration waits at the front: the flood's share stays bounded.
    most = std::max(most, queue.Count() - 1);
    std::set<int> seen(taken.begin(), taken.end());
    for (const auto& record : rig.OwnerRecords())
      seen.insert(record.nCmd);
    return seen.size() == static_cast<std::size_t>(kMessages) && rig.infoLines.size() == 1;
  };
  ASSERT_TRUE(qvtest::PumpUntil(drained, 30s));

  EXPECT_LE(most, documented::kHighWaterMark);
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_EQ(*std::min_element(taken.begin(), taken.end()) >= 1000, true);
  EXPECT_EQ(rig.infoLines[0].find("Gearwright") != std::string::npos, true);
  EXPECT_TRUE(rig.Receive(*other, 2s));  // the registration was answered
}

TEST_P(ServerBackPressure, ReadingResumesOnceTheQueueIsDownToTheLowWaterMark) {
  ServerRig rig(75, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET floodSock = INVALID_SOCKET;
  auto flooder = rig.Connect(1, &floodSock);
  ASSERT_TRUE(flooder);
  const auto found = rig.Peer().Links().Find(floodSock);
  ASSERT_TRUE(found);
  const std::shared_ptr<Connection> connection = found->connection;
  rig.Peer().StopWorkers();  // the test takes from the queue, one message at a time
  constexpr int kMessages = documented::kHighWaterMark + 40;
  const GUID floodId = GuidOf("f1f1f1f1-1234-4321-abcd-0123456789ab");
  std::jthread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      flooder->SendRecord(MakeRecord(1000 + i, floodId));
  });
  MessageQueue& queue = rig.Peer().ServerQueue();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return queue.Count() >= documented::kHighWaterMark; }, 10s));
  qvtest::PumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(queue.Count(), documented::kHighWaterMark);
  ASSERT_TRUE(connection->paused());

  // Each removal gets its chance to resume the reading; the depth at which new records come in
  // is where it resumed.
  int resumedAt = -1;
  while (queue.Count() > 0 && resumedAt < 0) {
    const std::optional<MessageQueue::Taken> first = queue.CopyFirst();
    ASSERT_TRUE(first);
    if (const MessageQueue::Removal removal = queue.RemoveTaken(first->ticket)) {
      rig.Peer().ServerMessageRemoved(removal);
    }
    const int depth = queue.Count();
    if (qvtest::PumpUntil([&] { return queue.Count() > depth; }, 100ms)) {
      resumedAt = depth;
    } else {
      EXPECT_TRUE(connection->paused()) << "at " << depth;
    }
  }
  EXPECT_EQ(resumedAt, documented::kLowWaterMark);
  EXPECT_FALSE(connection->paused());
}

// What a station sent before it closed is all queued, though its reader was paused when the close
// came: over TLS the last records may wait inside the transport by then.
TEST_P(ServerBackPressure, RecordsSentBeforeTheStationClosedAreAllQueuedThoughTheReadingPaused) {
  ServerRig rig(61, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET floodSock = INVALID_SOCKET;
  auto flooder = rig.Connect(1, &floodSock);
  ASSERT_TRUE(flooder);
  rig.Peer().StopWorkers();
  MessageQueue& queue = rig.Peer().ServerQueue();
  std::vector<int> taken;
  const auto take = [&] {
    const auto first = queue.CopyFirst();
    if (!first) return false;
    if (const auto removal = queue.RemoveTaken(first->ticket)) {
      rig.Peer().ServerMessageRemoved(removal);
    }
    taken.push_back(first->message.cmdInfo.nCmd);
    return true;
  };
  const GUID floodId = GuidOf("f1f1f1f1-1234-4321-abcd-0123456789ab");
  constexpr int kHigh = documented::kHighWaterMark;
  int sent = 0;
  for (; sent < kHigh; ++sent)
    ASSERT_TRUE(flooder->SendRecord(MakeRecord(1000 + sent, floodId)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return queue.Count() == kHigh; }, 10s));
  // A few records more than the room the reader will have at its low mark, then the close.
  constexpr int kRoom = kHigh - documented::kLowWaterMark;
  for (; sent < kHigh + kRoom + 2; ++sent)
    ASSERT_TRUE(flooder->SendRecord(MakeRecord(1000 + sent, floodId)));
  flooder->Close();
  qvtest::PumpUntil([] { return false; }, 300ms);
  for (int i = 0; i < kRoom; ++i)
    ASSERT_TRUE(take());
  qvtest::PumpUntil([&] { return queue.Count() == kHigh; }, 5s);
  qvtest::PumpUntil([] { return false; }, 300ms);
  const auto allRead = [&] {
    while (take()) {
    }
    return taken.size() == static_cast<std::size_t>(sent);
  };
  EXPECT_TRUE(qvtest::PumpUntil(allRead, 10s)) << taken.size() << " of " << sent;
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerBackPressure,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
