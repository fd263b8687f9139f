// A station's metrics end to end: a qvhub server and a qvhub client station with --metrics, a
// station written here, the traffic known; the text read from /metrics and from qvhub ctl
// metrics is parsed by the reference Prometheus parser (tests/server/metrics_samples.py) and
// every counter checked against what was sent.
#include <gtest/gtest.h>

#include <cstdio>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::Ip;
using servertest::HostProcess;
using namespace std::chrono_literals;

bool IsStatus(const json& e, int linkStatus) {
  return e.value("event", "") == "status" && e.value("linkStatus", -1) == linkStatus;
}

// The standard output of a shell command line.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The samples of a metrics text as the parser read them ("name{label=value,...}": value).
json Parsed(const std::string& source) {
  const std::string parser = std::string(QV_SYSTEM_PYTHON) + " " + QV_METRICS_SAMPLES_SCRIPT;
  const json samples = json::parse(Output(source + " | " + parser), nullptr, false);
  EXPECT_TRUE(samples.is_object()) << "the metrics of '" << source << "' could not be parsed";
  return samples.is_object() ? samples : json::object();
}

json Scraped(const std::string& url) {
  const json samples = json::parse(
      Output(std::string(QV_SYSTEM_PYTHON) + " " + QV_METRICS_SAMPLES_SCRIPT + " " + url), nullptr,
      false);
  EXPECT_TRUE(samples.is_object()) << url << " could not be scraped";
  return samples.is_object() ? samples : json::object();
}

double Value(const json& samples, const std::string& series) {
  const auto found = samples.find(series);
  return found == samples.end() ? -1 : found->get<double>();
}

