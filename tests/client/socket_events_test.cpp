// The client links' socket events: a message is queued once it is complete (whatever pieces it
// arrives in), a zero-byte receive or a close releases the link, and a flood pauses the reading.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include "tests/client/client_rig.h"
#include "tests/support/back_pressure_marks.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::ClientRig;
using clienttest::FullRecord;
using clienttest::OwnerRecords;
using clienttest::ReceiveLine;
using clienttest::TraceLinesWithoutStamps;
using namespace std::chrono_literals;
using qvtest::GuidOf;
using qvtest::MakeRecord;

enum class Link { kMain, kBackup };

qvtest::RawPeer& ServerEnd(ClientRig& rig, Link link) {
  return link == Link::kMain ? rig.mainPeer : rig.backPeer;
}

TEST(ClientSocketEvents, AWholeMessageIsQueuedWithTheEmptyLinkAndTracedOnce) {
  ClientRig rig(30);
  ASSERT_TRUE(rig.StartBoth());
  // While the owner handles the message, its element is still at the front of the queue.
  std::optional<MessageQueue::Taken> taken;
  rig.Owner().on_notification = [&](const qvtest::OwnerWindow::Notification&) {
    taken = rig.Peer().ClientQueue().CopyFirst();
  };
  const tagQVELCTaskCmdInfo sent = FullRecord(7);
  ASSERT_TRUE(rig.mainPeer.SendRecord(sent));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message.cmdInfo, sent);
  EXPECT_EQ(taken->message.nLinkIndex, -1);
  EXPECT_EQ(static_cast<int>(taken->message.linkInfo.sock), -1);
  EXPECT_EQ(taken->message.linkInfo.guidDevice, GUID{});
  EXPECT_TRUE(taken->message.linkInfo.strDeviceName.empty());
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log"),
            std::vector<std::string>{ReceiveLine(rig, sent, 1)});
}

class ClientPieces : public testing::TestWithParam<Link> {};

TEST_P(ClientPieces, AMessageInPiecesIsCompletedBeforeItIsQueued) {
  const Link link = GetParam();
  ClientRig rig(link == Link::kMain ? 31 : 32);
  ASSERT_TRUE(rig.StartBoth());
  const tagQVELCTaskCmdInfo first = FullRecord(5);
  const tagQVELCTaskCmdInfo second = FullRecord(6);
  const auto a = EncodeMessage(first);
  const auto b = EncodeMessage(second);
  qvtest::RawPeer& server = ServerEnd(rig, link);

  // One byte, then the rest of the first message with the first half of the second, then the
  // second half: each piece waits for its read event.
  ASSERT_TRUE(server.SendBytes(a.data(), 1));
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.Peer().ClientQueue().Count(), 0);
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 1u);

  std::vector<std::uint8_t> middle(a.begin() + 1, a.end());
  middle.insert(middle.end(), b.begin(), b.begin() + 530);
  ASSERT_TRUE(server.SendBytes(middle.data(), middle.size()));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1));
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.Owner().SeenOf(WM_QVEL_CLIENT_COMMAND).size(), 1u);

  ASSERT_TRUE(server.SendBytes(b.data() + 530, b.size() - 530));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 2));
  EXPECT_EQ(OwnerRecords(rig), (std::vector<tagQVELCTaskCmdInfo>{first, second}));
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 0u);

  const auto lines = TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log");
  if (link == Link::kMain) {
    // One line per completed message, from the read event that completed it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], ReceiveLine(rig, first, 1));
    EXPECT_EQ(lines[1], ReceiveLine(rig, second, 1));
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

std::string LinkName(const testing::TestParamInfo<Link>& info) {
  return info.param == Link::kMain ? "Main" : "Backup";
}

INSTANTIATE_TEST_SUITE_P(Links, ClientPieces, testing::Values(Link::kMain, Link::kBackup),
                         LinkName);

TEST(ClientSocketEvents, TheMainLinkPollsTenTimesWhenTheMessageIsShort) {
  ClientRig rig(33);
  ASSERT_TRUE(rig.StartBoth());
  const tagQVELCTaskCmdInfo sent = FullRecord(9);
  const auto image = EncodeMessage(sent);
  ASSERT_TRUE(rig.mainPeer.SendBytes(image.data(), 600));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().PartialMessageCount() == 1; }, 5s));
  qvtest::PumpUntil([] { return false; }, 200ms);
  ASSERT_TRUE(rig.mainPeer.SendBytes(image.data() + 600, image.size() - 600));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1));
  EXPECT_EQ(OwnerRecords(rig)[0], sent);
  // The short first piece was polled ten times; the line counts the polls of the read event
  // that completed the message, which found its 460 bytes at the first poll.
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log"),
            std::vector<std::string>{ReceiveLine(rig, sent, 1)});
}

