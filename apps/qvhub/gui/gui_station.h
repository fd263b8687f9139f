// qvhub gui: a station host whose owner window is a small Qt operator window, with the hub's
// dialogs as real windows. Built with Qt only; without it the sub-command says so.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"

struct GuiStationOptions {
  HostOptions host;
  int role = 1;  // 1 server, 0 client
  int set = 0;   // the client parameter set
  bool json = false;
};

// Runs the station until its window is closed (or SIGINT/SIGTERM); returns the exit status.
int RunGuiStation(const GuiStationOptions& options);

// qvhub gui server | qvhub gui client [--set N], with --home, --db and --json.
void AddGuiCommands(CLI::App& app, CommandAction* selected);
