// qvhub config show | server | client: the station's network settings in the registry store, in
// the keys and value types the hub reads them from.
#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "host_options.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "registry_report.h"

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl";
constexpr const char* kServerKeyName = "SKParam";
constexpr const char* kClientKeyPrefix = "CLParam";
// The values in the order the hub reads them; others stored by hand are shown after these.
const std::vector<std::string> kKnownValues = {
    "localip",    "serverip",      "backserverip", "clientip",
    "clientname", "clientpretime", "clientvtrcom",
};

std::string ToLower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The set number of a "CLParamN" key, nullopt for other names.
std::optional<int> ClientSetNumber(const std::string& key) {
  const std::string prefix = ToLower(kClientKeyPrefix);
  if (ToLower(key).rfind(prefix, 0) != 0 || key.size() == prefix.size()) return std::nullopt;
  int number = 0;
  const char* first = key.data() + prefix.size();
  const char* last = key.data() + key.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

std::vector<BYTE> Utf16Bytes(const std::string& text) {
  const std::string bytes = Utf16LeBytes(text);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

std::vector<BYTE> DwordBytes(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// A stored value as one line's worth of text: texts up to a NUL, integers in decimal, anything
// else in hexadecimal. Control characters become U+FFFD so that a value stays on its line.
std::string ShowValue(DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
      const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (unit == 0) break;
      units.push_back(unit < 0x20 || unit == 0x7f ? u'\ufffd' : unit);
    }
    return Utf16ToUtf8(units);
  }
  if (type == REG_DWORD && data.size() == 4) {
    return std::to_string(data[0] | (data[1] << 8) | (data[2] << 16) |
                          (static_cast<DWORD>(data[3]) << 24));
  }
  if (type == REG_QWORD && data.size() == 8) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | data[static_cast<std::size_t>(i)];
    return std::to_string(value);
  }
  std::string hex;
  for (const BYTE byte : data)
    hex += fmt::format("{:02x}", byte);
  return hex;
}

struct StoredValue {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

LSTATUS ReadValues(HKEY key, std::vector<StoredValue>* values) {
  std::vector<char> name(16384 + 1);
  for (DWORD index = 0;; ++index) {
    StoredValue value;
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD length = 0;
    LSTATUS status =
        RegEnumValue(key, index, name.data(), &name_length, nullptr, &value.type, nullptr, &length);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    value.name.assign(name.data(), name_length);
    value.data.resize(length);
    status =
        RegQueryValueEx(key, value.name.c_str(), nullptr, &value.type, value.data.data(), &length);
    if (status != ERROR_SUCCESS) return status;
    value.data.resize(length);
    values->push_back(std::move(value));
  }
}

// Known values first, in the hub's order; then the rest by name.
void SortValues(std::vector<StoredValue>* values) {
  auto rank = [](const StoredValue& value) {
    const auto found = std::find(kKnownValues.begin(), kKnownValues.end(), ToLower(value.name));
    return static_cast<std::size_t>(found - kKnownValues.begin());
  };
  std::stable_sort(values->begin(), values->end(),
                   [&](const StoredValue& a, const StoredValue& b) { return rank(a) < rank(b); });
}

int RunShow(const HostOptions& options) {
  if (const int status = ApplyHome(options); status != kExitOk) return status;
  HKEY settings = nullptr;
  LSTATUS status = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &settings);
  if (status == ERROR_FILE_NOT_FOUND) {
    std::cerr << "qvhub: nothing stored yet in " << RegistryFilePath()
              << " (set it with qvhub config server or qvhub config client)\n";
    return kExitOk;
  }
  if (status != ERROR_SUCCESS) return ReportRegistryFailure("read the settings", status);

