// The Wireshark dissector over a live capture on loopback: a real qvhub server and a raw
// station register, exchange task commands with texts, surrogate pairs and GUIDs, and go
// through a probe; every record on the wire is read back field by field. Capturing needs the
// rights to (root or CAP_NET_RAW for dumpcap): without them the test is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include "apps/qvhub/common/record_json.h"
#include "tests/support/server_status_event.h"
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/tools/child_process.h"
#include "tests/tools/dissected_records.h"
#include "tests/tools/sample_records.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Decides between a skipped and a failed test. The search is case-sensitive and one of the two
// phrases is enough; with any other text in dumpcap's stderr the caller fails.
bool LacksRights(const std::string& dumpcap_errors) {
  return dumpcap_errors.find("permission") != std::string::npos ||
         dumpcap_errors.find("not permitted") != std::string::npos;
}

// The error_code overload does not throw, so a file that dumpcap has not created yet counts as one
// without bytes and can be polled for.
bool HasBytes(const std::string& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return !error && size > 0;
}

// Waits until the file has stopped growing for a while: dumpcap has written what it saw.
void WaitUntilSettled(const std::string& file) {
  // Settled means five readings in a row that equal the one before, 100 ms apart. Sizes of 400,
  // 900, 900, 900, 900, 900, 900 bring still to 0, 0, 1, 2, 3, 4, 5 and end the loop after seven
  // rounds. A file that keeps growing is given up after 100 rounds, about 10 s, without a failure.
  std::uintmax_t last = 0;
  int still = 0;
  for (int i = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    std::error_code ignored;
    const std::uintmax_t size = fs::file_size(file, ignored);
    still = size == last ? still + 1 : 0;
    last = size;
  }
}

// The predicate holds its own copy of the command, because it is called after the argument is
// gone. value() with a default lets events without these keys simply not match.
auto ResultOf(const std::string& command) {
  return [=](const json& e) {
    return e.value("event", "") == "result" && e.value("command", "") == command;
  };
}

TEST(WiresharkDissector, ShowsEveryFieldOfALiveCaptureOfQvhub) {
  const fs::path scratch =
      fs::temp_directory_path() / ("qv-dissector-live-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const std::string capture = (scratch / "live.pcapng").string();
  const std::string server_ip = qvtest::Ip("127.61.0.1");
  const std::string station_ip = qvtest::Ip("127.61.0.2");

  toolstest::ChildProcess dumpcap;
  std::string error;
  ASSERT_TRUE(dumpcap.Start(
      {"dumpcap", "-q", "-i", "lo", "-f", "tcp port 5000 and host " + server_ip, "-w", capture},
      scratch.string(), (scratch / "dumpcap.out").string(), (scratch / "dumpcap.err").string(),
      &error))
      << error;
  // dumpcap writes the file's header once the filter is on the interface.
  for (int i = 0; i < 1000 && dumpcap.Running() && !HasBytes(capture); ++i)
    std::this_thread::sleep_for(10ms);
  if (!dumpcap.Running()) {
    const std::string errors = toolstest::ReadFile((scratch / "dumpcap.err").string());
    fs::remove_all(scratch);
    if (LacksRights(errors)) GTEST_SKIP() << "no rights to capture on lo: " << errors;
    FAIL() << "dumpcap ended: " << errors;
  }
  ASSERT_TRUE(HasBytes(capture)) << "dumpcap did not start its capture within 10 s";

  qvtest::TempHome home;
  qvtest::StoreLocalIP(server_ip);
  servertest::HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_EQ(host.NextEvent("status", 10s), qvtest::ServerStatusEvent());

  std::vector<tagQVELCTaskCmdInfo> on_the_wire;
  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(station_ip, server_ip));
  const tagQVELCTaskCmdInfo init =
      qvtest::MakeRecord(CMD_STATION_INIT, toolstest::StudioIdentity());
  ASSERT_TRUE(station.SendRecord(init));
  on_the_wire.push_back(init);
  const auto answer = station.ReceiveRecord(10s);
  ASSERT_EQ(answer, qvtest::MakeRecord(CMD_INIT_ANSWER));
  on_the_wire.push_back(*answer);

  const tagQVELCTaskCmdInfo task = toolstest::FullTaskCommand(5);
  ASSERT_TRUE(host.WriteLine("send " + RecordToJson(task).dump()));
  EXPECT_EQ(station.ReceiveRecord(10s), task);
  on_the_wire.push_back(task);
  const auto sent = host.NextEvent(ResultOf("send"), 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("value"), 1);

  tagQVELCTaskCmdInfo reply = toolstest::FullTaskCommand(6);
  toolstest::SetField(reply.satRecvPara.extraInfo.szText, "done, 𐐷");
  ASSERT_TRUE(station.SendRecord(reply));
  on_the_wire.push_back(reply);
  ASSERT_TRUE(host.NextEvent([](const json& e) { return e.value("msg", 0) == 9035; }, 10s));

  ASSERT_TRUE(host.WriteLine("probe"));
  EXPECT_EQ(station.ReceiveRecord(10s), qvtest::MakeRecord(CMD_TEST_LIVE));
  on_the_wire.push_back(qvtest::MakeRecord(CMD_TEST_LIVE));
  ASSERT_TRUE(host.NextEvent(ResultOf("probe"), 10s));

  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
  station.Close();
  WaitUntilSettled(capture);
  dumpcap.Signal(SIGTERM);
  ASSERT_TRUE(dumpcap.Wait(10s));

  const std::vector<toolstest::DissectedFrame> frames =
      toolstest::Dissect(capture, scratch.string(), &error);
  ASSERT_FALSE(frames.empty()) << error;
  const std::vector<toolstest::RecordFields> records = toolstest::AllRecords(frames);
  ASSERT_EQ(records.size(), on_the_wire.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const toolstest::RecordFields expected =
        toolstest::ExpectedFields(EncodeMessage(on_the_wire[r]));
    for (const std::string& name : toolstest::RecordFieldNames())
      EXPECT_EQ(records[r].at(name), expected.at(name)) << name << " of record " << r;
  }
  fs::remove_all(scratch);
}

}  // namespace
