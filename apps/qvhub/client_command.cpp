// qvhub client: a client-role station host on a client parameter set stored in the registry.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "db/db_uri.h"
#include "host_options.h"
#include "platform/registry.h"
#include "registry_report.h"
#include "role_commands.h"
#include "station_host.h"

namespace {

struct ClientHostOptions {
  HostOptions host;
  int set = 0;
  bool json = false;
};

// The six values of a set, as the hub reads them: a text into a 512-byte buffer, a 4-byte
// integer.
constexpr DWORD kTextBufferBytes = 512;
struct SetValue {
  const char* name;
  bool text;
};
constexpr SetValue kSetValues[] = {
    {"serverip", true},   {"backserverip", true},   {"clientip", true},
    {"clientname", true}, {"clientpretime", false}, {"clientvtrcom", false},
};

// What keeps the hub from reading set N: values it would not find, texts longer than its buffer,
// integers of another size; or a store that cannot be read at all (store != ERROR_SUCCESS).
struct SetProblems {
  LSTATUS store = ERROR_SUCCESS;
  std::vector<std::string> missing;
  std::vector<std::string> tooLong;    // "clientname (600 bytes)"
  std::vector<std::string> wrongSize;  // "clientpretime (2 bytes)"
  bool any() const { return !missing.empty() || !tooLong.empty() || !wrongSize.empty(); }
};

SetProblems CheckClientSet(int set) {
  SetProblems problems;
  HKEY key = nullptr;
  const std::string keyName = fmt::format("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam{}", set);
  const LSTATUS opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) {
    problems.store = opened;
    return problems;
  }
  for (const SetValue& value : kSetValues) {
    DWORD type = 0;
    DWORD length = 0;
    const LSTATUS status = opened == ERROR_SUCCESS
                               ? RegQueryValueEx(key, value.name, nullptr, &type, nullptr, &length)
                               : ERROR_FILE_NOT_FOUND;
    if (status == ERROR_FILE_NOT_FOUND) {
      problems.missing.push_back(value.name);
    } else if (status != ERROR_SUCCESS) {
      problems.store = status;
      break;
    } else if (value.text && length > kTextBufferBytes) {
      problems.tooLong.push_back(fmt::format("{} ({} bytes)", value.name, length));
    } else if (!value.text && length != 4) {
      problems.wrongSize.push_back(fmt::format("{} ({} bytes)", value.name, length));
    }
  }
  if (opened == ERROR_SUCCESS) RegCloseKey(key);
  return problems;
}

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items)
    joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// The one-line report of a set the hub could not use, with the command that sets it.
std::string DescribeSetProblems(int set, const SetProblems& problems) {
  std::vector<std::string> parts;
  if (!problems.missing.empty()) parts.push_back("missing: " + Join(problems.missing));
  if (!problems.tooLong.empty()) {
    parts.push_back(fmt::format("too long (the hub reads at most {} bytes): {}", kTextBufferBytes,
                                Join(problems.tooLong)));
  }
  if (!problems.wrongSize.empty()) {
    parts.push_back("not a 4-byte number: " + Join(problems.wrongSize));
  }
  std::string details;
  for (const std::string& part : parts)
    details += (details.empty() ? "" : "; ") + part;
  const bool onlyMissing = problems.tooLong.empty() && problems.wrongSize.empty();
  return fmt::format(
      "client parameter set {} {} ({}); set it with: qvhub config client {} "
      "--server-ip IP --back-server-ip IP --client-ip IP --name NAME",
      set, onlyMissing ? "is incomplete" : "cannot be used", details, set);
}

int RunClient(const ClientHostOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  const SetProblems problems = CheckClientSet(options.set);
  if (problems.store != ERROR_SUCCESS) {
    return ReportRegistryFailure(fmt::format("read client parameter set {}", options.set),
                                 problems.store);
  }
  if (problems.any()) return Report(kExitFailure, DescribeSetProblems(options.set, problems));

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
