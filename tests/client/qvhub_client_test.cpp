// qvhub client end to end: the built program with a temporary --home, against raw servers
// written here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>
#include "tests/client/client_rig.h"
#include "tests/server/host_process.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace {

using clienttest::FullRecord;
using nlohmann::json;
using qvtest::MakeRecord;
using servertest::HostProcess;
using namespace std::chrono_literals;

// Builds a predicate for NextEvent. The captures are copies, so it stays valid after the caller's
// temporaries are gone. An event without the field yields a JSON null, which matches no number, so
// it is passed over rather than throwing.
auto EventWith(const std::string& kind, const std::string& field, const json& value) {
  return [=](const json& e) {
    return e.value("event", "") == kind && e.value(field, json()) == value;
  };
}

// The tests compare the whole object, so an extra or absent key fails them too. A command that
// returns nothing is expected with a null value, not with the key left out.
json Result(const std::string& command, const json& value) {
  return {{"event", "result"}, {"command", command}, {"value", value}};
}

// The hints of a link that is down, without retries (the default).
const std::string kMainDownHint =
    "the main server's link is down: a server's re-link order brings it back (qvhub config "
    "reconnect --main on lets the station retry it)";
// When both links are down the host joins the two hints with "; ", the main server's first.
const std::string kBackupDownHint =
    "the backup server's link is down and is not retried (qvhub config reconnect --backup on "
    "lets the station retry it)";

// A status event; a link that is down comes with its hint.
json Status(int linkStatus, const std::string& hint = {}) {
  // Link status counts the main link as 2 and the backup link as 1: 3 is both up, 2 only the main,
  // 1 only the backup, 0 none.
  json status = {{"event", "status"}, {"linkStatus", linkStatus}};
  // The key is left out when there is no hint, since an empty string would not compare equal to an
  // event without one.
  if (!hint.empty()) status["hint"] = hint;
  return status;
}

// The station's next connection to a raw server and its init message.
std::optional<qvtest::RawPeer> AcceptStation(qvtest::RawServer& server, GUID* identity) {
  // Gives nullopt on a timeout or when the first message is not the station's init. The identity
  // is written only on success, so callers check the result before they read it.
  std::optional<qvtest::RawPeer> peer = server.Accept(10s);
  if (!peer) return std::nullopt;
  const auto init = peer->ReceiveRecord(10s);
  if (!init || init->nCmd != wire::kStationInit) return std::nullopt;
  *identity = init->guidDevice;
  return peer;
}

