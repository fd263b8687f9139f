// qvhub config admission | limits: each shows the values in force (stored, or the default) and,
// given options, stores the key with those changed and the others kept.
#include "apps/qvhub/admin/admission_commands.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <qvelsocketctrl/admission_settings.h>
#include "apps/qvhub/admin/key_view.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"
#include "apps/qvhub/station/admission_report.h"

namespace {

struct AdmissionOptions {
  HostOptions host;
  bool json = false;
  bool defaults = false;
  std::string mode, inUse;  // "" when not given
};

std::string ModeMeaning(settings::AdmissionMode mode) {
  switch (mode) {
    case settings::AdmissionMode::kKnown:
      return "known: only the device database's identities and the module stations are answered";
    case settings::AdmissionMode::kBound:
      return "bound: only known identities, each only from the sources allowed for it (qvhub "
             "devices allow)";
    case settings::AdmissionMode::kOpen:
      break;
  }
  return std::string("open: ") + kOpenAdmissionWarning;
}

std::string InUseMeaning(settings::IdentityInUse policy) {
  switch (policy) {
    case settings::IdentityInUse::kRefuse:
      return "refuse: a registration with an identity a live link holds is refused";
    case settings::IdentityInUse::kReplace:
      return "replace: the older link holding the identity is closed and the newcomer answered";
    case settings::IdentityInUse::kAllow:
      break;
  }
  return "allow: several links may hold one identity (the newest ones get nothing while an "
         "older one lives)";
}

int RunAdmission(const AdmissionOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  settings::ReadReport report;
  settings::AdmissionSettings values = settings::ReadAdmissionSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the admission settings", report.storeError);
  }
  const bool changing = options.defaults || !options.mode.empty() || !options.inUse.empty();
  if (changing) {
    if (options.defaults) values = settings::AdmissionSettings{};
    if (const auto mode = settings::AdmissionModeNamed(options.mode)) {
      values.mode = static_cast<std::int32_t>(*mode);
    }
    if (const auto inUse = settings::IdentityInUseNamed(options.inUse)) {
      values.identityInUse = static_cast<std::int32_t>(*inUse);
    }
    if (const LSTATUS status = settings::WriteAdmissionSettings(values); status != ERROR_SUCCESS) {
      return ReportRegistryFailure(std::string("write ") + settings::kAdmissionKeyName, status);
    }
  } else {
    WarnAboutIssues(settings::kAdmissionKeyName, report);
  }
  const int shown = Show(
      settings::kAdmissionKeyName, settings::AdmissionKeyPath(),
      {{settings::kAdmissionMode, values.mode, ModeMeaning(values.Mode())},
       {settings::kAdmissionIdentityInUse, values.identityInUse, InUseMeaning(values.InUse())}},
      options.json);
  if (shown != kExitOk) return shown;
  // The module stations' sources, which live beside the mode.
  for (const settings::ModuleStation& module : settings::ModuleStations()) {
    settings::ReadReport sourcesReport;
    const std::string sources = settings::ReadModuleSources(module.name, &sourcesReport);
    if (!sourcesReport.issues.empty()) {
      Report(0, fmt::format("{} {} is not a list of address blocks: no source is allowed",
                            settings::kModuleSourcesKeyName, module.name));
    }
    if (options.json) {
      const nlohmann::ordered_json line{{"key", settings::kModuleSourcesKeyName},
                                        {"name", std::string(module.name)},
                                        {"value", sources}};
      std::cout << line.dump() << '\n';
    } else {
      std::cout << fmt::format("sources {}\t{}\t{}\n", module.name,
                               sources.empty() ? "none" : sources,
                               "where the module station may register from in bound mode "
                               "(qvhub devices allow)");
    }
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

struct LimitOptions {
  HostOptions host;
  bool json = false;
  bool off = false;
  std::optional<std::int64_t> links, newLinks, unregistered;
};

int RunLimits(const LimitOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  settings::ReadReport report;
  settings::LimitSettings values = settings::ReadLimitSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the limits", report.storeError);
  }
  if (options.off || options.links || options.newLinks || options.unregistered) {
    if (options.off) values = settings::LimitSettings{};
    if (options.links) values.linksPerSource = static_cast<std::int32_t>(*options.links);
    if (options.newLinks) values.newLinksPerSecond = static_cast<std::int32_t>(*options.newLinks);
    if (options.unregistered) {
      values.unregisteredSeconds = static_cast<std::int32_t>(*options.unregistered);
    }
    if (const LSTATUS status = settings::WriteLimitSettings(values); status != ERROR_SUCCESS) {
      return ReportRegistryFailure(std::string("write ") + settings::kLimitsKeyName, status);
    }
  } else {
    WarnAboutIssues(settings::kLimitsKeyName, report);
  }
  const auto meaning = [](std::int32_t value, const char* on) {
    return value == 0 ? std::string("no limit") : std::string(on);
  };
  return Show(settings::kLimitsKeyName, settings::LimitsKeyPath(),
              {{settings::kLimitLinksPerSource, values.linksPerSource,
                meaning(values.linksPerSource, "links open at once from one address")},
               {settings::kLimitNewLinksPerSecond, values.newLinksPerSecond,
                meaning(values.newLinksPerSecond, "new links from one address per second")},
               {settings::kLimitUnregisteredSeconds, values.unregisteredSeconds,
                meaning(values.unregisteredSeconds,
                        "s a link may stay without registering before it is closed")}},
              options.json);
}

}  // namespace

