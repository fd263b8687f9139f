// A server host whose device database is reached through a PgBouncer in transaction mode (made
// by the test in front of a PostgreSQL server of its own), while stations register and leave all
// the time: PgBouncer restarts (stopped, or killed, and started again). Every registration is
// answered, every record reaches the owner once, every device's last mark reaches the database,
// and the station's other work never stalls. The test prints the restart's figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/faults/fault_rig.h"
#include "tests/faults/station_churn.h"
#include "tests/support/pg_test_servers.h"
#include "tests/support/test_net.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using qvtest::PgTestServer;

constexpr int kChurningStations = 6;

struct RestartCase {
  const char* name;
  const char* action;  // what pg_cluster.sh does to PgBouncer before it starts it again
  const char* told;
};

void PrintTo(const RestartCase& restart, std::ostream* out) {
  *out << restart.name;
}

const RestartCase kRestartCases[] = {
    {"Stopped", "stop", "stopped"},
    {"Killed", "kill", "killed"},
};

class PoolerRestart : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override {
    for (const auto& [server, start] :
         {std::pair{&database_, std::function<PgTestServer::Outcome()>(
                                    [this] { return database_.StartServer(); })},
          {&bouncer_, [this] { return bouncer_.StartBouncerFor(database_.uriFile()); }}}) {
      switch (start()) {
        case PgTestServer::Outcome::kStarted:
          break;
        case PgTestServer::Outcome::kMissing:
          GTEST_SKIP() << server->why();
        case PgTestServer::Outcome::kFailed:
          FAIL() << server->why();
      }
    }
  }

  PgTestServer database_;
  PgTestServer bouncer_;
  HostHome home_;
  Host server_;
};

TEST_P(PoolerRestart, EveryStationIsAnsweredAndEveryMarkReachesTheDatabase) {
  const RestartCase& restart = GetParam();
  const std::string serverIp = qvtest::Ip("127.70.21.1");
  const std::string uri = bouncer_.uri();

  ASSERT_TRUE(Admin({"config", "pacing", "--profile", "fast", "--home", home_.path()}));
  ChurnStations stations;
  ASSERT_TRUE(AddChurnStations(home_, uri, "127.70.21.", kChurningStations, &stations));
  ASSERT_TRUE(StartServer(server_, home_, serverIp, uri));
  StationChurn churn(serverIp, stations.steady, stations.churning);
  churn.Start();
  ReadFor(server_, 1500ms);

  const std::int64_t downMs = NowMs();
  ASSERT_TRUE(WhileReading(server_, [&] { return bouncer_.Act(restart.action); }))
      << bouncer_.why();
  ReadFor(server_, 1500ms);
  ASSERT_TRUE(WhileReading(server_, [&] { return bouncer_.Act("start"); })) << bouncer_.why();
  const std::int64_t upMs = NowMs();
  ReadFor(server_, 2000ms);

  const qvtest::ProgramOutcome status = RunQvhubBeside(server_, {"status", "--home", home_.path()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("on 127.0.0.1:" + std::to_string(bouncer_.port()) + " as qvtest"),
            std::string::npos)
      << status.out;
  EXPECT_EQ((status.out + status.err).find(bouncer_.password()), std::string::npos);

  const Deliveries deliveries = ExpectEveryMarkAndRecord(server_, churn, stations, database_.uri());
  // A station that waited for its database would show a gap as long as PgBouncer was away.
  EXPECT_LT(deliveries.longestSteadyGapSeconds, static_cast<double>(upMs - downMs) / 1000.0);
  const MarkEvents marks = CountMarkEvents(server_, downMs, upMs);
  EXPECT_GT(marks.registeredBetween, 0u) << "no station registered while PgBouncer was away";
  EXPECT_EQ(marks.givenUp, 0u);
  std::printf(
      "pooler figures (PgBouncer in transaction mode %s, started again %.2f s later): the last "
      "mark that waited written %.3f s after the start (%zu marks waited); registrations "
      "answered %d of %d (%zu while PgBouncer was away); records %zu sent, %zu lost, %zu "
      "delivered twice; longest gap between the steady station's owner events %.3f s\n",
      restart.told, static_cast<double>(upMs - downMs) / 1000.0,
      static_cast<double>(std::max(marks.lastWrittenMs, upMs) - upMs) / 1000.0, marks.retried,
      churn.answered(), churn.registrations(), marks.registeredBetween, deliveries.sent,
      deliveries.lost, deliveries.duplicated, deliveries.longestSteadyGapSeconds);
  EXPECT_EQ(server_.Quit(), 0) << server_.Errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolerRestart, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faulttest
