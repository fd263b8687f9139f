// What every qvhub sub-command shares: the exit statuses, the one-line error report, and the
// action that a parsed sub-command leaves for main() to run.
// Only on the main thread.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command could not be carried out
inline constexpr int kExitUsage = 2;    // the command line is wrong

// The parsed sub-command's work; returns the exit status.
using CommandAction = std::function<int()>;

// Prints "qvhub: MESSAGE" as one line on standard error and returns `status`.
int Report(int status, const std::string& message);

// Adds the sub-command groups; the sub-command that the parse selects stores its action in
// *selected.
void AddConfigCommands(CLI::App& app, CommandAction* selected);
void AddDeviceCommands(CLI::App& app, CommandAction* selected);
void AddDatabaseCommands(CLI::App& app, CommandAction* selected);
// qvhub status, links, watch, ctl: a running station through its control socket.
void AddWatchCommands(CLI::App& app, CommandAction* selected);
