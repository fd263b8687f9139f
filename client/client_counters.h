// The client role's counts for hosts that watch the hub, each added where its event happens.
// Safe to call from any thread (atomic).
#pragma once

#include "links/traffic_counters.h"

struct ClientCounters {
  TrafficCounters traffic;  // both server links' records and bytes
  EventCounter backPressurePauses;
  EventCounter failovers;  // sends delivered to the backup server instead of the main one
};
