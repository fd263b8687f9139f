// qvhub client: a client-role station host on a client parameter set stored in the registry.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include <qvelsocketctrl/db/db_uri.h>
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/control/control_path.h"
#include "apps/qvhub/station/role_commands.h"
#include "apps/qvhub/station/station_host.h"

namespace {

struct ClientHostOptions {
  HostOptions host;
  int set = 0;
  StationHostMode mode;
};

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items)
    joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// The one-line report of a set the hub could not use, with the command that sets it.
std::string DescribeSetProblems(int set, const settings::ReadReport& report) {
  std::vector<std::string> missing, tooLong, wrongSize, outOfRange;
  for (const settings::ValueIssue& issue : report.issues) {
    const std::string sized = fmt::format("{} ({} bytes)", issue.name, issue.storedBytes);
    switch (issue.problem) {
      case settings::ValueProblem::kMissing:
        missing.push_back(issue.name);
        break;
      case settings::ValueProblem::kTooLong:
        tooLong.push_back(sized);
        break;
      case settings::ValueProblem::kWrongSize:
        wrongSize.push_back(sized);
        break;
      case settings::ValueProblem::kOutOfRange:
        outOfRange.push_back(fmt::format("{} ({})", issue.name, issue.storedNumber));
        break;
    }
  }
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back("missing: " + Join(missing));
  if (!tooLong.empty()) {
    parts.push_back(fmt::format("too long (the hub reads at most {} bytes): {}",
                                settings::kTextValueBytes, Join(tooLong)));
  }
  if (!wrongSize.empty()) parts.push_back("not a 4-byte number: " + Join(wrongSize));
  if (!outOfRange.empty()) parts.push_back("out of range: " + Join(outOfRange));
  std::string details;
  for (const std::string& part : parts)
    details += (details.empty() ? "" : "; ") + part;
  const bool onlyMissing = tooLong.empty() && wrongSize.empty() && outOfRange.empty();
  return fmt::format(
      "client parameter set {} {} ({}); set it with: qvhub config client {} "
      "--server-ip IP --back-server-ip IP --client-ip IP --name NAME",
      set, onlyMissing ? "is incomplete" : "cannot be used", details, set);
}

int RunClient(const ClientHostOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  const StoredClientSet stored = ReadStoredClientSet(options.set);
  if (stored.report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure(fmt::format("read client parameter set {}", options.set),
                                 stored.report.storeError);
  }
  if (!stored.report.Complete()) {
    return Report(kExitFailure, DescribeSetProblems(options.set, stored.report));
  }

  StationHost host(options.mode);
  AddStationCommands(host);
  if (const int status = host.OpenWatching(ClientControlPath(options.set)); status != kExitOk) {
    return status;
  }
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
      "(release TYPE, init ROLE SET, send JSON, status, links, quit, ...); qvhub status, links, "
      "watch and ctl --client N reach it from another terminal");
  client->add_option("--set", options->set, "the client parameter set, 0 or more (default 0)")
      ->check(NonNegativeNumber("a set number"));
  AddHomeOption(*client, &options->host);
  AddDatabaseOption(*client, &options->host);
  AddStationModeOptions(*client, &options->mode);
  client->callback([selected, options] { *selected = [options] { return RunClient(*options); }; });
}
