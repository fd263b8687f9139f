// Connecting the main and backup links: the init message, the station's identity, the addresses,
// and the pause between the two connects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/client/client_rig.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::ClientRig;
using namespace std::chrono_literals;
using qvtest::GuidOf;
using qvtest::MakeRecord;

// The address of the station's end of an accepted connection.
sockaddr_in StationEnd(const qvtest::RawPeer& peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // The socket is the server's end of the connection, so its peer name is the address and port
  // that the station connected from.
  getpeername(peer.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return address;
}

class ClientConnect : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientConnect, BothLinksComeUpFromTheStationAddressAndSendIdenticalInitMessages) {
  ClientRig rig(1, "Station-One", true, true, GetParam());
  const GUID device = GuidOf("0f0e0d0c-0b0a-0908-0706-050403020100");
  qvtest::AddDevice(rig.Node(), device, "Station-One");
  const std::size_t socketsBefore = net::OpenSocketCount();

  tagQVELCTaskCmdInfo mainInit, backInit;
  ASSERT_TRUE(rig.StartBoth(&mainInit, &backInit));
  EXPECT_EQ(mainInit, MakeRecord(wire::kStationInit, device));  // every other field at its default
  EXPECT_EQ(backInit, mainInit);
  EXPECT_EQ(rig.Peer().SocketReady(), 1);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore + 2);

  for (const qvtest::RawPeer* peer : {&rig.mainPeer, &rig.backPeer}) {
    const sockaddr_in station = StationEnd(*peer);
    EXPECT_EQ(FormatIPAddress(station), rig.StationIp());
    EXPECT_NE(ntohs(station.sin_port), 0);  // chosen by the system
  }
}

// One row of the identity table. The test number picks the rig's loopback addresses, so each row
// has its own.
struct IdentityCase {
  int testNumber;
  const char* stationName;
  std::vector<std::pair<const char*, const char*>> devices;  // name, GUID text
  const char* expected;                                      // the GUID the init carries
};

class ClientIdentity : public testing::TestWithParam<std::tuple<IdentityCase, qvtest::Wire>> {};

TEST_P(ClientIdentity, TheInitMessagesOfBothLinksCarryTheStationsIdentity) {
  const IdentityCase& c = std::get<0>(GetParam());
  ClientRig rig(c.testNumber, c.stationName, true, true, std::get<1>(GetParam()));
  for (const auto& [name, guid] : c.devices)
    qvtest::AddDevice(rig.Node(), GuidOf(guid), name);

  tagQVELCTaskCmdInfo mainInit, backInit;
  ASSERT_TRUE(rig.StartBoth(&mainInit, &backInit));
  EXPECT_EQ(GuidToString(mainInit.guidDevice), c.expected);
  EXPECT_EQ(backInit, mainInit);
}

constexpr const char* kNull = "00000000-0000-0000-0000-000000000000";
constexpr const char* kG1 = "11111111-2222-3333-4444-555555555555";
constexpr const char* kG2 = "66666666-7777-8888-9999-aaaaaaaaaaaa";

INSTANTIATE_TEST_SUITE_P(
    Names, ClientIdentity,
    testing::Combine(
        testing::Values(
            // A module name wins over a device of that name: no database lookup is made.
            IdentityCase{
                2, "tapewright", {{"tapewright", kG1}}, "a1111111-b222-c333-d444-e55555555555"},
            IdentityCase{3, "GEARWRIGHT", {}, "a2222222-b333-c444-d555-e66666666666"},
            IdentityCase{4, "crossWright", {}, "a3333333-b444-c555-d666-e77777777777"},
            IdentityCase{5, "Jobwright", {}, "a4444444-b555-c666-d777-e88888888888"},
            IdentityCase{6, "Station-Two", {{"Station-Two", kG1}, {"Station-Two2", kG2}}, kG1},
            // Unknown: the station still connects, with the null identity.
            IdentityCase{7, "Nobody", {{"Somebody", kG1}}, kNull},
            // A quote is looked up literally...
            IdentityCase{8, "O'Brien", {{"O'Brien", kG2}, {"O", kG1}}, kG2},
            // ...and cannot change the condition.
            IdentityCase{9, "x' OR DEVICENAME = 'a", {{"a", kG1}, {"x", kG2}}, kNull},
            IdentityCase{10, "Tapewright2", {{"Tapewright2", kG2}}, kG2}),
        testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls)),
    [](const auto& info) {
      return "Station" + std::to_string(std::get<0>(info.param).testNumber) +
             qvtest::WireName(std::get<1>(info.param));
    });

TEST_P(ClientConnect, MainServerDownTheBackupConnectsHalfASecondAfterTheMainFailed) {
  ClientRig rig(11, "Station", /*mainListens=*/false, /*backListens=*/true, GetParam());
  std::chrono::steady_clock::time_point acceptedAt;
  std::optional<qvtest::RawPeer> accepted;
  std::thread acceptor([&] {
    accepted = rig.backServer->Accept(10s);
    acceptedAt = std::chrono::steady_clock::now();
    if (accepted && !rig.AnswerHandshake(*accepted)) accepted.reset();
  });
  const auto startedAt = std::chrono::steady_clock::now();
  // Not rig.Start: this test's own acceptor answers the backup's handshake.
  EXPECT_EQ(rig.Hub().InitLocalSocket(0, rig.Set()), LINKSTATUS_BACK);
  acceptor.join();
  ASSERT_TRUE(accepted);
  EXPECT_GE(acceptedAt - startedAt, 500ms);
  EXPECT_LT(acceptedAt - startedAt, 5s);
  EXPECT_EQ(rig.Peer().SocketReady(), 0);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 1);
  const auto init = accepted->ReceiveRecord(5s);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->nCmd, wire::kStationInit);
}

