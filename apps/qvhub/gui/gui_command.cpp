// The qvhub gui sub-commands.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "apps/qvhub/gui/gui_station.h"

// Registers the gui command with a sub-command for each station role, one of which must be given.
// Parsing only stores an action in *selected; the station starts when the caller runs that action.
// The callbacks keep the pointer, so it must stay valid until parsing is over.
void AddGuiCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* gui = app.add_subcommand(
      "gui",
      "run a station with a small operator window (notifications, link status, the hub's dialogs, "
      "a probe and a test command); needs a display and a build with Qt");
  gui->require_subcommand(1);

  const auto add_role = [&](const char* name, int role, const char* description) {
    // CLI11 writes the parsed values into this object after the lambda has returned, so it lives
    // on the heap; the callback and the stored action share its ownership.
    auto options = std::make_shared<GuiStationOptions>();
    options->role = role;
    CLI::App* command = gui->add_subcommand(name, description);
    AddHomeOption(*command, &options->host);
    AddDatabaseOption(*command, &options->host);
    command->add_flag("--json", options->json,
                      "also print what the hub reports as one JSON object per line");
    if (role == 0) {
      command->add_option("--set", options->set, "the client parameter set (default 0)")
          ->check(NonNegativeNumber("a set number"));
    }
    command->callback(
        [selected, options] { *selected = [options] { return RunGuiStation(*options); }; });
  };
  add_role("server", 1,
           "a server-role station on the stored listening address, in an operator window");
  add_role("client", 0,
           "a client-role station of a stored client parameter set, in an operator window");
}
