// Station registration: the module stations are named without the database, other stations from
// it; the answer is the init answer and nothing else; the entry is found by its socket, and a
// link that has gone is not re-created.
#include <gtest/gtest.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::ServerRig;
using servertest::TraceLinesWithoutStamps;
using namespace std::chrono_literals;

// Drives a hub over loopback stations and checks a registration from several sides: the bytes the
// station gets back, the dialog's lines and lists, the link table, the device's flag in the
// database and the trace log. The parameterized test takes one registration through from connect
// to mark. The two plain tests put another message in front of the registration, so that the link
// table can change while the registration waits. The answer can arrive before the hub has
// finished, so the later effects are pumped for before they are compared.
constexpr const char* kSucceeded = "IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS";
constexpr const char* kRefused = "IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT";
constexpr const char* kDisconnected = "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";

// Exactly one message image from the peer (and nothing after it), pumping meanwhile.
std::optional<std::vector<std::uint8_t>> ReceiveImage(qvtest::RawPeer& peer) {
  if (!qvtest::PumpUntil([&] { return peer.Readable(0ms); }, 10s)) return std::nullopt;
  std::vector<std::uint8_t> image(kMessageSize);
  if (!peer.ReceiveBytes(image.data(), kMessageSize, 2s)) return std::nullopt;
  qvtest::PumpUntil([] { return false; }, 200ms);
  if (peer.Readable(0ms)) return std::nullopt;  // a second message, or a part of one
  return image;
}

// Where the name comes from: kModule needs no database row, kDatabase gets one from the test, and
// kUnknown has neither and so ends with an empty name.
enum class Kind { kModule, kDatabase, kUnknown };

// testNumber picks the loopback network, e.g. 20 gives 127.20.20.x, so the cases do not share
// addresses.
struct RegistrationCase {
  Kind kind;
  const char* guid;
  const char* expectedName;
  int testNumber;
};

std::string RegistrationCaseName(
    const testing::TestParamInfo<std::tuple<RegistrationCase, qvtest::Wire>>& info) {
  static const char* const kinds[] = {"Module", "Database", "Unknown"};
  return std::string(kinds[static_cast<int>(std::get<0>(info.param).kind)]) +
         qvtest::WireName(std::get<1>(info.param));
}

class Registrations : public testing::TestWithParam<std::tuple<RegistrationCase, qvtest::Wire>> {};

TEST_P(Registrations, NameTheLinkAnswerWithTheInitAnswerAndMarkTheDevice) {
  const RegistrationCase c = std::get<0>(GetParam());
  ServerRig rig(c.testNumber, std::get<1>(GetParam()));
  const GUID identity = GuidOf(c.guid);
  if (c.kind == Kind::kDatabase) qvtest::AddDevice(rig.Node(), identity, c.expectedName);
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET sock = INVALID_SOCKET;
  auto station = rig.Connect(1, &sock);
  ASSERT_TRUE(station);

  ASSERT_TRUE(station->SendRecord(MakeRecord(1, identity)));
  const auto answer = ReceiveImage(*station);
  ASSERT_TRUE(answer);
  tagQVELCTaskCmdInfo expectedAnswer;
  expectedAnswer.nCmd = 2;
  const auto expectedImage = EncodeMessage(expectedAnswer);
  EXPECT_EQ(*answer, std::vector<std::uint8_t>(expectedImage.begin(), expectedImage.end()));

  ASSERT_TRUE(rig.WaitForLines(1));
  EXPECT_EQ(rig.infoLines, std::vector<std::string>{ServerRig::LinkLine(kSucceeded, c.expectedName,
                                                                        rig.StationIp(1), sock)});
  ASSERT_TRUE(qvtest::PumpUntil([&] { return !rig.deviceLists.empty(); }, 5s));
  EXPECT_EQ(rig.deviceLists.back(),
            std::vector<std::string>{rig.StationIp(1) + "(Socket:" + std::to_string(sock) + ")"});
  const auto link = rig.Peer().Links().CopyAt(0);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->sock, sock);
  EXPECT_EQ(link->guidDevice, identity);
  EXPECT_EQ(link->strDeviceName, c.expectedName);
  EXPECT_EQ(rig.Peer().Links().Count(), 1);
  // Only a device of the database has a flag to set.
  const std::optional<bool> enabled = qvtest::DeviceEnabled(rig.Node(), identity);
  if (c.kind == Kind::kDatabase) {
    EXPECT_EQ(enabled, std::optional<bool>(true));
  } else {
    EXPECT_EQ(enabled, std::nullopt);
  }
  EXPECT_EQ(TraceLinesWithoutStamps(rig.Home(), "testrecevie.log"),
            std::vector<std::string>{"  Accept client is " + GuidToString(identity) +
                                     ",Task is 00000000-0000-0000-0000-000000000000,cmd is 1\r\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Server, Registrations,
    testing::Combine(
        testing::Values(RegistrationCase{Kind::kModule, "a3333333-b444-c555-d666-e77777777777",
                                         "Crosswright", 20},
                        RegistrationCase{Kind::kDatabase, "5a5a5a5a-1234-4321-abcd-0123456789ab",
                                         "Studio 7", 21},
                        RegistrationCase{Kind::kUnknown, "6b6b6b6b-1234-4321-abcd-0123456789ab", "",
                                         22}),
        testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls)),
    RegistrationCaseName);

