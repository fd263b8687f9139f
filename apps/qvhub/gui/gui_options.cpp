// The sub-commands of a station with an operator window.
#include "apps/qvhub/gui/gui_options.h"

#include <CLI/CLI.hpp>
#include <memory>

void AddGuiRoleCommands(CLI::App& parent, const GuiStationRun& run, CommandAction* selected) {
  const auto add_role = [&](const char* name, int role, const char* description) {
    auto options = std::make_shared<GuiStationOptions>();
    options->role = role;
    CLI::App* command = parent.add_subcommand(name, description);
    AddHomeOption(*command, &options->host);
    AddDatabaseOption(*command, &options->host);
    command->add_flag("--json", options->json,
                      "also print what the hub reports as one JSON object per line");
    if (role == 0) {
      command->add_option("--set", options->set, "the client parameter set (default 0)")
          ->check(NonNegativeNumber("a set number"));
    }
    command->callback(
        [selected, options, run] { *selected = [options, run] { return run(*options); }; });
  };
  add_role("server", 1,
           "a server-role station on the stored listening address, in an operator window");
  add_role("client", 0,
           "a client-role station of a stored client parameter set, in an operator window");
}
