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
#include "apps/qvhub/admin/key_view.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"

namespace {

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
