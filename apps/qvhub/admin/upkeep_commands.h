// qvhub config keepalive | reconnect: the link-upkeep settings of the registry store (the
// keep-alive of every link, the retries of a client's links), shown and set.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// Adds the two sub-commands below `qvhub config`.
void AddUpkeepConfigCommands(CLI::App& config, CommandAction* selected);
