// qvhub config show | server | client | load: the station's network settings in the registry
// store, in the keys and value types the hub reads them from (config pacing: pacing_command.cpp).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/admin/admission_commands.h"
#include "apps/qvhub/admin/config_http_command.h"
#include "apps/qvhub/admin/pacing_command.h"
#include "apps/qvhub/admin/settings_registry.h"
#include "apps/qvhub/admin/settings_text.h"
#include "apps/qvhub/admin/tls_commands.h"
#include "apps/qvhub/admin/upkeep_commands.h"
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/common/visible_text.h"

namespace {

int WriteValues(const std::string& key_name, const std::vector<StoredValue>& values) {
  std::string failed;
  const LSTATUS status = WriteStoredValues(key_name, values, &failed);
  if (status == ERROR_SUCCESS) return kExitOk;
  return ReportRegistryFailure(
      failed.empty() ? "write " + key_name : "write " + key_name + " " + failed, status);
}

struct ShowOptions {
  HostOptions host;
  bool json = false;
};

int RunShow(const ShowOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  std::vector<StoredKey> keys;
  const LSTATUS status = ReadStoredKeys(&keys);
  if (status == ERROR_FILE_NOT_FOUND) {
    std::cerr << "qvhub: nothing stored yet in " << VisibleText(qv::RegistryFilePath())
              << " (set it with qvhub config server or qvhub config client)\n";
    return kExitOk;
  }
  if (status != ERROR_SUCCESS) return ReportRegistryFailure("read the settings", status);
  for (const StoredKey& key : keys) {
    for (const StoredValue& value : key.values) {
      std::cout << (options.json
                        ? SettingJson(key.name, value)
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : SettingLine(key.name, value))
                << '\n';
    }
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

struct LoadOptions {
  HostOptions host;
  std::string file;  // "-" for standard input
};

// Every line first, then the writes: a file with a mistake in it changes nothing.
int RunLoad(const LoadOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  std::ifstream file;
  if (options.file != "-") {
    file.open(options.file, std::ios::binary);
    if (!file) return Report(kExitFailure, "cannot read " + options.file);
  }
  std::istream& in = options.file == "-" ? std::cin : file;
  const std::string source = options.file == "-" ? "standard input" : options.file;
  std::vector<std::pair<std::string, std::vector<StoredValue>>> keys;  // in the order given
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (qv::TrimBoth(line).empty() || line.front() == '#') continue;
    ParsedSetting setting;
    std::string error;
    if (!ParseSettingLine(line, &setting, &error)) {
      return Report(kExitFailure,
                    fmt::format("{} line {}: {}; nothing was stored", source, number, error));
    }
    auto found = std::find_if(keys.begin(), keys.end(),
                              [&](const auto& key) { return key.first == setting.key; });
    if (found == keys.end()) found = keys.insert(keys.end(), {setting.key, {}});
    found->second.push_back(std::move(setting.value));
  }
  if (in.bad()) return Report(kExitFailure, "cannot read " + source);
  for (const auto& [key, values] : keys) {
    if (const int status = WriteValues(key, values); status != kExitOk) return status;
  }
  return kExitOk;
}

struct ServerOptions {
  HostOptions host;
  std::string local_ip;
};

// A write of the settings module, reported as the other writes are.
int WriteSettings(const std::string& key_name, LSTATUS status) {
  if (status == ERROR_SUCCESS) return kExitOk;
  return ReportRegistryFailure("write " + key_name, status);
}

int RunServer(const ServerOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  return WriteSettings(kServerKeyName, settings::WriteServerSettings({options.local_ip}));
}

constexpr std::int64_t kNotGiven = -1;  // the options' checks admit only 0 and more

struct ClientOptions {
  HostOptions host;
  int set = 0;
  std::string server_ip;
  std::string back_server_ip;
  std::string client_ip;
  std::string name;
  std::int64_t pre_time = kNotGiven;
  std::int64_t vtr_com = kNotGiven;
};

int RunClient(const ClientOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string key_name = kClientKeyPrefix + std::to_string(options.set);
  // Values not given keep what the set holds (0 for a new set): every write stores all six.
  const DWORD pre_time = options.pre_time != kNotGiven
                             ? static_cast<DWORD>(options.pre_time)
                             : StoredDword(key_name, settings::kClientPreTime).value_or(0);
  const DWORD vtr_com = options.vtr_com != kNotGiven
                            ? static_cast<DWORD>(options.vtr_com)
                            : StoredDword(key_name, settings::kClientVtrCom).value_or(0);
  const settings::ClientSettings values{options.server_ip,
                                        options.back_server_ip,
                                        options.client_ip,
                                        options.name,
                                        static_cast<std::int32_t>(pre_time),
                                        static_cast<std::int32_t>(vtr_com)};
  return WriteSettings(key_name, settings::WriteClientSettings(options.set, values));
}

}  // namespace

void AddConfigCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* config = app.add_subcommand("config", "show or set the station's network settings");
  config->require_subcommand(1);
  AddHomeOption(*config, &EarlierHostOptions());