void AddAdmissionConfigCommands(CLI::App& config, CommandAction* selected) {
  auto admission_options = std::make_shared<AdmissionOptions>();
  CLI::App* admission = config.add_subcommand(
      "admission",
      "show or set which stations a server answers (Admission: open, the default, answers any "
      "host as any station); without options it shows them and the module stations' sources");
  admission
      ->add_option("--mode", admission_options->mode,
                   "open (anyone, any identity), known (only the device database's identities "
                   "and the module stations) or bound (known, and only from the sources allowed "
                   "for each: qvhub devices allow)")
      ->type_name("open|known|bound")
      ->check(CLI::IsMember({"open", "known", "bound"}));
  admission
      ->add_option("--identity-in-use", admission_options->inUse,
                   "a registration with an identity that a live link holds: allow (both stay), "
                   "refuse (the newcomer) or replace (the older link is closed)")
      ->type_name("allow|refuse|replace")
      ->check(CLI::IsMember({"allow", "refuse", "replace"}));
  admission->add_flag("--defaults", admission_options->defaults, "the defaults: open, allow");
  admission->add_flag("--json", admission_options->json,
                      "one JSON object per value (key, name, value, stored)");
  AddHomeOption(*admission, &admission_options->host);
  admission->callback([selected, admission_options] {
    *selected = [admission_options] { return RunAdmission(*admission_options); };
  });

  auto limit_options = std::make_shared<LimitOptions>();
  CLI::App* limits = config.add_subcommand(
      "limits",
      "show or set a server's limits per source address (Limits; 0 is no limit, the default); "
      "a newcomer past a limit is closed and reported as refused");
  const auto ranges = settings::LimitRanges();
  AddNumberOption(*limits, ranges, settings::kLimitLinksPerSource, "--links-per-source", "N",
                  "links open at once from one address, 0 for no limit", &limit_options->links);
  AddNumberOption(*limits, ranges, settings::kLimitNewLinksPerSecond, "--new-links-per-second", "N",
                  "new links from one address per second, 0 for no limit",
                  &limit_options->newLinks);
  AddNumberOption(*limits, ranges, settings::kLimitUnregisteredSeconds, "--unregistered-seconds",
                  "S", "seconds a link may stay without registering, 0 for no limit",
                  &limit_options->unregistered);
  limits->add_flag("--off", limit_options->off, "no limits (the default)");
  limits->add_flag("--json", limit_options->json,
                   "one JSON object per value (key, name, value, stored)");
  AddHomeOption(*limits, &limit_options->host);
  limits->callback([selected, limit_options] {
    *selected = [limit_options] { return RunLimits(*limit_options); };
  });
}
