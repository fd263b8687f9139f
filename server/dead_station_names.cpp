// The names text of the dead-station warning.
#include "server/dead_station_names.h"

#include <qvelsocketctrl/platform/text.h>

namespace {

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

std::u16string DeadStationNamesText(const std::vector<std::string>& names, std::size_t maxUnits) {
  std::u16string text;
  if (maxUnits == 0) return text;
  for (const std::string& name : names) {
    const std::u16string entry = qv::Utf8ToUtf16(qv::TrimEnd(name)) + u";";
    if (text.size() + entry.size() <= maxUnits) {
      text += entry;
      continue;
    }
    if (text.empty()) {
      // One unit is kept for the semicolon: with maxUnits 5, "Station" becomes "Stat;".
      std::size_t keep = maxUnits - 1;
      // A cut just after a high surrogate would leave half a character, so that unit goes too;
      // keep may then reach 0.
      if (keep > 0 && IsHighSurrogate(entry[keep - 1])) --keep;
      text = entry.substr(0, keep) + u";";
    }
    break;
  }
  return text;
}