  auto show_options = std::make_shared<ShowOptions>();
  CLI::App* show = config->add_subcommand(
      "show",
      "print every stored setting: key, value name and value, separated by tabs (qvhub config "
      "load reads it back)");
  show->add_flag("--json", show_options->json,
                 "one JSON object per setting, with the value's type (key, name, type, value)");
  AddHomeOption(*show, &show_options->host);
  show->callback(
      [selected, show_options] { *selected = [show_options] { return RunShow(*show_options); }; });

  auto server_options = std::make_shared<ServerOptions>();
  CLI::App* server = config->add_subcommand(
      "server", "set the address the server role listens on (SKParam localip)");
  server->add_option("--local-ip", server_options->local_ip, "the local address to listen on")
      ->type_name("IP")
      ->required()
      ->check(Ipv4Address());
  AddHomeOption(*server, &server_options->host);
  server->callback([selected, server_options] {
    *selected = [server_options] { return RunServer(*server_options); };
  });

  auto client_options = std::make_shared<ClientOptions>();
  CLI::App* client =
      config->add_subcommand("client", "set all six values of client parameter set N (CLParamN)");
  client->add_option("N", client_options->set, "the set number, 0 or more")
      ->required()
      ->type_name("INT")
      ->check(NonNegativeNumber("a set number"));
  client->add_option("--server-ip", client_options->server_ip, "the main server's address")
      ->type_name("IP")
      ->required()
      ->check(Ipv4Address());
  client
      ->add_option("--back-server-ip", client_options->back_server_ip,
                   "the backup server's address")
      ->type_name("IP")
      ->required()
      ->check(Ipv4Address());
  client->add_option("--client-ip", client_options->client_ip, "this station's own address")
      ->type_name("IP")
      ->required()
      ->check(Ipv4Address());
  client
      ->add_option("--name", client_options->name,
                   "this station's name (its identity comes from the device table by this name)")
      ->type_name("NAME")
      ->required()
      ->check(StationName());
  client
      ->add_option("--pre-time", client_options->pre_time,
                   "pre-roll time in seconds (default: as stored, else 0)")
      ->type_name("S")
      ->check(NonNegativeNumber("a number"));
  client
      ->add_option("--vtr-com", client_options->vtr_com,
                   "tape-deck control port (default: as stored, else 0)")
      ->type_name("P")
      ->check(NonNegativeNumber("a number"));
  AddHomeOption(*client, &client_options->host);
  client->callback([selected, client_options] {
    *selected = [client_options] { return RunClient(*client_options); };
  });

  AddPacingCommand(*config, selected);

  auto load_options = std::make_shared<LoadOptions>();
  CLI::App* load = config->add_subcommand(
      "load",
      "store the settings that qvhub config show (or show --json) printed, from FILE or standard "
      "input (-); values not in it are kept, and a file with a mistake stores nothing");
  load->add_option("FILE", load_options->file, "the file to read, - for standard input")
      ->type_name("FILE")
      ->required();
  AddHomeOption(*load, &load_options->host);
  load->callback(
      [selected, load_options] { *selected = [load_options] { return RunLoad(*load_options); }; });

  AddUpkeepConfigCommands(*config, selected);
  AddAdmissionConfigCommands(*config, selected);
  AddTlsConfigCommand(*config, selected);
  AddHttpConfigCommand(*config, selected);
}
