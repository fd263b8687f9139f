// What a running station reports of itself: the answer of the status command (its role,
// addresses, links, counts, uptime and pacing) and its metrics text, from its hub and what the
// host knows. Shared by the headless host and the operator window's station.
// On the hub's thread (the hub window's), as every hub call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/control/control_server.h"

struct StationFacts {
  int set = 0;                             // the client parameter set
  std::string listeningAddress;            // a server's, as stored when its role was started
  StoredServerPorts serverPorts;           // a server's, as stored when its role was started
  settings::ClientSettings clientSet;      // a client's, as stored when its role was started
  StoredClientLink clientLink;             // how a client's links go (TLS or plain, the port)
  std::int64_t startedMs = 0;              // when the station started (Unix time in ms)
  const ControlServer* control = nullptr;  // its control socket (null: none)
  std::uint64_t notificationsDropped = 0;  // messages the service manager could not take
};

// The fields of the station event (qvhub.md).
nlohmann::ordered_json StationReportOf(CQVELSocketCtrlWnd& hub, const StationFacts& facts);
// The metrics text (metrics_text.h).
std::string StationMetricsOf(CQVELSocketCtrlWnd& hub, const StationFacts& facts);
