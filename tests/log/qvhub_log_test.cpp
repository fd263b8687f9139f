// qvhub log end to end: the built program following a running qvhub server's trace files
// (found through the station's device database) across a move and a re-creation, its JSON
// fields, and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <qvelsocketctrl/identity_text.h>
#include "tests/support/server_status_event.h"
#include "tests/log/trace_test_files.h"
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/program_run.h"
#include "tests/support/test_net.h"

namespace {

using logtest::Append;
using logtest::AppendLines;
using logtest::TempDir;
using logtest::Utf16;
using nlohmann::json;
using servertest::HostProcess;
using namespace std::chrono_literals;

using Outcome = qvtest::ProgramOutcome;

// Runs qvhub to its end with no input; `as_nobody` drops to uid 65534 first (when root).
Outcome RunQvhub(const std::vector<std::string>& args, bool as_nobody = false) {
  return qvtest::RunToEnd(QVHUB_PATH, args, {std::nullopt, as_nobody});
}

// Counts line ends, so text after the last newline does not count as a line.
std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The follower's next line of `file` (other lines are kept in skipped()).
std::optional<json> NextOf(HostProcess& follower, const std::string& file) {
  // The empty default lets an object without a "file" key pass as no match instead of throwing. If
  // no line comes within 15 seconds the result is empty, so callers test it before use.
  return follower.NextEvent([&](const json& e) { return e.value("file", "") == file; }, 15s);
}

// Trace stamps go down to whole seconds, so the milliseconds are always .000. The offset must be
// numeric; a "Z" would not match.
const std::regex kRfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000[+-]\d{2}:\d{2})");

TEST(QvhubLog, FollowsARunningServersTraceFilesAcrossAMoveAndTheirReCreation) {
  qvtest::TempHome home;
  // The station's log folder is the one its device database names.
  const std::string logs = home.path() + "/trace";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(RunQvhub({"db", "log-dir", logs, "--home", home.path()}).status, 0);
  const std::string server_ip = qvtest::Ip("127.20.96.1");
  qvtest::StoreLocalIP(server_ip);
  const GUID identity = qvtest::GuidOf("c0c0c0c0-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(qvtest::SqliteNode(home.path() + "/devices.db"), identity, "Studio 4");
  HostProcess server;
  ASSERT_TRUE(server.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_EQ(server.NextEvent("status", 10s), qvtest::ServerStatusEvent());

  // Without -n it shows the last ten lines first, so a line written while it starts is not
  // missed either way.
  HostProcess follower;
  ASSERT_TRUE(follower.Start({"log", "--follow", "--json", "--home", home.path()}));

  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(qvtest::Ip("127.20.96.2"), server_ip));
  ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(1, identity)));
  const auto received = NextOf(follower, "testrecevie.log");
  ASSERT_TRUE(received) << follower.Errors();
  EXPECT_TRUE(std::regex_match(received->at("ts").get<std::string>(), kRfc3339)) << *received;
  EXPECT_EQ(received->at("line").get<std::string>().rfind(
                "Accept client is " + GuidToString(identity), 0),
            0u)
      << *received;
  EXPECT_NE(received->at("line").get<std::string>().find("cmd is 1"), std::string::npos);

  const std::string nobody = "\"guidDevice\": \"0badc0de-0000-4000-8000-000000000001\"";
  ASSERT_TRUE(server.WriteLine("send {\"nCmd\": 7, " + nobody + "}"));
  const auto before_move = NextOf(follower, "test.log");
  ASSERT_TRUE(before_move) << follower.Errors();
  EXPECT_NE(before_move->at("line").get<std::string>().find("cmd is 7, not find Link!"),
            std::string::npos)
      << *before_move;

  // Rotated: the server creates the file anew with its next line.
  ASSERT_EQ(std::rename((logs + "/test.log").c_str(), (logs + "/test.log.1").c_str()), 0);
  ASSERT_TRUE(server.WriteLine("send {\"nCmd\": 8, " + nobody + "}"));
  const auto after_move = NextOf(follower, "test.log");
  ASSERT_TRUE(after_move) << follower.Errors();
  EXPECT_NE(after_move->at("line").get<std::string>().find("cmd is 8, not find Link!"),
            std::string::npos)
      << *after_move;
  ASSERT_TRUE(server.WriteLine("send {\"nCmd\": 9, " + nobody + "}"));
  const auto next = NextOf(follower, "test.log");
  ASSERT_TRUE(next);
  EXPECT_NE(next->at("line").get<std::string>().find("cmd is 9"), std::string::npos) << *next;
  // Every line came once: nothing else was printed on the way.
  EXPECT_EQ(follower.skipped(), std::vector<std::string>{});

  ASSERT_EQ(kill(follower.pid(), SIGTERM), 0);
  EXPECT_EQ(follower.Wait(10s), 0);
  EXPECT_EQ(follower.NextLine(0ms), std::nullopt) << "a line printed twice";
  EXPECT_EQ(follower.Errors(), "");

  // Once, without --dir: the folder of the database again; several files, each line after its
  // file's name.
  const Outcome once = RunQvhub({"log", "--home", home.path()});
  EXPECT_EQ(once.status, 0) << once.err;
  const std::regex line(R"((testrecevie\.log|test\.log): \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .*)");
  ASSERT_EQ(LineCount(once.out), 3u) << once.out;
  std::size_t start = 0;
  for (const char* expected : {"cmd is 1", "cmd is 8", "cmd is 9"}) {
    const std::string text = once.out.substr(start, once.out.find('\n', start) - start);
    start += text.size() + 1;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
  ASSERT_TRUE(server.WriteLine("quit"));
  EXPECT_EQ(server.Wait(10s), 0);
}

