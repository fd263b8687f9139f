// The view of a settings key of numbers that qvhub config keepalive, reconnect, admission and
// limits share: each value with what it means and whether it is stored, a stored value the hub
// cannot use said once, and the options that take a number in its range or on/off.
// Only on the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qvelsocketctrl/settings.h>

// One value as shown: its name, the number, what it means.
struct ShownValue {
  const char* name;
  std::int64_t value;
  std::string meaning;
};

// A value the store holds but the hub cannot use, said once on standard error.
void WarnAboutIssues(const char* keyName, const settings::ReadReport& report);
// The names of the values that the key stores (the others are defaults).
std::vector<std::string> StoredNames(const std::string& keyPath);
// Prints the values (tab lines, or JSON objects with --json); the exit status.
int Show(const char* keyName, const std::string& keyPath, const std::vector<ShownValue>& values,
         bool json);
// Adds --NAME VALUE for a number of the key, checked against its range.
void AddNumberOption(CLI::App& command, std::span<const settings::NumberRange> ranges,
                     const char* valueName, const std::string& option, const std::string& unit,
                     const std::string& help, std::optional<std::int64_t>* into);
// Takes "on" or "off".
const CLI::Validator& OnOff();
