// The Prometheus text of a station's metrics.
#include "apps/qvhub/metrics/metrics_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

using Labels = std::initializer_list<std::pair<const char*, std::string>>;

// A label value as the format quotes it: backslash, double quote and newline escaped.
std::string Escaped(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

class Writer {
 public:
  // A metric family: its HELP and TYPE lines, written once before its samples.
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(Labels labels, std::uint64_t value) { Sample(labels, fmt::format("{}", value)); }
  void Sample(std::uint64_t value) { Sample({}, value); }
  void Seconds(double value) { Sample({}, fmt::format("{:.3f}", value)); }
  std::string Take() { return std::move(text_); }

 private:
  void Sample(Labels labels, const std::string& value) {
    text_ += name_;
    if (labels.size() > 0) {
      text_ += '{';
      bool first = true;
      for (const auto& [label, labelValue] : labels) {
        text_ += fmt::format("{}{}=\"{}\"", first ? "" : ",", label, Escaped(labelValue));
        first = false;
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }

  const char* name_ = "";
  std::string text_;
};

std::uint64_t Flag(bool value) {
  return value ? 1 : 0;
}

void Traffic(Writer& out, const char* role, const HubTraffic& traffic, bool bytes) {
  out.Sample({{"role", role}, {"direction", "in"}}, bytes ? traffic.bytesIn : traffic.recordsIn);
  out.Sample({{"role", role}, {"direction", "out"}}, bytes ? traffic.bytesOut : traffic.recordsOut);
}

}  // namespace

std::string MetricsText(const MetricsSnapshot& snapshot) {
  const HubStatistics& hub = snapshot.hub;
  // Each role exports its own series only: a server has no client links that could be down.
  const bool server = hub.role == 1;
  const bool client = hub.role == 0;
  Writer out;
  out.Family("qvhub_build_info", "gauge", "The qvhub that runs the station (always 1).");
  out.Sample({{"version", snapshot.version}, {"commit", snapshot.commit}}, std::uint64_t{1});
  out.Family("qvhub_start_time_seconds", "gauge",
             "When the station started, in seconds since the Unix epoch.");
  out.Seconds(snapshot.startTimeSeconds);
  out.Family("qvhub_role", "gauge", "The role in force: 1 server, 0 client, 2 no socket work.");
  out.Sample(static_cast<std::uint64_t>(hub.role));
  out.Family("qvhub_link_status", "gauge",
             "The link status: 0 nothing linked, 1 only the backup server, 2 only the main "
             "server, 3 both servers or listening.");
  out.Sample(static_cast<std::uint64_t>(snapshot.linkStatus));
  if (server || client) {
    out.Family("qvhub_link_up", "gauge",
               "Whether the server's listening socket, or each of a client's server links, is "
               "up.");
  }
  if (server) out.Sample({{"link", "listening"}}, Flag(hub.listening));
  if (client) {
    out.Sample({{"link", "main"}}, Flag(hub.mainLinkUp));
    out.Sample({{"link", "backup"}}, Flag(hub.backupLinkUp));
  }
  if (server || client) out.Family("qvhub_links", "gauge", "The role's links now, by state.");
  if (server) {
    out.Sample({{"role", "server"}, {"state", "registered"}}, hub.stationsRegistered);
    out.Sample({{"role", "server"}, {"state", "unregistered"}},
               hub.stationsLinked - hub.stationsRegistered);
  }
  if (client) {
    const std::uint64_t clientUp = Flag(hub.mainLinkUp) + Flag(hub.backupLinkUp);
    out.Sample({{"role", "client"}, {"state", "up"}}, clientUp);
    out.Sample({{"role", "client"}, {"state", "down"}}, 2 - clientUp);
  }
  if (server || client) {
    out.Family("qvhub_links_paused", "gauge",
               "Links not read for back-pressure now (their records wait for the worker).");
    out.Sample({{"role", server ? "server" : "client"}},
               server ? hub.stationsPaused : snapshot.clientLinksPaused);
  }
  if (server) {
    out.Family("qvhub_stations_accepted_total", "counter", "Station links accepted.");
    out.Sample(hub.stationsAccepted);
    out.Family("qvhub_registrations_total", "counter",
               "Station registrations: answered, refused (the link had gone), failed (the answer "
               "could not be sent).");
    out.Sample({{"outcome", "answered"}}, hub.registrationsAnswered);
    out.Sample({{"outcome", "refused"}}, hub.registrationsRefused);
    out.Sample({{"outcome", "failed"}}, hub.registrationsFailed);
    out.Family("qvhub_station_closes_total", "counter", "Station links ended, by why.");
    out.Sample({{"reason", "station"}}, hub.closedByStation);
    out.Sample({{"reason", "operator"}}, hub.closedByOperator);
    out.Sample({{"reason", "probe"}}, hub.closedByProbe);
    out.Sample({{"reason", "send_failed"}}, hub.closedBySendFailure);
    out.Sample({{"reason", "registration_failed"}}, hub.closedByRegistrationFailure);
    out.Sample({{"reason", "refused"}}, hub.closedByRefusal);
    out.Sample({{"reason", "replaced"}}, hub.closedByReplacement);
    out.Family("qvhub_station_timeouts_total", "counter",
               "Station links the keep-alive probes or the user time-out found gone (a part of "
               "the closes by reason station).");
    out.Sample(hub.closedByTimeout);
    out.Family("qvhub_refusals_total", "counter",
               "Stations refused by the admission or a limit per source, by why (none while "
               "admission is open and no limit is set).");
    for (std::size_t i = 0; i < kHubRefusalReasons; ++i) {
      out.Sample({{"reason", std::string(HubRefusalReasonName(static_cast<HubRefusalReason>(i)))}},
                 hub.refusals[i]);
    }
    out.Family("qvhub_admission_mode", "gauge",
               "The admission of a server's stations: 0 open (any host as any station), 1 known, "
               "2 bound.");
    out.Sample(static_cast<std::uint64_t>(hub.admissionMode));
    out.Family("qvhub_probe_deaths_total", "counter",
               "Stations the liveness probe found dead and removed.");
    out.Sample(hub.closedByProbe);
  }
  // A station's own certificate, in either role.
  out.Family("qvhub_tls_certificate_expiry_timestamp_seconds", "gauge",
             "When the station's own TLS certificate expires (Unix time; 0 without TLS).");
  out.Sample(static_cast<std::uint64_t>(std::max<std::int64_t>(0, hub.tlsCertificateNotAfter)));
  out.Family("qvhub_tls_certificate_expiring", "gauge",
             "1 while the station's TLS certificate expires within 30 days (or has expired).");
  out.Sample(Flag(hub.tlsCertificateNotAfter != 0 &&
                  hub.tlsCertificateNotAfter - snapshot.nowSeconds < 30 * 86400LL));
  const char* role = server ? "server" : "client";
  const HubTraffic& traffic = server ? hub.serverTraffic : hub.clientTraffic;
  if (server || client) {
    out.Family("qvhub_records_total", "counter", "Whole records read (in) and delivered (out).");
    Traffic(out, role, traffic, false);
    out.Family("qvhub_bytes_total", "counter", "Bytes read (in) and delivered (out).");
    Traffic(out, role, traffic, true);
  }
  if (server) {
    out.Family("qvhub_records_dropped_total", "counter",
               "Records a server dropped at receipt: no station identity in them.");
    out.Sample({{"reason", "no_station_identity"}}, hub.recordsWithoutIdentity);
  }
  if (server || client) {
    out.Family("qvhub_send_failures_total", "counter",
               "Sends that did not deliver their record (every attempt counts).");
    out.Sample({{"role", role}}, traffic.sendFailures);
  }
  if (client) {
    out.Family("qvhub_failovers_total", "counter",
               "A client's sends delivered to the backup server instead of the main one.");
    out.Sample(hub.failovers);
  }
  if (server || client) {
    out.Family("qvhub_queue_depth", "gauge", "Messages waiting for the role's worker.");
    out.Sample({{"role", role}}, server ? hub.serverQueueDepth : hub.clientQueueDepth);
    out.Family("qvhub_back_pressure_pauses_total", "counter",
               "Times a link's reading was paused because its records filled the queue.");
    out.Sample({{"role", role}},
               server ? hub.serverBackPressurePauses : hub.clientBackPressurePauses);
  }
  out.Family("qvhub_trace_lines_total", "counter",
             "Trace file lines written, and lost (a file that could not take them).");
  out.Sample({{"outcome", "written"}}, hub.traceLinesWritten);
  out.Sample({{"outcome", "lost"}}, hub.traceLinesLost);
  out.Family("qvhub_control_connections_total", "counter",
             "Connections to the control socket: accepted, refused (another user, or too many).");
  out.Sample({{"outcome", "accepted"}}, snapshot.control.accepted);
  out.Sample({{"outcome", "refused"}}, snapshot.control.refused);
  out.Family("qvhub_control_watchers", "gauge", "Control clients watching the events now.");
  out.Sample(static_cast<std::uint64_t>(snapshot.control.watchers));
  out.Family("qvhub_control_watchers_dropped_total", "counter",
             "Watchers dropped because they fell too far behind.");
  out.Sample(snapshot.control.watchersDropped);
  out.Family("qvhub_service_notifications_dropped_total", "counter",
             "Messages to the service manager that its socket could not take at once (dropped; "
             "the last readiness and status are sent again).");
  out.Sample(snapshot.notificationsDropped);
  return out.Take();
}
