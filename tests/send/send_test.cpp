// The send operations: the task command in both roles, the broadcast and the device commands,
// with what they leave behind: trace lines, the dialog's reports and list, the error box.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "tests/send/send_rig.h"
#include "tests/support/wire_codes.h"

namespace {

using namespace sendtest;
using qvtest::GuidOf;
using qvtest::MakeRecord;
using Clock = std::chrono::steady_clock;

const GUID kAlpha = GuidOf("a1a1a1a1-0000-4000-8000-00000000000a");
const GUID kBeta = GuidOf("b2b2b2b2-0000-4000-8000-00000000000b");
// A station registered under one of these two identities carries the module name given beside it
// without a device row being added first. DeviceUnreachable relies on that when it expects the
// name in the report line.
const GUID kTapeDeck = GuidOf("a1111111-b222-c333-d444-e55555555555");    // "Tapewright"
const GUID kPeripheral = GuidOf("a2222222-b333-c444-d555-e66666666666");  // "Gearwright"

// Offsets in the message image: nPheCmdType, then the two embedded parameter records.
constexpr std::size_t kPheCmdTypeAt = 56;
// The matrix parameter starts behind the 4 bytes at 56, and the satellite receiver's directly
// behind the matrix's. PeripheralMessage uses these positions to say which bytes of an image may
// differ.
constexpr std::size_t kMatrixParaAt = 60;
constexpr std::size_t kSatRecvParaAt = kMatrixParaAt + kMatrixParaImageSize;

// No number occurs twice in this parameter and the next, and some are negative, so swapped fields
// or a lost sign change the image. The texts differ in length, and one is outside ASCII.
tagMatrixSendAndREVPara FullMatrixPara() {
  tagMatrixSendAndREVPara p;
  p.nMatrixValue1 = -3;
  p.nMatrixValue2 = 9;
  SetText(p.portInfo.szText1, "port one");
  p.portInfo.guidId1 = GuidOf("22222222-3333-4444-5555-666666666666");
  p.portInfo.nValue1 = 11;
  p.portInfo.nValue2 = -12;
  SetText(p.portInfo.szText2, "zwei");
  SetText(p.portInfo.szText3, "三");
  p.portInfo.guidId2 = GuidOf("33333333-4444-5555-6666-777777777777");
  SetText(p.pointList.szText, "points");
  p.pointList.nValue = 13;
  // Three equal points, each with three different identities, so that a shift inside a point
  // shows.
  p.pointList.arrPoints.resize(3, tagMatrixPoint{kAlpha, kBeta, kTapeDeck});
  return p;
}

tagSatRecvSendAndRevPara FullSatRecvPara() {
  tagSatRecvSendAndRevPara p;
  p.nSatValue1 = 21;
  p.nSatValue2 = -22;
  SetText(p.recvInfo.szText1, "receiver");
  p.recvInfo.guidId = GuidOf("44444444-5555-6666-7777-888888888888");
  p.recvInfo.nValue = 23;
  // A long text beside the short ones, so that one cut early shows in the comparison.
  SetText(p.recvInfo.szText2, std::string(99, 'r'));
  SetText(p.extraInfo.szText, "extra");
  p.extraInfo.nValue = 24;
  return p;
}

// A record with something in every part, so that a shifted or defaulted byte shows.
tagQVELCTaskCmdInfo FullRecord(int nCmd, const GUID& device) {
  tagQVELCTaskCmdInfo r = MakeRecord(nCmd, device, GuidOf("fedcba98-7654-3210-fedc-ba9876543210"));
  r.nReserved = 77;
  r.guidReserved = GuidOf("11111111-2222-3333-4444-555555555555");
  r.matrixPara = FullMatrixPara();
  r.satRecvPara = FullSatRecvPara();
  // The entries run from 0x1000 to 0x1005, so two that changed places would be noticed.
  for (int i = 0; i < 6; ++i)
    r.guidReservedList[i].Data1 = static_cast<std::uint32_t>(0x1000 + i);
  return r;
}

// The trace lines after their time stamps.
std::string DeliveredLine(const tagQVELCTaskCmdInfo& r, SOCKET sock) {
  // The leading spaces and the CR LF belong to the comparison, because TraceLines cuts straight
  // after the stamp and keeps the line's end. The socket is converted to int so that it prints as
  // a plain number.
  return fmt::format("  client is {},cmd is {},Task is {},socket is {}\r\n",
                     GuidToString(r.guidDevice), r.nCmd, GuidToString(r.guidTask),
                     static_cast<int>(sock));
}
std::string SendTwiceLine(const tagQVELCTaskCmdInfo& r) {
  return fmt::format("  send twice client is {},cmd is {},Task is {}\r\n",
                     GuidToString(r.guidDevice), r.nCmd, GuidToString(r.guidTask));
}
std::string SendCmdErrorLine(const tagQVELCTaskCmdInfo& r, SOCKET sock) {
  return fmt::format("  client is {},cmd is {},socket is {}, Send Cmd Error!\r\n",
                     GuidToString(r.guidDevice), r.nCmd, static_cast<int>(sock));
}
std::string NotFoundLine(const tagQVELCTaskCmdInfo& r) {
  // Has no socket, since no link was found to take one from.
  return fmt::format("  client is {},cmd is {}, not find Link!\r\n", GuidToString(r.guidDevice),
                     r.nCmd);
}
std::string ClientSendLine(const tagQVELCTaskCmdInfo& r) {
  // The client's line differs from the server's in its layout: one leading space, the task before
  // the command, and a space before the CR LF.
  return fmt::format(" Send Socket Message to Manager, Task is {},cmd is {} \r\n",
                     GuidToString(r.guidTask), r.nCmd);
}

// True when the peer's stream ends (the hub closed it) without another byte.
bool EndsHere(qvtest::RawPeer& peer) {
  char byte = 0;
  // A readable socket that yields 0 bytes has reached its end. A stray byte gives 1 and a reset
  // gives -1, and both make this false. Any filler has to be skipped before the call.
  return !NothingArrives(peer, 5s) && recv(peer.fd(), &byte, 1, 0) == 0;
}

// Everything the peer receives until its stream ends; nullopt when it does not end in time.
std::optional<std::string> ReadToEnd(qvtest::RawPeer& peer) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    // The 5 s apply to each wait, not to the whole stream. The end of the stream also makes the
    // socket readable, so it reaches the recv below. A reset is not accepted as an end.
    if (NothingArrives(peer, 5s)) return std::nullopt;
    const ssize_t n = recv(peer.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// True when bytes are the first part of the record's image, and not all of it.
bool IsCutImage(const std::string& bytes, const tagQVELCTaskCmdInfo& record) {
  const Image image = EncodeMessage(record);
  // Nothing at all would mean that the send was refused outright, and a full image that it was
  // completed: neither is a cut message. The size test comes before the comparison, which could
  // otherwise run past the image.
  return !bytes.empty() && bytes.size() < image.size() &&
         std::equal(bytes.begin(), bytes.end(), image.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// In table order, which the tests compare as well: a station that connected earlier stands further
// forward.
std::vector<SOCKET> LinkSockets(SendRig& rig) {
  std::vector<SOCKET> socks;
  for (const tagSocketLinkInfo& link : rig.Peer().Links().Snapshot())
    socks.push_back(link.sock);
  return socks;
}

// Every send, with a record aimed at kAlpha, and the results in order.
std::vector<int> EverySend(SendRig& rig) {
  CQVELSocketCtrlWnd& hub = rig.Hub();
  // The elements of a braced list are evaluated from left to right, so the sends run in this
  // order. The probe and relink codes are included because the server role gives them paths of
  // their own. Six results come back, which the callers compare with six equal values.
  return {hub.SendSocketCommand(FullRecord(7, kAlpha)),
          hub.SendSocketCommand(FullRecord(wire::kTestLive, kAlpha)),
          hub.SendSocketCommand(FullRecord(wire::kRelinkMain, kAlpha)),
          hub.SendSocketVTRCommand(FullRecord(7, kAlpha)),
          hub.SendSocketMatrixCommand(FullMatrixPara()),
          hub.SendSocketSatRevCommand(FullSatRecvPara())};
}

// ---- No connection, other roles ----

enum class Setup { kServerNotListening, kClientWithoutServers, kRoleTwoFromTheStart };

// The number n selects the rig's address block and client set. Each test and each case in this
// file has a number of its own, so a new one needs a number not yet used.
struct NothingReadyCase {
  const char* name;
  int n;
  Setup setup;
  // googletest finds this by argument lookup and prints the case's name in messages instead of the
  // bytes of the struct.
  friend void PrintTo(const NothingReadyCase& c, std::ostream* os) { *os << c.name; }
};

class NothingReady : public testing::TestWithParam<NothingReadyCase> {};

TEST_P(NothingReady, EverySendReturnsZeroWithoutLineBoxOrProbe) {
  const NothingReadyCase& c = GetParam();
  SendRig rig(c.n);
  switch (c.setup) {
    case Setup::kServerNotListening:
      break;  // role 1 after construction, nothing listening
    case Setup::kClientWithoutServers:
      ASSERT_EQ(rig.StartClient(false, false), LINKSTATUS_NONE);
      break;
    case Setup::kRoleTwoFromTheStart:
      ASSERT_EQ(rig.Hub().InitLocalSocket(2, 0), LINKSTATUS_NONE);
      break;
  }
  // This is the premise of the expected zeros: no link flag is set. OtherRole covers the same
  // unhandled role with a flag set, where the result is 1.
  ASSERT_FALSE(rig.Peer().SocketReady() || rig.Peer().BackSocketReady());
  EXPECT_EQ(EverySend(rig), std::vector<int>(6, 0));
  // The condition never holds, so this simply pumps messages for 100 ms. A list refresh caused by
  // the probe would arrive in that time, and without the pumping the check of deviceLists below
  // would prove nothing.
  qvtest::PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
  EXPECT_EQ(rig.Home().ReadLog("testClientSend.log"), "");
  EXPECT_TRUE(rig.messageBoxes.empty());
  EXPECT_TRUE(rig.deviceLists.empty());  // the probe did not run
}

INSTANTIATE_TEST_SUITE_P(
    Send, NothingReady,
    testing::Values(NothingReadyCase{"ServerNotListening", 1, Setup::kServerNotListening},
                    NothingReadyCase{"ClientWithoutServers", 2, Setup::kClientWithoutServers},
                    NothingReadyCase{"RoleTwoFromTheStart", 3, Setup::kRoleTwoFromTheStart}),
    [](const auto& info) { return std::string(info.param.name); });

struct OtherRoleCase {
  const char* name;
  int n;
  bool client;  // the role the links were opened in
  int role;     // the role stored afterwards
  friend void PrintTo(const OtherRoleCase& c, std::ostream* os) { *os << c.name; }
};

class OtherRole : public testing::TestWithParam<OtherRoleCase> {};

// Opens links in one role, then stores a role that is neither server nor client and makes every
// send. The result 1 here says nothing about delivery, so the peers themselves are asked whether
// anything came.
TEST_P(OtherRole, WithAConnectionFlagStillSetEverySendReturnsOneAndSendsNothing) {
  const OtherRoleCase& c = GetParam();
  SendRig rig(c.n);
  std::vector<qvtest::RawPeer*> peers;
  // Declared outside the branch because peers keeps pointers into these stations until the end of
  // the test.
  std::optional<Station> tape, gear, alpha;
  if (c.client) {
    ASSERT_EQ(rig.StartClient(true, true), LINKSTATUS_ALL);
    peers = {&rig.mainPeer, &rig.backPeer};
  } else {
    ASSERT_TRUE(rig.StartServer());
    // Each send would find its receiver if the server role were still in force: both modules for
    // the device commands and Alpha for the records. Silence therefore comes from the role, not
    // from a missing station.
    tape = rig.AddStation(2, kTapeDeck);
    gear = rig.AddStation(3, kPeripheral);
    alpha = rig.AddStation(4, kAlpha);
    ASSERT_TRUE(tape && gear && alpha);
    peers = {&tape->peer, &gear->peer, &alpha->peer};
  }
  // A later role selection stores the role and releases nothing: the flag stays set.
  EXPECT_EQ(rig.Hub().InitLocalSocket(c.role, 0), LINKSTATUS_NONE);
  ASSERT_EQ(rig.Peer().Role(), c.role);
  ASSERT_TRUE(rig.Peer().SocketReady());

  EXPECT_EQ(EverySend(rig), std::vector<int>(6, 1));
  for (qvtest::RawPeer* peer : peers)
    EXPECT_TRUE(NothingArrives(*peer, 100ms));
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
  EXPECT_EQ(rig.Home().ReadLog("testClientSend.log"), "");
  EXPECT_TRUE(rig.messageBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Send, OtherRole,
                         testing::Values(OtherRoleCase{"ServerThenRoleTwo", 4, false, 2},
                                         OtherRoleCase{"ClientThenRoleTwo", 5, true, 2},
                                         OtherRoleCase{"ClientThenRoleMinusOne", 6, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Client role ----

enum class Receiver { kNone, kMain, kBack };

// One row of the table: the state of the two links before the send, then what is expected of it. A
// link can be up and full at once, which is how a failing send is produced without closing
// anything.
struct ClientCase {
  const char* name;
  int n;
  bool mainUp, backUp;      // the links that come up
  bool mainFull, backFull;  // links whose hub end takes no data
  int result;
  bool traceLine;
  Receiver receiver;
  friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
};

class ClientSend : public testing::TestWithParam<ClientCase> {};

TEST_P(ClientSend, GoesToMainOrBackupAndReportsAsTheTableSays) {
  const ClientCase& c = GetParam();
  SendRig rig(c.n);
  rig.StartClient(c.mainUp, c.backUp);
  // If a link were not in the planned state, the row would test another case, and the helpers
  // below would work on a peer without a connection.
  ASSERT_EQ(rig.Peer().SocketReady(), c.mainUp);
  ASSERT_EQ(rig.Peer().BackSocketReady(), c.backUp);
  std::size_t mainFiller = 0, backFiller = 0;
  if (c.mainFull) {
    // A filler of 0 means that the full buffer could not be arranged, so the test stops instead of
    // passing on a send that succeeds.
    ASSERT_GT(mainFiller = FillHubSendBuffer(rig.mainPeer), 0u);
  }
  if (c.backFull) {
    ASSERT_GT(backFiller = FillHubSendBuffer(rig.backPeer), 0u);
  }

  const tagQVELCTaskCmdInfo record = FullRecord(9, kAlpha);
  const std::string before = StampNow();
  const auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), c.result);
  const auto took = Clock::now() - start;
  const std::string after = StampNow();
  // A full buffer fails at once; nothing waits for room.
  EXPECT_LT(took, 1500ms);

  // The record reached the one server it should, byte for byte, behind any filler.
  const auto expectOn = [&](bool up, qvtest::RawPeer& peer, std::size_t filler, bool receives) {
    // A link that never came up has no peer to read from. For one that is up but was not filled,
    // Skip gets 0 and returns at once. The assertion in this lambda leaves only the lambda, so the
    // other link is still checked.
    if (!up) return;
    ASSERT_TRUE(Skip(peer, filler));
    if (receives) {
      EXPECT_EQ(ReceiveImage(peer), EncodeMessage(record));
    } else {
      EXPECT_TRUE(NothingArrives(peer));
    }
  };
  expectOn(c.mainUp, rig.mainPeer, mainFiller, c.receiver == Receiver::kMain);
  expectOn(c.backUp, rig.backPeer, backFiller, c.receiver == Receiver::kBack);

  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "testClientSend.log");
  if (c.traceLine) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rest, ClientSendLine(record));
    EXPECT_LE(before, lines[0].stamp);
    EXPECT_LE(lines[0].stamp, after);
  } else {
    EXPECT_TRUE(lines.empty());
  }

  if (c.result == 0) {
    const std::string sendError = QVTranslate("IDS_UPLOADTASKSET_CLIENTSOCKSENDCMDERROR", 0, 1);
    const std::string failCode = QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {-1});
    // If the translation were missing, both sides of the later comparison could show the bare key
    // and agree. These two checks make sure that real texts are compared.
    ASSERT_NE(sendError, "IDS_UPLOADTASKSET_CLIENTSOCKSENDCMDERROR");  // a real display text
    ASSERT_NE(failCode.find("-1"), std::string::npos);
    // One box for the whole command, also when the main and the backup link both failed.
    ASSERT_EQ(rig.messageBoxes.size(), 1u);
    EXPECT_EQ(rig.messageBoxes[0].caption, "Error");
    EXPECT_EQ(rig.messageBoxes[0].text, sendError + "\r\n" + failCode);
    EXPECT_EQ(rig.messageBoxes[0].style, 0u);
    EXPECT_EQ(rig.messageBoxes[0].timeoutMs, 5000);
  } else {
    EXPECT_TRUE(rig.messageBoxes.empty());
  }
  // A send that put nothing on a stream leaves the links as they were.
  EXPECT_EQ(rig.Peer().SocketReady(), c.mainUp);
  EXPECT_EQ(rig.Peer().BackSocketReady(), c.backUp);
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
}

// The columns after the number are main up, backup up, main full, backup full, result, trace line
// and receiver. The trace line needs a main link that was up and a delivery on either link:
// MainFailsBackupAccepted has one, while MainDownBackupAccepted returns 1 without one.
INSTANTIATE_TEST_SUITE_P(
    Send, ClientSend,
    testing::Values(
        ClientCase{"MainAccepted", 10, true, true, false, false, 1, true, Receiver::kMain},
        ClientCase{"MainDownBackupAccepted", 11, false, true, false, false, 1, false,
                   Receiver::kBack},
        ClientCase{"MainFailsBackupAccepted", 12, true, true, true, false, 1, true,
                   Receiver::kBack},
        ClientCase{"MainFailsBackupDown", 13, true, false, true, false, 0, false, Receiver::kNone},
        ClientCase{"MainAndBackupFail", 14, true, true, true, true, 0, false, Receiver::kNone},
        ClientCase{"MainDownBackupFails", 15, false, true, false, true, 0, false, Receiver::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// A short send on the main link: completed in time it is delivered there; otherwise the main
// link is released (its stream can no longer be framed) and the backup link carries the record.
class ClientShortSend : public testing::TestWithParam<bool> {};

TEST_P(ClientShortSend, IsCompletedOrTheMainLinkReleased) {
  const bool completes = GetParam();
  ASSERT_TRUE(CanWatchSystemCalls()) << "/proc/self/task/<tid>/syscall is needed here";
  // The two variants use separate blocks, 16 and 17, so that neither meets addresses the other has
  // used.
  SendRig rig(completes ? 16 : 17);
  ASSERT_EQ(rig.StartClient(true, true), LINKSTATUS_ALL);
  const std::size_t filler = PrepareShortSend(rig.mainPeer);
  ASSERT_GT(filler, 0u);

  const tagQVELCTaskCmdInfo record = FullRecord(9, kAlpha);
  int result = -1;
  if (completes) {
    // Constructed before the send and on the same thread, because it watches the thread that
    // constructs it. The send then blocks here waiting for room, and only the second thread can
    // read the filler that makes it.
    DrainWhenHubWaits drain(rig.mainPeer, filler, HubWait::kRoomForRest);
    result = rig.Hub().SendSocketCommand(record);
    ASSERT_TRUE(drain.Finish()) << "the hub did not wait to complete a short send";
  } else {
    // Nobody reads, so the hub's wait has to run out by itself. The filler is skipped only
    // afterwards, which puts the peer at the first byte of the cut message.
    result = rig.Hub().SendSocketCommand(record);
    ASSERT_TRUE(Skip(rig.mainPeer, filler));
  }
  // The caller gets 1 both ways: from the main link when the message was completed, and otherwise
  // from the backup link.
  EXPECT_EQ(result, 1);
  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "testClientSend.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, ClientSendLine(record));
  EXPECT_TRUE(rig.messageBoxes.empty());
  EXPECT_TRUE(rig.Peer().BackSocketReady());
  if (completes) {
    EXPECT_EQ(ReceiveImage(rig.mainPeer), EncodeMessage(record));
    EXPECT_TRUE(NothingArrives(rig.mainPeer));
    // 0 ms is enough, because the check of the main peer has just waited and a copy on the backup
    // link would be there by now.
    EXPECT_TRUE(NothingArrives(rig.backPeer, 0ms));
    EXPECT_TRUE(rig.Peer().SocketReady());
  } else {
    // Reading to the end proves two things: the hub closed this stream, and what came before the
    // close was a part of the record and not the whole of it.
    const std::optional<std::string> rest = ReadToEnd(rig.mainPeer);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(IsCutImage(*rest, record)) << rest->size() << " bytes after the filler";
    EXPECT_FALSE(rig.Peer().SocketReady());
    EXPECT_EQ(ReceiveImage(rig.backPeer), EncodeMessage(record));
  }
}

INSTANTIATE_TEST_SUITE_P(Send, ClientShortSend, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CompletedInTime" : "NeverCompleted");
});

// The main link is replaced (dropped and linked again, as the client worker does on the server's
// orders) while the hub waits to complete a short send on the old one: only the old link, whose
// stream is broken, is released; the new one stays up.
TEST(ClientShortSend, ReleasesOnlyTheBrokenLinkNotTheOneThatReplacedIt) {
  ASSERT_TRUE(CanWatchSystemCalls()) << "/proc/self/task/<tid>/syscall is needed here";
  SendRig rig(18);
  ASSERT_EQ(rig.StartClient(true, true), LINKSTATUS_ALL);
  const SOCKET oldMain = rig.Peer().ClientSocket();
  const std::size_t filler = PrepareShortSend(rig.mainPeer);
  ASSERT_GT(filler, 0u);

  // Taken on this thread, which makes the send. Inside the worker the call would return the
  // worker's id.
  const pid_t caller = CurrentThreadId();
  SOCKET newMain = INVALID_SOCKET;
  bool relinked = false;
  // Plays the client worker: once the send is seen waiting on the old socket, it drops the main
  // link and links again. The new connection is not accepted by the test; it completes in the raw
  // server's backlog, which is all the hub needs. If the wait is never seen, relinked stays false
  // and the test fails below.
  std::thread worker([&] {
    if (!WaitUntilThreadWaits(caller, HubWait::kRoomForRest)) return;
    rig.Hub().ReleaseLocalSocket(1);
    relinked = rig.Hub().InitClientSocket() == 1;
    newMain = rig.Peer().ClientSocket();
  });
  const int result = rig.Hub().SendSocketCommand(FullRecord(9, kAlpha));
  // The join comes before relinked and newMain are read, since the worker writes them without a
  // lock.
  worker.join();
  ASSERT_TRUE(relinked);
  // The last check tells the links apart by their socket values, so the two must differ for it to
  // mean anything.
  ASSERT_NE(newMain, oldMain);
  EXPECT_EQ(result, 1);  // by the backup link
  EXPECT_TRUE(rig.Peer().SocketReady());
  EXPECT_EQ(rig.Peer().ClientSocket(), newMain);
}

// ---- Server role, one station ----

TEST(ServerSend, DeliversTheRecordByteForByteToItsStationAndTracesOneLine) {
  SendRig rig(20);
  ASSERT_TRUE(rig.StartServer());
  // Beta connects first and stands in front of Alpha in the table, so a send that ignored the
  // identity and took the first link would reach the wrong peer.
  auto beta = rig.AddStation(2, kBeta);
  auto alpha = rig.AddStation(3, kAlpha);
  ASSERT_TRUE(beta && alpha);
  // Registering writes lines of its own to the dialog, so the count is taken after it and compared
  // later.
  const std::size_t infoLines = rig.infoLines.size();

  const tagQVELCTaskCmdInfo record = FullRecord(7, kAlpha);
  const std::string before = StampNow();
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), 1);
  const std::string after = StampNow();

  EXPECT_EQ(ReceiveImage(alpha->peer), EncodeMessage(record));
  EXPECT_TRUE(NothingArrives(alpha->peer));
  // The check of Alpha has already waited 300 ms, in which a wrong delivery would have arrived
  // here too.
  EXPECT_TRUE(NothingArrives(beta->peer, 0ms));
  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, DeliveredLine(record, alpha->sock));
  EXPECT_LE(before, lines[0].stamp);
  EXPECT_LE(lines[0].stamp, after);
  EXPECT_EQ(LinkSockets(rig), (std::vector<SOCKET>{beta->sock, alpha->sock}));
  EXPECT_EQ(rig.infoLines.size(), infoLines);
  EXPECT_TRUE(rig.messageBoxes.empty());
}

TEST(ServerSend, OfTwoLinksWithTheStationsIdentityOnlyTheFirstReceives) {
  SendRig rig(21);
  ASSERT_TRUE(rig.StartServer());
  auto first = rig.AddStation(2, kAlpha);
  auto second = rig.AddStation(3, kAlpha);
  ASSERT_TRUE(first && second);
  // Both links have to be in the table. If the second registration had replaced the first, there
  // would be no choice for the send to make.
  ASSERT_EQ(rig.Peer().Links().Count(), 2);

  const tagQVELCTaskCmdInfo record = FullRecord(8, kAlpha);
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), 1);
  EXPECT_EQ(ReceiveImage(first->peer), EncodeMessage(record));
  // The search stops at its first match: the record is not repeated for further links of the same
  // identity.
  EXPECT_TRUE(NothingArrives(second->peer));
  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, DeliveredLine(record, first->sock));
}

