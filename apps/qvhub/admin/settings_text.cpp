// Settings as lines of text or JSON, and back.
#include "apps/qvhub/admin/settings_text.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <limits>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/tls_settings.h>
#include "apps/qvhub/common/host_options.h"

using nlohmann::ordered_json;

namespace {

std::uint64_t LittleEndian(const std::vector<BYTE>& data) {
  std::uint64_t value = 0;
  for (std::size_t i = data.size(); i-- > 0;)
    value = (value << 8) | data[i];
  return value;
}

std::string Hex(const std::vector<BYTE>& data) {
  std::string hex;
  for (const BYTE byte : data)
    hex += fmt::format("{:02x}", byte);
  return hex;
}

bool FromHex(const std::string& text, std::vector<BYTE>* data) {
  if (text.size() % 2 != 0) return false;
  data->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (error != std::errc() || end != text.data() + i + 2) return false;
    data->push_back(static_cast<BYTE>(byte));
  }
  return true;
}

bool IsText(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ;
}
bool IsNumber(DWORD type, std::size_t size) {
  return (type == REG_DWORD && size == 4) || (type == REG_QWORD && size == 8);
}

std::vector<BYTE> QwordBytes(std::uint64_t value) {
  std::vector<BYTE> bytes;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<BYTE>(value >> (8 * i)));
  return bytes;
}

// The checks of `qvhub config server|client` for a value the hub reads ("" when it passes).
std::string CheckKnownValue(const std::string& name, const StoredValue& value) {
  const std::optional<DWORD> type = KnownValueType(name);
  if (!type) return {};
  if (value.type != *type) {
    return fmt::format("{} must be of type {}", name, TypeName(*type));
  }
  if (*type == REG_DWORD) {
    const std::uint64_t number = LittleEndian(value.data);
    for (const settings::PacingValue& pacing : settings::PacingValues()) {
      if (!qv::EqualsIgnoringCase(name, pacing.name)) continue;
      const auto problem = settings::PacingRangeProblem(pacing, number);
      return problem ? fmt::format("{} {} is out of range: {}", name, number, *problem) : "";
    }
    if (qv::EqualsIgnoringCase(name, settings::kClientTls)) {
      return number <= 1 ? "" : name + " must be from 0 to 1";
    }
    for (const auto ranges :
         {settings::KeepAliveRanges(), settings::ReconnectRanges(), settings::AdmissionRanges(),
          settings::LimitRanges(), settings::TlsRanges()}) {
      for (const settings::NumberRange& range : ranges) {
        if (!qv::EqualsIgnoringCase(name, range.name)) continue;
        const bool inside = number >= static_cast<std::uint64_t>(range.min) &&
                            number <= static_cast<std::uint64_t>(range.max);
        return inside ? "" : fmt::format("{} must be from {} to {}", name, range.min, range.max);
      }
    }
    return number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
               ? name + " must be from 0 to 2147483647"
               : "";
  }
  std::string text = StoredText(value.data);
  if (settings::ModuleIdentityOf(name)) {
    std::string reason;
    return settings::NormaliseSourceBlocks(text, &reason) ? "" : name + ": " + reason;
  }
  const bool path = qv::EqualsIgnoringCase(name, settings::kTlsCertificate) ||
                    qv::EqualsIgnoringCase(name, settings::kTlsPrivateKey) ||
                    qv::EqualsIgnoringCase(name, settings::kTlsCa);
  const CLI::Validator& check = name == "clientname" ? StationName()
                                : path               ? PathText()
                                                     : Ipv4Address();
  return check(text);
}

// The decimal text as a number of the type; false when it does not fit.
bool ParseNumber(const std::string& text, DWORD type, std::vector<BYTE>* data) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (type == REG_DWORD) {
    if (number > std::numeric_limits<DWORD>::max()) return false;
    *data = DwordBytes(static_cast<DWORD>(number));
  } else {
    *data = QwordBytes(number);
  }
  return true;
}

