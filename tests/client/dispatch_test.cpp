// The client worker's dispatch and the client handlers: what reaches the owner window for each
// kind of message, the trace lines, and the two link commands.
#include <gtest/gtest.h>

#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/text_field.h>
#include "tests/client/client_rig.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::ClientLine;
using clienttest::ClientRig;
using clienttest::FullRecord;
using clienttest::OwnerRecords;
using clienttest::ReceiveLine;
using clienttest::TraceLinesWithoutStamps;
using namespace std::chrono_literals;
using qvtest::MakeRecord;

// DispatchCaseName uses these values as indexes into its table of names, so both must keep the
// same order.
enum class Kind { kInitAnswer, kGeneral, kDeadWarn, kMatrix, kSatRecv };

struct DispatchCase {
  int testNumber;
  Kind kind;
  int nCmd;
  bool overBackup;
};

// Starts from a record with every part filled and adds what marks the kind. Init answers and
// general commands need nothing more, as nCmd alone tells them apart.
tagQVELCTaskCmdInfo RecordOf(const DispatchCase& c) {
  tagQVELCTaskCmdInfo record = FullRecord(c.nCmd);
  switch (c.kind) {
    case Kind::kDeadWarn:
      SetText(record.matrixPara.pointList.szText, "Station-A;Station-B;");
      break;
    case Kind::kMatrix:
      // The peripheral type is set while nCmd stays as the row gives it, so a row can pair a
      // matrix command with the number of a link command.
      record.nPheCmdType = wire::kPheMatrix;
      record.matrixPara.nMatrixValue2 = 31;
      SetText(record.matrixPara.portInfo.szText1, "input 3");
      break;
    case Kind::kSatRecv:
      record.nPheCmdType = wire::kPheSatRecv;
      record.satRecvPara.nSatValue1 = 11;
      SetText(record.satRecvPara.extraInfo.szText, "transponder");
      break;
    default:
      break;
  }
  return record;
}

std::string DispatchCaseName(
    const testing::TestParamInfo<std::tuple<DispatchCase, qvtest::Wire>>& info) {
  static const char* const kinds[] = {"InitAnswer", "General", "DeadWarn", "Matrix", "SatRecv"};
  const DispatchCase& c = std::get<0>(info.param);
  return std::string(kinds[static_cast<int>(c.kind)]) + "Cmd" +
         (c.nCmd < 0 ? "Minus" + std::to_string(-c.nCmd) : std::to_string(c.nCmd)) +
         (c.overBackup ? "OverBackup" : "OverMain") + qvtest::WireName(std::get<1>(info.param));
}

class ClientDispatch : public testing::TestWithParam<std::tuple<DispatchCase, qvtest::Wire>> {};

TEST_P(ClientDispatch, ReachesTheOwnerAsSentWithTheTraceLinesOfItsPath) {
  const DispatchCase& c = std::get<0>(GetParam());
  ClientRig rig(c.testNumber, "Station", true, true, std::get<1>(GetParam()));
  ASSERT_TRUE(rig.StartBoth());
  const tagQVELCTaskCmdInfo sent = RecordOf(c);
  ASSERT_TRUE((c.overBackup ? rig.backPeer : rig.mainPeer).SendRecord(sent));

  const UINT expected = c.kind == Kind::kInitAnswer ? WM_QVEL_INIT_ANSWER : WM_QVEL_CLIENT_COMMAND;
  ASSERT_TRUE(rig.WaitForOwner(expected, 1));
  const bool generalPath = c.kind == Kind::kGeneral;
  // The general path writes its line after the owner has handled the message.
  if (generalPath) {
    qvtest::PumpUntil(
        [&] { return !TraceLinesWithoutStamps(rig.Home(), "testClient.log").empty(); }, 2s);
  }
  qvtest::PumpUntil([] { return false; }, 300ms);

  const auto seen = rig.Owner().Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg, expected);
  EXPECT_EQ(seen[0].lParam, 0);
  if (expected == WM_QVEL_INIT_ANSWER) {
    EXPECT_EQ(seen[0].wParam, 0u);
    EXPECT_FALSE(seen[0].record);
  } else {
    EXPECT_NE(seen[0].wParam, 0u);
    ASSERT_TRUE(seen[0].record);
    EXPECT_EQ(*seen[0].record, sent);
  }

  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testClient.log"),
            generalPath ? std::vector<std::string>{ClientLine(sent)} : std::vector<std::string>{});
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log"),
            c.overBackup ? std::vector<std::string>{}
                         : std::vector<std::string>{ReceiveLine(rig, sent, 1)});
  // No message reaches the server, and neither link was touched.
  EXPECT_EQ(rig.Peer().SocketReady(), 1);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
  EXPECT_FALSE(rig.mainServer->Accept(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ClientDispatch,
    testing::Combine(
        testing::Values(DispatchCase{50, Kind::kInitAnswer, wire::kInitAnswer, false},
                        DispatchCase{51, Kind::kGeneral, 5, false},
                        DispatchCase{52, Kind::kGeneral, wire::kTestLive, false},
                        DispatchCase{53, Kind::kGeneral, wire::kNotifyAll, false},
                        DispatchCase{54, Kind::kGeneral, 0, false},
                        DispatchCase{55, Kind::kGeneral, wire::kStationInit, false},
                        DispatchCase{56, Kind::kGeneral, 40, false},
                        DispatchCase{57, Kind::kGeneral, -5, false},
                        DispatchCase{58, Kind::kDeadWarn, wire::kDeadWarn, false},
                        // A peripheral command is one whatever its nCmd: 21 re-links nothing.
                        DispatchCase{59, Kind::kMatrix, wire::kRelinkMain, false},
                        DispatchCase{60, Kind::kSatRecv, wire::kDropMainLink, false},
                        DispatchCase{61, Kind::kGeneral, 5, true},
                        DispatchCase{62, Kind::kInitAnswer, wire::kInitAnswer, true}),
        testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls)),
    DispatchCaseName);