struct NotFoundCase {
  const char* name;
  int n;
  bool otherStation;
  friend void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << c.name; }
};

class ServerNotFound : public testing::TestWithParam<NotFoundCase> {};

TEST_P(ServerNotFound, WritesOneNotFindLinkLineAndReturnsZero) {
  const NotFoundCase& c = GetParam();
  SendRig rig(c.n);
  ASSERT_TRUE(rig.StartServer());
  std::optional<Station> beta;
  if (c.otherStation) {
    ASSERT_TRUE(beta = rig.AddStation(2, kBeta));
  }
  const std::vector<SOCKET> links = LinkSockets(rig);
  const std::size_t infoLines = rig.infoLines.size();

  // The negative code also shows that the trace prints the sign. It has no special meaning in the
  // server role, so the send goes as far as looking for the station.
  const tagQVELCTaskCmdInfo record = FullRecord(-5, kAlpha);
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), 0);
  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, NotFoundLine(record));
  // A station that is not found costs no other station its link and brings no report to the
  // dialog. The trace line is the only thing left behind.
  EXPECT_EQ(LinkSockets(rig), links);
  EXPECT_EQ(rig.infoLines.size(), infoLines);
  if (beta) {
    EXPECT_TRUE(NothingArrives(beta->peer));
  }
}

