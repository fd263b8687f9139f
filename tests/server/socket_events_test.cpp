// The server socket events: messages without a station identity are dropped without a trace, a
// message in pieces is completed before it is queued, and what a closed station left half-sent is
// dropped.
#include <gtest/gtest.h>
#include <poll.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::FullRecord;
using servertest::ServerRig;
using servertest::TraceLinesWithoutStamps;
using namespace std::chrono_literals;

void PumpFor(std::chrono::milliseconds time) {
  qvtest::PumpUntil([] { return false; }, time);
}

TEST(ServerSocketEvents, MessagesWithoutAStationIdentityAreDroppedWithoutATrace) {
  ServerRig rig(10);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);

  const GUID zeroFirstPart = GuidOf("00000000-1111-2222-3333-444444444444");
  const tagQVELCTaskCmdInfo accepted =
      FullRecord(6, GuidOf("0000000a-1111-2222-3333-444444444444"));
  ASSERT_TRUE(station->SendRecord(MakeRecord(5)));
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, zeroFirstPart)));
  ASSERT_TRUE(station->SendRecord(accepted));

  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
  PumpFor(700ms);  // time for anything else to come through the worker
  EXPECT_EQ(rig.OwnerRecords(), std::vector<tagQVELCTaskCmdInfo>{accepted});
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testrecevie.log"),
            std::vector<std::string>{"  Accept client is 0000000a-1111-2222-3333-444444444444,"
                                     "Task is fedcba98-7654-3210-fedc-ba9876543210,cmd is 6\r\n"});
  // A registration without identity never reached the worker either.
  EXPECT_TRUE(rig.infoLines.empty());
}

TEST(ServerSocketEvents, AMessageInThreePiecesIsQueuedOnceWholeAndAHalfSentOneIsDropped) {
  ServerRig rig(11);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET sock = INVALID_SOCKET;
  auto station = rig.Connect(1, &sock);
  ASSERT_TRUE(station);
  const tagQVELCTaskCmdInfo first = FullRecord(7, GuidOf("a1b2c3d4-0000-0000-0000-000000000001"));
  const auto image = EncodeMessage(first);
  const auto next = EncodeMessage(FullRecord(8, first.guidDevice));

  ASSERT_TRUE(station->SendBytes(image.data(), 100));
  PumpFor(200ms);
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 1u);
  EXPECT_EQ(rig.Peer().ServerQueue().Count(), 0);
  ASSERT_TRUE(station->SendBytes(image.data() + 100, 500));
  PumpFor(200ms);
  EXPECT_EQ(rig.Peer().ServerQueue().Count(), 0);
  // The last piece arrives together with the start of the next message.
  std::vector<std::uint8_t> last(image.begin() + 600, image.end());
  last.insert(last.end(), next.begin(), next.begin() + 300);
  ASSERT_TRUE(station->SendBytes(last.data(), last.size()));

  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
  EXPECT_EQ(rig.OwnerRecords(), std::vector<tagQVELCTaskCmdInfo>{first});
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 1u);  // the next message's beginning

  // The station goes away in the middle of its next message: nothing of it is queued.
  station->Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 0; }, 5s));
  EXPECT_EQ(rig.Peer().PartialMessageCount(), 0u);
  PumpFor(700ms);
  EXPECT_EQ(rig.OwnerRecords().size(), 1u);
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testrecevie.log").size(), 1u);
  EXPECT_EQ(rig.infoLines,
            std::vector<std::string>{ServerRig::LinkLine("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT",
                                                         "", rig.StationIp(1), sock)});
  ASSERT_FALSE(rig.deviceLists.empty());
  EXPECT_TRUE(rig.deviceLists.back().empty());
}

TEST(ServerSocketEvents, AStationThatSendsNothingIsListedAfterTheNextRefresh) {
  ServerRig rig(12);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET quiet = INVALID_SOCKET;
  auto station = rig.Connect(1, &quiet);
  ASSERT_TRUE(station);
  const auto link = rig.Peer().Links().CopyAt(0);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->guidDevice, GUID{});
  EXPECT_TRUE(link->strDeviceName.empty());
  EXPECT_TRUE(rig.deviceLists.empty());  // an accept does not refresh

  // Another station's close refreshes the device list with the quiet one in it.
  auto passing = rig.Connect(2);
  ASSERT_TRUE(passing);
  passing->Reset();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return !rig.deviceLists.empty(); }, 5s));
  EXPECT_EQ(rig.deviceLists.back(),
            std::vector<std::string>{rig.StationIp(1) + "(Socket:" + std::to_string(quiet) + ")"});
}

}  // namespace
