// qvhub's admin sub-commands end to end: the built program, run with a temporary --home, checked
// by its output, its exit status and what it stored (read back through the registry and the
// device database directly).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>
#include "tests/support/program_run.h"

namespace {

using Outcome = qvtest::ProgramOutcome;

// Runs qvhub with the arguments; `as_nobody` drops to uid 65534 first (root only). The child's
// QVEL_HOME is `env_home` ("" = unset).
Outcome RunQvhub(const std::vector<std::string>& args, const std::string& env_home = "",
                 bool as_nobody = false) {
  return qvtest::RunToEnd(QVHUB_PATH, args, {env_home, as_nobody});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

::testing::AssertionResult OneLineMentioning(const std::string& err, const std::string& what) {
  const auto lines = Lines(err);
  if (lines.size() != 1) return ::testing::AssertionFailure() << "not one line: " << err;
  if (lines[0].find(what) == std::string::npos) {
    return ::testing::AssertionFailure() << "'" << what << "' not in: " << lines[0];
  }
  return ::testing::AssertionSuccess();
}

class QvhubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-qvhub-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
  }
  void TearDown() override {
    qv::SetQvelHomeOverride("");
    std::filesystem::remove_all(root_);
  }

  Outcome Run(std::vector<std::string> args) {
    args.push_back("--home");
    args.push_back(home_);
    return RunQvhub(args, root_ + "/not-this-one");  // --home wins over QVEL_HOME
  }

  // A stored registry value of the home, read directly.
  bool ReadValue(const std::string& key_name, const char* value, DWORD* type,
                 std::vector<BYTE>* data) {
    qv::SetQvelHomeOverride(home_);
    const std::string path = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\" + key_name;
    HKEY key = nullptr;
    if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    data->resize(1024);
    DWORD length = static_cast<DWORD>(data->size());
    const LSTATUS status = qv::RegQueryValueEx(key, value, nullptr, type, data->data(), &length);
    qv::RegCloseKey(key);
    data->resize(length);
    return status == ERROR_SUCCESS;
  }

  std::string root_;
  std::string home_;
};