INSTANTIATE_TEST_SUITE_P(Send, ServerNotFound,
                         testing::Values(NotFoundCase{"EmptyTable", 22, false},
                                         NotFoundCase{"OtherStationOnly", 23, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSend, CommandThreeRunsTheProbeInsteadOfSendingAndTracesNothing) {
  SendRig rig(24);
  ASSERT_TRUE(rig.StartServer());
  // Over an empty table the probe only refreshes the dialog's list.
  std::size_t refreshes = rig.deviceLists.size();
  EXPECT_EQ(rig.Hub().SendSocketCommand(FullRecord(wire::kTestLive, kAlpha)), 1);
  // The refresh does not come within the call but with the messages pumped afterwards, so the
  // count is waited for.
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.deviceLists.size() > refreshes; }, 2s));

  // A station gets the probe message, not the caller's record.
  auto station = rig.Connect(2);
  ASSERT_TRUE(station);
  refreshes = rig.deviceLists.size();
  EXPECT_EQ(rig.Hub().SendSocketCommand(FullRecord(wire::kTestLive, kAlpha)), 1);
  // FullRecord fills every part, so a record passed through from the caller could not equal this
  // almost empty one.
  EXPECT_EQ(ReceiveImage(station->peer), EncodeMessage(MakeRecord(wire::kTestLive)));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.deviceLists.size() > refreshes; }, 2s));
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
}

