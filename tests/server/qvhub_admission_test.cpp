// qvhub server and who may speak, end to end: the admission stated in the status event and the
// station answer (open mode with its warning), a refused station told as a refused event with
// its source, identity and reason, counted in the metrics, and named on standard error once per
// source and minute however often it comes back.
#include <gtest/gtest.h>

#include "tests/server/host_process.h"
#include "tests/server/server_rig.h"
#include "tests/support/server_status_event.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::GuidOf;
using qvtest::MakeRecord;
using servertest::HostProcess;
using servertest::RunHost;
using namespace std::chrono_literals;

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(QvhubAdmission, ARefusedStationIsAnEventEachTimeAndALineOnStandardErrorOnceAMinute) {
  qvtest::TempHome home;
  const std::string serverIp = qvtest::Ip("127.20.95.1");
  const std::string stationIp = qvtest::Ip("127.20.95.2");
  qvtest::StoreLocalIP(serverIp);
  ASSERT_EQ(RunHost({"config", "admission", "--mode", "known", "--home", home.path()}).first, 0);
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_EQ(host.NextEvent("status", 10s), qvtest::ServerStatusEvent("known"));

  const GUID stranger = GuidOf("0d0d0d0d-0000-4000-8000-000000000002");
  for (int attempt = 0; attempt < 2; ++attempt) {
    qvtest::RawPeer station;
    ASSERT_TRUE(station.Connect(stationIp, serverIp));
    ASSERT_TRUE(station.SendRecord(MakeRecord(1, stranger)));
    EXPECT_FALSE(station.ReceiveRecord(5s)) << "a refused station gets no answer";
    const auto refused = host.NextEvent("refused", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("addr"), stationIp);
    EXPECT_EQ(refused->at("source").get<std::string>().rfind(stationIp + ":", 0), 0u);
    EXPECT_EQ(refused->at("identity"), "0d0d0d0d-0000-4000-8000-000000000002");
    EXPECT_EQ(refused->at("reason"), "unknown_identity");
  }
  ASSERT_TRUE(host.WriteLine("status"));
  const auto station = host.NextEvent("station", 10s);
  ASSERT_TRUE(station);
  EXPECT_EQ(station->at("admission"), (json{{"mode", "known"}, {"identityInUse", "allow"}}));
  ASSERT_TRUE(host.WriteLine("metrics"));
  const auto metrics = host.NextEvent("metrics", 10s);
  ASSERT_TRUE(metrics);
  const std::string text = metrics->at("text");
  EXPECT_NE(text.find("qvhub_refusals_total{reason=\"unknown_identity\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("qvhub_station_closes_total{reason=\"refused\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("qvhub_admission_mode 1\n"), std::string::npos);
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
  const std::string errors = host.Errors();
  EXPECT_EQ(CountOf(errors, "qvhub: refused a station from " + stationIp), 1u) << errors;
  EXPECT_NE(errors.find("unknown_identity"), std::string::npos) << errors;
}

TEST(QvhubAdmission, StatusSaysThatInOpenModeAnyHostMayRegisterAsAnyStation) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(qvtest::Ip("127.20.96.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path()}));
  const auto status = host.NextLine(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("; admission open (an identity in use: allow); WARNING: "),
            std::string::npos)
      << *status;
  EXPECT_EQ(status->find("; ;"), std::string::npos) << *status;
  EXPECT_NE(status->find("any host that reaches this station's port may register as any station"),
            std::string::npos)
      << *status;
  HostProcess asked;
  ASSERT_TRUE(asked.Start({"status", "--home", home.path()}));
  std::string all;
  while (const auto line = asked.NextLine(10s))
    all += *line + "\n";
  EXPECT_EQ(asked.Wait(10s), 0);
  EXPECT_NE(all.find("\n  admission open (an identity in use: allow); WARNING: admission is open"),
            std::string::npos)
      << all;
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// The network's CA and a certificate made with qvhub tls issue (its name and options given).
void IssueCertificate(const qvtest::TempHome& home, std::vector<std::string> issue) {
  ASSERT_EQ(RunHost({"tls", "ca", "new", "--home", home.path()}).first, 0);
  issue.insert(issue.begin(), {"tls", "issue"});
  issue.insert(issue.end(), {"--home", home.path()});
  ASSERT_EQ(RunHost(issue).first, 0);
}

// "config tls" with the certificate, key and CA that IssueCertificate made for the file name
// stem, then the options and the home.
std::vector<std::string> ConfigTls(const qvtest::TempHome& home, const std::string& stem,
                                   const std::vector<std::string>& options) {
  const std::string tls = home.path() + "/tls/";
  std::vector<std::string> args = {
      "config", "tls",         "--certificate", tls + stem + ".pem", "--key", tls + stem + ".key",
      "--ca",   tls + "ca.pem"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--home", home.path()});
  return args;
}

TEST(QvhubAdmission, ACertificateThatExpiresWithinThirtyDaysIsWarnedAboutInStatusAndMetrics) {
  qvtest::TempHome home;
  const std::string serverIp = qvtest::Ip("127.20.97.1");
  qvtest::StoreLocalIP(serverIp);
  ASSERT_NO_FATAL_FAILURE(IssueCertificate(home, {"server", "--ip", serverIp, "--days", "10"}));
  ASSERT_EQ(RunHost(ConfigTls(home, "server", {"--listen", "on"})).first, 0);
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_TRUE(host.NextEvent("status", 10s));
  ASSERT_TRUE(host.WriteLine("status"));
  const auto station = host.NextEvent("station", 10s);
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->contains("tls")) << station->dump();
  EXPECT_EQ(station->at("tls").at("listening"), true);
  EXPECT_NE(station->at("tls").at("warning").get<std::string>().find("certificate expires in "),
            std::string::npos)
      << station->dump();
  ASSERT_TRUE(host.WriteLine("metrics"));
  const auto metrics = host.NextEvent("metrics", 10s);
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->at("text").get<std::string>().find("qvhub_tls_certificate_expiring 1\n"),
            std::string::npos);
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// Settings with which a server could not listen as they say are refused with the reason.
TEST(QvhubConfigTls, RefusesSettingsUnderWhichAServerCouldNotListen) {
  qvtest::TempHome home;
  ASSERT_NO_FATAL_FAILURE(IssueCertificate(home, {"server", "--ip", "127.0.0.1"}));
  struct Case {
    std::vector<std::string> options;
    bool withFiles;  // the certificate, key and CA given too
    const char* reason;
  };
  const Case cases[] = {
      {{"--listen", "off", "--plain", "off"}, false, "would listen nowhere"},
      {{"--listen", "on"}, false, "--listen on needs --certificate, --key and --ca"},
      {{"--listen", "on", "--port", "5000"}, true, "the TLS port cannot be the plain port 5000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"config", "tls"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--home", home.path()});
    const auto [status, errors] =
        RunHost(c.withFiles ? ConfigTls(home, "server", c.options) : args);
    EXPECT_EQ(status, 2) << c.reason;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
  }
  // TLS alone may take the plain port's number.
  EXPECT_EQ(
      RunHost(ConfigTls(home, "server", {"--listen", "on", "--plain", "off", "--port", "5000"}))
          .first,
      0);
}

// The station's own words name the ports it really listens on: over TLS the TLS port (with the
// plain one while it listens too), and a client on TLS the TLS port of its servers.
struct PortsCase {
  const char* name;
  const char* plain;      // config tls --plain
  const char* listen;     // addresses.listen
  const char* listenTls;  // addresses.listenTls
  const char* readable;   // in qvhub status
};

class QvhubTlsPorts : public testing::TestWithParam<PortsCase> {};

TEST_P(QvhubTlsPorts, StatusNamesThePortsTheServerListensOn) {
  const PortsCase& c = GetParam();
  qvtest::TempHome home;
  const std::string serverIp =
      qvtest::Ip(std::string("127.20.98.") + (c.plain[1] == 'n' ? "1" : "2"));
  qvtest::StoreLocalIP(serverIp);
  ASSERT_NO_FATAL_FAILURE(IssueCertificate(home, {"server", "--ip", serverIp}));
  ASSERT_EQ(RunHost(ConfigTls(home, "server", {"--listen", "on", "--plain", c.plain})).first, 0);
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--home", home.path(), "--json"}));
  ASSERT_TRUE(host.NextEvent("status", 10s));
  ASSERT_TRUE(host.WriteLine("status"));
  const auto station = host.NextEvent("station", 10s);
  ASSERT_TRUE(station);
  const auto subst = [&](std::string text) {
    for (std::size_t at; (at = text.find("IP")) != std::string::npos;)
      text.replace(at, 2, serverIp);
    return text;
  };
  EXPECT_EQ(station->at("addresses").at("listen"), subst(c.listen)) << station->dump();
  EXPECT_EQ(station->at("addresses").at("listenTls"), subst(c.listenTls)) << station->dump();
  HostProcess status;
  ASSERT_TRUE(status.Start({"status", "--home", home.path()}));
  std::string readable;
  while (const auto line = status.NextLine(10s))
    readable += *line + "\n";
  EXPECT_EQ(status.Wait(10s), 0);
  EXPECT_NE(readable.find(subst(c.readable)), std::string::npos) << readable;
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, QvhubTlsPorts,
                         testing::Values(PortsCase{"PlainToo", "on", "IP:5000", "IP:5001",
                                                   "listening on IP:5000 and IP:5001 (TLS)"},
                                         PortsCase{"TlsAlone", "off", "IP:5001", "IP:5001",
                                                   "listening on IP:5001 (TLS)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QvhubTlsClient, NamesItsServersTlsPortWhenItCannotLink) {
  qvtest::TempHome home;
  const std::string serverIp = qvtest::Ip("127.20.98.3");
  const std::string backupIp = qvtest::Ip("127.20.98.4");
  const std::string clientIp = qvtest::Ip("127.20.98.5");
  ASSERT_EQ(RunHost({"config", "client", "1", "--server-ip", serverIp, "--back-server-ip", backupIp,
                     "--client-ip", clientIp, "--name", "Studio 7", "--home", home.path()})
                .first,
            0);
  ASSERT_NO_FATAL_FAILURE(IssueCertificate(home, {"Studio 7"}));
  ASSERT_EQ(RunHost(ConfigTls(home, "Studio_7", {"--set", "1", "--use", "on"})).first, 0);
  HostProcess host;
  ASSERT_TRUE(host.Start({"client", "--set", "1", "--home", home.path(), "--json"}));
  const auto status = host.NextEvent("status", 30s);
  ASSERT_TRUE(status);
  const std::string dump = status->dump();
  EXPECT_NE(dump.find("the main server " + serverIp + ":5001 ("), std::string::npos) << dump;
  EXPECT_NE(dump.find("the backup server " + backupIp + ":5001 ("), std::string::npos) << dump;
  ASSERT_TRUE(host.WriteLine("status"));
  const auto station = host.NextEvent("station", 10s);
  ASSERT_TRUE(station);
  EXPECT_EQ(station->at("addresses").at("server"), serverIp + ":5001") << station->dump();
  EXPECT_EQ(station->at("addresses").at("tls"), true) << station->dump();
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

}  // namespace
