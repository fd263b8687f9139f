// The server role's counts for hosts that watch the hub, each added where its event happens.
// Safe to call from any thread (atomic).
#pragma once

#include <array>
#include <cstddef>

#include "links/connection.h"
#include "links/traffic_counters.h"

struct ServerCounters {
  TrafficCounters traffic;  // every station link's records and bytes
  EventCounter accepted;
  EventCounter registrationsAnswered;
  EventCounter registrationsRefused;
  EventCounter registrationsFailed;
  // Links ended by the close path, by CloseReason (its value is the index).
  std::array<EventCounter, kCloseReasonCount> closed;
  // Of the stations' own closes, those whose close event said WSAETIMEDOUT: the keep-alive
  // probes or the user time-out found the station gone.
  EventCounter closedByTimeout;
  EventCounter recordsWithoutIdentity;
  EventCounter backPressurePauses;
};
