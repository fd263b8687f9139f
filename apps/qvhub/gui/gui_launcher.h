// qvhub gui: the operator window is a program of its own, qvhub-gui (package qvhub-gui, with
// Qt), so that qvhub itself stays headless; qvhub gui runs the qvhub-gui installed beside it,
// and says how to get it when there is none.
// Only on the main thread.
#pragma once

#include <string>

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/gui/gui_options.h"

// The qvhub-gui beside this program's own file (/usr/bin/qvhub-gui for /usr/bin/qvhub).
std::string GuiProgramPath();

// Replaces this process with qvhub-gui for the same station; returns only when it cannot
// (exit status 1 with the reason, or how to install it).
int LaunchGuiStation(const GuiStationOptions& options);

// qvhub gui server | qvhub gui client [--set N], with --home, --db and --json.
void AddGuiCommands(CLI::App& app, CommandAction* selected);
