// qvhub log: the hub's trace files read as UTF-8 lines, merged by time, the last lines, or
// followed as they grow.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

void AddLogCommand(CLI::App& app, CommandAction* selected);
