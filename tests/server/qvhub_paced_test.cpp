// A paced call of a qvhub server station over a network of 50 stations at the described pacing
// (400 ms after each: 20 s): a broadcast, and a probe. While it runs the station goes on with its
// other work: a station's record is read and handed to the owner, status and the metrics are
// answered, and a command of another client waits for the call's end; the call keeps its pacing,
// its order and its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/server/host_process.h"
#include "tests/server/http_peer.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::Ip;
using servertest::HostProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 50;
constexpr int kMetricsPort = 9467;
constexpr auto kPause = 400ms;

struct PacedCase {
  const char* name;
  const char* command;  // as qvhub ctl is given it
  int received;         // the code every station receives
  json value;           // the call's result
  const char* block;    // the test's logical addresses: BLOCK.1 the server, BLOCK.2 the stations
};

void PrintTo(const PacedCase& paced, std::ostream* out) {
  *out << paced.name;
}

class QvhubPaced : public ::testing::TestWithParam<PacedCase> {};

// The value of one sample of a metrics text, or -1.
double Sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The answer of a command through qvhub ctl --json, and how long it took.
std::optional<json> Ask(const qvtest::TempHome& home, const std::string& command,
                        const std::string& answer, Clock::duration* took) {
  const auto start = Clock::now();
  HostProcess ctl;
  if (!ctl.Start({"ctl", "--json", "--home", home.path(), command})) return std::nullopt;
  std::optional<json> event = ctl.NextEvent(answer, 30s);
  *took = Clock::now() - start;
  EXPECT_EQ(ctl.Wait(30s), 0) << ctl.Errors();
  return event;
}

TEST_P(QvhubPaced, TheStationWorksOnWhileAPacedCallGoesOverFiftyStations) {
  const PacedCase& paced = GetParam();
  qvtest::TempHome home;
  const std::string block = paced.block;
  const std::string serverIp = Ip(block + ".1"), stationIp = Ip(block + ".2");
  qvtest::StoreLocalIP(serverIp);
  HostProcess server;
  ASSERT_TRUE(server.Start({"server", "--json", "--home", home.path(), "--metrics",
                            serverIp + ":" + std::to_string(kMetricsPort)}));
  ASSERT_TRUE(server.NextEvent("status", 10s));
  std::vector<qvtest::RawPeer> stations(kStations);
  for (qvtest::RawPeer& station : stations)
    ASSERT_TRUE(station.Connect(stationIp, serverIp));
  Clock::duration took{};
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        const auto report = Ask(home, "status", "station", &took);
        return report && report->at("counts").at("stationsLinked") == kStations;
      },
      10s));

  // Every station takes what the call sends it, and notes when.
  std::vector<Clock::time_point> arrived(kStations);
  std::vector<int> codes(kStations, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStations; ++i) {
    readers.emplace_back([&, i] {
      const auto record = stations[static_cast<std::size_t>(i)].ReceiveRecord(60s);
      arrived[static_cast<std::size_t>(i)] = Clock::now();
      if (record) codes[static_cast<std::size_t>(i)] = record->nCmd;
    });
  }
  HostProcess caller;
  const auto called = Clock::now();
  // A time-out far below the call's 20 s: the call is waited for while the station answers.
  ASSERT_TRUE(
      caller.Start({"ctl", "--json", "--timeout", "2", "--home", home.path(), paced.command}));
  std::this_thread::sleep_for(1500ms);

  // Status is answered at once, not when the call ends.
  const auto report = Ask(home, "status", "station", &took);
  ASSERT_TRUE(report);
  EXPECT_LT(took, 3s) << "status took " << std::chrono::duration<double>(took).count() << " s";
  // A station's record is read and handed to the owner while the call runs.
  const GUID talker = qvtest::GuidOf("5e5e5e5e-1234-4321-abcd-0123456789ab");
  ASSERT_TRUE(stations.back().SendRecord(qvtest::MakeRecord(5, talker)));
  const auto owner = server.NextEvent(
      [](const json& e) {
        return e.value("event", "") == "owner" && e.contains("record") &&
               e["record"].value("nCmd", 0) == 5;
      },
      5s);
  const auto ownerAt = Clock::now();
  EXPECT_TRUE(owner) << "the record did not reach the owner during the call";
  // The metrics are rendered afresh, the record counted.
  const auto scraped = servertest::HttpGet(serverIp, kMetricsPort, "/metrics", 3s);
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(Sample(scraped->body, R"(qvhub_records_total{role="server",direction="in"})"), 1)
      << scraped->body;
  // Another client's command waits for the call.
  HostProcess later;
  ASSERT_TRUE(later.Start({"ctl", "--json", "--home", home.path(),
                           R"(send {"nCmd":7,"guidDevice":")" + GuidToString(talker) + R"("})"}));

  const auto result = caller.NextEvent("result", 60s);
  const auto resultAt = Clock::now();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("value"), paced.value);
  EXPECT_EQ(caller.Wait(10s), 0) << caller.Errors();
  const auto laterResult = later.NextEvent("result", 10s);
  ASSERT_TRUE(laterResult);
  EXPECT_EQ(laterResult->at("value"), 0);  // no station registered as the talker
  EXPECT_EQ(later.Wait(10s), 0) << later.Errors();
  for (std::thread& reader : readers)
    reader.join();

  // The call's pacing, order and result are the described ones.
  EXPECT_GE(resultAt - called, (kStations - 1) * kPause);
  EXPECT_LT(ownerAt, resultAt - 10s) << "the record came late in the call";
  for (int i = 0; i < kStations; ++i) {
    EXPECT_EQ(codes[static_cast<std::size_t>(i)], paced.received) << "station " << i;
    if (i > 0) {
      EXPECT_GT(arrived[static_cast<std::size_t>(i)] - arrived[static_cast<std::size_t>(i - 1)],
                kPause / 2)
          << "station " << i << " out of its turn";
    }
  }
  EXPECT_GE(arrived.back() - arrived.front(), (kStations - 1) * kPause);

  ASSERT_TRUE(server.WriteLine("quit"));
  EXPECT_EQ(server.Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, QvhubPaced,
    ::testing::Values(PacedCase{"broadcast", R"(broadcast {"nCmd":28})", 28, 1, "127.62.1"},
                      PacedCase{"probe", "probe", 3, nullptr, "127.62.2"}),
    [](const ::testing::TestParamInfo<PacedCase>& info) { return std::string(info.param.name); });

}  // namespace