  // SKParam first, then the client sets by number.
  std::vector<std::pair<long long, std::string>> keys;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    status = RegEnumKeyEx(settings, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      RegCloseKey(settings);
      return ReportRegistryFailure("read the settings", status);
    }
    const std::string key(name, length);
    if (ToLower(key) == ToLower(kServerKeyName)) {
      keys.emplace_back(std::numeric_limits<long long>::min(), key);
    } else if (const auto set = ClientSetNumber(key)) {
      keys.emplace_back(*set, key);
    }
  }
  std::sort(keys.begin(), keys.end());

  for (const auto& [order, key_name] : keys) {
    HKEY key = nullptr;
    status = RegOpenKeyEx(settings, key_name.c_str(), 0, KEY_READ, &key);
    std::vector<StoredValue> values;
    if (status == ERROR_SUCCESS) status = ReadValues(key, &values);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      RegCloseKey(settings);
      return ReportRegistryFailure("read " + key_name, status);
    }
    SortValues(&values);
    for (const StoredValue& value : values) {
      std::cout << key_name << '\t' << value.name << '\t' << ShowValue(value.type, value.data)
                << '\n';
    }
  }
  RegCloseKey(settings);
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

struct Write {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Opens (creating) the key and writes the values in order.
int WriteValues(const std::string& key_name, const std::vector<Write>& writes) {
  const std::string path = std::string(kSettingsKey) + "\\" + key_name;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return ReportRegistryFailure("write " + key_name, status);
  for (const Write& write : writes) {
    status = RegSetValueEx(key, write.name, 0, write.type, write.data.data(),
                           static_cast<DWORD>(write.data.size()));
    if (status != ERROR_SUCCESS) {
      RegCloseKey(key);
      return ReportRegistryFailure(fmt::format("write {} {}", key_name, write.name), status);
    }
  }
  RegCloseKey(key);
  return kExitOk;
}

// A stored 4-byte value of the key, if there is one.
std::optional<DWORD> StoredDword(const std::string& key_name, const char* value_name) {
  const std::string path = std::string(kSettingsKey) + "\\" + key_name;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  BYTE data[4];
  DWORD length = sizeof data;
  const LSTATUS status = RegQueryValueEx(key, value_name, nullptr, nullptr, data, &length);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || length != 4) return std::nullopt;
  return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16) |
                            (static_cast<DWORD>(data[3]) << 24));
}

struct ServerOptions {
  HostOptions host;
  std::string local_ip;
};

int RunServer(const ServerOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  return WriteValues(kServerKeyName, {{"localip", REG_SZ, Utf16Bytes(options.local_ip)}});
}

constexpr std::int64_t kNotGiven = -1;  // the options' checks admit only 0 and more

struct ClientOptions {
  HostOptions host;
  int set = 0;
  std::string server_ip;
  std::string back_server_ip;
  std::string client_ip;
  std::string name;
  // The value -1 keeps "not given" apart from a given 0. With 5 stored, leaving out --pre-time
  // keeps 5, while --pre-time 0 stores 0.
  std::int64_t pre_time = kNotGiven;
  std::int64_t vtr_com = kNotGiven;
};

int RunClient(const ClientOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string key_name = kClientKeyPrefix + std::to_string(options.set);
  // Values not given keep what the set holds (0 for a new set): every write stores all six.
  const DWORD pre_time = options.pre_time != kNotGiven
                             ? static_cast<DWORD>(options.pre_time)
                             : StoredDword(key_name, "clientpretime").value_or(0);
  const DWORD vtr_com = options.vtr_com != kNotGiven
                            ? static_cast<DWORD>(options.vtr_com)
                            : StoredDword(key_name, "clientvtrcom").value_or(0);
  return WriteValues(key_name, {
                                   {"serverip", REG_SZ, Utf16Bytes(options.server_ip)},
                                   {"backserverip", REG_SZ, Utf16Bytes(options.back_server_ip)},
                                   {"clientip", REG_SZ, Utf16Bytes(options.client_ip)},
                                   {"clientname", REG_SZ, Utf16Bytes(options.name)},
                                   {"clientpretime", REG_DWORD, DwordBytes(pre_time)},
                                   {"clientvtrcom", REG_DWORD, DwordBytes(vtr_com)},
                               });
}

}  // namespace

void AddConfigCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* config = app.add_subcommand("config", "show or set the station's network settings");
  config->require_subcommand(1);
  AddHomeOption(*config, &EarlierHostOptions());

  auto show_options = std::make_shared<HostOptions>();
  CLI::App* show = config->add_subcommand(
      "show", "print every stored setting: key, value name and value, separated by tabs");
  AddHomeOption(*show, show_options.get());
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
}
