// A stored setting as `qvhub config show` prints it and `qvhub config load` reads it back: one
// line of KEY, NAME and VALUE separated by tabs, or (--json) one JSON object with the value's
// type, so that a station's settings can be copied to another.
// Pure functions: safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "apps/qvhub/admin/settings_registry.h"

// KEY<tab>NAME<tab>VALUE: texts up to a NUL (control characters as U+FFFD so that a value stays
// on its line), integers in decimal, anything else in hexadecimal.
std::string SettingLine(const std::string& key, const StoredValue& value);
// {"key":..., "name":..., "type":"REG_SZ", "value":...}: texts as JSON strings, integers as
// numbers, anything else as hexadecimal text.
nlohmann::ordered_json SettingJson(const std::string& key, const StoredValue& value);

struct ParsedSetting {
  std::string key;
  StoredValue value;
};
// One line of either form back into a setting; false with the reason. A line of the tab form
// takes the type the hub reads the value with, so it may only name a value the hub reads; the
// values the hub reads are checked as `qvhub config server|client` checks them.
bool ParseSettingLine(const std::string& line, ParsedSetting* setting, std::string* error);
