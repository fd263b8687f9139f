// The parse of a qvhub program's command line and the run of its sub-command.
#include "apps/qvhub/common/command_line.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "apps/qvhub/common/visible_text.h"

namespace {

// The deepest sub-command the parse reached, as "qvhub config client".
const CLI::App* DeepestCommand(const CLI::App& app, std::string* path) {
  *path = app.get_name();
  const CLI::App* command = &app;
  while (true) {
    const auto chosen = command->get_subcommands();
    if (chosen.empty()) return command;
    command = chosen.front();
    *path += " " + command->get_name();
  }
}

// One line that names the problem and where to read more.
int UsageError(const CLI::App& app, const CLI::ParseError& error) {
  std::string path;
  const CLI::App* command = DeepestCommand(app, &path);
  std::string message = error.what();
  const auto offered = command->get_subcommands({});
  if (command->get_subcommands().empty() && !offered.empty() &&
      message.find("subcommand") != std::string::npos) {
    std::string names;
    for (std::size_t i = 0; i < offered.size(); ++i) {
      names += (i == 0 ? " " : i + 1 == offered.size() ? " or " : ", ") + offered[i]->get_name();
    }
    const auto typed = command->remaining();
    message = typed.empty() ? "a sub-command is required:" + names
                            : "'" + typed.front() + "' is not a sub-command; choose" + names;
  }
  // The parser echoes what was typed: escaped, it stays on the one line.
  std::cerr << path << ": " << VisibleText(message) << " (see " << path << " --help)\n";
  return kExitUsage;
}

}  // namespace

int RunCommandLine(CLI::App& app, int argc, char** argv, const CommandAction* selected) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    return UsageError(app, error);
  }
  if (!*selected) return Report(kExitUsage, "nothing to do (see " + app.get_name() + " --help)");
  try {
    return (*selected)();
  } catch (const std::exception& error) {
    return Report(kExitFailure, error.what());
  }
}
