// qvhub server end to end: the built program with a temporary --home, a station written here.
#include <gtest/gtest.h>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "tests/server/host_process.h"
#include "tests/server/server_rig.h"
#include "tests/support/server_status_event.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::HostProcess;
using namespace std::chrono_literals;

// The next event of a kind whose field has the value.
auto EventWith(const std::string& kind, const std::string& field, const json& value) {
  // Copies of the arguments are captured, because the predicate is used after this call has
  // returned. A missing field reads as null, so it can match only when the value asked for is
  // null.
  return [=](const json& e) {
    return e.value("event", "") == kind && e.value(field, json()) == value;
  };
}

TEST(QvhubServer, RegistersAStationAndPrintsItsMessagesLinksProbeAndBreak) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.90.1"));
  const GUID identity = GuidOf("c0c0c0c0-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(qvtest::SqliteNode(home.path() + "/devices.db"), identity, "Studio 9");
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_EQ(host.NextEvent("status", 10s), qvtest::ServerStatusEvent());

  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(qvtest::Ip("127.20.90.2"), qvtest::Ip("127.20.90.1")));
  ASSERT_TRUE(station.SendRecord(MakeRecord(1, identity)));
  const auto answer = station.ReceiveRecord(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->nCmd, 2);
  const auto registered = host.NextEvent("linkinfo", 10s);
  ASSERT_TRUE(registered);
  EXPECT_NE(registered->at("text").get<std::string>().find("Studio 9"), std::string::npos);
  const auto devices = host.NextEvent("devices", 10s);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->at("lines").size(), 1u);

  ASSERT_TRUE(host.WriteLine("links"));
  const auto links = host.NextEvent("links", 10s);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->at("links").size(), 1u);
  const json& link = links->at("links")[0];
  const int sock = link.at("sock").get<int>();
  EXPECT_EQ(link.at("addr"), qvtest::Ip("127.20.90.2"));
  EXPECT_GT(link.at("port").get<int>(), 0);
  EXPECT_EQ(link.at("guidDevice"), GuidToString(identity));
  EXPECT_EQ(link.at("strDeviceName"), "Studio 9");
  EXPECT_EQ(registered->at("text"), QVFormat("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS",
                                             {"Studio 9", qvtest::Ip("127.20.90.2"), sock}));
  EXPECT_EQ(devices->at("lines")[0],
            qvtest::Ip("127.20.90.2") + "(Socket:" + std::to_string(sock) + ")");
  EXPECT_TRUE(host.NextEvent(EventWith("result", "command", "links"), 5s));

  const tagQVELCTaskCmdInfo sent = servertest::FullRecord(5, identity);
  ASSERT_TRUE(station.SendRecord(sent));
  const auto owner = host.NextEvent(EventWith("owner", "msg", 9035), 10s);
  ASSERT_TRUE(owner);
  const json& record = owner->at("record");
  EXPECT_EQ(record.at("nCmd"), 5);
  EXPECT_EQ(record.at("nReserved"), 77);
  EXPECT_EQ(record.at("guidDevice"), GuidToString(identity));
  EXPECT_EQ(record.at("guidTask"), "fedcba98-7654-3210-fedc-ba9876543210");
  EXPECT_EQ(record.at("matrixPara").at("portInfo").at("szText3"), "三");
  EXPECT_EQ(record.at("satRecvPara").at("recvInfo").at("szText2"), "a longer text of the receiver");
  EXPECT_EQ(record.at("guidReservedList").size(), 6u);
  EXPECT_EQ(record.at("guidReservedList")[5], "00001005-0000-0000-0000-000000000000");

  ASSERT_TRUE(host.WriteLine("probe"));
  EXPECT_EQ(station.ReceiveRecord(10s), MakeRecord(3));
  EXPECT_TRUE(host.NextEvent(EventWith("result", "command", "probe"), 10s));

  ASSERT_TRUE(host.WriteLine("break 0"));
  const auto broken = host.NextEvent("linkinfo", 10s);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->at("text"), QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT",
                                         {"Studio 9", qvtest::Ip("127.20.90.2"), sock}));
  EXPECT_EQ(host.NextEvent("devices", 5s), (json{{"event", "devices"}, {"lines", json::array()}}));
  EXPECT_TRUE(station.WaitClosed(5s));

  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubServer, StaysUpWhenItCannotListenAndListensOnASecondInit) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.91.1"));
  std::optional<qvtest::RawServer> occupant(std::in_place, qvtest::Ip("127.20.91.1"));
  ASSERT_TRUE(occupant->ok());
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  const auto box = host.NextEvent("messagebox", 10s);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->at("caption"), "Error");
  EXPECT_EQ(box->at("text"), QVTranslate("IDS_MATRIXSWITCHSERVER_BINDSERVERSOCKETFAIL", 0, 1) +
                                 "\r\n" + QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {-1}));
  const auto failed = host.NextEvent("status", 5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("linkStatus"), 0);
  EXPECT_TRUE(failed->contains("reason"));

  occupant.reset();
  ASSERT_TRUE(host.WriteLine("init 1 0"));
  EXPECT_EQ(host.NextEvent("status", 10s), qvtest::ServerStatusEvent());
  EXPECT_EQ(host.NextEvent("result", 5s),
            (json{{"event", "result"}, {"command", "init"}, {"value", 3}}));
  qvtest::RawPeer station;
  EXPECT_TRUE(station.Connect(qvtest::Ip("127.20.91.2"), qvtest::Ip("127.20.91.1")));
  host.CloseInput();  // the end of input is a quit
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubServer, LinesItCannotUnderstandAreErrorsAndTheHostGoesOn) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.92.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_TRUE(host.NextEvent("status", 10s));
  // Five faulty commands come first: an unknown one, then missing, non-numeric or surplus
  // arguments. Invalid JSON follows, then records the reader refuses: 4294967296 is 2 to the 32nd
  // and would wrap to 0 in 32 bits, the szText has 50 characters where 49 is the limit, and the
  // list holds one GUID in place of six.
  const std::vector<std::string> bad = {
      "frobnicate",
      "break",
      "break first",
      "init 1",
      "probe now",
      "send {not json",
      R"(send {"nCmd": 1.5})",
      R"(send {"nCmd": 4294967296})",
      R"(send {"zzz": 1})",
      R"(send {"guidTask": "not-a-guid"})",
      R"(send {"matrixPara": {"pointList": {"szText": "01234567890123456789012345678901234567890123456789"}}})",
      R"(send {"guidReservedList": ["00000000-0000-0000-0000-000000000000"]})",
  };
  for (const std::string& line : bad) {
    ASSERT_TRUE(host.WriteLine(line));
    // Each error is awaited before the next line is written, so it can be matched with the line
    // that caused it.
    const auto error = host.NextEvent("error", 5s);
    ASSERT_TRUE(error) << line;
    EXPECT_FALSE(error->at("text").get<std::string>().empty());
  }
  // A good record goes on to the hub: no station has its GUID, so the send fails (0).
  ASSERT_TRUE(
      host.WriteLine(R"(send {"nCmd": 7, "guidDevice": "C0C0C0C0-1234-4321-ABCD-0123456789AB"})"));
  EXPECT_EQ(host.NextEvent("result", 5s),
            (json{{"event", "result"}, {"command", "send"}, {"value", 0}}));
  // Whatever was passed over while waiting may only be errors; a refused line that also produced a
  // result would show up here.
  for (const std::string& line : host.skipped())
    EXPECT_EQ(json::parse(line, nullptr, false).value("event", ""), "error") << line;
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubServer, WithoutAStoredAddressSaysHowToSetItAndExits1) {
  qvtest::TempHome home;
  const auto [status, errors] = servertest::RunHost({"server", "--home", home.path()});
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("qvhub config server --local-ip IP"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
  // A bad option exits with 2, apart from the 1 of a station that cannot start.
  EXPECT_EQ(servertest::RunHost({"server", "--home", home.path(), "--frobnicate"}).first, 2);

  // An address too long for the hub's 512-byte read is named as such, not as missing.
  qvtest::StoreLocalIP(std::string(300, '1'));
  const auto [longStatus, longErrors] = servertest::RunHost({"server", "--home", home.path()});
  EXPECT_EQ(longStatus, 1);
  EXPECT_NE(longErrors.find("the stored listening address (SKParam localip) is too long"),
            std::string::npos)
      << longErrors;
  EXPECT_NE(longErrors.find("qvhub config server --local-ip IP"), std::string::npos);
}

TEST(QvhubServer, SetLocalIpAnswersTheDialogAndListensOnTheNewAddress) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.94.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_TRUE(host.NextEvent("status", 10s));
  // A cancelled dialog still gives a result but leaves the address as it was, which the connection
  // below confirms.
  ASSERT_TRUE(host.WriteLine("setlocalip --cancel"));
  ASSERT_TRUE(host.NextEvent("result", 5s));
  // This link is opened before the move so that the end of the test can show the move closing it.
  qvtest::RawPeer before;
  EXPECT_TRUE(before.Connect(qvtest::Ip("127.20.94.3"), qvtest::Ip("127.20.94.1")));

  ASSERT_TRUE(host.WriteLine("setlocalip " + qvtest::Ip("127.20.94.2")));
  EXPECT_EQ(host.NextEvent("result", 5s),
            (json{{"event", "result"}, {"command", "setlocalip"}, {"value", nullptr}}));
  // The result has been awaited, so the release and the new listen are expected to be done: the
  // old address must refuse and the new one accept.
  qvtest::RawPeer old, moved;
  EXPECT_FALSE(old.Connect(qvtest::Ip("127.20.94.3"), qvtest::Ip("127.20.94.1")));
  EXPECT_TRUE(moved.Connect(qvtest::Ip("127.20.94.3"), qvtest::Ip("127.20.94.2")));
  EXPECT_TRUE(before.WaitClosed(5s));  // the release closed the earlier station
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubServer, WithoutJsonPrintsReadableLines) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.93.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path()}));
  const auto status = host.NextLine(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("status: 3", 0), 0u) << *status;
  ASSERT_TRUE(host.WriteLine("links"));
  // Plain output keeps the order of the JSON events: first the list, here empty, then the line
  // that ends the command.
  EXPECT_EQ(host.NextLine(5s), "links: (none)");
  EXPECT_EQ(host.NextLine(5s), "links: done");
  host.CloseInput();
  EXPECT_EQ(host.Wait(10s), 0);
}

}  // namespace
