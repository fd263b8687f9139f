// qvhub client: a client-role station host on a client parameter set stored in the registry.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "db/db_uri.h"
#include "host_options.h"
#include "role_commands.h"
#include "station_host.h"
#include "stored_settings.h"

namespace {

struct ClientHostOptions {
  HostOptions host;
  int set = 0;
  StationHostMode mode;
};

int RunClient(const ClientHostOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  if (const std::vector<std::string> missing = ReadStoredClientSet(options.set).missing;
      !missing.empty()) {
    std::string names;
    for (const std::string& name : missing)
      names += (names.empty() ? "" : ", ") + name;
    return Report(kExitFailure,
                  fmt::format("client parameter set {} is incomplete (missing: {}); set it with: "
                              "qvhub config client {} --server-ip IP --back-server-ip IP "
                              "--client-ip IP --name NAME",
                              options.set, names, options.set));
  }

  StationHost host(options.mode);
  AddStationCommands(host);
  if (!host.Create(node)) {
    return Report(kExitFailure, "cannot start the hub: its device database " +
                                    DescribeSetNode(node) + " could not be opened");
  }
  // Links that cannot be opened show in the status (0, 1 or 2; 0 with the reason); an
  // interactive host stays up and can be told "init 0 N" again.
  host.Init(0, options.set);
  return host.Run();
}

}  // namespace

void AddClientCommand(CLI::App& app, CommandAction* selected) {
  auto options = std::make_shared<ClientHostOptions>();
  CLI::App* client = app.add_subcommand(
      "client",
      "run a client-role station: connect to the main and the backup server of client parameter "
      "set N, print what the hub reports, and carry out commands read from standard input "
      "(release TYPE, init ROLE SET, send JSON, quit, ...)");
  client->add_option("--set", options->set, "the client parameter set, 0 or more (default 0)")
      ->check(NonNegativeNumber("a set number"));
  AddHomeOption(*client, &options->host);
  AddDatabaseOption(*client, &options->host);
  AddStationModeOptions(*client, &options->mode);
  client->callback([selected, options] { *selected = [options] { return RunClient(*options); }; });
}