// Walks one host process through a whole session: link up, messages both ways, release, a second
// init, a close by the server and an orderly quit. Each step starts from the link state the one
// before it left, so the order matters.
TEST(QvhubClient, AnnouncesTheStationPrintsWhatTheServersSendAndReleasesAndReconnects) {
  qvtest::TempHome home;
  // Both servers listen before the host starts; otherwise its first connect would be refused and
  // the first status would not be 3.
  qvtest::RawServer mainServer(qvtest::Ip("127.30.100.1"));
  qvtest::RawServer backServer(qvtest::Ip("127.30.100.2"));
  ASSERT_TRUE(mainServer.ok() && backServer.ok());
  // Stored under the same home the host is given, and before it starts, because the host takes its
  // addresses and station name from this set.
  qvtest::StoreClientSet(100, qvtest::Ip("127.30.100.1"), qvtest::Ip("127.30.100.2"),
                         qvtest::Ip("127.30.100.3"), "jobwright");
  HostProcess host;
  ASSERT_TRUE(host.Start({"client", "--set", "100", "--home", home.path(), "--json"}));

  GUID mainIdentity, backIdentity;
  auto mainEnd = AcceptStation(mainServer, &mainIdentity);
  auto backEnd = AcceptStation(backServer, &backIdentity);
  ASSERT_TRUE(mainEnd && backEnd);
  // The station name stored in the set decides this identity. A name without a device gives the
  // all-zero one, as the next test shows.
  EXPECT_EQ(GuidToString(mainIdentity), "a4444444-b555-c666-d777-e88888888888");
  EXPECT_EQ(backIdentity, mainIdentity);
  EXPECT_EQ(host.NextEvent("status", 10s), Status(3));

  ASSERT_TRUE(mainEnd->SendRecord(MakeRecord(wire::kInitAnswer)));
  // The answer to the init reaches the owner as a bare message number. The event is compared
  // whole, so a record attached to it would fail here; other commands arrive as 9034 with their
  // record.
  EXPECT_EQ(host.NextEvent("owner", 10s), (json{{"event", "owner"}, {"msg", 9033}}));

  const tagQVELCTaskCmdInfo command = FullRecord(5);
  ASSERT_TRUE(mainEnd->SendRecord(command));
  // Matched by message number only, because the record inside is checked field by field below.
  const auto owner = host.NextEvent(EventWith("owner", "msg", 9034), 10s);
  ASSERT_TRUE(owner);
  // A reference into the event held by owner, which therefore has to stay alive while the fields
  // are read. A missing field makes at() throw and so fails the test.
  const json& record = owner->at("record");
  EXPECT_EQ(record.at("nCmd"), 5);
  EXPECT_EQ(record.at("nReserved"), 77);
  EXPECT_EQ(record.at("guidDevice"), GuidToString(command.guidDevice));
  EXPECT_EQ(record.at("guidTask"), GuidToString(command.guidTask));
  EXPECT_EQ(record.at("matrixPara").at("portInfo").at("szText3"), "port three");
  EXPECT_EQ(record.at("satRecvPara").at("recvInfo").at("szText2"), "receiver");

  // The backup link carries messages too.
  ASSERT_TRUE(backEnd->SendRecord(MakeRecord(wire::kDeadWarn)));
  // The event does not say which link it came from; the command code, sent only on the backup
  // link, shows that.
  const auto warning = host.NextEvent(EventWith("owner", "msg", 9034), 10s);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->at("record").at("nCmd"), wire::kDeadWarn);

  // The station's own command goes to the main server.
  ASSERT_TRUE(
      host.WriteLine(R"(send {"nCmd": 12, "guidTask": "fedcba98-7654-3210-fedc-ba9876543210"})"));
  EXPECT_EQ(host.NextEvent("result", 10s), Result("send", 1));
  const auto sent = mainEnd->ReceiveRecord(10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->nCmd, 12);
  EXPECT_EQ(GuidToString(sent->guidTask), "fedcba98-7654-3210-fedc-ba9876543210");

  // A link that goes shows in a status event of its own.
  ASSERT_TRUE(host.WriteLine("release 1"));
  // Release returns nothing, so its value is null. The change of the links is told separately, in
  // the status event read below.
  EXPECT_EQ(host.NextEvent("result", 10s), Result("release", nullptr));
  EXPECT_TRUE(mainEnd->WaitClosed(5s));
  EXPECT_EQ(host.NextEvent("status", 5s), Status(1, kMainDownHint));
  ASSERT_TRUE(host.WriteLine("release 0"));
  EXPECT_EQ(host.NextEvent("result", 10s), Result("release", nullptr));
  EXPECT_TRUE(backEnd->WaitClosed(5s));
  // Status 0 carries both hints, because the backup link has now gone as well as the main one
  // released before.
  EXPECT_EQ(host.NextEvent("status", 5s), Status(0, kMainDownHint + "; " + kBackupDownHint));

  ASSERT_TRUE(host.WriteLine("init 0 100"));
  // The released connections are of no more use: each server accepts a new one, and the station
  // must announce itself again on both.
  mainEnd = AcceptStation(mainServer, &mainIdentity);
  backEnd = AcceptStation(backServer, &backIdentity);
  EXPECT_TRUE(mainEnd && backEnd);
  // (the releases may have been told as status events of their own before)
  EXPECT_EQ(host.NextEvent(EventWith("status", "linkStatus", 3), 10s), Status(3));
  // The value of an init is the link status it reached, here 3 for both links.
  EXPECT_EQ(host.NextEvent("result", 10s), Result("init", 3));
  // So does a link the server closes.
  ASSERT_TRUE(mainEnd);
  // Closed from the server's end this time, with the same outcome as "release 1": the status falls
  // from 3 to 1, and without retries it stays there.
  mainEnd->Close();
  EXPECT_EQ(host.NextEvent("status", 5s), Status(1, kMainDownHint));

  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
  // The orderly stop closes the links.
  ASSERT_TRUE(backEnd);
  // The main link is already closed, so the backup link is the one left to show that quitting
  // closes what is open.
  EXPECT_TRUE(backEnd->WaitClosed(5s));
}

