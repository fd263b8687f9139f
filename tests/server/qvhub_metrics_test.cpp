// A station's metrics end to end: a qvhub server and a qvhub client station with --metrics, a
// station written here, the traffic known; the text read from /metrics and from qvhub ctl
// metrics is parsed by the reference Prometheus parser (tests/server/metrics_samples.py) and
// every counter checked against what was sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include "tests/server/host_process.h"
#include "tests/server/http_peer.h"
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

// The resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A client of the station's HTTP listener that sends what it is given and reads nothing.
class HttpClient {
 public:
  HttpClient(const std::string& address, int port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return connected_; }
  // Whether the server closed the connection within the time (what it sent is skipped).
  bool WaitClosed(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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
  EXPECT_EQ(Value(clientSamples, "qvhub_links_paused{role=client}"), 0);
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

// The listener of a running station is no more shared than any other: a second station given
// the same ADDR:PORT ends as the documentation says, and the scrapes keep reaching the first.
TEST(QvhubMetrics, ASecondStationCannotShareARunningStationsMetricsPort) {
  const std::string metricsAt = Ip("127.61.19.3") + ":9464";
  qvtest::TempHome first;
  qvtest::StoreLocalIP(Ip("127.61.19.1"));
  HostProcess running;
  ASSERT_TRUE(running.Start({"server", "--json", "--home", first.path(), "--metrics", metricsAt}));
  ASSERT_TRUE(running.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  qvtest::TempHome second;  // the registry store of the home made last
  qvtest::StoreLocalIP(Ip("127.61.19.2"));
  const auto [status, errors] =
      servertest::RunHost({"server", "--service", "--home", second.path(), "--metrics", metricsAt});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors,
            "qvhub: cannot serve the metrics on " + metricsAt + ": Address already in use\n");
  const std::string started = "qvhub_start_time_seconds ";
  std::set<std::string> starts;
  for (int i = 0; i < 6; ++i) {
    const auto scraped = servertest::HttpGet(Ip("127.61.19.3"), 9464, "/metrics", 5s);
    ASSERT_TRUE(scraped);
    const std::size_t at = scraped->body.find("\n" + started);
    ASSERT_NE(at, std::string::npos) << scraped->body;
    starts.insert(scraped->body.substr(at, scraped->body.find('\n', at + 1) - at));
  }
  EXPECT_EQ(starts.size(), 1u) << "the scrapes reached two stations";
  ASSERT_TRUE(running.WriteLine("quit"));
  EXPECT_EQ(running.Wait(10s), 0);
}

// A station serving its metrics on a loopback address of the test's own, for the tests of what
// other clients of the listener may do.
class MetricsListener {
 public:
  static constexpr int kPort = 9464;
  explicit MetricsListener(const std::string& logical) : ip_(Ip(logical)) {
    qvtest::StoreLocalIP(ip_);
    EXPECT_TRUE(host_.Start({"server", "--json", "--home", home_.path(), "--metrics",
                             ip_ + ":" + std::to_string(kPort)}));
    EXPECT_TRUE(host_.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
    EXPECT_TRUE(servertest::HttpGet(ip_, kPort, "/metrics", 5s));
  }
  const std::string& ip() const { return ip_; }
  HostProcess& host() { return host_; }
  bool Quit() { return host_.WriteLine("quit") && host_.Wait(10s) == 0; }

 private:
  qvtest::TempHome home_;
  std::string ip_;
  HostProcess host_;
};

// A scrape is prompt whatever other clients of the listener do: silent ones (half a request,
// then nothing) and slow ones (2 bytes a second) take no scraper's turn, and the silent ones are
// ended by the listener's time-out.
TEST(QvhubMetrics, ScrapesStayPromptBesideSilentAndSlowClients) {
  MetricsListener listener("127.61.16.1");
  const std::string& ip = listener.ip();
  std::vector<servertest::HttpPeer> silent(10);
  for (servertest::HttpPeer& peer : silent) {
    ASSERT_TRUE(peer.Connect(ip, MetricsListener::kPort));
    ASSERT_TRUE(peer.Send("GET /metrics HTTP/1.1\r\nHost: x"));
  }
  std::atomic<bool> trickling{true};
  std::vector<std::jthread> slow;
  // Whatever ends the test, the slow clients stop first and are joined.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stopTrickling(
      &trickling, [](std::atomic<bool>* flag) { *flag = false; });
  for (int i = 0; i < 3; ++i) {
    slow.emplace_back([&] {
      servertest::HttpPeer peer;
      if (!peer.Connect(ip, MetricsListener::kPort)) return;
      const std::string request =
          "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
      for (std::size_t at = 0; trickling && at < request.size(); at += 2) {
        if (!peer.Send(request.substr(at, 2))) return;
        std::this_thread::sleep_for(1s);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto scraped = servertest::HttpGet(ip, MetricsListener::kPort, "/metrics", 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(scraped) << "no answer within 10 s";
    EXPECT_EQ(scraped->status, 200);
    EXPECT_LT(took, 1500ms) << "a scrape took " << std::chrono::duration<double>(took).count()
                            << " s";
  }
  for (servertest::HttpPeer& peer : silent)
    EXPECT_TRUE(peer.Closed(15s)) << "a silent client was kept";
  EXPECT_TRUE(listener.Quit());
}

// A request is bounded: a flood of header lines and a request line of a MiB are refused with
// their status, and stored nowhere.
TEST(QvhubMetrics, AnOverlargeRequestIsRefusedAndNotStored) {
  MetricsListener listener("127.61.17.1");
  const std::string& ip = listener.ip();
  const long before = ResidentKiB(listener.host().pid());
  servertest::HttpPeer flood;
  ASSERT_TRUE(flood.Connect(ip, MetricsListener::kPort));
  std::string headers = "GET /metrics HTTP/1.1\r\n";
  for (int i = 0; i < 10000; ++i)
    headers += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  flood.Send(headers + "\r\n");  // the listener may close before it has taken it all
  const auto floodAnswer = flood.Answer(10s);
  ASSERT_TRUE(floodAnswer);
  EXPECT_EQ(floodAnswer->status, 431) << floodAnswer->head;
  servertest::HttpPeer longLine;
  ASSERT_TRUE(longLine.Connect(ip, MetricsListener::kPort));
  longLine.Send("GET /" + std::string(1 << 20, 'l') + " HTTP/1.1\r\n\r\n");
  const auto lineAnswer = longLine.Answer(10s);
  ASSERT_TRUE(lineAnswer);
  EXPECT_EQ(lineAnswer->status, 414) << lineAnswer->head;
  const long after = ResidentKiB(listener.host().pid());
  EXPECT_LT(after - before, 8 * 1024)
      << "the requests grew the station from " << before << " KiB to " << after << " KiB";
  EXPECT_TRUE(listener.Quit());
}

// Requests begun and not finished do not hold the station's orderly stop.
TEST(QvhubMetrics, UnfinishedRequestsDoNotDelayTheStop) {
  MetricsListener listener("127.61.18.1");
  std::vector<servertest::HttpPeer> unfinished(2);
  for (servertest::HttpPeer& peer : unfinished) {
    ASSERT_TRUE(peer.Connect(listener.ip(), MetricsListener::kPort));
    ASSERT_TRUE(peer.Send("GET /metr"));
  }
  std::this_thread::sleep_for(200ms);
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(listener.host().pid(), SIGTERM), 0);
  EXPECT_EQ(listener.host().Wait(10s), 0);
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LE(took, 600ms) << "the stop took " << std::chrono::duration<double>(took).count() << " s";
}

TEST(QvhubMetrics, TheStopWaitsForNoHttpClient) {
  qvtest::TempHome home;
  const std::string address = Ip("127.61.13.1");
  qvtest::StoreLocalIP(Ip("127.61.13.2"));
  HostProcess server;
  ASSERT_TRUE(server.Start(
      {"server", "--json", "--service", "--home", home.path(), "--http", address + ":8080"}));
  ASSERT_TRUE(server.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  // Half requests, a silent connection, streams, and a client that asks and never reads.
  const std::string head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const std::string& bytes :
       {std::string("GET /metrics HTTP/1.1\r\nHo"), std::string("G"), std::string(), head, head,
        std::string("GET /api/links HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")}) {
    clients.push_back(std::make_unique<HttpClient>(address, 8080, bytes));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(2s), 0) << server.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 600ms);
  for (auto& client : clients)
    EXPECT_TRUE(client->WaitClosed(1s));
}

TEST(QvhubMetrics, ASecondStationCannotShareTheHttpPortOfARunningOne) {
  struct Case {
    const char* option;
    const char* what;
  };
  for (const Case& c : {Case{"--metrics", "the metrics"}, Case{"--http", "the console"}}) {
    const std::string place = Ip(std::string("127.61.12.1 ") + c.option) + ":9464";
    qvtest::TempHome firstHome;
    qvtest::StoreLocalIP(Ip(std::string("127.61.12.2 ") + c.option));
    HostProcess first;
    ASSERT_TRUE(first.Start({"server", "--json", "--home", firstHome.path(), c.option, place}));
    ASSERT_TRUE(first.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s)) << c.option;
    qvtest::TempHome secondHome;
    qvtest::StoreLocalIP(Ip(std::string("127.61.12.3 ") + c.option));
    const auto [status, errors] =
        servertest::RunHost({"server", "--service", "--home", secondHome.path(), c.option, place});
    EXPECT_EQ(status, 1) << c.option;
    EXPECT_EQ(errors, std::string("qvhub: cannot serve ") + c.what + " on " + place +
                          ": Address already in use\n")
        << c.option;
    // The first still serves, alone: its start time is the only one a scrape sees.
    const json scraped = Scraped("http://" + place + "/metrics");
    EXPECT_EQ(Value(scraped, "qvhub_role{}"), 1) << c.option;
    ASSERT_TRUE(first.WriteLine("quit"));
    EXPECT_EQ(first.Wait(10s), 0);
  }
}

}  // namespace