struct BroadcastCodeCase {
  const char* name;
  int n;
  int nCmd;
  friend void PrintTo(const BroadcastCodeCase& c, std::ostream* os) { *os << c.name; }
};

class ServerBroadcastCode : public testing::TestWithParam<BroadcastCodeCase> {};

TEST_P(ServerBroadcastCode, GoesToEveryStationOnceAndTracesNothing) {
  const BroadcastCodeCase& c = GetParam();
  SendRig rig(c.n);
  ASSERT_TRUE(rig.StartServer());
  auto alpha = rig.AddStation(2, kAlpha);
  // A station without an identity stands in the middle, so a broadcast that picked its receivers
  // by identity would leave it out. The record names Alpha, which must not narrow the circle
  // either.
  auto unregistered = rig.Connect(3);
  auto beta = rig.AddStation(4, kBeta);
  ASSERT_TRUE(alpha && unregistered && beta);
  const std::vector<SOCKET> links = LinkSockets(rig);

  const tagQVELCTaskCmdInfo record = FullRecord(c.nCmd, kAlpha);
  const auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), 1);
  // Three stations make 3 x 400 = 1200 ms, and the bound leaves 100 ms for inexact clocks.
  EXPECT_GE(Clock::now() - start, 1100ms);  // 400 ms after each of the three stations
  for (Station* s : {&*alpha, &*unregistered, &*beta})
    EXPECT_EQ(ReceiveImage(s->peer), EncodeMessage(record)) << s->ip;
  EXPECT_TRUE(NothingArrives(alpha->peer));
  EXPECT_TRUE(NothingArrives(unregistered->peer, 0ms));
  EXPECT_TRUE(NothingArrives(beta->peer, 0ms));
  // Order and content stay the same: a broadcast that succeeds removes no link.
  EXPECT_EQ(LinkSockets(rig), links);
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
}

