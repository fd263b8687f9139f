// The command line of a qvhub program (qvhub, qvhub-gui): parses it, turns a mistake into one
// line that names the problem and where to read more, and runs the sub-command it chose.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

namespace CLI {
class App;
}

// Parses argv with app (whose sub-commands store their action in *selected) and runs the action;
// returns the exit status (kExitUsage for a mistake in the command line).
int RunCommandLine(CLI::App& app, int argc, char** argv, const CommandAction* selected);