// Pins the time zone, so that the expected offsets hold on any machine, and gives each test its
// own folder. Under this rule January stamps get +01:00 and July stamps +02:00.
class QvhubLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An empty
    // optional keeps "not set" apart from "set to nothing".
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // Central Europe's rule, which needs no zone database; the child inherits it.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  }
  void TearDown() override {
    // A variable that was not set is removed again and not set to an empty string, which would
    // select UTC instead of the system's zone.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  TempDir dir_;
  std::optional<std::string> saved_tz_;
};

TEST_F(QvhubLogFiles, JsonGivesTheFileTheTimeInRfc3339AndTheTextAfterTheStamp) {
  AppendLines(dir_.File("testrecevie.log"), {"2024-07-01 08:09:10  Accept client is x,cmd is 1"});
  AppendLines(dir_.File("testClient.log"), {"2024-01-01 08:09:11 post message 三 😀"});
  // Covers both ends: a line without a stamp keeps its whole text and gets a null "ts", while a
  // bare stamp gives an empty "line" and is still printed.
  AppendLines(dir_.File("test.log"), {"written without a stamp", "2024-07-01 08:09:12"});
  // The two raw bytes are the UTF-16LE unit D83D, the first half of a surrogate pair whose second
  // half never comes. It has no UTF-8 form, so U+FFFD takes its place and the rest of the line
  // survives.
  Append(dir_.File("testClientSend.log"),
         Utf16("2024-07-01 08:09:13 half a pair ") + std::string("\x3D\xD8", 2) + Utf16("\r\n"));
  // Has no line end yet, so it must stay out of the output below until the line is completed
  // further down.
  Append(dir_.File("testClientreceive.log"), Utf16("2024-07-01 08:09:14 not yet complete"));
  const Outcome outcome = RunQvhub({"log", "--json", "--dir", dir_.path()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // In time order: the line without a stamp comes first in its file and so at the start.
  const std::string expected =
      R"({"file":"test.log","ts":null,"line":"written without a stamp"})"
      "\n"
      R"({"file":"testClient.log","ts":"2024-01-01T08:09:11.000+01:00","line":"post message 三 😀"})"
      "\n"
      R"({"file":"testrecevie.log","ts":"2024-07-01T08:09:10.000+02:00","line":"Accept client is x,cmd is 1"})"
      "\n"
      R"({"file":"test.log","ts":"2024-07-01T08:09:12.000+02:00","line":""})"
      "\n"
      R"({"file":"testClientSend.log","ts":"2024-07-01T08:09:13.000+02:00","line":"half a pair �"})"
      "\n";
  EXPECT_EQ(outcome.out, expected);
  // One file named: the same objects; the last two lines of the merged view.
  EXPECT_EQ(
      RunQvhub({"log", "--json", "--dir", dir_.path(), "testClient.log"}).out,
      R"({"file":"testClient.log","ts":"2024-01-01T08:09:11.000+01:00","line":"post message 三 😀"})"
      "\n");
  // -n counts over the merged view and not per file, so the two lines come from two files. Plain
  // output names the file here because several are read; with a single file named, as further
  // down, there is no prefix.
  const Outcome last = RunQvhub({"log", "-n", "2", "--dir", dir_.path()});
  EXPECT_EQ(
      last.out,
      "test.log: 2024-07-01 08:09:12\ntestClientSend.log: 2024-07-01 08:09:13 half a pair �\n");
  // Control characters (the partial line completed): escaped in JSON, U+FFFD in plain text
  // (tab kept).
  AppendLines(dir_.File("testClientreceive.log"), {" \x1b[31m\tred\x7f\u0085"});
  EXPECT_EQ(
      RunQvhub({"log", "--json", "--dir", dir_.path(), "testClientreceive.log"}).out,
      R"({"file":"testClientreceive.log","ts":"2024-07-01T08:09:14.000+02:00","line":"not yet complete \u001b[31m\tred\u007f\u0085"})"
      "\n");
  // Three characters are replaced: the escape, the delete and U+0085. Printed raw, the escape
  // would let a trace line change the colours of the reader's terminal.
  EXPECT_EQ(RunQvhub({"log", "--dir", dir_.path(), "testClientreceive.log"}).out,
            "2024-07-01 08:09:14 not yet complete �[31m\tred��\n");
}

TEST_F(QvhubLogFiles, RefusesWhatItCannotUseWithOneClearLine) {
  // `status` is 1 when something is missing on disk and 2 when an argument is wrong; `says` only
  // has to occur somewhere in the error line.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string missing = dir_.File("nothing-here");
  // The folder holds no trace file in any of these cases, so a bad argument must be reported ahead
  // of that: "-n ten" gives 2 and not 1. File names are checked against the fixed list, so
  // "../test.log" is refused as a name and cannot lead out of the folder.
  const std::vector<Case> cases = {
      {{"log", "--dir", dir_.path()},
       1,
       "no trace file in " + dir_.path() + "/ (looked for testrecevie.log, test.log"},
      {{"log", "--dir", dir_.path(), "testClient.log"}, 1, "(looked for testClient.log)"},
      {{"log", "--dir", missing}, 1, "the log folder " + missing + "/ does not exist"},
      {{"log", "--dir", dir_.path(), "trace.log"},
       2,
       "'trace.log' is not a trace file; the trace files are testrecevie.log, test.log, "
       "testClient.log, testClientreceive.log, testClientSend.log"},
      {{"log", "--dir", dir_.path(), "../test.log"}, 2, "is not a trace file"},
      {{"log", "--dir", dir_.path(), "-n", "-3"}, 2, "is not a number of lines"},
      {{"log", "--dir", dir_.path(), "-n", "ten"}, 2, "is not a number of lines"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunQvhub(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.says;
    EXPECT_EQ(LineCount(outcome.err), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    // Errors go to the error stream alone, so a program reading the output never meets them among
    // the lines.
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(QvhubLogFiles, AFileItCannotReadIsNamedOnceAndTheOthersArePrinted) {
  // The child may run under another uid than the folder's owner, so others must be able to enter
  // it. Then testClient.log, with mode 0, is the only thing refused.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  AppendLines(dir_.File("test.log"), {"2024-07-01 08:09:10  readable"});
  AppendLines(dir_.File("testClient.log"), {"2024-07-01 08:09:11 secret"});
  ASSERT_EQ(chmod(dir_.File("test.log").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.File("testClient.log").c_str(), 0), 0);
  // Root may read a file whatever its mode, so the child has to drop to another user for the
  // refusal to happen at all.
  const Outcome outcome = RunQvhub({"log", "--dir", dir_.path()}, /*as_nobody=*/true);
  // What could be read is still printed, but the status is 1, so a script can tell that the output
  // is incomplete.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "test.log: 2024-07-01 08:09:10  readable\n");
  EXPECT_EQ(outcome.err,
            "qvhub: cannot read " + dir_.File("testClient.log") + ": Permission denied\n");
}

TEST_F(QvhubLogFiles, FollowingWaitsForAMissingFolderAndEndsWithZeroOnSigint) {
  const std::string logs = dir_.File("logs");
  HostProcess follower;
  ASSERT_TRUE(follower.Start({"log", "-f", "--dir", logs, "testClientSend.log"}));
  // Half a second of silence: the missing folder neither prints anything on the output nor counts
  // as a line. The notice about it goes to the error stream, checked at the end.
  EXPECT_EQ(follower.NextLine(500ms), std::nullopt);
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  AppendLines(logs + "/testClientSend.log", {"2024-07-01 08:09:10 Send Socket Message"});
  EXPECT_EQ(follower.NextLine(10s), "2024-07-01 08:09:10 Send Socket Message");
  ASSERT_EQ(kill(follower.pid(), SIGINT), 0);
  // An interrupt is the normal way to end a follow, so it counts as success, as SIGTERM does
  // above.
  EXPECT_EQ(follower.Wait(10s), 0);
  // The whole text is compared, so the notice must appear once only, however often the folder is
  // looked for while it is missing.
  EXPECT_EQ(follower.Errors(),
            "qvhub: the log folder " + logs + "/ does not exist yet; waiting for it\n");
}

}  // namespace
