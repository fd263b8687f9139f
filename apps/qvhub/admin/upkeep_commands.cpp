// qvhub config keepalive | reconnect: each shows the values in force (stored, or the default)
// and, given options, stores the key with those changed and the others kept.
#include "apps/qvhub/admin/upkeep_commands.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"

namespace {

// One value as shown: its name, the number, what it means, whether it is stored.
struct ShownValue {
  const char* name;
  std::int64_t value;
  std::string meaning;
};

// A value the store holds but the hub cannot use, said once on standard error.
void WarnAboutIssues(const char* keyName, const settings::ReadReport& report) {
  for (const settings::ValueIssue& issue : report.issues) {
    if (issue.problem == settings::ValueProblem::kOutOfRange) {
      Report(0, fmt::format("{} {} holds {}, which is out of its range: its default is used",
                            keyName, issue.name, issue.storedNumber));
    } else if (issue.problem == settings::ValueProblem::kWrongSize) {
      Report(0, fmt::format("{} {} is not a 4-byte number ({} bytes): its default is used", keyName,
                            issue.name, issue.storedBytes));
    }
  }
}

// The names of the values that the key stores (the others are defaults).
std::vector<std::string> StoredNames(const std::string& keyPath) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    if (qv::RegEnumValue(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, length);
  }
  qv::RegCloseKey(key);
  return names;
}

int Show(const char* keyName, const std::string& keyPath, const std::vector<ShownValue>& values,
         bool json) {
  const std::vector<std::string> stored = StoredNames(keyPath);
  for (const ShownValue& value : values) {
    bool isStored = false;
    for (const std::string& name : stored)
      isStored = isStored || name == value.name;
    if (json) {
      const nlohmann::ordered_json line{
          {"key", keyName}, {"name", value.name}, {"value", value.value}, {"stored", isStored}};
      std::cout << line.dump() << '\n';
    } else {
      std::cout << fmt::format("{}\t{}\t{}{}\n", value.name, value.value, value.meaning,
                               isStored ? "" : " (default)");
    }
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

// Adds --NAME VALUE for a number of the key, checked against its range.
void AddNumberOption(CLI::App& command, std::span<const settings::NumberRange> ranges,
                     const char* valueName, const std::string& option, const std::string& unit,
                     const std::string& help, std::optional<std::int64_t>* into) {
  for (const settings::NumberRange& range : ranges) {
    if (std::string(range.name) != valueName) continue;
    command.add_option(option, *into, help)
        ->type_name(unit)
        ->check(CLI::Range(range.min, range.max));
  }
}

const CLI::Validator& OnOff() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        return text == "on" || text == "off" ? "" : "'" + text + "' is neither on nor off";
      },
      "");
  return validator;
}

struct KeepAliveOptions {
  HostOptions host;
  bool json = false;
  bool off = false;
  bool defaults = false;
  std::optional<std::int64_t> idle, interval, count, userTimeout;
};

int RunKeepAlive(const KeepAliveOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  settings::ReadReport report;
  settings::KeepAliveSettings values = settings::ReadKeepAliveSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the keep-alive settings", report.storeError);
  }
  const bool changing = options.off || options.defaults || options.idle || options.interval ||
                        options.count || options.userTimeout;
  if (changing) {
    if (options.defaults) values = settings::KeepAliveSettings{};
    if (options.off) values = settings::kKeepAliveOff;
    if (options.idle) values.idleSeconds = static_cast<std::int32_t>(*options.idle);
    if (options.interval) values.intervalSeconds = static_cast<std::int32_t>(*options.interval);
    if (options.count) values.count = static_cast<std::int32_t>(*options.count);
    if (options.userTimeout) {
      values.userTimeoutSeconds = static_cast<std::int32_t>(*options.userTimeout);
    }
    if (const LSTATUS status = settings::WriteKeepAliveSettings(values); status != ERROR_SUCCESS) {
      return ReportRegistryFailure(std::string("write ") + settings::kKeepAliveKeyName, status);
    }
  } else {
    WarnAboutIssues(settings::kKeepAliveKeyName, report);
  }
  return Show(settings::kKeepAliveKeyName, settings::KeepAliveKeyPath(),
              {{settings::kKeepAliveIdle, values.idleSeconds,
                values.idleSeconds == 0 ? "no keep-alive probes"
                                        : "s without traffic before the first probe"},
               {settings::kKeepAliveInterval, values.intervalSeconds, "s between probes"},
               {settings::kKeepAliveCount, values.count, "unanswered probes end the link"},
               {settings::kKeepAliveUserTimeout, values.userTimeoutSeconds,
                values.userTimeoutSeconds == 0
                    ? "the system's own bound on unacknowledged data"
                    : "s that sent data or probes may go unacknowledged before the link ends"}},
              options.json);
}

struct ReconnectOptions {
  HostOptions host;
  bool json = false;
  bool defaults = false;
  std::string backup, main;  // "on", "off" or "" (not given)
  std::optional<std::int64_t> firstDelay, maxDelay, jitter;
};