class ClientZeroByteReceive : public testing::TestWithParam<Link> {};

TEST_P(ClientZeroByteReceive, IsTheServerClosingNotAMessageOfDefaults) {
  const Link link = GetParam();
  ClientRig rig(link == Link::kMain ? 34 : 35);
  ASSERT_TRUE(rig.StartBoth());
  const auto image = EncodeMessage(FullRecord(5));
  ASSERT_TRUE(ServerEnd(rig, link).SendBytes(image.data(), 500));
  ServerEnd(rig, link).Close();

  const auto flag = [&] {
    return link == Link::kMain ? rig.Peer().SocketReady() : rig.Peer().BackSocketReady();
  };
  ASSERT_TRUE(qvtest::PumpUntil([&] { return flag() == 0; }, 5s));
  qvtest::PumpUntil([] { return false; }, 800ms);  // time for a wrongly queued message to show
  EXPECT_EQ(rig.Peer().ClientQueue().Count(), 0);
  EXPECT_TRUE(rig.Owner().Seen().empty());
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 0u);
  EXPECT_TRUE(TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log").empty());
  // The other link stays up.
  EXPECT_EQ(link == Link::kMain ? rig.Peer().BackSocketReady() : rig.Peer().SocketReady(), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, ClientZeroByteReceive, testing::Values(Link::kMain, Link::kBackup),
                         LinkName);

struct CloseCase {
  int testNumber;
  Link link;
  bool reset;  // a reset carries an error code in the close event
};

class ClientServerCloses : public testing::TestWithParam<CloseCase> {};

TEST_P(ClientServerCloses, ReleasesOnlyThatLinkAndTellsNobody) {
  const CloseCase& c = GetParam();
  ClientRig rig(c.testNumber);
  ASSERT_TRUE(rig.StartBoth());
  const std::size_t socketsUp = net::OpenSocketCount();
  qvtest::RawPeer& closing = ServerEnd(rig, c.link);
  qvtest::RawPeer& staying = ServerEnd(rig, c.link == Link::kMain ? Link::kBackup : Link::kMain);
  if (c.reset) {
    closing.Reset();
  } else {
    closing.Close();
  }
  const auto flagOf = [&](Link link) {
    return link == Link::kMain ? rig.Peer().SocketReady() : rig.Peer().BackSocketReady();
  };
  ASSERT_TRUE(qvtest::PumpUntil([&] { return flagOf(c.link) == 0; }, 5s));
  EXPECT_EQ(flagOf(c.link == Link::kMain ? Link::kBackup : Link::kMain), 1);
  EXPECT_EQ(net::OpenSocketCount(), socketsUp - 1);  // closed by the release
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_TRUE(rig.Owner().Seen().empty());
  EXPECT_EQ(rig.Peer().ClientQueue().Count(), 0);
  EXPECT_FALSE(staying.WaitClosed(200ms));

  // The link that stayed still carries messages.
  ASSERT_TRUE(staying.SendRecord(MakeRecord(5)));
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientServerCloses,
                         testing::Values(CloseCase{36, Link::kMain, false},
                                         CloseCase{37, Link::kMain, true},
                                         CloseCase{38, Link::kBackup, false},
                                         CloseCase{39, Link::kBackup, true}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                           return std::string(info.param.link == Link::kMain ? "Main" : "Backup") +
                                  (info.param.reset ? "Reset" : "Closed");
                         });

// Over either wire: a link's partial record through drop and re-link, and back-pressure.
class ClientLinkBehaviour : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientLinkBehaviour, PartialMessagesDoNotOutliveTheirLinksAcrossDropAndRelink) {
  ClientRig rig(40, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  const auto image = EncodeMessage(FullRecord(5));
  // Each step waits for what it causes; the bound only ends a test that would hang (the worker
  // carries out the orders at its own pace, slower still on a loaded machine).
  constexpr auto kPatience = 30s;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    // Half a message on the main link, then the main link dropped on the worker's thread.
    ASSERT_TRUE(rig.mainPeer.SendBytes(image.data(), 500));
    ASSERT_TRUE(
        qvtest::PumpUntil([&] { return rig.Peer().PartialMessageCount() == 1; }, kPatience));
    ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
    ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, kPatience));
    // The dropped link's bytes went with it.
    EXPECT_TRUE(
        qvtest::PumpUntil([&] { return rig.Peer().PartialMessageCount() == 0; }, kPatience));
    ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
    tagQVELCTaskCmdInfo init;
    ASSERT_TRUE(rig.AcceptMain(&init, kPatience));
    EXPECT_EQ(init.nCmd, wire::kStationInit);
    ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 1; }, kPatience));
    // The new link starts with nothing begun.
    EXPECT_EQ(rig.Peer().PartialMessageCount(), 0u);
  }
}

