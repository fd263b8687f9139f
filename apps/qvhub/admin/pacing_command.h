// qvhub config pacing: shows the hub's pacing as a role start would take it, or stores a profile
// and single values in the pacing key.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// Adds `pacing` to the `config` sub-command.
void AddPacingCommand(CLI::App& config, CommandAction* selected);
