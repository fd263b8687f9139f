#include "apps/qvhub/common/host_options.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <qvelsocketctrl/db/db_uri.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/database_uri_file.h"

namespace {

constexpr std::size_t kMaxNameUnits = 255;  // what the registry's 512-byte read holds

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

void AddHomeOption(CLI::App& command, HostOptions* options) {
  command
      .add_option("--home", options->home,
                  "the folder of the registry store, the default database and logs "
                  "(default: $QVEL_HOME, else " +
                      std::string(kDefaultQvelHome) + ")")
      ->type_name("DIR");
}

void AddDatabaseOption(CLI::App& command, HostOptions* options) {
  command
      .add_option("--db", options->db,
                  "the device database: sqlite:PATH or postgresql://user@host:port/dbname "
                  "(default: $QVEL_DB, else the first line of $QVEL_HOME/database.uri, else "
                  "sqlite:$QVEL_HOME/devices.db); a password is better kept in ~/.pgpass than "
                  "on the command line")
      ->type_name("URI");
}

void AddStationModeOptions(CLI::App& command, StationHostMode* mode) {
  command.add_flag("--json", mode->json, "print one JSON object per line");
  command.add_flag("--service", mode->service,
                   "run as a service: read no commands from standard input, stop in order on "
                   "SIGTERM or SIGINT, restart the role on SIGHUP, exit 1 when the role cannot "
                   "start, and tell a service manager (NOTIFY_SOCKET) the station's state");
  command
      .add_option("--metrics", mode->metrics,
                  "serve the station's metrics in the Prometheus text format at "
                  "http://ADDR:PORT/metrics (off by default; a loopback address keeps them on "
                  "this machine)")
      ->type_name("ADDR:PORT")
      ->check(AddressAndPort());
  command
      .add_option("--http", mode->http,
                  "serve the operator's console (a page for a browser, its JSON API and "
                  "/metrics) at http://ADDR:PORT/ (off by default; PORT alone is 127.0.0.1:PORT; "
                  "an address other than loopback reaches other machines: see qvhub config http)")
      ->type_name("ADDR:PORT")
      ->check(ConsoleAddress());
}

bool SplitAddressPort(const std::string& text, std::string* address, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *address = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(digits);
  in_addr parsed{};
  return *port >= 1 && *port <= 65535 && inet_pton(AF_INET, address->c_str(), &parsed) == 1;
}

bool SplitConsoleAddress(const std::string& text, std::string* address, int* port) {
  if (!text.empty() && text.size() <= 5 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    return SplitAddressPort("127.0.0.1:" + text, address, port);
  }
  return SplitAddressPort(text, address, port);
}

HostOptions& EarlierHostOptions() {
  static HostOptions options;
  return options;
}

int ApplyHome(const HostOptions& options) {
  const std::string& home = options.home.empty() ? EarlierHostOptions().home : options.home;
  if (home.empty()) return kExitOk;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(home, ec);
  if (ec) return Report(kExitUsage, "--home: " + home + ": " + ec.message());
  qv::SetQvelHomeOverride(absolute.lexically_normal().string());
  return kExitOk;
}

int DatabaseSetNode(const HostOptions& options, DBsSetNode* node) {
  std::string uri = options.db.empty() ? EarlierHostOptions().db : options.db;
  std::string from = "--db";
  if (uri.empty()) {
    if (const char* given = std::getenv("QVEL_DB"); given != nullptr && *given != '\0') {
      uri = given;
      from = "QVEL_DB";
    } else {
      from = DatabaseUriFilePath();
      std::string error;
      if (!ReadDatabaseUriFile(&uri, &error)) return Report(kExitFailure, error);
    }
  }
  std::string error;
  if (!DbUriToSetNode(uri, node, &error)) return Report(kExitUsage, from + ": " + error);
  return kExitOk;
}

int OpenDatabase(const HostOptions& options, CQVELCDBControl* db) {
  DBsSetNode node;
  if (const int status = DatabaseSetNode(options, &node); status != kExitOk) return status;
  if (db->OpenQVELManageDB(node) != 0) return kExitOk;
  const DbStatus status = db->LastStatus();
  // Messages of the back ends begin by naming the database; others get its name here.
  std::string message =
      status.message.rfind("the device database", 0) == 0
          ? "cannot open " + status.message
          : "cannot open the device database " + DescribeSetNode(node) + ": " + status.message;
  // A missing right on a SQLite file is the home's; on a PostgreSQL server the role's.
  if (status.error == DbError::kAccessDenied && node.nDBType == kDbTypeSqlite &&
      message.find("QVEL_HOME") == std::string::npos) {
    message += " " + RightsHint();
  }
  return Report(kExitFailure, message);
}

int PrepareStationHost(const HostOptions& options, DBsSetNode* node) {
  if (const int status = ApplyHome(options); status != kExitOk) return status;
  if (const int status = DatabaseSetNode(options, node); status != kExitOk) return status;
  CQVELCDBControl db;
  return OpenDatabase(options, &db);
}

std::string RightsHint() {
  return "(set QVEL_HOME or use --home DIR to choose a folder you can write; now " +
         qv::QvelHome() + ")";
}

const CLI::Validator& Ipv4Address() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) == 1) return {};
        return "'" + text + "' is not a dotted IPv4 address (like 192.168.1.20)";
      },
      "");
  return validator;
}

const CLI::Validator& AddressAndPort() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        std::string address;
        int port = 0;
        if (SplitAddressPort(text, &address, &port)) return {};
        return "'" + text +
               "' is not ADDR:PORT (a dotted IPv4 address and a port 1-65535, like "
               "127.0.0.1:9464)";
      },
      "");
  return validator;
}

const CLI::Validator& ConsoleAddress() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        std::string address;
        int port = 0;
        if (SplitConsoleAddress(text, &address, &port)) return {};
        // Shown on one line whatever it holds.
        std::string shown;
        for (const char c : text.substr(0, 80)) {
          const auto byte = static_cast<unsigned char>(c);
          shown += byte < 0x20 || byte == 0x7f ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
        }
        return "'" + shown +
               "' is not ADDR:PORT or PORT (a dotted IPv4 address and a port 1-65535, like "
               "127.0.0.1:8080; a port alone is on 127.0.0.1)";
      },
      "");
  return validator;
}

const CLI::Validator& GuidText() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        std::string bare = text;
        if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') {
          bare = bare.substr(1, 36);
        }
        const auto guid = qv::GuidFromText(bare);
        if (!guid) return "'" + text + "' is not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
        if (qv::IsNullGuid(*guid)) return "the null GUID names no device";
        text = qv::GuidToText(*guid);
        return {};
      },
      "");
  return validator;
}

CLI::Validator NonNegativeNumber(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        int number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number < 0) {
          return "'" + text + "' is not " + what + " (0, 1, 2, ... up to 2147483647)";
        }
        return {};
      },
      "");
}

const CLI::Validator& StationName() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        if (text.empty()) return "the name is empty";
        if (!qv::IsValidUtf8(text) || HasControlCharacter(text)) {
          return "the name holds characters that are not text";
        }
        if (qv::IsBlank(text.front()) || qv::IsBlank(text.back()))
          return "the name has blanks at one end";
        if (qv::Utf8ToUtf16(text).size() > kMaxNameUnits)
          return "the name is longer than 255 characters";
        return {};
      },
      "");
  return validator;
}

const CLI::Validator& PathText() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        if (!qv::IsValidUtf8(text) || HasControlCharacter(text)) {
          return "the path holds characters that are not text";
        }
        return {};
      },
      "");
  return validator;
}
