// A server host on a replicated PostgreSQL that the test makes (a primary and a synchronous hot
// standby, pg_basebackup -R), reached through a libpq multi-host URI with
// target_session_attrs=read-write, while stations register and leave all the time. The primary
// stops (or is killed) and the standby is promoted. Every registration is answered, every record
// reaches the owner once, every device mark reaches the new primary, the station's other work
// never stalls, and `qvhub status` and `qvhub db check` name the server in use, never the
// password. The test prints the failover's figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/faults/station_churn.h"
#include "tests/support/pg_test_servers.h"
#include "tests/support/test_net.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;
using qvtest::PgTestServer;

constexpr int kChurningStations = 6;

struct FailoverCase {
  const char* name;
  const char* action;  // what pg_cluster.sh does to the primary
  const char* told;    // for the figures
};

void PrintTo(const FailoverCase& failover, std::ostream* out) {
  *out << failover.name;
}

const FailoverCase kFailoverCases[] = {
    {"PrimaryStopped", "stop", "primary stopped"},
    {"PrimaryKilled", "kill", "primary killed"},
};

// The "database" object of `qvhub status --json`'s station event.
std::optional<json> StatusDatabase(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const json event = json::parse(output.substr(start, end - start), nullptr, false);
    if (event.is_object() && event.value("event", "") == "station" && event.contains("database")) {
      return event.at("database");
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

class DatabaseFailover : public ::testing::TestWithParam<FailoverCase> {
 protected:
  void SetUp() override {
    for (const auto& [server, start] :
         {std::pair{&primary_, std::function<PgTestServer::Outcome()>(
                                   [this] { return primary_.StartServer(true); })},
          {&standby_, [this] { return standby_.StartStandbyOf(primary_); }}}) {
      switch (start()) {
        case PgTestServer::Outcome::kStarted:
          break;
        case PgTestServer::Outcome::kMissing:
          GTEST_SKIP() << server->why();
        case PgTestServer::Outcome::kFailed:
          FAIL() << server->why();
      }
    }
    uri_ = "postgresql://qvtest:" + primary_.password() +
           "@127.0.0.1:" + std::to_string(primary_.port()) +
           ",127.0.0.1:" + std::to_string(standby_.port()) +
           "/qvtest?target_session_attrs=read-write";
  }

  // The server the running station's status names as its database's.
  std::string StatusServer() {
    const qvtest::ProgramOutcome status =
        RunQvhubBeside(server_, {"status", "--json", "--home", home_.path()});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ((status.out + status.err).find(primary_.password()), std::string::npos)
        << "the status shows the password";
    const std::optional<json> database = StatusDatabase(status.out);
    if (!database) {
      ADD_FAILURE() << "no database in the status: " << status.out;
      return "";
    }
    EXPECT_EQ(database->value("backend", ""), "postgresql");
    return database->value("server", "");
  }

  PgTestServer primary_;
  PgTestServer standby_;
  std::string uri_;
  HostHome home_;
  Host server_;
};

TEST_P(DatabaseFailover, EveryStationIsAnsweredAndEveryMarkReachesThePromotedStandby) {
  const FailoverCase& failover = GetParam();
  const std::string serverIp = qvtest::Ip("127.70.20.1");
  const std::string primaryServer = "127.0.0.1:" + std::to_string(primary_.port());
  const std::string standbyServer = "127.0.0.1:" + std::to_string(standby_.port());

  ASSERT_TRUE(Admin({"config", "pacing", "--profile", "fast", "--home", home_.path()}));
  ChurnStations stations;
  ASSERT_TRUE(AddChurnStations(home_, uri_, "127.70.20.", kChurningStations, &stations));
  ASSERT_TRUE(StartServer(server_, home_, serverIp, uri_));
  StationChurn churn(serverIp, stations.steady, stations.churning);
  churn.Start();
  ReadFor(server_, 1500ms);
  EXPECT_EQ(StatusServer(), primaryServer);

  // The primary goes; for a while no server takes writes.
  const std::int64_t failedMs = NowMs();
  ASSERT_TRUE(WhileReading(server_, [&] { return primary_.Act(failover.action); }))
      << primary_.why();
  ReadFor(server_, 1500ms);

  // The standby becomes the primary; when does it show the first mark made since?
  std::int64_t promotedMs = 0;
  const std::int64_t firstMarkMs = WhileReading(server_, [&]() -> std::int64_t {
    if (!standby_.Act("promote")) return -2;
    promotedMs = NowMs();
    const auto before = DeviceFlags(standby_.uri());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (DeviceFlags(standby_.uri()) != before) return NowMs();
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  });
  ASSERT_NE(firstMarkMs, -2) << standby_.why();
  EXPECT_GT(firstMarkMs, 0) << "the new primary showed no mark within 30 s";
  ReadFor(server_, 2000ms);
  EXPECT_EQ(StatusServer(), standbyServer);
  const qvtest::ProgramOutcome check =
      RunQvhubBeside(server_, {"db", "check", "--db", uri_, "--home", home_.path()});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("server\t" + standbyServer + "\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("access\tread-write\n"), std::string::npos) << check.out;
  EXPECT_EQ((check.out + check.err).find(primary_.password()), std::string::npos);

  // Every station but the steady one has left: each device's last mark must be on the new
  // primary, the steady station's enabled and every other one's not.
  const Deliveries deliveries = ExpectEveryMarkAndRecord(server_, churn, stations, standby_.uri());
  // A station that waited for its database would show a gap as long as the time without one.
  EXPECT_LT(deliveries.longestSteadyGapSeconds,
            static_cast<double>(promotedMs - failedMs) / 1000.0);

  for (const json& event : server_.events())
    EXPECT_EQ(event.dump().find(primary_.password()), std::string::npos) << event.dump();
  const MarkEvents marks = CountMarkEvents(server_, failedMs, promotedMs);
  const std::size_t registeredWhileAway = marks.registeredBetween;
  const std::int64_t lastRetriedMarkMs = std::max(marks.lastWrittenMs, promotedMs);
  const std::size_t marksRetried = marks.retried;
  EXPECT_GT(registeredWhileAway, 0u) << "no station registered while the database was away";
  EXPECT_EQ(marks.givenUp, 0u);
  std::printf(
      "failover figures (%s, then the standby promoted): no primary for %.2f s; promotion to the "
      "first mark on the new primary %.3f s, to the last mark that waited %.3f s (%zu marks "
      "waited); registrations answered %d of %d (%zu while no primary took writes); records %zu "
      "sent, %zu lost, %zu delivered twice; longest gap between the steady station's owner "
      "events %.3f s\n",
      failover.told, static_cast<double>(promotedMs - failedMs) / 1000.0,
      static_cast<double>(firstMarkMs - promotedMs) / 1000.0,
      static_cast<double>(lastRetriedMarkMs - promotedMs) / 1000.0, marksRetried, churn.answered(),
      churn.registrations(), registeredWhileAway, deliveries.sent, deliveries.lost,
      deliveries.duplicated, deliveries.longestSteadyGapSeconds);
  EXPECT_EQ(server_.Quit(), 0) << server_.Errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseFailover, ::testing::ValuesIn(kFailoverCases),
                         [](const ::testing::TestParamInfo<FailoverCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faulttest