INSTANTIATE_TEST_SUITE_P(Send, ServerBroadcastCode,
                         testing::Values(BroadcastCodeCase{"DropMainLink", 25, wire::kDropMainLink},
                                         BroadcastCodeCase{"RelinkMain", 26, wire::kRelinkMain},
                                         BroadcastCodeCase{"NotifyAll", 27, wire::kNotifyAll}),
                         [](const auto& info) { return std::string(info.param.name); });

// The station's buffer is full at the first send and drained in the 200 ms pause: the retry
// delivers the one whole image.
TEST(ServerSend, AFirstSendIntoAFullBufferIsRetriedOnceAndTracedWithOneStamp) {
  ASSERT_TRUE(CanWatchSystemCalls()) << "/proc/self/task/<tid>/syscall is needed here";
  SendRig rig(28);
  qvtest::AddDevice(rig.Node(), kAlpha, "Alpha");
  ASSERT_TRUE(rig.StartServer());
  auto alpha = rig.AddStation(2, kAlpha);
  ASSERT_TRUE(alpha);
  const std::size_t infoLines = rig.infoLines.size();
  // The peer does not read, so the hub's first send is refused as a whole. That sets it apart from
  // PrepareShortSend, where a part goes out and no retry may follow.
  const std::size_t filler = FillHubSendBuffer(alpha->peer);
  ASSERT_GT(filler, 0u);

  const tagQVELCTaskCmdInfo record = FullRecord(7, kAlpha);
  const std::string before = StampNow();
  int result = -1;
  {
    // The helper starts reading only once the hub is seen in its pause, so the first attempt is
    // certain to have met the full buffer. Draining earlier would let it succeed, and the retry
    // would not be tested.
    DrainWhenHubWaits drain(alpha->peer, filler, HubWait::kRetryPause);
    result = rig.Hub().SendSocketCommand(record);
    ASSERT_TRUE(drain.Finish()) << "the filler was not drained in the hub's pause";
  }
  const std::string after = StampNow();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReceiveImage(alpha->peer), EncodeMessage(record));
  EXPECT_TRUE(NothingArrives(alpha->peer));  // the failed first send put nothing out

  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rest, SendTwiceLine(record));
  EXPECT_EQ(lines[1].rest, DeliveredLine(record, alpha->sock));
  // Both lines carry one stamp although the pause lies between the attempts. Were the time taken
  // for each line, the two would differ whenever a second ended in the pause.
  EXPECT_EQ(lines[0].stamp, lines[1].stamp);
  EXPECT_LE(before, lines[0].stamp);
  EXPECT_LE(lines[0].stamp, after);
  EXPECT_EQ(LinkSockets(rig), std::vector<SOCKET>{alpha->sock});
  EXPECT_EQ(rig.infoLines.size(), infoLines);
}

TEST(ServerSend, AStationThatFailsBothSendsIsReportedClosedAndRemoved) {
  SendRig rig(29);
  qvtest::AddDevice(rig.Node(), kAlpha, "Alpha");
  ASSERT_TRUE(rig.StartServer());
  // Beta is there to show that only the failing station is dropped.
  auto beta = rig.AddStation(2, kBeta);
  auto alpha = rig.AddStation(3, kAlpha);
  ASSERT_TRUE(beta && alpha);
  const std::size_t infoLines = rig.infoLines.size();
  const std::size_t filler = FillHubSendBuffer(alpha->peer);
  ASSERT_GT(filler, 0u);

  const tagQVELCTaskCmdInfo record = FullRecord(7, kAlpha);
  const auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendSocketCommand(record), 0);
  // The pause takes 200 ms and a wait for room would take 2 s, so a bound of 1.5 s tells a refused
  // send from a waiting one even on a slow machine.
  EXPECT_LT(Clock::now() - start, 1500ms);  // the pause, and no wait for room

  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rest, SendTwiceLine(record));
  EXPECT_EQ(lines[1].rest, SendCmdErrorLine(record, alpha->sock));
  EXPECT_EQ(lines[0].stamp, lines[1].stamp);

  // The link is gone as soon as the call returns, with no pumping. The dialog's own copy follows
  // later, which is why it is waited for below.
  EXPECT_EQ(LinkSockets(rig), std::vector<SOCKET>{beta->sock});
  ASSERT_EQ(rig.infoLines.size(), infoLines + 1);
  EXPECT_EQ(rig.infoLines.back(), SendErrorLine("Alpha", alpha->ip, alpha->sock));
  ASSERT_TRUE(
      qvtest::PumpUntil([&] { return rig.Hub().ServerInfoDlg().LinkCopy().size() == 1; }, 2s));
  EXPECT_EQ(rig.deviceLists.back(), std::vector<std::string>{DeviceListLine(beta->ip, beta->sock)});
  // The station's stream ends after the filler: the record never went out.
  ASSERT_TRUE(Skip(alpha->peer, filler));
  EXPECT_TRUE(EndsHere(alpha->peer));
  EXPECT_TRUE(rig.messageBoxes.empty());
  // Neither the database nor the owner hears of it.
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kAlpha), std::optional<bool>(true));
  EXPECT_TRUE(rig.Owner().Seen().empty());
}

