// qvhub devices add | list | remove and qvhub db log-dir: the device table and the parameter
// record of the device database.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/home.h>
#include "apps/qvhub/admin/db_check_command.h"
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"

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
  DbStatus status = db.ListDevices(&devices);
  if (!status.ok()) return DatabaseFailure(db, status);
  std::vector<std::pair<GUID, std::string>> sources;
  status = db.ListDeviceSources(&sources);
  if (!status.ok()) return DatabaseFailure(db, status);
  for (const SQVELCDeviceInfo& device : devices) {
    std::vector<std::string> allowed;
    for (const auto& [guid, block] : sources) {
      if (guid == device.guidDevice) allowed.push_back(block);
    }
    if (options.json) {
      const nlohmann::ordered_json line{{"guid", qv::GuidToText(device.guidDevice)},
                                        {"enabled", device.nIfEnable != 0},
                                        {"name", device.strDeviceName},
                                        {"sources", allowed}};
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      std::string shown;
      for (const std::string& block : allowed)
        shown += (shown.empty() ? "" : ",") + block;
      std::cout << qv::GuidToText(device.guidDevice) << '\t'
                << (device.nIfEnable != 0 ? "enabled" : "disabled") << '\t' << device.strDeviceName
                << (shown.empty() ? "" : "\t" + shown) << '\n';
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

struct SourcesOptions {
  HostOptions host;
  std::string device;
  std::vector<std::string> blocks;
};

// A module station's sources live in the registry store (it has no device entry).
int ChangeModuleSources(std::string_view module, const std::vector<std::string>& blocks,
                        bool allow) {
  settings::ReadReport report;
  const std::string stored = settings::ReadModuleSources(module, &report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the module stations' sources", report.storeError);
  }
  std::vector<std::string> kept =
      settings::NormaliseSourceBlocks(stored, nullptr).value_or(std::vector<std::string>{});
  for (const std::string& block : blocks) {
    const auto found = std::find(kept.begin(), kept.end(), block);
    if (allow && found == kept.end()) kept.push_back(block);
    if (!allow && found != kept.end()) kept.erase(found);
  }
  std::string text;
  for (const std::string& block : kept)
    text += (text.empty() ? "" : ",") + block;
  if (text.size() >= settings::kTextValueBytes / 2) {
    return Report(kExitUsage, fmt::format("{} may keep at most {} characters of sources", module,
                                          settings::kTextValueBytes / 2 - 1));
  }
  if (const LSTATUS status = settings::WriteModuleSources(module, text); status != ERROR_SUCCESS) {
    return ReportRegistryFailure(std::string("write ") + settings::kModuleSourcesKeyName, status);
  }
  return kExitOk;
}

int RunSources(const SourcesOptions& options, bool allow) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  std::vector<std::string> normalised;
  for (const std::string& text : options.blocks) {
    std::string reason;
    const auto blocks = settings::NormaliseSourceBlocks(text, &reason);
    if (!blocks) return Report(kExitUsage, "CIDR: " + reason);
    normalised.insert(normalised.end(), blocks->begin(), blocks->end());
  }
  if (const std::optional<GUID> module = settings::ModuleIdentityOf(options.device)) {
    return ChangeModuleSources(*settings::ModuleNameOf(*module), normalised, allow);
  }
  CQVELCDBControl db;
  if (const int status = OpenDatabase(options.host, &db); status != kExitOk) return status;
  const DbStatus status = allow ? db.AllowDeviceSources(options.device, normalised)
                                : db.DenyDeviceSources(options.device, normalised);
  if (status.error == DbError::kNotFound) {
    return Report(kExitFailure, status.message + " (qvhub devices list shows the devices)");
  }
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

// qvhub devices allow | deny.
void AddSourceCommands(CLI::App& devices, CommandAction* selected);

void AddDeviceCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* devices = app.add_subcommand(
      "devices", "add, list or remove the devices (stations), and allow or deny their sources");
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
  AddSourceCommands(*devices, selected);
}

void AddSourceCommands(CLI::App& devices, CommandAction* selected) {
  for (const bool allow : {true, false}) {
    auto options = std::make_shared<SourcesOptions>();
    CLI::App* command = devices.add_subcommand(
        allow ? "allow" : "deny",
        allow ? "allow a device (or a module station) to register from these sources when "
                "admission is bound (qvhub config admission --mode bound)"
              : "take these sources from the ones a device (or a module station) may register "
                "from");
    command->add_option("NAME", options->device, "the device's name (or GUID), or a module station")
        ->type_name("NAME")
        ->required();
    command
        ->add_option("CIDR", options->blocks,
                     "IPv4 addresses or CIDR blocks (10.0.0.5, 10.0.1.0/24), one or more")
        ->type_name("CIDR")
        ->required();
    AddStateOptions(*command, &options->host);
    command->callback([selected, options, allow] {
      *selected = [options, allow] { return RunSources(*options, allow); };
    });
  }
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
