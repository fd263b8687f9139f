// qvhub demo: the whole network on loopback in a temporary home, narrated step by step.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// qvhub demo [--json]: exits 0 when every step was seen, 1 otherwise.
void AddDemoCommand(CLI::App& app, CommandAction* selected);
