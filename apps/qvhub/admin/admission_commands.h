// qvhub config admission | limits: who may speak on a server (the admission mode, the policy for
// an identity a live link holds, the module stations' sources) and the limits per source
// address, shown and set.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// Adds the two sub-commands below `qvhub config`.
void AddAdmissionConfigCommands(CLI::App& config, CommandAction* selected);
