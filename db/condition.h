// The parser of the condition texts that select devices: `COLUMN = 'literal'` terms joined by
// AND, columns from a fixed list. Anything else is refused, so no outside text reaches SQL.
// Pure functions: safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DeviceColumn { kDeviceGuid, kDeviceName, kIfEnable };

struct ConditionTerm {
  DeviceColumn column;
  std::string value;  // the literal with its doubled quotes undone; a GUID in lower case
  friend bool operator==(const ConditionTerm&, const ConditionTerm&) = default;
};

// The longest condition text and the most terms accepted.
inline constexpr std::size_t kMaxConditionBytes = 4096;
inline constexpr std::size_t kMaxConditionTerms = 8;

// Grammar (blanks are space, tab, CR, LF; column names and AND in any case):
//   condition := blanks term (blanks AND blanks term)* blanks
//   term      := column blanks "=" blanks literal
//   column    := DEVICEGUID | DEVICENAME | IFENABLE
//   literal   := "'" (any character but "'" | "''")* "'"
// A word (column or AND) is a run of letters, digits and "_". A literal is valid UTF-8 without
// NUL; IFENABLE's literal is '0' or '1'. nullopt for anything else, with the reason in *error.
std::optional<std::vector<ConditionTerm>> ParseCondition(std::string_view text, std::string* error);

// The column's name in the device table.
const char* DeviceColumnName(DeviceColumn column);
