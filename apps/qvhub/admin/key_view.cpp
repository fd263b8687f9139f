// The view of a settings key of numbers.
#include "apps/qvhub/admin/key_view.h"

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include <qvelsocketctrl/platform/registry.h>
#include "apps/qvhub/common/command.h"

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
