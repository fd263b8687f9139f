// qvhub-gui: a station host whose owner window is a small Qt operator window, with the hub's
// dialogs as real windows.
// Only on the main thread.
#pragma once

#include "apps/qvhub/gui/gui_options.h"

// Runs the station until its window is closed (or SIGINT/SIGTERM); returns the exit status.
int RunGuiStation(const GuiStationOptions& options);
