// qvhub, the host program: parses the command line and runs the chosen sub-command.
#include <CLI/CLI.hpp>

#include "apps/qvhub/admin/backup_command.h"
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/command_line.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/admin/tls_commands.h"
#include "apps/qvhub/common/version.h"
#include "apps/qvhub/demo/demo_command.h"
#include "apps/qvhub/gui/gui_launcher.h"
#include "apps/qvhub/log/log_command.h"
#include "apps/qvhub/station/role_commands.h"

int main(int argc, char** argv) {
  CLI::App app("The socket hub's host program: station settings, devices and the database.",
               "qvhub");
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "print the version (and the commit) and exit");
  app.set_help_all_flag("--help-all", "print the help of every sub-command and exit");
  AddHomeOption(app, &EarlierHostOptions());
  CommandAction selected;
  AddConfigCommands(app, &selected);
  AddDeviceCommands(app, &selected);
  AddTlsCommands(app, &selected);
  AddDatabaseCommands(app, &selected);
  AddBackupCommands(app, &selected);
  AddDemoCommand(app, &selected);
  AddServerCommand(app, &selected);
  AddClientCommand(app, &selected);
  AddWatchCommands(app, &selected);
  AddLogCommand(app, &selected);
  AddGuiCommands(app, &selected);
  return RunCommandLine(app, argc, argv, &selected);
}