bool ParseJsonSetting(const std::string& line, ParsedSetting* setting, std::string* error) {
  const ordered_json object = ordered_json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  for (const auto& [field, ignored] : object.items()) {
    if (field != "key" && field != "name" && field != "type" && field != "value") {
      *error = "unknown field '" + field + "' (fields: key, name, type, value)";
      return false;
    }
  }
  const auto text_field = [&](const char* field, std::string* into) {
    const auto found = object.find(field);
    if (found == object.end() || !found->is_string()) {
      *error = std::string("the field '") + field + "' must be a text";
      return false;
    }
    *into = found->get<std::string>();
    return true;
  };
  std::string type_name;
  if (!text_field("key", &setting->key) || !text_field("name", &setting->value.name) ||
      !text_field("type", &type_name)) {
    return false;
  }
  const std::optional<DWORD> type = TypeFromName(type_name);
  if (!type) {
    *error = "unknown type '" + type_name + "'";
    return false;
  }
  setting->value.type = *type;
  const auto value = object.find("value");
  if (value == object.end()) {
    *error = "the field 'value' is missing";
    return false;
  }
  if (IsText(*type)) {
    if (!value->is_string()) {
      *error = "the value of a " + type_name + " must be a text";
      return false;
    }
    setting->value.data = Utf16Bytes(value->get<std::string>());
  } else if (*type == REG_DWORD || *type == REG_QWORD) {
    if (!value->is_number_unsigned() || !ParseNumber(value->dump(), *type, &setting->value.data)) {
      *error = "the value of a " + type_name + " must be a whole number that fits it";
      return false;
    }
  } else if (!value->is_string() || !FromHex(value->get<std::string>(), &setting->value.data)) {
    *error = "the value of a " + type_name + " must be hexadecimal text";
    return false;
  }
  return true;
}

bool ParseTabSetting(const std::string& line, ParsedSetting* setting, std::string* error) {
  const std::size_t first = line.find('\t');
  const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
  if (second == std::string::npos) {
    *error = "not KEY<tab>NAME<tab>VALUE nor a JSON object";
    return false;
  }
  setting->key = line.substr(0, first);
  setting->value.name = line.substr(first + 1, second - first - 1);
  const std::string text = line.substr(second + 1);
  const std::optional<DWORD> type = KnownValueType(setting->value.name);
  if (!type) {
    *error = "'" + setting->value.name +
             "' is not a value the hub reads, so its type is not known (copy it with "
             "qvhub config show --json)";
    return false;
  }
  setting->value.type = *type;
  if (*type == REG_SZ) {
    setting->value.data = Utf16Bytes(text);
  } else if (!ParseNumber(text, *type, &setting->value.data)) {
    *error = setting->value.name + " must be a whole number";
    return false;
  }
  return true;
}

}  // namespace

std::string SettingLine(const std::string& key, const StoredValue& value) {
  std::string shown;
  if (IsText(value.type)) {
    const std::u16string units = qv::Utf8ToUtf16(StoredText(value.data));
    std::u16string clean;
    for (const char16_t unit : units)
      clean.push_back(unit < 0x20 || unit == 0x7f ? u'\ufffd' : unit);
    shown = qv::Utf16ToUtf8(clean);
  } else if (IsNumber(value.type, value.data.size())) {
    shown = std::to_string(LittleEndian(value.data));
  } else {
    shown = Hex(value.data);
  }
  return key + '\t' + value.name + '\t' + shown;
}

ordered_json SettingJson(const std::string& key, const StoredValue& value) {
  ordered_json object{{"key", key}, {"name", value.name}};
  if (IsText(value.type)) {
    object["type"] = TypeName(value.type);
    object["value"] = StoredText(value.data);
  } else if (IsNumber(value.type, value.data.size())) {
    object["type"] = TypeName(value.type);
    object["value"] = LittleEndian(value.data);
  } else {
    // A type without a name, or a number of the wrong size, is kept as the bytes it holds.
    const bool named =
        !TypeName(value.type).empty() && value.type != REG_DWORD && value.type != REG_QWORD;
    object["type"] = named ? TypeName(value.type) : "REG_BINARY";
    object["value"] = Hex(value.data);
  }
  return object;
}

bool ParseSettingLine(const std::string& line, ParsedSetting* setting, std::string* error) {
  *setting = ParsedSetting{};
  const bool parsed = !line.empty() && line.front() == '{' ? ParseJsonSetting(line, setting, error)
                                                           : ParseTabSetting(line, setting, error);
  if (!parsed) return false;
  if (!IsServerKey(setting->key) && !ClientSetNumber(setting->key) &&
      !TuningKeyOrder(setting->key)) {
    *error = "'" + setting->key +
             "' is not a settings key (SKParam, CLParamN, Pacing, KeepAlive, Reconnect, "
             "Admission, Limits, Tls or ModuleSources)";
    return false;
  }
  if (setting->value.name.empty() || !qv::IsValidUtf8(setting->value.name)) {
    *error = "the value name is empty or not text";
    return false;
  }
  if (const std::string problem = CheckKnownValue(setting->value.name, setting->value);
      !problem.empty()) {
    *error = problem;
    return false;
  }
  return true;
}