// A first send that the buffer takes only in part: completed within 2 s it counts as delivered
// (one whole image, the success line alone); otherwise the station is dropped, for a second
// whole image would follow the part on its stream.
class ServerShortSend : public testing::TestWithParam<bool> {};

TEST_P(ServerShortSend, IsCompletedOrTheStationDropped) {
  const bool completes = GetParam();
  ASSERT_TRUE(CanWatchSystemCalls()) << "/proc/self/task/<tid>/syscall is needed here";
  // As in the client's test, each variant has its own block.
  SendRig rig(completes ? 33 : 34);
  qvtest::AddDevice(rig.Node(), kAlpha, "Alpha");
  ASSERT_TRUE(rig.StartServer());
  auto alpha = rig.AddStation(2, kAlpha);
  ASSERT_TRUE(alpha);
  const std::size_t infoLines = rig.infoLines.size();
  // Here the buffer has room for one more block, which is smaller than a message, so the hub's
  // send is accepted in part.
  const std::size_t filler = PrepareShortSend(alpha->peer);
  ASSERT_GT(filler, 0u);

  const tagQVELCTaskCmdInfo record = FullRecord(7, kAlpha);
  int result = -1;
  if (completes) {
    DrainWhenHubWaits drain(alpha->peer, filler, HubWait::kRoomForRest);
    result = rig.Hub().SendSocketCommand(record);
    ASSERT_TRUE(drain.Finish()) << "the hub did not wait to complete a short send";
  } else {
    result = rig.Hub().SendSocketCommand(record);
    ASSERT_TRUE(Skip(alpha->peer, filler));
  }
  const std::vector<TraceLine> lines = TraceLines(rig.Home(), "test.log");
  // One line both ways: the line about sending twice is missing, because a message that has partly
  // gone out is not sent again.
  ASSERT_EQ(lines.size(), 1u);
  if (completes) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReceiveImage(alpha->peer), EncodeMessage(record));
    EXPECT_TRUE(NothingArrives(alpha->peer));
    EXPECT_EQ(lines[0].rest, DeliveredLine(record, alpha->sock));
    EXPECT_EQ(LinkSockets(rig), std::vector<SOCKET>{alpha->sock});
    EXPECT_EQ(rig.infoLines.size(), infoLines);
  } else {
    EXPECT_EQ(result, 0);
    // The filler is already skipped, so this is exactly what the hub put on the stream after it,
    // up to its close.
    const std::optional<std::string> rest = ReadToEnd(alpha->peer);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(IsCutImage(*rest, record)) << rest->size() << " bytes after the filler";
    EXPECT_EQ(lines[0].rest, SendCmdErrorLine(record, alpha->sock));
    // Alpha was the only station, so dropping it leaves the table empty.
    EXPECT_EQ(rig.Peer().Links().Count(), 0);
    ASSERT_EQ(rig.infoLines.size(), infoLines + 1);
    EXPECT_EQ(rig.infoLines.back(), SendErrorLine("Alpha", alpha->ip, alpha->sock));
  }
}

INSTANTIATE_TEST_SUITE_P(Send, ServerShortSend, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CompletedInTime" : "NeverCompleted");
});

// ---- Broadcast ----

TEST(Broadcast, AFailingMiddleStationIsDroppedAndTheOneBehindItStillReceivesOnce) {
  SendRig rig(30);
  qvtest::AddDevice(rig.Node(), kBeta, "Beta");
  ASSERT_TRUE(rig.StartServer());
  auto first = rig.Connect(2);
  // Only this station registers, so its report line can show the name "Beta". The other two stay
  // without a name, which a broadcast does not mind.
  auto middle = rig.AddStation(3, kBeta);
  auto last = rig.Connect(4);
  ASSERT_TRUE(first && middle && last);
  const std::size_t infoLines = rig.infoLines.size();
  const std::size_t filler = FillHubSendBuffer(middle->peer);
  ASSERT_GT(filler, 0u);

  const tagQVELCTaskCmdInfo record = FullRecord(wire::kNotifyAll, kAlpha);
  // The result is 1 although one station failed: it does not tell the caller that everyone was
  // reached.
  EXPECT_EQ(rig.Hub().SendMessageToAll(record), 1);
  EXPECT_EQ(ReceiveImage(first->peer), EncodeMessage(record));
  EXPECT_EQ(ReceiveImage(last->peer), EncodeMessage(record));
  // A link is removed while the broadcast goes through the table. These checks, with the images
  // read above, show that the neighbours were neither passed over nor served twice.
  EXPECT_TRUE(NothingArrives(first->peer));
  EXPECT_TRUE(NothingArrives(last->peer, 0ms));
  ASSERT_TRUE(Skip(middle->peer, filler));
  EXPECT_TRUE(EndsHere(middle->peer));

  // The table closes up without changing the order of the links that remain.
  EXPECT_EQ(LinkSockets(rig), (std::vector<SOCKET>{first->sock, last->sock}));
  ASSERT_EQ(rig.infoLines.size(), infoLines + 1);
  EXPECT_EQ(rig.infoLines.back(), SendErrorLine("Beta", middle->ip, middle->sock));
  // The refresh is coalesced: it comes shortly, with the table as it is after the drop.
  const std::vector<std::string> expected = {DeviceListLine(first->ip, first->sock),
                                             DeviceListLine(last->ip, last->sock)};
  EXPECT_TRUE(qvtest::PumpUntil(
      [&] { return !rig.deviceLists.empty() && rig.deviceLists.back() == expected; }, 2s));
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
  EXPECT_TRUE(rig.messageBoxes.empty());
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), kBeta), std::optional<bool>(true));
  EXPECT_TRUE(rig.Owner().Seen().empty());
}