int RunReconnect(const ReconnectOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  settings::ReadReport report;
  settings::ReconnectSettings values = settings::ReadReconnectSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the retry settings", report.storeError);
  }
  const bool changing = options.defaults || !options.backup.empty() || !options.main.empty() ||
                        options.firstDelay || options.maxDelay || options.jitter;
  if (changing) {
    if (options.defaults) values = settings::ReconnectSettings{};
    if (!options.backup.empty()) values.backup = options.backup == "on";
    if (!options.main.empty()) values.main = options.main == "on";
    if (options.firstDelay) values.firstDelayMs = static_cast<std::int32_t>(*options.firstDelay);
    if (options.maxDelay) values.maxDelayMs = static_cast<std::int32_t>(*options.maxDelay);
    if (options.jitter) values.jitterPercent = static_cast<std::int32_t>(*options.jitter);
    if (values.maxDelayMs < values.firstDelayMs) {
      return Report(kExitUsage,
                    fmt::format("the longest wait ({} ms) must not be shorter than the first ({} "
                                "ms): give --max-delay too",
                                values.maxDelayMs, values.firstDelayMs));
    }
    if (const LSTATUS status = settings::WriteReconnectSettings(values); status != ERROR_SUCCESS) {
      return ReportRegistryFailure(std::string("write ") + settings::kReconnectKeyName, status);
    }
  } else {
    WarnAboutIssues(settings::kReconnectKeyName, report);
  }
  return Show(
      settings::kReconnectKeyName, settings::ReconnectKeyPath(),
      {{settings::kReconnectBackup, values.backup ? 1 : 0,
        values.backup ? "the backup link is retried when it is down"
                      : "the backup link is not retried"},
       {settings::kReconnectMain, values.main ? 1 : 0,
        values.main ? "the main link is retried when it went down without a server's drop order"
                    : "the main link is not retried (a server's re-link order opens it)"},
       {settings::kReconnectFirstDelay, values.firstDelayMs, "ms before the first retry"},
       {settings::kReconnectMaxDelay, values.maxDelayMs,
        "ms at most between retries (each wait doubles)"},
       {settings::kReconnectJitter, values.jitterPercent,
        "% by which each wait is moved at random"}},
      options.json);
}

}  // namespace

void AddUpkeepConfigCommands(CLI::App& config, CommandAction* selected) {
  auto keep = std::make_shared<KeepAliveOptions>();
  CLI::App* keepalive = config.add_subcommand(
      "keepalive",
      "show or set how every link finds a peer that vanished without a word (TCP keep-alive "
      "probes and the user time-out; KeepAlive); without options it shows them");
  const auto ranges = settings::KeepAliveRanges();
  AddNumberOption(*keepalive, ranges, settings::kKeepAliveIdle, "--idle", "S",
                  "seconds without traffic before the first probe, 0 for no probes", &keep->idle);
  AddNumberOption(*keepalive, ranges, settings::kKeepAliveInterval, "--interval", "S",
                  "seconds between probes", &keep->interval);
  AddNumberOption(*keepalive, ranges, settings::kKeepAliveCount, "--count", "N",
                  "unanswered probes that end the link", &keep->count);
  AddNumberOption(*keepalive, ranges, settings::kKeepAliveUserTimeout, "--user-timeout", "S",
                  "seconds that sent data may go unacknowledged before the link ends, 0 for the "
                  "system's own bound",
                  &keep->userTimeout);
  CLI::Option* off = keepalive->add_flag(
      "--off", keep->off,
      "no probes and no user time-out: a link ends only when its peer closes it or a send fails");
  CLI::Option* defaults = keepalive->add_flag(
      "--defaults", keep->defaults, "the defaults: 10 s idle, a probe every 2 s, 3 probes, 15 s");
  off->excludes(defaults);
  keepalive->add_flag("--json", keep->json, "one JSON object per value (key, name, value, stored)");
  AddHomeOption(*keepalive, &keep->host);
  keepalive->callback([selected, keep] { *selected = [keep] { return RunKeepAlive(*keep); }; });

  auto retry = std::make_shared<ReconnectOptions>();
  CLI::App* reconnect = config.add_subcommand(
      "reconnect",
      "show or set the retries of a client station's links that went down (off by default; "
      "Reconnect); without options it shows them");
  reconnect
      ->add_option("--backup", retry->backup,
                   "retry the backup link whenever it is down: on or off")
      ->type_name("on|off")
      ->check(OnOff());
  reconnect
      ->add_option("--main", retry->main,
                   "retry the main link when it went down without a server's drop order (a drop "
                   "order is always obeyed until the re-link order): on or off")
      ->type_name("on|off")
      ->check(OnOff());
  const auto retryRanges = settings::ReconnectRanges();
  AddNumberOption(*reconnect, retryRanges, settings::kReconnectFirstDelay, "--first-delay", "MS",
                  "milliseconds before the first retry", &retry->firstDelay);
  AddNumberOption(*reconnect, retryRanges, settings::kReconnectMaxDelay, "--max-delay", "MS",
                  "the longest wait between retries in milliseconds (each wait doubles)",
                  &retry->maxDelay);
  AddNumberOption(*reconnect, retryRanges, settings::kReconnectJitter, "--jitter", "PCT",
                  "percent by which each wait is moved at random", &retry->jitter);
  reconnect->add_flag("--defaults", retry->defaults,
                      "the defaults: both off, 1000 ms first, 60000 ms at most, 20 % jitter");
  reconnect->add_flag("--json", retry->json,
                      "one JSON object per value (key, name, value, stored)");
  AddHomeOption(*reconnect, &retry->host);
  reconnect->callback([selected, retry] { *selected = [retry] { return RunReconnect(*retry); }; });
}
