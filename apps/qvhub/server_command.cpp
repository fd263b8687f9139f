// qvhub server: a server-role station host on the listening address stored in the registry.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "db/db_uri.h"
#include "host_options.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "registry_report.h"
#include "role_commands.h"
#include "station_host.h"

namespace {

constexpr const char* kServerKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam";

struct ServerHostOptions {
  HostOptions host;
  bool json = false;
};

// The stored listening address as the hub reads it (blanks at its ends removed); "" when none.
// ERROR_SUCCESS, ERROR_MORE_DATA when the stored value is longer than the hub's 512-byte read,
// or why the registry store could not be read.
LSTATUS StoredListeningAddress(std::string* address) {
  address->clear();
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return opened;
  BYTE buffer[512];
  DWORD type = 0;
  DWORD length = sizeof buffer;
  const LSTATUS status = RegQueryValueEx(key, "localip", nullptr, &type, buffer, &length);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  std::u16string units;
  for (DWORD i = 0; i + 1 < length; i += 2) {
    const auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  *address = TrimBoth(Utf16ToUtf8(units));
  return ERROR_SUCCESS;
}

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

  StationHost host(options.json);
  AddStationCommands(host);
  if (!host.Create(node)) {
    return Report(kExitFailure, "cannot start the hub: its device database " +
                                    DescribeSetNode(node) + " could not be opened");
  }
  // A listening socket that cannot be opened is reported (status 0 and its message box); the
  // host stays up and can be told "init 1 0" again.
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
      "satrecv JSON, setlocalip IP|--cancel, quit)");
  AddHomeOption(*server, &options->host);
  AddDatabaseOption(*server, &options->host);
  server->add_flag("--json", options->json, "print one JSON object per line");
  server->callback([selected, options] { *selected = [options] { return RunServer(*options); }; });
}