TEST(Broadcast, WhenEveryStationFailsTheTableEndsEmptyAfterAPauseForEach) {
  SendRig rig(31);
  ASSERT_TRUE(rig.StartServer());
  std::vector<Station> stations;
  // Hosts 2 to 4 are connected one after the other, so their order in the vector is their order in
  // the table, and the report lines below can be compared by index.
  for (int host = 2; host <= 4; ++host) {
    auto s = rig.Connect(host);
    ASSERT_TRUE(s);
    stations.push_back(std::move(*s));
  }
  for (Station& s : stations)
    ASSERT_GT(FillHubSendBuffer(s.peer), 0u);
  const std::size_t infoLines = rig.infoLines.size();

  const auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendMessageToAll(FullRecord(wire::kRelinkMain, kAlpha)), 1);
  // Again 3 x 400 = 1200 ms with 100 ms to spare: a failed station does not shorten the round.
  EXPECT_GE(Clock::now() - start, 1100ms);  // also after the failed ones
  EXPECT_EQ(rig.Peer().Links().Count(), 0);
  // One line for each failed station and nothing besides, with an empty name because none of them
  // registered.
  ASSERT_EQ(rig.infoLines.size(), infoLines + 3);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(rig.infoLines[infoLines + i], SendErrorLine("", stations[i].ip, stations[i].sock));
  // The list is tested for being empty first, since back() needs at least one refresh to have
  // arrived. What is awaited is a refresh that shows no stations.
  EXPECT_TRUE(qvtest::PumpUntil(
      [&] { return !rig.deviceLists.empty() && rig.deviceLists.back().empty(); }, 2s));
}

TEST(Broadcast, OverAnEmptyTableReturnsOneAtOnce) {
  SendRig rig(32);
  ASSERT_TRUE(rig.StartServer());
  const auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendMessageToAll(FullRecord(wire::kNotifyAll, kAlpha)), 1);
  // The bound lies below the 400 ms of a single pause, so even one pause too many would break it.
  EXPECT_LT(Clock::now() - start, 300ms);
}

// ---- Device commands ----

TEST(DeviceSend, TheTapeDeckCommandGoesByteForByteToTapewrightOnly) {
  SendRig rig(40);
  ASSERT_TRUE(rig.StartServer());
  // The other module stands first in the table, so taking the first link would show as a wrong
  // delivery.
  auto gear = rig.AddStation(2, kPeripheral);
  auto tape = rig.AddStation(3, kTapeDeck);
  ASSERT_TRUE(gear && tape);
  // The record names Alpha, who is not connected. The command still goes out, so its receiver is
  // chosen by the module and not by the identity in the record, which travels unchanged.
  const tagQVELCTaskCmdInfo record = FullRecord(12, kAlpha);
  EXPECT_EQ(rig.Hub().SendSocketVTRCommand(record), 1);
  EXPECT_EQ(ReceiveImage(tape->peer), EncodeMessage(record));
  EXPECT_TRUE(NothingArrives(tape->peer));
  EXPECT_TRUE(NothingArrives(gear->peer, 0ms));
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
}

struct PeripheralCase {
  const char* name;
  int n;
  bool matrix;  // else the satellite receiver command
  bool full;    // else a default parameter
  friend void PrintTo(const PeripheralCase& c, std::ostream* os) { *os << c.name; }
};

class PeripheralMessage : public testing::TestWithParam<PeripheralCase> {};

TEST_P(PeripheralMessage, IsADefaultRecordWithTheKindAndTheParameterOnly) {
  const PeripheralCase& c = GetParam();
  SendRig rig(c.n);
  ASSERT_TRUE(rig.StartServer());
  auto tape = rig.AddStation(2, kTapeDeck);
  auto gear = rig.AddStation(3, kPeripheral);
  ASSERT_TRUE(tape && gear);

  // Starts from a default record and gets only the two parts the command should fill. The caller
  // passes just the parameter, so the hub has to build the rest of the message itself.
  tagQVELCTaskCmdInfo expected;
  std::size_t paramAt = 0, paramSize = 0;
  int result = -1;
  if (c.matrix) {
    const tagMatrixSendAndREVPara para = c.full ? FullMatrixPara() : tagMatrixSendAndREVPara{};
    expected.nPheCmdType = wire::kPheMatrix;
    expected.matrixPara = para;
    paramAt = kMatrixParaAt;
    paramSize = kMatrixParaImageSize;
    result = rig.Hub().SendSocketMatrixCommand(para);
  } else {
    const tagSatRecvSendAndRevPara para = c.full ? FullSatRecvPara() : tagSatRecvSendAndRevPara{};
    expected.nPheCmdType = wire::kPheSatRecv;
    expected.satRecvPara = para;
    paramAt = kSatRecvParaAt;
    paramSize = kSatRecvParaImageSize;
    result = rig.Hub().SendSocketSatRevCommand(para);
  }
  EXPECT_EQ(result, 1);
  const std::optional<Image> image = ReceiveImage(gear->peer);
  ASSERT_TRUE(image);
  // Both sides of this comparison come from the same encoder. The byte check below adds the
  // positions in the image, which do not depend on it.
  EXPECT_EQ(*image, EncodeMessage(expected));

  // Against a default record: the kind's byte, and the parameter's bytes when it has content.
  const Image base = EncodeMessage(tagQVELCTaskCmdInfo{});
  std::vector<std::size_t> differing;
  bool outsideParam = false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if ((*image)[i] == base[i]) continue;
    differing.push_back(i);
    // For the matrix command, byte 56 and the matrix image starting at 60 may differ. A difference
    // at 57 to 59, or inside the satellite receiver's image, counts as outside.
    if (i != kPheCmdTypeAt && (i < paramAt || i >= paramAt + paramSize)) outsideParam = true;
  }
  EXPECT_FALSE(outsideParam);
  if (c.full) {
    // The kind alone accounts for one differing byte, so more than one shows that the content of
    // the parameter arrived.
    EXPECT_GT(differing.size(), 1u);
  } else {
    EXPECT_EQ(differing, std::vector<std::size_t>{kPheCmdTypeAt});
  }
  EXPECT_TRUE(NothingArrives(tape->peer, 0ms));
}