TEST(QvhubMetrics, CountTheTrafficThatWasSentAsAPrometheusParserReadsThem) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.61.10.1"), backupIp = Ip("127.61.10.2");
  const std::string clientIp = Ip("127.61.10.3"), stationIp = Ip("127.61.10.4");
  qvtest::StoreLocalIP(serverIp);
  qvtest::StoreClientSet(1, serverIp, backupIp, clientIp, "Client 11");
  const DBsSetNode db = qvtest::SqliteNode(home.path() + "/devices.db");
  const GUID stationId = qv::NewGuid(), clientId = qv::NewGuid();
  qvtest::AddDevice(db, stationId, "Studio 10");
  qvtest::AddDevice(db, clientId, "Client 11");
  qvtest::RawServer backup(backupIp);
  ASSERT_TRUE(backup.ok());

  HostProcess server;
  ASSERT_TRUE(
      server.Start({"server", "--json", "--home", home.path(), "--metrics", serverIp + ":9464"}));
  ASSERT_TRUE(server.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  // A station registers, sends five commands, two records that name no station and half a
  // record; the server sends it two commands.
  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(stationIp, serverIp));
  ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(1, stationId)));
  ASSERT_TRUE(station.ReceiveRecord(10s));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(5, stationId)));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(5)));
  const std::vector<std::uint8_t> half(kMessageSize / 2, 0x22);
  ASSERT_TRUE(station.SendBytes(half.data(), half.size()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        server.WriteLine(R"(send {"nCmd":7,"guidDevice":")" + GuidToString(stationId) + R"("})"));
    ASSERT_TRUE(server.NextEvent("result", 10s));
    ASSERT_TRUE(station.ReceiveRecord(10s));
  }

  // A client station links to it, and to a backup server that never answers.
  HostProcess client;
  ASSERT_TRUE(client.Start(
      {"client", "--set", "1", "--json", "--home", home.path(), "--metrics", clientIp + ":9465"}));
  ASSERT_TRUE(client.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  auto backupEnd = backup.Accept(5s);
  ASSERT_TRUE(backupEnd);
  ASSERT_TRUE(backupEnd->ReceiveRecord(5s));
  ASSERT_TRUE(client.NextEvent("owner", 10s));  // the server's answer to its announcement
  // Its send names the station itself, so the server takes it.
  ASSERT_TRUE(client.WriteLine(R"(send {"nCmd":12})"));
  EXPECT_EQ(client.NextEvent("result", 10s),
            (json{{"event", "result"}, {"command", "send"}, {"value", 1}}));
  const auto fromClient = server.NextEvent(
      [](const json& e) {
        return e.value("event", "") == "owner" && e.contains("record") &&
               e["record"].value("nCmd", 0) == 12;
      },
      20s);
  ASSERT_TRUE(fromClient);
  EXPECT_EQ(fromClient->at("record").at("guidDevice"), GuidToString(clientId));
  ASSERT_TRUE(server.WriteLine("probe"));
  ASSERT_TRUE(server.NextEvent("result", 10s));
  ASSERT_TRUE(station.ReceiveRecord(10s));
  ASSERT_TRUE(client.NextEvent("owner", 10s));  // the probe, handed to the client's owner

  const json viaHttp = Scraped("http://" + serverIp + ":9464/metrics");
  EXPECT_EQ(viaHttp.value("content_type", ""), "text/plain; version=0.0.4; charset=utf-8");
  const json viaCtl = Parsed(std::string(QVHUB_PATH) + " ctl --home " + home.path() + " metrics");
  for (const json* samples : {&viaHttp, &viaCtl}) {
    const json& s = *samples;
    SCOPED_TRACE(samples == &viaHttp ? "/metrics" : "qvhub ctl metrics");
    EXPECT_EQ(s.at("families").value("qvhub_records", ""), "counter");
    // In: the station's registration, five commands, two unnamed records, and the client's
    // announcement and command; out: two answers, two commands, two probes.
    EXPECT_EQ(Value(s, "qvhub_records_total{direction=in,role=server}"), 10);
    EXPECT_EQ(Value(s, "qvhub_bytes_total{direction=in,role=server}"),
              10 * kMessageSize + half.size());
    EXPECT_EQ(Value(s, "qvhub_records_total{direction=out,role=server}"), 6);
    EXPECT_EQ(Value(s, "qvhub_bytes_total{direction=out,role=server}"), 6 * kMessageSize);
    EXPECT_EQ(Value(s, "qvhub_records_dropped_total{reason=no_station_identity}"), 2);
    EXPECT_EQ(Value(s, "qvhub_registrations_total{outcome=answered}"), 2);
    EXPECT_EQ(Value(s, "qvhub_stations_accepted_total{}"), 2);
    EXPECT_EQ(Value(s, "qvhub_links{role=server,state=registered}"), 2);
    EXPECT_EQ(Value(s, "qvhub_links{role=server,state=unregistered}"), 0);
    // A line in testrecevie.log per named record, one in test.log per command sent.
    EXPECT_EQ(Value(s, "qvhub_trace_lines_total{outcome=written}"), 10);
    EXPECT_EQ(Value(s, "qvhub_trace_lines_total{outcome=lost}"), 0);
    EXPECT_EQ(Value(s, "qvhub_probe_deaths_total{}"), 0);
    EXPECT_EQ(Value(s, "qvhub_send_failures_total{role=server}"), 0);
    EXPECT_EQ(Value(s, "qvhub_link_status{}"), 3);
    EXPECT_EQ(Value(s, "qvhub_link_up{link=listening}"), 1);
    EXPECT_EQ(Value(s, "qvhub_role{}"), 1);
    EXPECT_EQ(Value(s, "qvhub_control_connections_total{outcome=refused}"), 0);
    EXPECT_EQ(Value(s, "qvhub_queue_depth{role=server}"), 0);
    // A server exports no client series: no "client links down" to alert on.
    for (const char* series :
         {"qvhub_links{role=client,state=down}", "qvhub_links{role=client,state=up}",
          "qvhub_link_up{link=main}", "qvhub_link_up{link=backup}", "qvhub_failovers_total{}",
          "qvhub_records_total{direction=in,role=client}", "qvhub_queue_depth{role=client}",
          "qvhub_send_failures_total{role=client}"}) {
      EXPECT_EQ(Value(s, series), -1) << series << " on a server";
    }
    bool built = false;
    for (const auto& [series, value] : s.items())
      built = built || (series.rfind("qvhub_build_info{", 0) == 0 &&
                        series.find("version=0.1.0") != std::string::npos && value == 1.0);
    EXPECT_TRUE(built) << s.dump();
  }

  const json clientSamples =
      Parsed(std::string(QVHUB_PATH) + " ctl --client 1 --home " + home.path() + " metrics");
  // Out: two announcements and the command; in: the server's answer and its probe.
  EXPECT_EQ(Value(clientSamples, "qvhub_records_total{direction=out,role=client}"), 3);
  EXPECT_EQ(Value(clientSamples, "qvhub_records_total{direction=in,role=client}"), 2);
  EXPECT_EQ(Value(clientSamples, "qvhub_bytes_total{direction=in,role=client}"), 2 * kMessageSize);
  EXPECT_EQ(Value(clientSamples, "qvhub_links{role=client,state=up}"), 2);
  EXPECT_EQ(Value(clientSamples, "qvhub_link_up{link=main}"), 1);
  EXPECT_EQ(Value(clientSamples, "qvhub_failovers_total{}"), 0);
  EXPECT_EQ(Value(clientSamples, "qvhub_role{}"), 0);
  for (const char* series :
       {"qvhub_link_up{link=listening}", "qvhub_links{role=server,state=registered}",
        "qvhub_stations_accepted_total{}", "qvhub_probe_deaths_total{}",
        "qvhub_records_total{direction=in,role=server}", "qvhub_queue_depth{role=server}",
        "qvhub_records_dropped_total{reason=no_station_identity}"}) {
    EXPECT_EQ(Value(clientSamples, series), -1) << series << " on a client";
  }
  // testClientreceive.log: the answer and the probe; testClientSend.log: the command;
  // testClient.log: the probe handed to the owner.
  EXPECT_EQ(Value(clientSamples, "qvhub_trace_lines_total{outcome=written}"), 4);

  ASSERT_TRUE(client.WriteLine("quit"));
  EXPECT_EQ(client.Wait(10s), 0);
  ASSERT_TRUE(server.WriteLine("quit"));
  EXPECT_EQ(server.Wait(10s), 0);
}

TEST(QvhubMetrics, AnAddressThatCannotBeServedEndsTheStationWithTheReason) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.11.1"));
  qvtest::RawServer occupant(Ip("127.61.11.1"), 9464);
  ASSERT_TRUE(occupant.ok());
  const auto [status, errors] = servertest::RunHost(
      {"server", "--service", "--home", home.path(), "--metrics", Ip("127.61.11.1") + ":9464"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "qvhub: cannot serve the metrics on " + Ip("127.61.11.1") +
                        ":9464: Address already in use\n");
}

}  // namespace