// Without --service a failed start is only reported and the host goes on taking commands, so a
// later init can succeed. The service run further down exits instead.
TEST(QvhubClient, StaysUpWithBothServersDownAndConnectsOnASecondInit) {
  qvtest::TempHome home;
  qvtest::StoreClientSet(101, qvtest::Ip("127.30.101.1"), qvtest::Ip("127.30.101.2"),
                         qvtest::Ip("127.30.101.3"), "Station");
  HostProcess host;
  ASSERT_TRUE(host.Start({"client", "--json", "--home", home.path(), "--set", "101"}));
  // A failed init adds a reason to the usual status and hints. It names both addresses with the
  // error of each, so the expected event is built up in two steps.
  json down = Status(0, kMainDownHint + "; " + kBackupDownHint);
  down["reason"] = "cannot link to the main server " + qvtest::Ip("127.30.101.1") +
                   ":5000 (Connection refused) nor to the backup server " +
                   qvtest::Ip("127.30.101.2") + ":5000 (Connection refused)";
  EXPECT_EQ(host.NextEvent("status", 10s), down);

  // Only the backup server is brought up, so the second init can reach status 1 at best and the
  // main server's hint remains.
  qvtest::RawServer backServer(qvtest::Ip("127.30.101.2"));
  ASSERT_TRUE(backServer.ok());
  ASSERT_TRUE(host.WriteLine("init 0 101"));
  GUID identity;
  EXPECT_TRUE(AcceptStation(backServer, &identity));
  EXPECT_EQ(GuidToString(identity), "00000000-0000-0000-0000-000000000000");  // no such device
  EXPECT_EQ(host.NextEvent("status", 10s), Status(1, kMainDownHint));
  EXPECT_EQ(host.NextEvent("result", 10s), Result("init", 1));
  host.CloseInput();  // the end of input is a quit
  EXPECT_EQ(host.Wait(10s), 0);
}

