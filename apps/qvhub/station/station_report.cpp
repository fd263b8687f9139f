// A running station's report of itself and its metrics text.
#include "apps/qvhub/station/station_report.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/common/version.h"
#include "apps/qvhub/metrics/metrics_text.h"
#include "apps/qvhub/station/admission_report.h"

nlohmann::ordered_json StationReportOf(CQVELSocketCtrlWnd& hub, const StationFacts& facts) {
  using nlohmann::ordered_json;
  const HubStatistics statistics = hub.GetStatistics();
  const bool server = statistics.role == 1;
  const bool client = statistics.role == 0;
  ordered_json report = ordered_json::object();
  report["role"] = server ? "server" : client ? "client" : "none";
  report["set"] = client ? ordered_json(facts.set) : ordered_json(nullptr);
  report["linkStatus"] = hub.GetLinkStatus();
  if (server) {
    // The plain port's address, else (TLS alone) the TLS port's; the TLS port's beside it.
    const StoredServerPorts& ports = facts.serverPorts;
    report["addresses"] = {{"listen", fmt::format("{}:{}", facts.listeningAddress,
                                                  ports.plain ? kStationPort : ports.tlsPort)}};
    if (ports.tls) {
      report["addresses"]["listenTls"] =
          fmt::format("{}:{}", facts.listeningAddress, ports.tlsPort);
    }
    report["links"] = {{"listening", statistics.listening}};
    report["admission"] = AdmissionReportOf(statistics);
  } else if (client) {
    report["addresses"] = {
        {"server", fmt::format("{}:{}", facts.clientSet.serverIp, facts.clientLink.port)},
        {"backupServer", fmt::format("{}:{}", facts.clientSet.backServerIp, facts.clientLink.port)},
        {"client", facts.clientSet.clientIp},
        {"name", facts.clientSet.clientName},
        {"tls", facts.clientLink.tls}};
    report["links"] = {{"main", statistics.mainLinkUp}, {"backup", statistics.backupLinkUp}};
  } else {
    report["addresses"] = ordered_json::object();
    report["links"] = ordered_json::object();
  }
  if (const nlohmann::ordered_json tls = TlsReportOf(statistics, NowMs()); !tls.is_null()) {
    report["tls"] = tls;
  }
  const HubTraffic& traffic = client ? statistics.clientTraffic : statistics.serverTraffic;
  const ControlServer::Counts control =
      facts.control != nullptr ? facts.control->GetCounts() : ControlServer::Counts{};
  report["counts"] = {
      {"stationsLinked", statistics.stationsLinked},
      {"stationsRegistered", statistics.stationsRegistered},
      {"recordsIn", traffic.recordsIn},
      {"bytesIn", traffic.bytesIn},
      {"recordsOut", traffic.recordsOut},
      {"bytesOut", traffic.bytesOut},
      {"queueDepth", client ? statistics.clientQueueDepth : statistics.serverQueueDepth},
      {"watchers", control.watchers}};
  report["pid"] = static_cast<long long>(::getpid());
  report["startedAt"] = Rfc3339Ms(facts.startedMs);
  report["uptimeSeconds"] = static_cast<double>(NowMs() - facts.startedMs) / 1000.0;
  const std::optional<std::string_view> profile = settings::PacingProfileOf(hub.GetPacing());
  report["pacing"] = profile ? std::string(*profile) : std::string("custom");
  const DbConnectionState database = hub.GetDatabaseState();
  report["database"] = {{"backend", database.backend},
                        {"server", database.server},
                        {"database", database.database},
                        {"user", database.user},
                        {"connected", database.connected}};
  report["version"] = VersionNumber();
  report["controlSocket"] =
      facts.control != nullptr ? ordered_json(facts.control->path()) : ordered_json(nullptr);
  return report;
}

std::string StationMetricsOf(CQVELSocketCtrlWnd& hub, const StationFacts& facts) {
  MetricsSnapshot snapshot;
  snapshot.hub = hub.GetStatistics();
  snapshot.linkStatus = hub.GetLinkStatus();
  if (facts.control != nullptr) snapshot.control = facts.control->GetCounts();
  snapshot.startTimeSeconds = static_cast<double>(facts.startedMs) / 1000.0;
  snapshot.version = VersionNumber();
  snapshot.commit = VersionCommit();
  snapshot.notificationsDropped = facts.notificationsDropped;
  snapshot.nowSeconds = NowMs() / 1000;
  if (snapshot.hub.role == 0) {
    for (const HubLinkEntry& link : hub.GetLinkMonitor()) {
      if (link.paused) ++snapshot.clientLinksPaused;
    }
  }
  return MetricsText(snapshot);
}
