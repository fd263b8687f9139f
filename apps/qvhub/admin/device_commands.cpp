// qvhub devices add | list | remove and qvhub db log-dir: the device table and the parameter
// record of the device database.
#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/home.h>
#include "apps/qvhub/admin/db_check_command.h"
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"

namespace {

// A missing right on a SQLite file is the home's; on a PostgreSQL server the role's.
int DatabaseFailure(const CQVELCDBControl& db, const DbStatus& status) {
  std::string message = status.message;
  if (status.error == DbError::kAccessDenied && db.ConnectionState().backend == "sqlite" &&
      message.find("QVEL_HOME") == std::string::npos) {
    message += " " + RightsHint();
  }
  return Report(kExitFailure, message);
}

int Flushed() {
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

struct AddOptions {
  HostOptions host;
  std::string name;
  std::string guid;  // checked and lower-cased by the option's check; "" = a new one
};

int RunAdd(const AddOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  const std::optional<GUID> given = qv::GuidFromText(options.guid);
  if (!options.guid.empty() && !given) return Report(kExitUsage, "--guid: not a GUID");
  const GUID guid = given ? *given : qv::NewGuid();
  const DbStatus status = db.AddDevice(guid, options.name);
  if (!status.ok()) return DatabaseFailure(db, status);
  std::cout << qv::GuidToText(guid) << '\n';
  return Flushed();
}

struct ListOptions {
  HostOptions host;
  bool json = false;
};

int RunList(const ListOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  std::vector<SQVELCDeviceInfo> devices;
  const DbStatus status = db.ListDevices(&devices);
  if (!status.ok()) return DatabaseFailure(db, status);
  for (const SQVELCDeviceInfo& device : devices) {
    if (options.json) {
      const nlohmann::ordered_json line{{"guid", qv::GuidToText(device.guidDevice)},
                                        {"enabled", device.nIfEnable != 0},
                                        {"name", device.strDeviceName}};
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      std::cout << qv::GuidToText(device.guidDevice) << '\t'
                << (device.nIfEnable != 0 ? "enabled" : "disabled") << '\t' << device.strDeviceName
                << '\n';
    }
  }
  if (devices.empty()) std::cerr << "qvhub: no devices yet (add one with qvhub devices add NAME)\n";
  return Flushed();
}

struct RemoveOptions {
  HostOptions host;
  std::string guid;
};

int RunRemove(const RemoveOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  const std::optional<GUID> guid = qv::GuidFromText(options.guid);
  if (!guid) return Report(kExitUsage, "GUID: not a GUID");
  const DbStatus status = db.RemoveDevice(*guid);
  if (!status.ok()) return DatabaseFailure(db, status);
  return kExitOk;
}

struct LogDirOptions {
  HostOptions host;
  std::string dir;
  bool given = false;
};

int RunLogDir(const LogDirOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  if (!options.given) {
    SQVELCParamInfo info;
    if (db.GetQVELCParamInfo(&info) == 0) return DatabaseFailure(db, db.LastStatus());
    std::cout << (info.strLogPath.empty() ? qv::DefaultLogDirectory() : info.strLogPath) << '\n';
    return Flushed();
  }
  // The hub runs elsewhere: a relative folder is stored as the absolute one meant here.
  std::string dir = options.dir;
  if (!dir.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (ec) return Report(kExitUsage, "DIR: " + ec.message());
    dir = absolute.lexically_normal().string();
  }
  const DbStatus status = db.SetLogPath(dir);
  if (status.error == DbError::kInvalidArgument)
    return Report(kExitUsage, "DIR: " + status.message);
  if (!status.ok()) return DatabaseFailure(db, status);
  return kExitOk;
}

void AddStateOptions(CLI::App& command, HostOptions* options) {
  AddHomeOption(command, options);
  AddDatabaseOption(command, options);
}

}  // namespace

void AddDeviceCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* devices = app.add_subcommand("devices", "add, list or remove the devices (stations)");
  devices->require_subcommand(1);
  AddStateOptions(*devices, &EarlierHostOptions());

  auto add_options = std::make_shared<AddOptions>();
  CLI::App* add = devices->add_subcommand(
      "add", "add a device, not enabled, and print its GUID alone on one line");
  add->add_option("NAME", add_options->name, "the device's name (unique)")
      ->type_name("TEXT")
      ->required()
      ->check(StationName());
  add->add_option("--guid", add_options->guid, "the device's GUID (default: a new one)")
      ->type_name("GUID")
      ->transform(GuidText());
  AddStateOptions(*add, &add_options->host);
  add->callback(
      [selected, add_options] { *selected = [add_options] { return RunAdd(*add_options); }; });

  auto list_options = std::make_shared<ListOptions>();
  CLI::App* list = devices->add_subcommand(
      "list", "print every device: GUID, enabled or disabled, name, separated by tabs");
  list->add_flag("--json", list_options->json,
                 "one JSON object per device: guid, enabled (true or false), name");
  AddStateOptions(*list, &list_options->host);
  list->callback(
      [selected, list_options] { *selected = [list_options] { return RunList(*list_options); }; });

  auto remove_options = std::make_shared<RemoveOptions>();
  CLI::App* remove = devices->add_subcommand("remove", "remove the device with that GUID");
  remove->add_option("GUID", remove_options->guid, "the device's GUID")
      ->type_name("GUID")
      ->required()
      ->transform(GuidText());
  AddStateOptions(*remove, &remove_options->host);
  remove->callback([selected, remove_options] {
    *selected = [remove_options] { return RunRemove(*remove_options); };
  });
}

void AddDatabaseCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* database = app.add_subcommand("db", "settings kept in the device database");
  database->require_subcommand(1);
  AddStateOptions(*database, &EarlierHostOptions());

  auto options = std::make_shared<LogDirOptions>();
  CLI::App* log_dir = database->add_subcommand(
      "log-dir",
      "store DIR as the folder of the trace files (\"\" for the default, $QVEL_HOME/logs/); "
      "without DIR, print the folder in force");
  log_dir
      ->add_option(
          "DIR", options->dir,
          "the folder of the trace files (a relative one is taken from the current folder)")
      ->type_name("DIR")
      ->check(PathText());
  AddStateOptions(*log_dir, &options->host);
  log_dir->callback([selected, options, log_dir] {
    options->given = log_dir->count("DIR") > 0;
    *selected = [options] { return RunLogDir(*options); };
  });
  AddDatabaseCheckCommand(*database, selected);
}