// A registration waits ~500 ms behind a message of the same station in the worker; in that time
// the link moves or goes.
class ServerRegistration : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerRegistration, FindsTheStationsEntryBySocketAfterAnEarlierLinkWent) {
  ServerRig rig(23, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto first = rig.Connect(1);
  SOCKET sock = INVALID_SOCKET;
  auto second = rig.Connect(2, &sock);
  ASSERT_TRUE(first && second);
  const GUID identity = GuidOf("a1111111-b222-c333-d444-e55555555555");

  ASSERT_TRUE(second->SendRecord(MakeRecord(5, identity)));
  ASSERT_TRUE(second->SendRecord(MakeRecord(1, identity)));  // read at position 1
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] { return TraceLinesWithoutStamps(rig.Home(), "testrecevie.log").size() == 2; }, 5s));
  first->Close();
  ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.Peer().Links().Count() == 1; }, 5s));

  ASSERT_TRUE(rig.Receive(*second));
  ASSERT_TRUE(rig.WaitForLines(2));
  EXPECT_EQ(rig.infoLines[1],
            ServerRig::LinkLine(kSucceeded, "Tapewright", rig.StationIp(2), sock));
  const auto links = rig.Peer().Links().Snapshot();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].sock, sock);
  EXPECT_EQ(links[0].strDeviceName, "Tapewright");
}

TEST_P(ServerRegistration, ALinkThatWentBeforeItsRegistrationIsNotRecreatedOrAnswered) {
  ServerRig rig(24, GetParam());
  const GUID identity = GuidOf("7c7c7c7c-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), identity, "Edit Suite");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET sock = INVALID_SOCKET;
  auto station = rig.Connect(1, &sock);
  ASSERT_TRUE(station);

  ASSERT_TRUE(station->SendRecord(MakeRecord(5, identity)));
  ASSERT_TRUE(station->SendRecord(MakeRecord(1, identity)));
  station->CloseWrite();  // the hub sees the station close; this end still reads
  ASSERT_TRUE(rig.WaitForLines(2));
  qvtest::PumpUntil([] { return false; }, 300ms);

  EXPECT_EQ(rig.infoLines,
            (std::vector<std::string>{
                ServerRig::LinkLine(kDisconnected, "", rig.StationIp(1), sock),
                ServerRig::LinkLine(kRefused, "Edit Suite", rig.StationIp(1), sock)}));
  EXPECT_EQ(rig.Peer().Links().Count(), 0);
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), identity), std::optional<bool>(false));
  EXPECT_EQ(station->ReceiveRecord(1s), std::nullopt);  // closed, and no answer came
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerRegistration,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