class ClientDispatchOrder : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientDispatchOrder, MessagesQueuedAtOnceReachTheOwnerInArrivalOrder) {
  ClientRig rig(63, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  std::vector<std::uint8_t> three;
  for (int nCmd : {7, 8, 9}) {
    const auto image = EncodeMessage(MakeRecord(nCmd));
    three.insert(three.end(), image.begin(), image.end());
  }
  ASSERT_TRUE(rig.mainPeer.SendBytes(three.data(), three.size()));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 3));
  const auto records = OwnerRecords(rig);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].nCmd, 7);
  EXPECT_EQ(records[1].nCmd, 8);
  EXPECT_EQ(records[2].nCmd, 9);
}

class ClientDispatchOwnerGone : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientDispatchOwnerGone, TheWorkerStillConsumesEveryMessageAndNothingIsTraced) {
  ClientRig rig(64, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  rig.Owner().DestroyWindow();
  for (int nCmd : {wire::kInitAnswer, 5, wire::kDeadWarn}) {
    ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(nCmd)));
  }
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        return TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log").size() == 3 &&
               rig.Peer().ClientQueue().Count() == 0;
      },
      5s));
  qvtest::PumpUntil([] { return false; }, 500ms);
  EXPECT_TRUE(rig.Owner().Seen().empty());
  EXPECT_TRUE(TraceLinesWithoutStamps(rig.Home(), "testClient.log").empty());
}

class ClientLinkCommands : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientLinkCommands, DropAndRelinkTheMainLinkOnlyAndTellTheOwnerNothing) {
  ClientRig rig(65, "Station", true, true, GetParam());
  tagQVELCTaskCmdInfo firstInit;
  ASSERT_TRUE(rig.StartBoth(&firstInit));
  const SOCKET firstSocket = rig.Peer().ClientSocket();

  // Drop over the main link: the main socket is closed, the backup stays.
  ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_TRUE(rig.mainPeer.WaitClosed(2s));
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);

  // A second drop, with the main link down, does nothing.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().ClientQueue().Count() == 0; }, 5s));
  qvtest::PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);

  // The re-link can only come over the backup: a new connection and a new init message.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
  tagQVELCTaskCmdInfo relinkInit;
  ASSERT_TRUE(rig.AcceptMain(&relinkInit));
  EXPECT_EQ(relinkInit, firstInit);
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 1; }, 5s));
  const SOCKET secondSocket = rig.Peer().ClientSocket();
  EXPECT_NE(secondSocket, firstSocket);

  // A re-link while the main link is up does nothing.
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().ClientQueue().Count() == 0; }, 5s));
  qvtest::PumpUntil([] { return false; }, 500ms);
  EXPECT_FALSE(rig.mainServer->Accept(0ms));
  EXPECT_EQ(rig.Peer().ClientSocket(), secondSocket);
  EXPECT_TRUE(rig.Owner().Seen().empty());

  // The new main link carries messages; its trace line names the new socket.
  const tagQVELCTaskCmdInfo command = FullRecord(5);
  ASSERT_TRUE(rig.mainPeer.SendRecord(command));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1));
  EXPECT_EQ(OwnerRecords(rig)[0], command);
  const auto lines = TraceLinesWithoutStamps(rig.Home(), "testClientreceive.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), ReceiveLine(rig, command, 1));
}

TEST_P(ClientLinkCommands, ARelinkedServerThatAnswersAndClosesAtOnceIsHeard) {
  ClientRig rig(66, "Station", true, true, GetParam());
  ASSERT_TRUE(rig.StartBoth());
  ASSERT_TRUE(rig.mainPeer.SendRecord(MakeRecord(wire::kDropMainLink)));
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));

  // The new main server speaks and hangs up while the worker is still finishing the re-link.
  // It takes the station's init first: a close with bytes unread is a reset, which drops what
  // the server has not sent yet (over TLS its answer waits behind the session tickets).
  const tagQVELCTaskCmdInfo answer = FullRecord(5);
  std::jthread server([&] {
    std::optional<qvtest::RawPeer> peer = rig.mainServer->Accept(10s);
    if (!peer || !rig.AnswerHandshake(*peer) || !peer->ReceiveRecord(5s)) return;
    peer->SendRecord(answer);
    peer->Close();
  });
  ASSERT_TRUE(rig.backPeer.SendRecord(MakeRecord(wire::kRelinkMain)));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, 1, 10s));
  EXPECT_EQ(OwnerRecords(rig)[0], answer);
  // Its close was heard too: the link is down again, not left up with a dead socket.
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().SocketReady() == 0; }, 5s));
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientDispatchOrder,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Wires, ClientDispatchOwnerGone,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Wires, ClientLinkCommands,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
