// StationSends: what the server role sends to its stations on the host's behalf: the task
// command (to one station, or to all for the link orders and the broadcast), the broadcast, the
// device commands to a module station by name, and the liveness probe. A station that cannot be
// reached is dropped through the close path.
// Safe to call from any thread (the host's; a probe is paced, so it takes as long as its pauses).
#pragma once

#include <string_view>

#include <qvelsocketctrl/records.h>
#include "server/server_context.h"
#include "server/station_links.h"

class StationSends {
 public:
  StationSends(ServerContext& context, StationLinks& links) : context_(context), links_(links) {}
  StationSends(const StationSends&) = delete;
  StationSends& operator=(const StationSends&) = delete;

  // The task command of the server role: to the station of cmdInfo.guidDevice; codes 20, 21,
  // 28 to every station; code 3 runs the probe instead.
  int SendTaskCommand(const tagQVELCTaskCmdInfo& cmdInfo);
  // The message to every connected station, one after the other (the system's SendMessageToAll).
  int SendToAll(const tagQVELCTaskCmdInfo& cmdInfo);
  // The message to the first station of that exact name, up to attempts whole-image sends.
  int SendToStationNamed(std::string_view name, const tagQVELCTaskCmdInfo& message, int attempts);
  // The liveness probe (the system's SendTestLiveMessage): every station is probed once; those
  // that cannot be reached are removed, the owner is told and the task monitor is warned.
  void Probe();

 private:
  ServerContext& context_;
  StationLinks& links_;
};
