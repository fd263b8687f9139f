// The device database's condition parser on arbitrary texts, and the query it leads to on a real
// SQLite file: the parser accepts exactly what a reference reading of the grammar accepts, with
// the same terms; an accepted condition keeps its terms through a canonical rewrite; the rows
// the database returns are exactly the devices the terms select; a refused one returns nothing;
// and a station name quoted as the hub quotes it always selects that name and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include "db/condition.h"
#include "fuzz/condition_reference.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"

namespace {

struct Device {
  const char* guid;
  const char* name;
  int enabled;
};
// Names that a hostile condition would like to match by accident.
constexpr Device kDevices[] = {
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Station A", 1},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3302", "station a", 0},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3303", "O'Brien's", 1},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3304", "x' OR '1'='1", 0},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3305", "Tapewright", 1},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3306", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAB\x99", 0},
    {"3f2504e0-4f89-11d3-9a0c-0305e82c3307", "a;DROP TABLE DEVICEINFO", 1},
};

// The condition the client builds for its station name: the name as one literal.
std::string NameCondition(std::string_view name) {
  std::string condition = "DEVICENAME = '";
  for (char c : name) {
    if (c == '\'') condition += '\'';
    condition += c;
  }
  return condition + "'";
}

std::string Canonical(const std::vector<ConditionTerm>& terms) {
  std::string text;
  for (const ConditionTerm& term : terms) {
    if (!text.empty()) text += " AND ";
    text += DeviceColumnName(term.column);
    text += " = '";
    for (char c : term.value) {
      if (c == '\'') text += '\'';
      text += c;
    }
    text += "'";
  }
  return text;
}

bool Selects(const std::vector<ConditionTerm>& terms, const Device& device) {
  for (const ConditionTerm& term : terms) {
    switch (term.column) {
      case DeviceColumn::kDeviceGuid:
        if (term.value != device.guid) return false;
        break;
      case DeviceColumn::kDeviceName:
        if (term.value != device.name) return false;
        break;
      case DeviceColumn::kIfEnable:
        if (term.value != (device.enabled ? "1" : "0")) return false;
        break;
    }
  }
  return true;
}

CQVELCDBControl& Database() {
  static CQVELCDBControl* db = [] {
    auto* control = new CQVELCDBControl;
    DBsSetNode node;
    node.nDBType = kDbTypeSqlite;
    node.strDatabase = FuzzHome() + "/devices.db";
    FUZZ_CHECK(control->OpenQVELManageDB(node) != 0);
    for (const Device& device : kDevices) {
      const auto guid = qv::GuidFromText(device.guid);
      FUZZ_CHECK(guid.has_value());
      FUZZ_CHECK(control->AddDevice(*guid, device.name).ok());
      FUZZ_CHECK(control->ModifyDeviceIfEnable(*guid, device.enabled) != 0);
    }
    return control;
  }();
  return *db;
}

// The database's answer must be the devices the terms select (nothing for a refused text).
void CheckQuery(const std::string& condition,
                const std::optional<std::vector<ConditionTerm>>& terms) {
  std::vector<SQVELCDeviceInfo> rows;
  const int ok = Database().GetDeviceInfosByCondition(condition, &rows);
  FUZZ_CHECK((ok != 0) == terms.has_value());
  std::size_t expected = 0;
  if (terms) {
    for (const Device& device : kDevices) {
      if (!Selects(*terms, device)) continue;
      ++expected;
      bool found = false;
      for (const SQVELCDeviceInfo& row : rows)
        found = found || row.strDeviceName == device.name;
      FUZZ_CHECK(found);
    }
  }
  FUZZ_CHECK(rows.size() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string error;
  const auto terms = ParseCondition(text, &error);
  FUZZ_CHECK(terms == condition_reference::Parse(text));
  if (!terms) {
    FUZZ_CHECK(!error.empty());
  } else {
    FUZZ_CHECK(!terms->empty() && terms->size() <= kMaxConditionTerms);
    for (const ConditionTerm& term : *terms) {
      FUZZ_CHECK(qv::IsValidUtf8(term.value));
      FUZZ_CHECK(term.value.find('\0') == std::string::npos);
      if (term.column == DeviceColumn::kIfEnable)
        FUZZ_CHECK(term.value == "0" || term.value == "1");
      if (term.column == DeviceColumn::kDeviceGuid) {
        for (char c : term.value)
          FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      }
    }
    const std::string canonical = Canonical(*terms);
    if (canonical.size() <= kMaxConditionBytes)
      FUZZ_CHECK(ParseCondition(canonical, nullptr) == terms);
  }
  CheckQuery(text, terms);

  // The input as a station name: quoted, it is one DEVICENAME term holding exactly the name, or
  // (not text, or too long once quoted) it is refused. Never anything else.
  const std::string quoted = NameCondition(text);
  const auto name_terms = ParseCondition(quoted, nullptr);
  FUZZ_CHECK(name_terms == condition_reference::Parse(quoted));
  if (qv::IsValidUtf8(text) && text.find('\0') == std::string::npos &&
      quoted.size() <= kMaxConditionBytes) {
    FUZZ_CHECK(name_terms.has_value() && name_terms->size() == 1);
    FUZZ_CHECK((*name_terms)[0].column == DeviceColumn::kDeviceName);
    FUZZ_CHECK((*name_terms)[0].value == text);
  } else {
    FUZZ_CHECK(!name_terms.has_value());
  }
  CheckQuery(quoted, name_terms);
  return 0;
}
