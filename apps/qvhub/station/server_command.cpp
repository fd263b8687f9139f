// qvhub server: a server-role station host on the listening address stored in the registry.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include <qvelsocketctrl/db/db_uri.h>
#include <qvelsocketctrl/platform/home.h>
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/control/control_path.h"
#include "apps/qvhub/station/role_commands.h"
#include "apps/qvhub/station/station_host.h"

namespace {

struct ServerHostOptions {
  HostOptions host;
  StationHostMode mode;
};

int RunServer(const ServerHostOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  std::string address;
  if (const LSTATUS status = StoredListeningAddress(&address); status == ERROR_MORE_DATA) {
    return Report(kExitFailure,
                  "the stored listening address (SKParam localip) is too long (the hub reads at "
                  "most 512 bytes); set it with: qvhub config server --local-ip IP");
  } else if (status != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the listening address", status);
  }
  if (address.empty()) {
    return Report(kExitFailure,
                  "no listening address is stored (SKParam localip); set it with: "
                  "qvhub config server --local-ip IP");
  }

  StationHost host(options.mode);
  AddStationCommands(host);
  if (const int status = host.OpenWatching(ServerControlPath()); status != kExitOk) return status;
  if (!host.Create(node)) {
    return Report(kExitFailure, "cannot start the hub: its device database " +
                                    DescribeSetNode(node) + " could not be opened");
  }
  // A listening socket that cannot be opened is reported (status 0 with the reason, and the
  // hub's message box); an interactive host stays up and can be told "init 1 0" again.
  host.Init(1, 0);
  return host.Run();
}

}  // namespace

void AddServerCommand(CLI::App& app, CommandAction* selected) {
  auto options = std::make_shared<ServerHostOptions>();
  CLI::App* server = app.add_subcommand(
      "server",
      "run a server-role station: listen on the stored address (port 5000), print what the hub "
      "reports, and carry out commands read from standard input (probe, links, show, clear, "
      "break ROW, release TYPE, init ROLE SET, send JSON, broadcast JSON, vtr JSON, matrix JSON, "
      "satrecv JSON, setlocalip IP|--cancel, status, metrics, watch, quit); qvhub status, links, "
      "watch and ctl reach it from another terminal");
  AddHomeOption(*server, &options->host);
  AddDatabaseOption(*server, &options->host);
  AddStationModeOptions(*server, &options->mode);
  server->callback([selected, options] { *selected = [options] { return RunServer(*options); }; });
}