// Retries are switched on for one link and off for the other, so one run shows both the recovery
// and the lasting loss, each with its own hint.
TEST(QvhubClient, ALinkThatGoesDownIsToldWithAHintAndComesBackWhenRetriesAreOn) {
  qvtest::TempHome home;
  qvtest::RawServer mainServer(qvtest::Ip("127.30.103.1"));
  qvtest::RawServer backServer(qvtest::Ip("127.30.103.2"));
  ASSERT_TRUE(mainServer.ok() && backServer.ok());
  qvtest::StoreClientSet(103, qvtest::Ip("127.30.103.1"), qvtest::Ip("127.30.103.2"),
                         qvtest::Ip("127.30.103.3"), "Station");
  // The first retry waits longer than the host's look at the links (every 250 ms).
  ASSERT_EQ(settings::WriteReconnectSettings({false, true, 2500, 5000, 0}), ERROR_SUCCESS);
  HostProcess host;
  ASSERT_TRUE(host.Start({"client", "--set", "103", "--home", home.path(), "--json"}));
  GUID identity;
  auto mainEnd = AcceptStation(mainServer, &identity);
  auto backEnd = AcceptStation(backServer, &identity);
  ASSERT_TRUE(mainEnd && backEnd);
  EXPECT_EQ(host.NextEvent("status", 10s), Status(3));

  // The main server goes away without a word to the station: told, and retried.
  mainEnd->Close();
  // With retries on, the hint for the main link differs from the default kMainDownHint: it says
  // the station is trying again by itself.
  const json backOnly = Status(
      1,
      "the main server's link is down and the station retries it (after a server's drop order "
      "only the re-link order brings it back)");
  EXPECT_EQ(host.NextEvent("status", 10s), backOnly);
  // No command was given to the host in between, so this connection can only come from the
  // station's own retry.
  mainEnd = AcceptStation(mainServer, &identity);
  ASSERT_TRUE(mainEnd);
  EXPECT_EQ(host.NextEvent("status", 10s), Status(3));

  // The backup link is not retried (its setting is off), and the hint says so.
  backEnd->Close();
  // The main link is up again, so losing the backup link leaves 3 - 1 = 2, and only the backup's
  // hint is shown.
  EXPECT_EQ(host.NextEvent("status", 10s), Status(2, kBackupDownHint));
  EXPECT_FALSE(backServer.Accept(1500ms));
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// A service has nobody at its input to give a second init, so it ends with status 1 and leaves its
// reason on the error output.
TEST(QvhubClient, AServiceWithBothServersDownExitsOneWithTheReason) {
  qvtest::TempHome home;
  const std::string mainIp = qvtest::Ip("127.30.102.1");
  const std::string backIp = qvtest::Ip("127.30.102.2");
  qvtest::StoreClientSet(102, mainIp, backIp, qvtest::Ip("127.30.102.3"), "Station");
  HostProcess host;
  ASSERT_TRUE(host.Start({"client", "--service", "--home", home.path(), "--set", "102"}));
  EXPECT_EQ(host.Wait(20s), 1);
  // Read after the process has ended, so the text is complete. It is compared whole: nothing else
  // may be printed, and the line ends in one newline.
  EXPECT_EQ(host.Errors(), "qvhub: cannot link to the main server " + mainIp +
                               ":5000 (Connection refused) nor to the backup server " + backIp +
                               ":5000 (Connection refused)\n");
}

// Stores text as UTF-16LE without a terminator, two bytes a character, so tests can choose the
// exact stored size: "5" takes 2 bytes. Widening by a zero byte is right for ASCII only.
void StoreText(const std::string& keyName, const char* name, const std::string& text) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so repeated calls add values to the same
  // set.
  ASSERT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::vector<BYTE> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<BYTE>(c));
    bytes.push_back(0);
  }
  qv::RegSetValueEx(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
  qv::RegCloseKey(key);
}