INSTANTIATE_TEST_SUITE_P(Send, PeripheralMessage,
                         testing::Values(PeripheralCase{"MatrixDefault", 41, true, false},
                                         PeripheralCase{"MatrixFull", 42, true, true},
                                         PeripheralCase{"SatRecvDefault", 43, false, false},
                                         PeripheralCase{"SatRecvFull", 44, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NearNameCase {
  const char* name;
  int n;
  const char* deviceName;
  friend void PrintTo(const NearNameCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceNearName : public testing::TestWithParam<NearNameCase> {};

// A device name that only resembles a module's must not receive its commands. The cases differ in
// letter case, in one character too many and in one too few, which rules out a comparison that
// ignores case or stops at the shorter name.
TEST_P(DeviceNearName, IsNotTheModuleStation) {
  const NearNameCase& c = GetParam();
  SendRig rig(c.n);
  qvtest::AddDevice(rig.Node(), kAlpha, c.deviceName);
  ASSERT_TRUE(rig.StartServer());
  auto station = rig.AddStation(2, kAlpha);
  ASSERT_TRUE(station);
  // Makes sure that the link really carries the near name. With no name at all, the zeros below
  // would prove nothing about the comparison.
  ASSERT_EQ(rig.Peer().Links().CopyAt(0)->strDeviceName, c.deviceName);
  const std::size_t infoLines = rig.infoLines.size();

  EXPECT_EQ(rig.Hub().SendSocketVTRCommand(FullRecord(12, kAlpha)), 0);
  EXPECT_EQ(rig.Hub().SendSocketMatrixCommand(FullMatrixPara()), 0);
  EXPECT_EQ(rig.Hub().SendSocketSatRevCommand(FullSatRecvPara()), 0);
  EXPECT_TRUE(NothingArrives(station->peer));
  // Finding no module is not a failure of this station: it keeps its link, and nothing is
  // reported.
  EXPECT_EQ(LinkSockets(rig), std::vector<SOCKET>{station->sock});
  EXPECT_EQ(rig.infoLines.size(), infoLines);
}

INSTANTIATE_TEST_SUITE_P(Send, DeviceNearName,
                         testing::Values(NearNameCase{"LowerCaseGear", 45, "gearwright"},
                                         NearNameCase{"UpperCaseGear", 46, "GEARWRIGHT"},
                                         NearNameCase{"LowerCaseTape", 47, "tapewright"},
                                         NearNameCase{"Longer", 48, "Gearwright2"},
                                         NearNameCase{"Prefix", 49, "Tapewrigh"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSend, OfTwoGearwrightLinksOnlyTheFirstReceivesBothPeripheralCommands) {
  SendRig rig(50);
  ASSERT_TRUE(rig.StartServer());
  auto first = rig.AddStation(2, kPeripheral);
  auto second = rig.AddStation(3, kPeripheral);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rig.Hub().SendSocketMatrixCommand(FullMatrixPara()), 1);
  EXPECT_EQ(rig.Hub().SendSocketSatRevCommand(FullSatRecvPara()), 1);
  // Both messages lie one behind the other in a single stream, and each call takes exactly one
  // image. The kinds checked below therefore also prove the order of sending.
  const std::optional<Image> matrix = ReceiveImage(first->peer);
  const std::optional<Image> satRecv = ReceiveImage(first->peer);
  ASSERT_TRUE(matrix && satRecv);
  EXPECT_EQ(DecodeMessage(*matrix).nPheCmdType, wire::kPheMatrix);
  EXPECT_EQ(DecodeMessage(*satRecv).nPheCmdType, wire::kPheSatRecv);
  EXPECT_TRUE(NothingArrives(second->peer));
}

enum class DeviceOp { kTapeDeck, kMatrix, kSatRecv };

// Gives the three device commands one form, so that the tests can name a command in their tables.
// The value at the end is outside the results the tests expect and would show as a failure.
int SendDevice(SendRig& rig, DeviceOp op) {
  switch (op) {
    case DeviceOp::kTapeDeck:
      return rig.Hub().SendSocketVTRCommand(FullRecord(12, kAlpha));
    case DeviceOp::kMatrix:
      return rig.Hub().SendSocketMatrixCommand(FullMatrixPara());
    case DeviceOp::kSatRecv:
      return rig.Hub().SendSocketSatRevCommand(FullSatRecvPara());
  }
  return -1;
}

struct UnreachableCase {
  const char* name;
  int n;
  DeviceOp op;
  DeviceOp then;  // a following command for the same station
  friend void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceUnreachable : public testing::TestWithParam<UnreachableCase> {};

// A module that takes no data is dropped by the first command, and a second one must treat it as
// absent. For the satellite receiver and the matrix the second command is the other kind, which
// shows that both look for the same station.
TEST_P(DeviceUnreachable, DropsTheStationAndTheNextCommandFindsNone) {
  const UnreachableCase& c = GetParam();
  const bool tapeDeck = c.op == DeviceOp::kTapeDeck;
  const char* moduleName = tapeDeck ? "Tapewright" : "Gearwright";
  SendRig rig(c.n);
  ASSERT_TRUE(rig.StartServer());
  auto other = rig.AddStation(2, tapeDeck ? kPeripheral : kTapeDeck);
  // The module under test is the second link, so a removal that took the wrong entry would leave
  // the wrong socket in the table.
  auto module = rig.AddStation(3, tapeDeck ? kTapeDeck : kPeripheral);
  ASSERT_TRUE(other && module);
  const std::size_t infoLines = rig.infoLines.size();
  const std::size_t filler = FillHubSendBuffer(module->peer);
  ASSERT_GT(filler, 0u);

  const auto start = Clock::now();
  EXPECT_EQ(SendDevice(rig, c.op), 0);
  // The same bound as for ServerSend: it lies under the 2 s of a wait for room, so not even one
  // such wait fits in.
  EXPECT_LT(Clock::now() - start, 1500ms);  // every attempt fails at once
  ASSERT_EQ(rig.infoLines.size(), infoLines + 1);
  EXPECT_EQ(rig.infoLines.back(), SendErrorLine(moduleName, module->ip, module->sock));
  EXPECT_EQ(LinkSockets(rig), std::vector<SOCKET>{other->sock});
  // The dialog's copy is brought up to date while messages are pumped. Waiting for its size makes
  // sure that the last recorded list is the one after the drop.
  ASSERT_TRUE(
      qvtest::PumpUntil([&] { return rig.Hub().ServerInfoDlg().LinkCopy().size() == 1; }, 2s));
  EXPECT_EQ(rig.deviceLists.back(),
            std::vector<std::string>{DeviceListLine(other->ip, other->sock)});
  ASSERT_TRUE(Skip(module->peer, filler));
  EXPECT_TRUE(EndsHere(module->peer));

  // The station is already gone, so the command fails without an attempt to send: there is no
  // second report, and the other module does not get the message in its place.
  EXPECT_EQ(SendDevice(rig, c.then), 0);
  EXPECT_EQ(rig.infoLines.size(), infoLines + 1);
  EXPECT_TRUE(NothingArrives(other->peer, 0ms));
  EXPECT_EQ(rig.Home().ReadLog("test.log"), "");
  EXPECT_TRUE(rig.messageBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Send, DeviceUnreachable,
    testing::Values(UnreachableCase{"MatrixThenSatRecv", 51, DeviceOp::kMatrix, DeviceOp::kSatRecv},
                    UnreachableCase{"SatRecvThenMatrix", 52, DeviceOp::kSatRecv, DeviceOp::kMatrix},
                    UnreachableCase{"TapeDeckThreeAttempts", 53, DeviceOp::kTapeDeck,
                                    DeviceOp::kTapeDeck}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSend, InTheClientRoleEveryDeviceCommandReturnsZeroAndSendsNothing) {
  SendRig rig(54);
  // Both links are up and take data, so the zeros come from the role and not from a missing
  // connection.
  ASSERT_EQ(rig.StartClient(true, true), LINKSTATUS_ALL);
  EXPECT_EQ(SendDevice(rig, DeviceOp::kTapeDeck), 0);
  EXPECT_EQ(SendDevice(rig, DeviceOp::kMatrix), 0);
  EXPECT_EQ(SendDevice(rig, DeviceOp::kSatRecv), 0);
  EXPECT_TRUE(NothingArrives(rig.mainPeer));
  EXPECT_TRUE(NothingArrives(rig.backPeer, 0ms));
  // A failed SendSocketCommand shows an error box in this role, while the device commands return
  // their 0 without one.
  EXPECT_TRUE(rig.messageBoxes.empty());
}

}  // namespace
