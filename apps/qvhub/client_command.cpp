// qvhub client: a client-role station host on a client parameter set stored in the registry.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "db/db_uri.h"
#include "host_options.h"
#include "platform/registry.h"
#include "role_commands.h"
#include "station_host.h"

namespace {

struct ClientHostOptions {
  HostOptions host;
  int set = 0;
  bool json = false;
};

// The six values of a set, as the hub reads them: a text of at most 256 code units, a 4-byte
// integer.
struct SetValue {
  const char* name;
  bool text;
};
constexpr SetValue kSetValues[] = {
    {"serverip", true},   {"backserverip", true},   {"clientip", true},
    {"clientname", true}, {"clientpretime", false}, {"clientvtrcom", false},
};

// The values of set N that the hub would not find (all six when the set does not exist).
std::vector<std::string> MissingSetValues(int set) {
  std::vector<std::string> missing;
  HKEY key = nullptr;
  const std::string keyName = fmt::format("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam{}", set);
  const bool opened =
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
  for (const SetValue& value : kSetValues) {
    BYTE buffer[512];
    DWORD type = 0;
    DWORD length = value.text ? sizeof buffer : 4;
    const bool found =
        opened &&
        RegQueryValueEx(key, value.name, nullptr, &type, buffer, &length) == ERROR_SUCCESS &&
        (value.text || length == 4);
    if (!found) missing.push_back(value.name);
  }
  if (opened) RegCloseKey(key);
  return missing;
}

int RunClient(const ClientHostOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  if (const std::vector<std::string> missing = MissingSetValues(options.set); !missing.empty()) {
    std::string names;
    for (const std::string& name : missing)
      names += (names.empty() ? "" : ", ") + name;
    return Report(kExitFailure,
                  fmt::format("client parameter set {} is incomplete (missing: {}); set it with: "
                              "qvhub config client {} --server-ip IP --back-server-ip IP "
                              "--client-ip IP --name NAME",
                              options.set, names, options.set));
  }

  StationHost host(options.json);
  AddStationCommands(host);
  if (!host.Create(node)) {
    return Report(kExitFailure, "cannot start the hub: its device database " +
                                    DescribeSetNode(node) + " could not be opened");
  }
  // Links that cannot be opened show in the status (0, 1 or 2); the host stays up and can be
  // told "init 0 N" again.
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
  client->add_flag("--json", options->json, "print one JSON object per line");
  client->callback([selected, options] { *selected = [options] { return RunClient(*options); }; });
}
