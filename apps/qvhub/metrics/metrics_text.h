// The station's metrics in the Prometheus text format (version 0.0.4): what /metrics serves
// and `qvhub ctl metrics` prints. Every name begins with qvhub_; counters end with _total.
// Pure function: any thread.
#pragma once

#include <cstdint>
#include <string>

#include <qvelsocketctrl/hub_statistics.h>
#include "apps/qvhub/control/control_server.h"

struct MetricsSnapshot {
  HubStatistics hub;
  int linkStatus = 0;             // GetLinkStatus
  ControlServer::Counts control;  // the control socket's
  double startTimeSeconds = 0;    // when the station started, seconds since the Unix epoch
  std::string version;            // "0.1.0"
  std::string commit;             // "" outside git
  std::int64_t nowSeconds = 0;    // the time of the scrape (Unix), for the certificate's warning
  std::uint64_t notificationsDropped = 0;  // sd_notify messages the manager could not take
  std::uint64_t clientLinksPaused = 0;     // a client's server links not read for back-pressure
};

std::string MetricsText(const MetricsSnapshot& snapshot);
