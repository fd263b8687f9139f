// The options of a station with an operator window (qvhub gui server|client, qvhub-gui
// server|client) and the sub-commands that take them, shared by qvhub (which hands them on to
// qvhub-gui) and qvhub-gui (which runs the station).
// Only on the main thread.
#pragma once

#include <functional>

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"

struct GuiStationOptions {
  HostOptions host;
  int role = 1;  // 1 server, 0 client
  int set = 0;   // the client parameter set
  bool json = false;
};

using GuiStationRun = std::function<int(const GuiStationOptions&)>;

// Adds the sub-commands server and client [--set N], with --home, --db and --json, to parent;
// the one the parse selects stores run(its options) in *selected.
void AddGuiRoleCommands(CLI::App& parent, const GuiStationRun& run, CommandAction* selected);