TEST_P(ClientConnect, BackupServerDownOnlyTheMainLinkIsUp) {
  ClientRig rig(12, "Station", /*mainListens=*/true, /*backListens=*/false, GetParam());
  EXPECT_EQ(rig.Start(), LINKSTATUS_MAIN);
  EXPECT_TRUE(rig.AcceptMain());
  EXPECT_EQ(rig.Peer().SocketReady(), 1);
  EXPECT_EQ(rig.Peer().BackSocketReady(), 0);
}

struct AddressCase {
  int testNumber;
  // The stored texts; M, B and S stand for the rig's main, backup and station addresses.
  const char* server;
  const char* backServer;
  const char* client;
  QVELC_SOCKET_LINKSTATUS status;
};

// Replaces every capital M, B and S wherever it stands, so literal parts of a table text must
// avoid these letters. "S.1" becomes the station's address with a fifth part, which is no IPv4
// address.
std::string Expand(std::string text, const ClientRig& rig) {
  std::string out;
  for (char c : text) {
    if (c == 'M') {
      out += rig.MainIp();
    } else if (c == 'B') {
      out += rig.BackIp();
    } else if (c == 'S') {
      out += rig.StationIp();
    } else {
      out += c;
    }
  }
  return out;
}

// Plain only: the stored texts are checked before any link is made.
class ClientAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddresses, AreTrimmedAndCheckedAndAFailedAttemptLeavesNoSocketOpen) {
  const AddressCase& c = GetParam();
  ClientRig rig(c.testNumber);
  // Has to come before Start, so that the links are made from this row's texts.
  rig.StoreSet(Expand(c.server, rig), Expand(c.backServer, rig), Expand(c.client, rig));
  const std::size_t socketsBefore = net::OpenSocketCount();

  EXPECT_EQ(rig.Start(), c.status);
  const bool mainUp = c.status == LINKSTATUS_ALL || c.status == LINKSTATUS_MAIN;
  const bool backUp = c.status == LINKSTATUS_ALL || c.status == LINKSTATUS_BACK;
  EXPECT_EQ(rig.Peer().SocketReady(), mainUp ? 1 : 0);
  EXPECT_EQ(rig.Peer().BackSocketReady(), backUp ? 1 : 0);
  // With LINKSTATUS_BACK exactly one socket more may be open, with LINKSTATUS_NONE none, so a
  // socket created for a failed attempt must have been closed again.
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore + (mainUp ? 1 : 0) + (backUp ? 1 : 0));
  // A link that failed never reached its server.
  EXPECT_EQ(rig.AcceptMain(nullptr, mainUp ? 5s : 300ms), mainUp);
  // A link that is up gets a generous wait; one that is down is watched for 300 ms only, since
  // that time is spent in full.
  EXPECT_EQ(rig.AcceptBack(nullptr, backUp ? 5s : 300ms), backUp);
}

// A blank, empty or malformed station address takes both links down, as both start from it (rows
// 14 to 16). A bad server address costs only its own link: empty in row 17, a host name in row 18,
// a part above 255 in row 19.
INSTANTIATE_TEST_SUITE_P(Texts, ClientAddresses,
                         testing::Values(AddressCase{13, "  M\t", "B  ", " S ", LINKSTATUS_ALL},
                                         AddressCase{14, "M", "B", "   ", LINKSTATUS_NONE},
                                         AddressCase{15, "M", "B", "", LINKSTATUS_NONE},
                                         AddressCase{16, "M", "B", "S.1", LINKSTATUS_NONE},
                                         AddressCase{17, "", "B", "S", LINKSTATUS_BACK},
                                         AddressCase{18, "M", "host.example", "S", LINKSTATUS_MAIN},
                                         AddressCase{19, "127.30.19.300", "B", "S",
                                                     LINKSTATUS_BACK}),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                           return "Case" + std::to_string(info.param.testNumber);
                         });

TEST_P(ClientConnect, ASecondStartReplacesTheLinksAndClosesTheOldConnections) {
  ClientRig rig(20, "Station", true, true, GetParam());
  const std::size_t socketsBefore = net::OpenSocketCount();
  ASSERT_TRUE(rig.StartBoth());
  qvtest::RawPeer oldMain = std::move(rig.mainPeer);
  qvtest::RawPeer oldBack = std::move(rig.backPeer);
  ASSERT_TRUE(rig.StartBoth());
  EXPECT_TRUE(oldMain.WaitClosed(2s));
  EXPECT_TRUE(oldBack.WaitClosed(2s));
  EXPECT_EQ(net::OpenSocketCount(), socketsBefore + 2);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientConnect,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