// A server's close_notify ends the link's stream as its FIN would, though its socket stays open
// (with bytes behind the goodbye): the link goes down and only that one.
TEST(ClientTlsLinks, AServersCloseNotifyEndsTheLinkThoughItsSocketStaysOpen) {
  ClientRig rig(43, "Station", true, true, qvtest::Wire::kTls);
  ASSERT_TRUE(rig.StartBoth());
  rig.mainPeer.SendCloseNotify();
  const char trailing[] = "after the goodbye";
  ASSERT_EQ(::send(rig.mainPeer.fd(), trailing, sizeof trailing, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof trailing));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
}

TEST_P(ClientLinkBehaviour, AFloodPausesTheReadingUntilTheQueueDrainsAndNothingIsLost) {
  ClientRig rig(41, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  // The test takes from the queue itself: the worker's removals (one every 500 ms) would move the
  // count away from the mark between two looks at it.
  rig.Peer().StopWorkers();
  constexpr int kMessages = 90;
  std::jthread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      rig.mainPeer.SendRecord(MakeRecord(1000 + i));
  });

  MessageQueue& queue = rig.Peer().ClientQueue();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return queue.Count() >= documented::kHighWaterMark; }, 10s));
  qvtest::PumpUntil([] { return false; }, 1s);
  // Paused: the queue holds the high-water mark exactly, and the rest waits in the socket.
  EXPECT_EQ(queue.Count(), documented::kHighWaterMark);
  EXPECT_LT(queue.Count() + static_cast<int>(OwnerRecords(rig).size()), kMessages);

  // Drain the queue as the worker does (faster), until every message has been read.
  std::vector<int> taken;
  const auto allRead = [&] {
    while (auto first = queue.CopyFirst()) {
      if (const auto removal = queue.RemoveTaken(first->ticket)) {
        rig.Peer().ClientMessageRemoved(removal);
      }
      taken.push_back(first->message.cmdInfo.nCmd);
    }
    std::set<int> seen(taken.begin(), taken.end());
    for (const auto& record : OwnerRecords(rig))
      seen.insert(record.nCmd);
    return seen.size() == static_cast<std::size_t>(kMessages);
  };
  EXPECT_TRUE(qvtest::PumpUntil(allRead, 15s));

  // Taken in the order sent.
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_EQ(taken.back(), 1000 + kMessages - 1);
}

// What a server sent before it closed is all queued, though the reading paused under back-pressure
// when the close came: over TLS a read with room for R records takes a little more than R off
// the socket, so the last records may wait inside the transport when the close event comes.
TEST_P(ClientLinkBehaviour, RecordsSentBeforeTheServerClosedAreAllQueuedThoughTheReadingPaused) {
  ClientRig rig(44, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  rig.Peer().StopWorkers();
  MessageQueue& queue = rig.Peer().ClientQueue();
  std::vector<int> taken;
  const auto take = [&] {
    const auto first = queue.CopyFirst();
    if (!first) return false;
    if (const auto removal = queue.RemoveTaken(first->ticket)) {
      rig.Peer().ClientMessageRemoved(removal);
    }
    taken.push_back(first->message.cmdInfo.nCmd);
    return true;
  };
  // The queue full, and reading paused.
  constexpr int kHigh = documented::kHighWaterMark;
  int sent = 0;
  for (; sent < kHigh; ++sent)
    ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(1000 + sent)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return queue.Count() == kHigh; }, 10s));
  // A few records more than the room the reader will have at its low mark, then the close.
  constexpr int kRoom = kHigh - documented::kLowWaterMark;
  for (; sent < kHigh + kRoom + 2; ++sent)
    ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(1000 + sent)));
  rig.mainPeer.Close();
  qvtest::PumpUntil([] { return false; }, 300ms);
  // Down to the low mark: the reader resumes with room for kRoom records.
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
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientLinkBehaviour,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
