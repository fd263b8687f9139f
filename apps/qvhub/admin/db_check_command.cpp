// qvhub db check: the device database as a station finds it, shown without its password.
#include "apps/qvhub/admin/db_check_command.h"

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "apps/qvhub/common/host_options.h"

namespace {

struct CheckOptions {
  HostOptions host;
  bool json = false;
};

void Print(const DbCheckReport& report, bool json) {
  const bool postgres = report.where.backend == "postgresql";
  if (json) {
    nlohmann::ordered_json line{{"backend", report.where.backend}, {"server", report.where.server}};
    if (postgres) {
      line["database"] = report.where.database;
      line["user"] = report.where.user;
    }
    line["version"] = report.serverVersion;
    line["readOnly"] = report.readOnly;
    line["schemaVersion"] = report.schemaVersion;
    line["devices"] = report.devices;
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return;
  }
  std::vector<std::pair<const char*, std::string>> lines = {{"backend", report.where.backend}};
  if (postgres) {
    lines.emplace_back("server", report.where.server);
    lines.emplace_back("database", report.where.database);
    lines.emplace_back("user", report.where.user);
  } else {
    lines.emplace_back("file", report.where.server);
  }
  lines.emplace_back("version", report.serverVersion);
  lines.emplace_back("access", report.readOnly ? "read-only" : "read-write");
  lines.emplace_back("schema", std::to_string(report.schemaVersion));
  lines.emplace_back("devices", std::to_string(report.devices));
  for (const auto& [label, value] : lines)
    std::cout << label << '\t' << value << '\n';
}

int RunCheck(const CheckOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  DbCheckReport report;
  const DbStatus status = db.CheckDatabase(&report);
  if (!status.ok()) return Report(kExitFailure, status.message);
  Print(report, options.json);
  std::cout.flush();
  if (!std::cout) return Report(kExitFailure, "cannot write to standard output");
  if (report.readOnly) {
    return Report(kExitFailure,
                  "the device database on " + report.where.server +
                      " takes no writes (a standby?): a server station could not mark its "
                      "devices; name the primary, or every server with "
                      "target_session_attrs=read-write in the URI");
  }
  return kExitOk;
}

}  // namespace

void AddDatabaseCheckCommand(CLI::App& database, CommandAction* selected) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = database.add_subcommand(
      "check",
      "open the device database as a station would and print where it is (the server that "
      "answered), its version, whether it takes writes, its schema and its number of devices; "
      "exit 1 when it cannot be opened or takes no writes");
  check->add_flag("--json", options->json,
                  "one JSON object: backend, server, database, user, version, readOnly, "
                  "schemaVersion, devices");
  AddHomeOption(*check, &options->host);
  AddDatabaseOption(*check, &options->host);
  check->callback([selected, options] { *selected = [options] { return RunCheck(*options); }; });
}
