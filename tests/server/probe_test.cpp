// The liveness probe: dead stations are removed as after a close, the owner learns which, and the
// task monitor station is warned with their names.
#include <gtest/gtest.h>

#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include "server/dead_station_names.h"
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestFailed = "IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED";

// The station resets its connection; the hub's window thread (this one) does not see the close
// event before the probe runs on it.
void DieUnnoticed(qvtest::RawPeer& station) {
  station.Reset();
  std::this_thread::sleep_for(100ms);
}

class ServerProbe : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerProbe, RemovesTheDeadStationInTheMiddleAndStillProbesTheOneBehindIt) {
  ServerRig rig(40, GetParam());
  const GUID middleId = GuidOf("7e7e7e7e-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), middleId, "Middle");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET firstSock = INVALID_SOCKET, middleSock = INVALID_SOCKET, lastSock = INVALID_SOCKET;
  auto first = rig.Connect(1, &firstSock);
  auto middle = rig.Connect(2, &middleSock);
  auto last = rig.Connect(3, &lastSock);
  ASSERT_TRUE(first && middle && last);
  ASSERT_TRUE(rig.Register(*middle, middleId));
  ASSERT_EQ(qvtest::DeviceEnabled(rig.Node(), middleId), std::optional<bool>(true));
  const std::size_t lines = rig.infoLines.size();

  DieUnnoticed(*middle);
  const auto start = Clock::now();
  rig.Hub().SendTestLiveMessage();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1100ms);  // 400 ms after each of the three
  EXPECT_LT(took, 5s);

  const tagQVELCTaskCmdInfo probe = MakeRecord(3);
  EXPECT_EQ(first->ReceiveRecord(2s), probe);
  EXPECT_EQ(last->ReceiveRecord(2s), probe);
  const auto links = rig.Peer().Links().Snapshot();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].sock, firstSock);
  EXPECT_EQ(links[1].sock, lastSock);
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), middleId), std::optional<bool>(false));
  ASSERT_EQ(rig.infoLines.size(), lines + 1);
  EXPECT_EQ(rig.infoLines.back(),
            ServerRig::LinkLine(kTestFailed, "Middle", rig.StationIp(2), middleSock));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.deviceLists.back().size() == 2u; }, 2s));

  const auto dead = rig.Owner().SeenOf(WM_QVEL_DEAD_STATIONS);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].guids, std::vector<std::string>{GuidToString(middleId)});
  EXPECT_EQ(dead[0].names, std::vector<std::string>{"Middle"});
  // The probe closed the socket itself: its close event never comes.
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.infoLines.size(), lines + 1);
}

TEST_P(ServerProbe, WarnsTheTaskMonitorWithTheNamesOfTheDeadStations) {
  ServerRig rig(41, GetParam());
  const GUID alphaId = GuidOf("a1a1a1a1-1234-4321-abcd-0123456789ab");
  const GUID betaId = GuidOf("b2b2b2b2-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), alphaId, "Alpha");
  qvtest::AddDevice(rig.Node(), betaId, "Beta");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto monitor = rig.Connect(1);
  auto alpha = rig.Connect(2);
  auto beta = rig.Connect(3);
  ASSERT_TRUE(monitor && alpha && beta);
  ASSERT_TRUE(rig.Register(*monitor, GuidOf("a4444444-b555-c666-d777-e88888888888")));
  ASSERT_TRUE(rig.Register(*alpha, alphaId));
  ASSERT_TRUE(rig.Register(*beta, betaId));

  DieUnnoticed(*alpha);
  DieUnnoticed(*beta);
  rig.Hub().SendTestLiveMessage();

  EXPECT_EQ(monitor->ReceiveRecord(2s), MakeRecord(3));
  tagQVELCTaskCmdInfo warning = MakeRecord(39);
  ASSERT_TRUE(SetText(warning.matrixPara.pointList.szText, "Alpha;Beta;"));
  EXPECT_EQ(monitor->ReceiveRecord(2s), warning);
  const auto dead = rig.Owner().SeenOf(WM_QVEL_DEAD_STATIONS);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].names, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(dead[0].guids, (std::vector<std::string>{GuidToString(alphaId), GuidToString(betaId)}));
  EXPECT_EQ(rig.Peer().Links().Count(), 1);
}

TEST_P(ServerProbe, OutsideAListeningServerDoesNothingAtAll) {
  ServerRig rig(42, GetParam());
  const auto start = Clock::now();
  rig.Hub().SendTestLiveMessage();  // the server role before its socket listens
  EXPECT_LT(Clock::now() - start, 300ms);
  qvtest::PumpUntil([] { return false; }, 100ms);
  EXPECT_TRUE(rig.deviceLists.empty());
}

struct NamesCase {
  std::vector<std::string> names;
  std::u16string expected;
};

class DeadStationNames : public testing::TestWithParam<NamesCase> {};

TEST_P(DeadStationNames, KeepWholeNamesThatFitTheFortyNineCharacters) {
  const NamesCase c = GetParam();
  const std::u16string text = DeadStationNamesText(c.names, 49);
  EXPECT_EQ(text, c.expected);
  EXPECT_LE(text.size(), 49u);
}

const std::string k44(44, 'n');
const std::string k60(60, 'x');
INSTANTIATE_TEST_SUITE_P(
    Server, DeadStationNames,
    testing::Values(NamesCase{{"Alpha", "Beta  "}, u"Alpha;Beta;"},
                    NamesCase{{"", "Deck"}, u";Deck;"},
                    // 44 + 1 fit; "Tape;" would make 50: the text ends before it, and after it too.
                    NamesCase{{k44, "Tape", "B"}, std::u16string(44, u'n') + u";"},
                    // Exactly 49.
                    NamesCase{{k44, "Dec"}, std::u16string(44, u'n') + u";Dec;"},
                    // A first name longer than the field is cut to 48 characters and its ";".
                    NamesCase{{k60, "Deck"}, std::u16string(48, u'x') + u";"},
                    // A cut never splits a character made of two code units.
                    NamesCase{{std::string(47, 'y') + "\xF0\x9F\x8E\xAC"},
                              std::u16string(47, u'y') + u";"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(Wires, ServerProbe,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
