// qvhub config pacing [--profile NAME] [--VALUE MS ...] [--json].
#include "apps/qvhub/admin/pacing_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/registry_report.h"

namespace {

constexpr std::int64_t kNotGiven = -1;  // the checks admit only 0 and more

struct PacingOptions {
  HostOptions host;
  std::string profile;
  std::array<std::int64_t, 7> values{kNotGiven, kNotGiven, kNotGiven, kNotGiven,
                                     kNotGiven, kNotGiven, kNotGiven};  // by PacingValues()
  bool json = false;
};

bool AnyValueGiven(const PacingOptions& options) {
  for (const std::int64_t value : options.values) {
    if (value != kNotGiven) return true;
  }
  return !options.profile.empty();
}

// Milliseconds within the value's range; the message names the range and what it paces.
CLI::Validator Milliseconds(const settings::PacingValue& value) {
  return CLI::Validator(
      [&value](std::string& text) -> std::string {
        std::uint64_t ms = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
          return fmt::format("'{}' is not a number of milliseconds ({} is 0 to {} ms)", text,
                             value.meaning, value.maximumMs);
        }
        if (const auto problem = settings::PacingRangeProblem(value, ms)) {
          return fmt::format("{} is out of range: {}", text, *problem);
        }
        return {};
      },
      "");
}

CLI::Validator ProfileName() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (settings::PacingProfileNamed(text)) return {};
        std::string names;
        for (const settings::PacingProfile& profile : settings::PacingProfiles())
          names += (names.empty() ? "" : " or ") + std::string(profile.name);
        return fmt::format("'{}' is not a pacing profile ({})", text, names);
      },
      "");
}

// The stored values the hub does not take, one warning each.
void WarnAboutRefusedValues(const settings::ReadReport& report) {
  for (const settings::ValueIssue& issue : report.issues) {
    const settings::PacingValue* value = nullptr;
    for (const settings::PacingValue& known : settings::PacingValues()) {
      if (issue.name == known.name) value = &known;
    }
    if (value == nullptr) continue;
    const std::string why =
        issue.problem == settings::ValueProblem::kOutOfRange
            ? fmt::format("{} is out of range ({})", issue.storedNumber,
                          settings::PacingRangeProblem(*value, issue.storedNumber).value_or(""))
            : fmt::format("it is not a 4-byte number ({} bytes)", issue.storedBytes);
    std::cerr << fmt::format(
        "qvhub: the stored pacing value {} is not taken: {}; the hub uses the described {} ms "
        "(set it with qvhub config pacing --{} MS)\n",
        value->name, why, settings::PacingSettings{}.*value->member, value->label);
  }
}

int Show(const settings::PacingSettings& pacing, bool json) {
  const std::string profile(settings::PacingProfileOf(pacing).value_or("custom"));
  if (json) {
    nlohmann::ordered_json object{{"profile", profile}};
    for (const settings::PacingValue& value : settings::PacingValues())
      object[value.label] = pacing.*value.member;
    std::cout << object.dump() << '\n';
  } else {
    std::cout << "profile\t" << profile << '\n';
    for (const settings::PacingValue& value : settings::PacingValues())
      std::cout << value.label << '\t' << pacing.*value.member << '\n';
  }
  std::cout.flush();
  return std::cout ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

int RunPacing(const PacingOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  settings::ReadReport report;
  settings::PacingSettings pacing = settings::ReadPacingSettings(&report);
  if (report.storeError != ERROR_SUCCESS) {
    return ReportRegistryFailure("read the pacing", report.storeError);
  }
  if (!AnyValueGiven(options)) {
    WarnAboutRefusedValues(report);
    return Show(pacing, options.json);
  }
  // The profile first, then the values given; the others keep what is in force now. Every
  // write stores all seven.
  if (!options.profile.empty()) pacing = *settings::PacingProfileNamed(options.profile);
  const auto values = settings::PacingValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (options.values[i] != kNotGiven) {
      pacing.*values[i].member = static_cast<std::uint32_t>(options.values[i]);
    }
  }
  const LSTATUS status = settings::WritePacingSettings(pacing);
  if (status != ERROR_SUCCESS) return ReportRegistryFailure("write the pacing", status);
  return options.json ? Show(pacing, true) : kExitOk;
}

}  // namespace

void AddPacingCommand(CLI::App& config, CommandAction* selected) {
  auto options = std::make_shared<PacingOptions>();
  CLI::App* pacing = config.add_subcommand(
      "pacing",
      "show the hub's pauses and waits in milliseconds as a role start takes them (the Pacing "
      "key; the described pacing where nothing is stored), or store them: a profile, then the "
      "values given (the others are kept)");
  pacing
      ->add_option("--profile", options->profile,
                   "described (the described pauses, the default) or fast (every pause and wait "
                   "0: a worker handles each message as it arrives)")
      ->type_name("NAME")
      ->check(ProfileName());
  const auto values = settings::PacingValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const settings::PacingValue& value = values[i];
    pacing
        ->add_option(std::string("--") + value.label, options->values[i],
                     fmt::format("{}, 0 to {} (described: {})", value.meaning, value.maximumMs,
                                 settings::PacingSettings{}.*value.member))
        ->type_name("MS")
        ->check(Milliseconds(value));
  }
  pacing->add_flag("--json", options->json,
                   "print the pacing as one JSON object ({\"profile\":...,\"worker-wait\":...}); "
                   "after a store, the pacing stored");
  AddHomeOption(*pacing, &options->host);
  pacing->callback([selected, options] { *selected = [options] { return RunPacing(*options); }; });
}
