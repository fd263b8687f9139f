// qvhub config http.
#include "apps/qvhub/admin/config_http_command.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include <qvelsocketctrl/platform/home.h>
#include "apps/qvhub/common/console_settings.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/console/console_token.h"

namespace {

struct HttpOptions {
  HostOptions host;
  std::string tokenFile;
  bool generateToken = false;
  bool noToken = false;
  std::string viewsNeedToken;  // "on", "off" or "" (not given)
  std::string listen;          // ADDR:PORT, PORT, "off" or "" (not given)
  std::string tls;             // "on", "off" or "" (not given)
  bool json = false;
};

// Where --generate-token puts the token.
std::string GeneratedTokenPath() {
  return qv::QvelHome() + "/run/http.token";
}

// Makes $QVEL_HOME/run (0700) for a generated token; "" or why not.
std::string MakeRunFolder() {
  const std::string folder = qv::QvelHome() + "/run";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fmt::format("cannot make {}: {}", folder, ec.message());
  ::chmod(folder.c_str(), 0700);
  return {};
}

int Show(const ConsoleSettings& values, bool json) {
  std::string tokenState = "no token: the console's actions are off";
  if (!values.tokenFile.empty()) {
    std::string token, error;
    tokenState = ReadTokenFile(values.tokenFile, &token, &error)
                     ? "the token's file: the console's actions are on"
                     : error + ": the console's actions are off";
  }
  const struct {
    const char* name;
    nlohmann::ordered_json value;
    std::string meaning;
  } shown[] = {
      {"tokenfile", values.tokenFile, tokenState},
      {"viewsneedtoken", values.viewsNeedToken ? 1 : 0,
       values.viewsNeedToken
           ? "on an address other than loopback the views need the token too"
           : "the views are open to whoever reaches the console's address (actions need the "
             "token)"},
      {"listen", values.listen,
       values.listen.empty() ? "a station serves its console only with --http"
                             : "where a station serves its console without --http"},
      {"tls", values.tls ? 1 : 0,
       values.tls ? "the console and /metrics on its listener are served over TLS (https) with the "
                    "station's certificate and key (qvhub config tls)"
                  : "the console is served over plain HTTP"},
  };
  for (const auto& value : shown) {
    if (json) {
      const nlohmann::ordered_json line{
          {"key", kHttpKeyName}, {"name", value.name}, {"value", value.value}};
      std::cout << line.dump() << '\n';
    } else {
      const std::string text =
          value.value.is_string() ? value.value.get<std::string>() : value.value.dump();
      std::cout << fmt::format("{}\t{}\t{}\n", value.name, text.empty() ? "-" : text,
                               value.meaning);
    }
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

int RunHttp(const HttpOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  ConsoleSettings values;
  if (const LSTATUS status = ReadConsoleSettings(&values); status != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the console's settings", status);
  }
  const bool changing = !options.tokenFile.empty() || options.generateToken || options.noToken ||
                        !options.viewsNeedToken.empty() || !options.listen.empty() ||
                        !options.tls.empty();
  if (!changing) return Show(values, options.json);
  if (!options.tokenFile.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(options.tokenFile, ec);
    if (ec) return Report(kExitUsage, "--token-file: " + options.tokenFile + ": " + ec.message());
    std::string token, error;
    if (!ReadTokenFile(absolute.string(), &token, &error)) {
      return Report(kExitFailure, error + "; nothing was stored");
    }
    values.tokenFile = absolute.lexically_normal().string();
  }
  if (options.generateToken) {
    if (const std::string problem = MakeRunFolder(); !problem.empty()) {
      return Report(kExitFailure, problem + "; nothing was stored");
    }
    const std::string path = GeneratedTokenPath();
    std::string error;
    if (!WriteNewTokenFile(path, &error))
      return Report(kExitFailure, error + "; nothing was stored");
    values.tokenFile = path;
  }
  if (options.noToken) values.tokenFile.clear();
  if (!options.viewsNeedToken.empty()) values.viewsNeedToken = options.viewsNeedToken == "on";
  if (!options.tls.empty()) values.tls = options.tls == "on";
  if (options.listen == "off") {
    values.listen.clear();
  } else if (!options.listen.empty()) {
    values.listen = options.listen;
  }
  if (const LSTATUS status = WriteConsoleSettings(values); status != ERROR_SUCCESS) {
    return ReportRegistryFailure(std::string("write ") + kHttpKeyName, status);
  }
  return Show(values, options.json);
}

const CLI::Validator& OnOffWords() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        return text == "on" || text == "off" ? "" : "it takes on or off";
      },
      "");
  return validator;
}

// ADDR:PORT, PORT or off.
const CLI::Validator& PlaceOrOff() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        if (text == "off") return {};
        std::string address;
        int port = 0;
        if (SplitConsoleAddress(text, &address, &port)) return {};
        std::string checked = text;
        return ConsoleAddress()(checked) + ", nor off";
      },
      "");
  return validator;
}

}  // namespace

void AddHttpConfigCommand(CLI::App& config, CommandAction* selected) {
  auto options = std::make_shared<HttpOptions>();
  CLI::App* http = config.add_subcommand(
      "http",
      "show or set the operator's console (qvhub server|client --http): the token that turns its "
      "actions on, whether its views need the token on an address other than loopback, where "
      "a station serves it without --http, and whether over TLS (Http); without options it shows "
      "them; a station reads them when it starts");
  CLI::Option* file =
      http->add_option("--token-file", options->tokenFile,
                       "the file that holds the token (its first line; the file must be yours "
                       "alone, mode 0600): the console's actions need it")
          ->type_name("FILE")
          ->check(PathText());
  CLI::Option* generate = http->add_flag(
      "--generate-token", options->generateToken,
      "make a new random token in $QVEL_HOME/run/http.token (mode 0600) and use it; the token "
      "is never printed: read it from the file");
  CLI::Option* none =
      http->add_flag("--no-token", options->noToken, "no token: the console's actions are off");
  file->excludes(generate)->excludes(none);
  generate->excludes(none);
  http->add_option("--views-need-token", options->viewsNeedToken,
                   "on (default): on an address other than loopback the views need the token "
                   "too; off: they are open to whoever reaches the address")
      ->type_name("on|off")
      ->check(OnOffWords());
  http->add_option("--listen", options->listen,
                   "where a station serves its console without --http (ADDR:PORT, or PORT on "
                   "127.0.0.1); off: only with --http")
      ->type_name("ADDR:PORT|off")
      ->check(PlaceOrOff());
  http->add_option("--tls", options->tls,
                   "on: serve the console, and /metrics on its listener, over TLS (https) with the "
                   "station's certificate and key (qvhub config tls); off (default): plain HTTP")
      ->type_name("on|off")
      ->check(OnOffWords());
  http->add_flag("--json", options->json, "one JSON object per value (key, name, value)");
  AddHomeOption(*http, &options->host);
  http->callback([selected, options] { *selected = [options] { return RunHttp(*options); }; });
}