std::vector<BYTE> Utf16Bytes(const std::string& text) {
  std::vector<BYTE> bytes;
  for (const char16_t unit : qv::Utf8ToUtf16(text)) {
    bytes.push_back(static_cast<BYTE>(unit & 0xff));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

TEST_F(QvhubTest, ConfigWritesTheSettingsAsTheHubReadsThemAndShowsThem) {
  Outcome run = Run({"config", "show"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(OneLineMentioning(run.err, "nothing stored yet"));

  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);
  ASSERT_EQ(
      Run({"config", "client", "1", "--server-ip", "127.0.0.5", "--back-server-ip", "127.0.0.6",
           "--client-ip", "127.0.0.9", "--name", "演播室 1", "--pre-time", "5", "--vtr-com", "2"})
          .status,
      0);
  // Set 10 is independent of set 1, and a later write of set 1 keeps what it does not name.
  // Options may stand anywhere after the sub-command.
  ASSERT_EQ(RunQvhub({"config", "client", "10", "--home", home_, "--server-ip", "10.1.1.1",
                      "--back-server-ip", "10.1.1.2", "--client-ip", "10.1.1.3", "--name", "Deck"})
                .status,
            0);
  ASSERT_EQ(Run({"config", "client", "1", "--name", "演播室 1", "--client-ip", "127.0.0.9",
                 "--server-ip", "127.0.0.7", "--back-server-ip", "127.0.0.6", "--vtr-com", "3"})
                .status,
            0);

  run = Run({"config", "show"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "SKParam\tlocalip\t127.0.0.5\n"
            "CLParam1\tserverip\t127.0.0.7\n"
            "CLParam1\tbackserverip\t127.0.0.6\n"
            "CLParam1\tclientip\t127.0.0.9\n"
            "CLParam1\tclientname\t演播室 1\n"
            "CLParam1\tclientpretime\t5\n"
            "CLParam1\tclientvtrcom\t3\n"
            "CLParam10\tserverip\t10.1.1.1\n"
            "CLParam10\tbackserverip\t10.1.1.2\n"
            "CLParam10\tclientip\t10.1.1.3\n"
            "CLParam10\tclientname\tDeck\n"
            "CLParam10\tclientpretime\t0\n"
            "CLParam10\tclientvtrcom\t0\n");

  // The stored form: UTF-16LE without terminator, and 4-byte integers.
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("SKParam", "localip", &type, &data));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, Utf16Bytes("127.0.0.5"));
  ASSERT_TRUE(ReadValue("CLParam1", "clientname", &type, &data));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, Utf16Bytes("演播室 1"));
  ASSERT_TRUE(ReadValue("CLParam1", "clientpretime", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<BYTE>{5, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/not-this-one"));
}

TEST_F(QvhubTest, ConfigPacingShowsThePacingInForceAndStoresAProfileAndSingleValues) {
  Outcome run = Run({"config", "pacing"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "profile\tdescribed\nworker-wait\t100\nmessage-pause\t400\nregistration-pause\t400\n"
            "probe-pause\t400\nbroadcast-pause\t400\nretry-pause\t200\nbetween-links\t500\n");

  ASSERT_EQ(Run({"config", "pacing", "--profile", "fast"}).status, 0);
  EXPECT_EQ(Run({"config", "pacing", "--json"}).out,
            "{\"profile\":\"fast\",\"worker-wait\":0,\"message-pause\":0,\"registration-pause\":0,"
            "\"probe-pause\":0,\"broadcast-pause\":0,\"retry-pause\":0,\"between-links\":0}\n");
  // A value given alone keeps the others as stored; every write stores all seven.
  ASSERT_EQ(Run({"config", "pacing", "--between-links", "20"}).status, 0);
  run = Run({"config", "show"});
  EXPECT_EQ(run.out,
            "Pacing\tworkerwait\t0\nPacing\tmessagepause\t0\nPacing\tregistrationpause\t0\n"
            "Pacing\tprobepause\t0\nPacing\tbroadcastpause\t0\nPacing\tretrypause\t0\n"
            "Pacing\tbetweenlinks\t20\n");
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("Pacing", "betweenlinks", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<BYTE>{20, 0, 0, 0}));
  EXPECT_EQ(Lines(Run({"config", "pacing"}).out)[0], "profile\tcustom");

  // A value out of range stores nothing, not even the profile beside it.
  run = Run({"config", "pacing", "--profile", "described", "--worker-wait", "5000"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(
      OneLineMentioning(run.err, "a worker's wait for the stop event per pass is 0 to 1000 ms"));
  ASSERT_TRUE(ReadValue("Pacing", "workerwait", &type, &data));
  EXPECT_EQ(data, (std::vector<BYTE>{0, 0, 0, 0}));
}

TEST_F(QvhubTest, ConfigKeepaliveShowsTheDefaultsAndStoresWhatItIsGiven) {
  Outcome run = Run({"config", "keepalive"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "idle\t10\ts without traffic before the first probe (default)\n"
            "interval\t2\ts between probes (default)\n"
            "count\t3\tunanswered probes end the link (default)\n"
            "usertimeout\t15\ts that sent data or probes may go unacknowledged before the link "
            "ends (default)\n");

  // The values not given keep what is in force; the whole key is stored.
  run = Run({"config", "keepalive", "--idle", "30", "--count", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Run({"config", "keepalive", "--json"});
  EXPECT_EQ(Lines(run.out).front(),
            R"({"key":"KeepAlive","name":"idle","value":30,"stored":true})");
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("KeepAlive", "count", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<BYTE>{5, 0, 0, 0}));
  ASSERT_TRUE(ReadValue("KeepAlive", "interval", &type, &data));
  EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));

  run = Run({"config", "keepalive", "--off"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("idle\t0\tno keep-alive probes\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("usertimeout\t0\tthe system's own bound"), std::string::npos) << run.out;

  // What the hub could not use is refused, and nothing is stored.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"config", "keepalive", "--idle", "40000"},
        {"config", "keepalive", "--count", "0"},
        {"config", "keepalive", "--off", "--defaults"},
        {"config", "keepalive", "--interval", "two"}}) {
    run = Run(refused);
    EXPECT_EQ(run.status, 2) << refused[2];
    EXPECT_TRUE(OneLineMentioning(run.err, "qvhub config keepalive")) << run.err;
  }
  ASSERT_TRUE(ReadValue("KeepAlive", "idle", &type, &data));
  EXPECT_EQ(data, (std::vector<BYTE>{0, 0, 0, 0}));
}

TEST_F(QvhubTest, ConfigReconnectIsOffUntilTurnedOnAndRefusesACeilingBelowTheFirstWait) {
  Outcome run = Run({"config", "reconnect", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).front(),
            R"({"key":"Reconnect","name":"backup","value":0,"stored":false})");
  run = Run({"config", "reconnect", "--main", "on", "--first-delay", "500"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("main\t1\tthe main link is retried"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("backup\t0\tthe backup link is not retried\n"), std::string::npos);
  EXPECT_NE(run.out.find("firstdelay\t500\t"), std::string::npos);

  run = Run({"config", "reconnect", "--first-delay", "90000", "--max-delay", "60000"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(OneLineMentioning(run.err, "must not be shorter than the first")) << run.err;
  run = Run({"config", "reconnect", "--backup", "yes"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(OneLineMentioning(run.err, "'yes' is neither on nor off")) << run.err;
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("Reconnect", "firstdelay", &type, &data));
  EXPECT_EQ(data, (std::vector<BYTE>{0xf4, 0x01, 0, 0}));  // 500: nothing of the refusals
}

TEST_F(QvhubTest, QvelHomeIsUsedWhenThereIsNoHomeOption) {
  const Outcome run = RunQvhub({"config", "server", "--local-ip", "127.0.0.5"}, home_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(home_ + "/registry.db"));
}

TEST_F(QvhubTest, DevicesAreAddedListedAndRemoved) {
  Outcome run = Run({"devices", "list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");

  run = Run({"devices", "add", "Studio 1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\n")))
      << run.out;
  const std::string studio = run.out.substr(0, 36);
  run =
      Run({"devices", "add", "O'Brien's deck", "--guid", "{0A1B2C3D-0000-4000-8000-00000000000A}"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0a1b2c3d-0000-4000-8000-00000000000a\n");

  run = Run({"devices", "add", "Studio 1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, "exists already"));
  run = Run({"devices", "add", "Other", "--guid", studio});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, studio));

  // A device the hub has marked enabled shows so.
  {
    CQVELCDBControl db;
    DBsSetNode node;
    node.strDatabase = home_ + "/devices.db";
    ASSERT_EQ(db.OpenQVELManageDB(node), 1);
    ASSERT_EQ(db.ModifyDeviceIfEnable(*qv::GuidFromText(studio), 1), 1);
  }
  run = Run({"devices", "list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0a1b2c3d-0000-4000-8000-00000000000a\tdisabled\tO'Brien's deck\n" + studio +
                         "\tenabled\tStudio 1\n");

  EXPECT_EQ(Run({"devices", "remove", studio}).status, 0);
  run = Run({"devices", "remove", studio});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, "no device"));
  run = Run({"devices", "list"});
  EXPECT_EQ(run.out, "0a1b2c3d-0000-4000-8000-00000000000a\tdisabled\tO'Brien's deck\n");
}

TEST_F(QvhubTest, TheLogFolderGoesIntoTheParameterRecord) {
  Outcome run = Run({"db", "log-dir"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, home_ + "/logs/\n");
  ASSERT_EQ(Run({"db", "log-dir", "/srv/qv/trace"}).status, 0);
  CQVELCDBControl db;
  DBsSetNode node;
  node.strDatabase = home_ + "/devices.db";
  ASSERT_EQ(db.OpenQVELManageDB(node), 1);
  SQVELCParamInfo info;
  ASSERT_EQ(db.GetQVELCParamInfo(&info), 1);
  EXPECT_EQ(info.strLogPath, "/srv/qv/trace");
  run = Run({"db", "log-dir"});
  EXPECT_EQ(run.out, "/srv/qv/trace\n");
  ASSERT_EQ(Run({"db", "log-dir", ""}).status, 0);
  EXPECT_EQ(Run({"db", "log-dir"}).out, home_ + "/logs/\n");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string mentions;
};

TEST_F(QvhubTest, BadUsageIsOneLineNamingTheProblemWithStatusTwo) {
  const std::vector<UsageCase> cases = {
      {{},
       "sub-command is required: config, devices, tls, db, backup, restore, demo, server, "
       "client, status, links, watch, ctl, log or gui"},
      {{"config"},
       "sub-command is required: show, server, client, pacing, load, keepalive, reconnect, "
       "admission, limits, tls or http"},
      {{"config", "pacing", "--message-pause", "10001"},
       "--message-pause: 10001 is out of range: a worker's pause after each handled message is 0 "
       "to 10000 ms"},
      {{"config", "pacing", "--worker-wait", "-1"}, "--worker-wait: '-1' is not a number"},
      {{"config", "pacing", "--profile", "quick"},
       "'quick' is not a pacing profile (described or fast)"},
      {{"frobnicate"}, "frobnicate"},
      {{"config", "server"}, "--local-ip is required"},
      {{"config", "server", "--local-ip", "1.2.3"}, "'1.2.3' is not a dotted IPv4 address"},
      {{"config", "server", "--local-ip", "127.0.0.1", "--bogus"}, "--bogus"},
      {{"config", "client", "x", "--server-ip", "1.1.1.1", "--back-server-ip", "1.1.1.2",
        "--client-ip", "1.1.1.3", "--name", "a"},
       "'x' is not a set number"},
      {{"config", "client", "1", "--server-ip", "1.1.1.1", "--client-ip", "1.1.1.3", "--name", "a"},
       "--back-server-ip is required"},
      {{"config", "client", "1", "--server-ip", "1.1.1.1", "--back-server-ip", "1.1.1.2",
        "--client-ip", "1.1.1.3", "--name", "a ", "--pre-time", "1"},
       "blanks"},
      {{"config", "client", "1", "--server-ip", "1.1.1.1", "--back-server-ip", "1.1.1.2",
        "--client-ip", "1.1.1.3", "--name", "a", "--pre-time", "-1"},
       "--pre-time"},
      {{"config", "client", "1", "--server-ip", "1.1.1.1", "--back-server-ip", "1.1.1.2",
        "--client-ip", "1.1.1.3", "--name", std::string(256, 'n')},
       "longer than 255"},
      {{"devices", "add"}, "NAME is required"},
      {{"devices", "add", "\xff"}, "not text"},
      {{"devices", "add", "A", "--guid", "12345"}, "'12345' is not a GUID"},
      {{"devices", "add", "A", "--guid", "00000000-0000-0000-0000-000000000000"}, "null GUID"},
      {{"devices", "remove", "nope"}, "'nope' is not a GUID"},
      {{"devices", "list", "extra"}, "extra"},
      {{"devices", "list", "--db", "mysql://u:Sekr1t@h/db"},
       "--db takes sqlite:PATH or postgresql://"},
      {{"db", "log-dir", "a\tb"}, "DIR"},
      {{"ctl"}, "COMMAND is required"},
      {{"ctl", " "}, "the command is empty"},
      {{"status", "--client", "x"}, "'x' is not"},
      {{"server", "--metrics", "127.0.0.1"}, "is not ADDR:PORT"},
      {{"client", "--metrics", "localhost:9464"}, "is not ADDR:PORT"},
      {{"server", "--metrics", "127.0.0.1:70000"}, "is not ADDR:PORT"},
      // A control line is one command: a line break inside ctl's words would be a second one.
      {{"ctl", "links\nquit"}, "'links\\nquit' holds a control character"},
      {{"ctl", "links", "\nquit"}, "'\\nquit' holds a control character"},
      {{"ctl", "links\r\nbreak 0"}, "'links\\r\\nbreak 0' holds a control character"},
      {{"ctl", "send", "{\"nCmd\":5}\x1b[2J"}, "\\x1b[2J' holds a control character"},
      // An echoed value keeps the message on one line: its control characters escaped.
      {{"server", "--metrics", "127.0.0.1:29000\n"}, "'127.0.0.1:29000\\n' is not ADDR:PORT"},
      {{"config", "server", "--local-ip", "1.2.3.4\r\n"},
       "'1.2.3.4\\r\\n' is not a dotted IPv4 address"},
  };
  for (const UsageCase& c : cases) {
    std::string shown;
    for (const auto& arg : c.args)
      shown += arg + " ";
    SCOPED_TRACE(shown);
    const Outcome run = Run(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(OneLineMentioning(run.err, c.mentions));
    EXPECT_EQ(run.err.find("Sekr1t"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(home_)) << "bad usage stored nothing";
}

// A failure that names what it was given (here a home that is not there) names it on one line.
TEST_F(QvhubTest, AFailureThatEchoesAValueStaysOnOneLine) {
  const std::string home = root_ + "/line\nbreak\x1b[31m";
  const Outcome run = RunQvhub({"status", "--home", home});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(
      run.err, "no station runs here: " + root_ + "/line\\nbreak\\x1b[31m/run/server.sock"));
}

TEST_F(QvhubTest, EverySubCommandHasHelp) {
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"config"},
      {"config", "show"},
      {"config", "server"},
      {"config", "client"},
      {"config", "pacing"},
      {"devices"},
      {"devices", "add"},
      {"devices", "list"},
      {"devices", "remove"},
      {"db"},
      {"db", "log-dir"},
  };
  for (auto args : commands) {
    std::string usage = "Usage: qvhub";
    for (const auto& arg : args)
      usage += " " + arg;
    args.push_back("--help");
    const Outcome run = RunQvhub(args);
    EXPECT_EQ(run.status, 0) << usage;
    EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
  }
}

TEST_F(QvhubTest, AMissingRightIsAFailureThatNamesQvelHome) {
  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);
  ASSERT_EQ(Run({"devices", "add", "Studio 1"}).status, 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // others may enter, not write
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod((home_ + "/registry.db").c_str(), 0444), 0);
    ASSERT_EQ(chmod((home_ + "/devices.db").c_str(), 0444), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0555), 0);
  }
  const std::vector<std::vector<std::string>> writes = {
      {"config", "server", "--local-ip", "127.0.0.6", "--home", home_},
      {"config", "client", "1", "--server-ip", "1.1.1.1", "--back-server-ip", "1.1.1.2",
       "--client-ip", "1.1.1.3", "--name", "a", "--home", home_},
      {"devices", "add", "Deck", "--home", home_},
      {"db", "log-dir", "/tmp", "--home", home_},
      {"config", "server", "--local-ip", "127.0.0.6", "--home", home_ + "/new"},
  };
  for (const auto& args : writes) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const Outcome run = RunQvhub(args, "", root);
    if (run.status == 126 || run.status == 127) {
      GTEST_SKIP() << "cannot run qvhub as the user nobody (uid 65534) here: " << run.err;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(OneLineMentioning(run.err, "QVEL_HOME"));
  }
  // Reading needs no write right.
  const Outcome show = RunQvhub({"config", "show", "--home", home_}, "", root);
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "SKParam\tlocalip\t127.0.0.5\n");
  chmod(home_.c_str(), 0755);
}

// The database on the test PostgreSQL server; the password shows nowhere.
TEST_F(QvhubTest, DevicesOnPostgresNeverShowThePassword) {
  const char* file = std::getenv("QV_PG_URI_FILE");
  ASSERT_NE(file, nullptr) << "QV_PG_URI_FILE is not set: run through ctest, which starts the "
                              "server with tests/db/pg_fixture.sh";
  std::string uri;
  std::ifstream(file) >> uri;
  ASSERT_FALSE(uri.empty()) << "no URI in " << file << ": the test PostgreSQL server did not start";
  const std::string password =
      uri.substr(uri.find(':', 13) + 1, uri.find('@') - uri.find(':', 13) - 1);
  ASSERT_GE(password.size(), 8u);

  const std::string name = "qvhub test " + std::to_string(getpid());
  Outcome run = Run({"devices", "add", name, "--db", uri});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string guid = run.out.substr(0, 36);
  run = Run({"devices", "list", "--db", uri});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(guid + "\tdisabled\t" + name + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(Run({"devices", "remove", guid, "--db", uri}).status, 0);

  std::string wrong = uri;
  wrong.replace(wrong.find(password), password.size(), "Wr0ng-" + password);
  run = Run({"devices", "list", "--db", wrong});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, "password authentication failed"));
  EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(QvhubTest, VersionNamesTheProgramAndItsVersion) {
  const Outcome run = RunQvhub({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("qvhub [0-9]+\\.[0-9]+\\.[0-9]+"
                                                   "( \\(commit [0-9a-f]{12}\\))?\n")))
      << run.out;
}

class QvhubSettingsCopy : public QvhubTest, public ::testing::WithParamInterface<const char*> {};

// What one station's config show prints, another's config load stores: the same show after.
TEST_P(QvhubSettingsCopy, ConfigLoadReadsBackWhatConfigShowPrinted) {
  const std::string format = GetParam();
  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);
  ASSERT_EQ(Run({"config", "pacing", "--profile", "fast", "--probe-pause", "30"}).status, 0);
  ASSERT_EQ(Run({"config", "keepalive", "--idle", "20"}).status, 0);
  ASSERT_EQ(Run({"config", "reconnect", "--main", "on"}).status, 0);
  ASSERT_EQ(Run({"config", "admission", "--mode", "bound", "--identity-in-use", "refuse"}).status,
            0);
  ASSERT_EQ(Run({"config", "limits", "--links-per-source", "4"}).status, 0);
  ASSERT_EQ(Run({"devices", "allow", "Tapewright", "127.0.0.0/24"}).status, 0);
  ASSERT_EQ(Run({"config", "client", "3", "--server-ip", "127.0.0.5", "--back-server-ip",
                 "127.0.0.6", "--client-ip", "127.0.0.9", "--name", "演播室 3", "--pre-time", "7"})
                .status,
            0);
  std::vector<std::string> show = {"config", "show"};
  if (!format.empty()) show.push_back(format);
  const Outcome shown = Run(show);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Every key is there, the link upkeep's too.
  for (const char* key : {"SKParam", "CLParam3", "Pacing", "KeepAlive", "Reconnect", "Admission",
                          "Limits", "ModuleSources"}) {
    EXPECT_NE(shown.out.find(format.empty() ? std::string(key) + "\t"
                                            : "\"key\":\"" + std::string(key) + "\""),
              std::string::npos)
        << key;
  }
  const std::string file = root_ + "/settings";
  WriteFile(file, shown.out, 0600);

  const std::string other = root_ + "/other";
  Outcome run = RunQvhub({"config", "load", file, "--home", other});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> show_other = show;
  show_other.insert(show_other.end(), {"--home", other});
  EXPECT_EQ(RunQvhub(show_other).out, shown.out);
}

INSTANTIATE_TEST_SUITE_P(Formats, QvhubSettingsCopy, ::testing::Values("", "--json"),
                         [](const auto& info) {
                           return std::string(*info.param ? "Json" : "Tabs");
                         });

TEST_F(QvhubTest, ConfigLoadKeepsTheTypeOfAValueTheHubDoesNotRead) {
  const std::string file = root_ + "/settings";
  WriteFile(
      file,
      "# copied from studio 7\n"
      "{\"key\":\"CLParam4\",\"name\":\"extra\",\"type\":\"REG_BINARY\",\"value\":\"00ff10\"}\n"
      "{\"key\":\"CLParam4\",\"name\":\"big\",\"type\":\"REG_QWORD\",\"value\":4294967296}\n",
      0600);
  ASSERT_EQ(Run({"config", "load", file}).status, 0);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("CLParam4", "extra", &type, &data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<BYTE>{0x00, 0xff, 0x10}));
  EXPECT_EQ(Run({"config", "show", "--json"}).out,
            "{\"key\":\"CLParam4\",\"name\":\"big\",\"type\":\"REG_QWORD\",\"value\":4294967296}\n"
            "{\"key\":\"CLParam4\",\"name\":\"extra\",\"type\":\"REG_BINARY\",\"value\":\"00ff10\"}"
            "\n");
}

TEST_F(QvhubTest, ConfigLoadWithAMistakeStoresNothingAndNamesTheLine) {
  struct Case {
    const char* line;
    const char* problem;
  };
  const Case cases[] = {
      {"SKParam\tlocalip\t300.1.1.1", "'300.1.1.1' is not a dotted IPv4 address"},
      {"SKParam\tcolour\tblue", "'colour' is not a value the hub reads"},
      {"Other\tlocalip\t127.0.0.1", "'Other' is not a settings key"},
      {"CLParam1\tclientpretime\t-3", "clientpretime must be a whole number"},
      {"CLParam1\tclientname\t", "the name is empty"},
      {"Pacing\tprobepause\t20000", "probepause 20000 is out of range"},
      {"KeepAlive\tcount\t0", "count must be from 1 to 127"},
      {"Reconnect\tjitter\t51", "jitter must be from 0 to 50"},
      {"Admission\tmode\t3", "mode must be from 0 to 2"},
      {"Tls\tport\t0", "port must be from 1 to 65535"},
      {"CLParam1\ttls\t2", "tls must be from 0 to 1"},
      {"ModuleSources\tTapewright\t10.0.0.5/8", "Tapewright: '10.0.0.5/8' has bits set past"},
      {"{\"key\":\"SKParam\",\"name\":\"localip\",\"type\":\"REG_DWORD\",\"value\":1}",
       "localip must be of type REG_SZ"},
      {"{\"key\":\"SKParam\",\"name\":\"x\",\"type\":\"REG_SZ\",\"value\":\"a\",\"more\":1}",
       "unknown field 'more'"},
      {"just words", "not KEY<tab>NAME<tab>VALUE"},
  };
  const std::string file = root_ + "/settings";
  for (const Case& c : cases) {
    WriteFile(file, std::string("SKParam\tlocalip\t127.0.0.8\n") + c.line + "\n", 0600);
    const Outcome run = Run({"config", "load", file});
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_TRUE(OneLineMentioning(run.err, "line 2: " + std::string(c.problem))) << c.line;
    EXPECT_TRUE(OneLineMentioning(run.err, "nothing was stored")) << c.line;
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_FALSE(ReadValue("SKParam", "localip", &type, &data));
}

TEST_F(QvhubTest, DevicesListAsJsonHasOneObjectPerDevice) {
  ASSERT_EQ(Run({"devices", "add", "Deck \"A\"", "--guid", "0a1b2c3d-0000-4000-8000-00000000000a"})
                .status,
            0);
  const Outcome run = Run({"devices", "list", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"guid\":\"0a1b2c3d-0000-4000-8000-00000000000a\",\"enabled\":false,"
            "\"name\":\"Deck \\\"A\\\"\",\"sources\":[]}\n");
}

// Where the device database comes from: --db, else QVEL_DB, else the home's URI file (the
// owner's alone), else the home's SQLite file.
TEST_F(QvhubTest, TheDatabaseComesFromTheOptionTheEnvironmentOrTheHomesFile) {
  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);  // makes the home
  const std::string from_file = root_ + "/from-file.db";
  const std::string from_env = root_ + "/from-env.db";
  const std::string from_option = root_ + "/from-option.db";
  WriteFile(home_ + "/database.uri", "# the station's database\n\nsqlite:" + from_file + "\n",
            0600);
  ASSERT_EQ(Run({"devices", "add", "One"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(from_file));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/devices.db"));

  setenv("QVEL_DB", ("sqlite:" + from_env).c_str(), 1);
  ASSERT_EQ(Run({"devices", "add", "Two"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(from_env));
  ASSERT_EQ(Run({"devices", "add", "Three", "--db", "sqlite:" + from_option}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(from_option));
  unsetenv("QVEL_DB");

  const Outcome run = Run({"devices", "list"});
  EXPECT_NE(run.out.find("\tOne\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Two"), std::string::npos) << run.out;
}

TEST_F(QvhubTest, AUriFileOthersCanReadIsRefusedWithoutShowingIt) {
  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);
  const std::string file = home_ + "/database.uri";
  WriteFile(file, "postgresql://station:s3cret-word@127.0.0.1:1/devices\n", 0640);
  Outcome run = Run({"devices", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, "chmod 600 " + file)) << run.err;
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos);

  WriteFile(file, "# nothing here\n", 0600);
  run = Run({"devices", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OneLineMentioning(run.err, "holds no database URI"));
}

// The libpq password file keeps the password off the command line, the environment and the URI.
TEST_F(QvhubTest, DevicesOnPostgresTakeThePasswordFromThePasswordFile) {
  const char* file = std::getenv("QV_PG_URI_FILE");
  ASSERT_NE(file, nullptr) << "QV_PG_URI_FILE is not set: run through ctest";
  std::string uri;
  std::ifstream(file) >> uri;
  ASSERT_FALSE(uri.empty()) << "no URI in " << file;
  // postgresql://USER:PASSWORD@HOST:PORT/DB into the parts the password file takes.
  const std::regex parts("postgresql://([^:]+):([^@]+)@([^:/]+):([0-9]+)/([^?]+).*");
  std::smatch part;
  ASSERT_TRUE(std::regex_match(uri, part, parts)) << "unexpected URI form";
  ASSERT_EQ(Run({"config", "server", "--local-ip", "127.0.0.5"}).status, 0);
  WriteFile(home_ + "/database.uri",
            "postgresql://" + part[1].str() + "@" + part[3].str() + ":" + part[4].str() + "/" +
                part[5].str() + "\n",
            0600);
  const std::string passfile = root_ + "/pgpass";
  WriteFile(passfile,
            part[3].str() + ":" + part[4].str() + ":" + part[5].str() + ":" + part[1].str() + ":" +
                part[2].str() + "\n",
            0600);
  setenv("PGPASSFILE", passfile.c_str(), 1);
  const std::string name = "qvhub pgpass " + std::to_string(getpid());
  Outcome run = Run({"devices", "add", name});
  unsetenv("PGPASSFILE");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string guid = run.out.substr(0, 36);
  EXPECT_EQ(Run({"devices", "remove", guid, "--db", uri}).status, 0);
  EXPECT_EQ(ReadFile(home_ + "/database.uri").find(part[2].str()), std::string::npos);
}

}  // namespace
