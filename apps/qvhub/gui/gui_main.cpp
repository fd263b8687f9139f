// qvhub-gui, the operator window of a station (what qvhub gui runs): the Qt half of qvhub, in a
// program and package of its own so that qvhub stays headless.
#include <CLI/CLI.hpp>

#include "apps/qvhub/common/command_line.h"
#include "apps/qvhub/common/version.h"
#include "apps/qvhub/gui/gui_options.h"
#include "apps/qvhub/gui/gui_station.h"

int main(int argc, char** argv) {
  CLI::App app(
      "A station of the socket hub with a small operator window (what qvhub gui runs): "
      "notifications, link status, the hub's dialogs, a probe and a test command.",
      "qvhub-gui");
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "print the version (and the commit) and exit");
  CommandAction selected;
  AddGuiRoleCommands(app, RunGuiStation, &selected);
  return RunCommandLine(app, argc, argv, &selected);
}