TEST(QvhubClient, AnIncompleteSetNamesTheMissingValuesAndTheCommandThatSetsThem) {
  qvtest::TempHome home;
  const std::string hint =
      "qvhub config client 7 --server-ip IP --back-server-ip IP --client-ip IP --name NAME";

  // Nothing is stored yet, so all six values of the set are reported at once rather than one per
  // run.
  auto [status, errors] = servertest::RunHost({"client", "--home", home.path(), "--set", "7"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("missing: serverip, backserverip, clientip, clientname, clientpretime, "
                        "clientvtrcom"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(hint), std::string::npos) << errors;
  // A single newline means the problems and the command that mends them share one line.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);

  // Two texts stored, one too long for the hub's 512-byte read (named as such, not as missing),
  // and an integer of the wrong size.
  const std::string key = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam7";
  // The 7 that ends the key name is the set number passed as --set 7. The values backserverip and
  // clientvtrcom are left out on purpose, to stay in the missing list.
  StoreText(key, "serverip", qvtest::Ip("127.30.102.1"));
  StoreText(key, "clientip", qvtest::Ip("127.30.102.3"));
  // 257 characters take 514 bytes, two more than the hub reads.
  StoreText(key, "clientname", std::string(257, 'n'));
  // Stored as text, this is 2 bytes where a 4-byte number is expected, so it is present but
  // unusable.
  StoreText(key, "clientpretime", "5");
  std::tie(status, errors) = servertest::RunHost({"client", "--home", home.path(), "--set", "7"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(
      errors.find("client parameter set 7 cannot be used (missing: backserverip, "
                  "clientvtrcom; too long (the hub reads at most 512 bytes): clientname "
                  "(514 bytes); not a 4-byte number: clientpretime (2 bytes)); set it with: "),
      std::string::npos)
      << errors;
  EXPECT_NE(errors.find(hint), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
  // 256 characters fill the buffer exactly: no longer a problem.
  StoreText(key, "clientname", std::string(256, 'n'));
  // 256 characters take 512 bytes. Other values are still wrong, so the run still reports a
  // problem; only the absence of this name counts. The hint cannot match by accident, as it says
  // --name.
  std::tie(status, errors) = servertest::RunHost({"client", "--home", home.path(), "--set", "7"});
  EXPECT_EQ(errors.find("clientname"), std::string::npos) << errors;

  // A bad command line exits with 2, which sets it apart from the 1 of a set that cannot be used.
  EXPECT_EQ(servertest::RunHost({"client", "--home", home.path(), "--set", "-1"}).first, 2);
  EXPECT_EQ(servertest::RunHost({"client", "--home", home.path(), "--frobnicate"}).first, 2);
}

// What a store that cannot be read or is damaged does to both station hosts: the same report,
// naming the store and the reason, and never "missing" or "incomplete".
TEST(QvhubClient, AStoreThatCannotBeReadIsReportedAsTheServerReportsIt) {
  // One way to spoil the store: make receives the path of the store file and spoils it, and reason
  // is the text both hosts must print after that path.
  struct StoreFault {
    const char* name;
    std::function<void(const std::string& store)> make;
    const char* reason;
  };
  const std::vector<StoreFault> faults = {
      {"a file that is not a store",
       [](const std::string& store) {
         // The stream is a temporary, closed at the end of this statement, so the text is on disk
         // before a host looks at it.
         std::ofstream(store) << "not a database, only text long enough to be looked at";
       },
       "the file is not a registry store, or it is damaged"},
      {"a damaged store",
       [](const std::string& store) {
         // A real store has to exist first: opening for both reading and writing does not create a
         // file, and it keeps the content beyond the bytes overwritten.
         qvtest::StoreClientSet(7, "127.30.103.1", "127.30.103.2", "127.30.103.3", "Station");
         std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(0);
         file << std::string(100, '\xff');  // the header, page size and schema pointers
       },
       "the file is not a registry store, or it is damaged"},
      {"a folder in the store's place",
       [](const std::string& store) { std::filesystem::create_directory(store); },
       "the file could not be read or written"},
  };
  // Each fault gets a home of its own, so no damage carries over to the next round.
  for (const StoreFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    qvtest::TempHome home;
    const std::string store = home.path() + "/registry.db";
    fault.make(store);
    // Both hosts run against the same spoiled store, one after the other. They differ only in what
    // they were trying to read: the client its parameter set, the server its listening address.
    const auto [clientStatus, clientErrors] =
        servertest::RunHost({"client", "--home", home.path(), "--set", "7"});
    const auto [serverStatus, serverErrors] =
        servertest::RunHost({"server", "--home", home.path()});
    EXPECT_EQ(clientStatus, 1);
    EXPECT_EQ(serverStatus, 1);
    const std::string where = " in the registry store " + store + ": " + fault.reason;
    EXPECT_NE(clientErrors.find("qvhub: cannot read client parameter set 7" + where),
              std::string::npos)
        << clientErrors;
    EXPECT_NE(serverErrors.find("qvhub: cannot read the listening address" + where),
              std::string::npos)
        << serverErrors;
    // A store that cannot be read says nothing about which values are set, so the wording for an
    // incomplete set must not appear.
    EXPECT_EQ(clientErrors.find("missing"), std::string::npos) << clientErrors;
    EXPECT_EQ(clientErrors.find("incomplete"), std::string::npos) << clientErrors;
    EXPECT_EQ(std::count(clientErrors.begin(), clientErrors.end(), '\n'), 1) << clientErrors;
  }
}

}  // namespace
