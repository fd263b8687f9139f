// The settings keys of the registry store, read and written for `qvhub config`.
#include "apps/qvhub/admin/settings_registry.h"

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/tls_settings.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"

namespace {

constexpr std::pair<DWORD, const char*> kTypeNames[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

LSTATUS ReadValues(HKEY key, std::vector<StoredValue>* values) {
  std::vector<char> name(16384 + 1);
  for (DWORD index = 0;; ++index) {
    StoredValue value;
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD length = 0;
    LSTATUS status = qv::RegEnumValue(key, index, name.data(), &name_length, nullptr, &value.type,
                                      nullptr, &length);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    value.name.assign(name.data(), name_length);
    value.data.resize(length);
    status = qv::RegQueryValueEx(key, value.name.c_str(), nullptr, &value.type, value.data.data(),
                                 &length);
    if (status != ERROR_SUCCESS) return status;
    value.data.resize(length);
    values->push_back(std::move(value));
  }
}

// Known values first, in the hub's order; then the rest by name.
void SortValues(std::vector<StoredValue>* values) {
  auto rank = [](const StoredValue& value) {
    const auto known = settings::KnownValues();
    const auto found = std::find_if(known.begin(), known.end(), [&](const settings::KnownValue& k) {
      return qv::EqualsIgnoringCase(value.name, k.name);
    });
    return static_cast<std::size_t>(found - known.begin());
  };
  std::stable_sort(values->begin(), values->end(), [&](const StoredValue& a, const StoredValue& b) {
    const std::size_t ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.name < b.name;
  });
}

}  // namespace

LSTATUS ReadStoredKeys(std::vector<StoredKey>* keys) {
  keys->clear();
  HKEY root = nullptr;
  LSTATUS status = qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings::kRootKey, 0, KEY_READ, &root);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::pair<long long, std::string>> names;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    status = qv::RegEnumKeyEx(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      qv::RegCloseKey(root);
      return status;
    }
    const std::string key(name, length);
    if (IsServerKey(key)) {
      names.emplace_back(std::numeric_limits<long long>::min(), key);
    } else if (const auto order = TuningKeyOrder(key)) {
      names.emplace_back(std::numeric_limits<long long>::max() - 6 + *order, key);
    } else if (const auto set = ClientSetNumber(key)) {
      names.emplace_back(*set, key);
    }
  }
  std::sort(names.begin(), names.end());
  status = ERROR_SUCCESS;
  for (const auto& [order, key_name] : names) {
    HKEY key = nullptr;
    StoredKey stored{key_name, {}};
    status = qv::RegOpenKeyEx(root, key_name.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
      status = ReadValues(key, &stored.values);
      qv::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) break;
    SortValues(&stored.values);
    keys->push_back(std::move(stored));
  }
  qv::RegCloseKey(root);
  return status;
}

LSTATUS WriteStoredValues(const std::string& keyName, const std::vector<StoredValue>& values,
                          std::string* failedValue) {
  const std::string path = std::string(settings::kRootKey) + "\\" + keyName;
  HKEY key = nullptr;
  LSTATUS status =
      qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  for (const StoredValue& value : values) {
    status = qv::RegSetValueEx(key, value.name.c_str(), 0, value.type, value.data.data(),
                               static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) {
      *failedValue = value.name;
      break;
    }
  }
  qv::RegCloseKey(key);
  return status;
}

std::optional<DWORD> StoredDword(const std::string& keyName, const char* valueName) {
  const std::string path = std::string(settings::kRootKey) + "\\" + keyName;
  HKEY key = nullptr;
  if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  BYTE data[4];
  DWORD length = sizeof data;
  const LSTATUS status = qv::RegQueryValueEx(key, valueName, nullptr, nullptr, data, &length);
  qv::RegCloseKey(key);
  if (status != ERROR_SUCCESS || length != 4) return std::nullopt;
  return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16) |
                            (static_cast<DWORD>(data[3]) << 24));
}

std::optional<int> ClientSetNumber(const std::string& key) {
  const std::optional<int> set = settings::ClientSetOfKeyName(key);
  if (!set || *set < 0) return std::nullopt;
  return set;
}

bool IsServerKey(const std::string& key) {
  return qv::EqualsIgnoringCase(key, kServerKeyName);
}

std::optional<int> TuningKeyOrder(const std::string& key) {
  const char* const names[] = {settings::kPacingKeyName,       settings::kKeepAliveKeyName,
                               settings::kReconnectKeyName,    settings::kAdmissionKeyName,
                               settings::kLimitsKeyName,       settings::kTlsKeyName,
                               settings::kModuleSourcesKeyName};
  for (int order = 0; order < 7; ++order) {
    if (qv::EqualsIgnoringCase(key, names[order])) return order;
  }
  return std::nullopt;
}

std::optional<DWORD> KnownValueType(const std::string& name) {
  for (const settings::KnownValue& known : settings::KnownValues()) {
    if (qv::EqualsIgnoringCase(name, known.name)) return known.type;
  }
  return std::nullopt;
}

std::vector<BYTE> Utf16Bytes(const std::string& text) {
  const std::string bytes = qv::Utf16LeBytes(text);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

std::vector<BYTE> DwordBytes(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

std::string StoredText(const std::vector<BYTE>& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return qv::Utf16ToUtf8(units);
}

std::string TypeName(DWORD type) {
  for (const auto& [known, name] : kTypeNames) {
    if (known == type) return name;
  }
  return {};
}

std::optional<DWORD> TypeFromName(const std::string& name) {
  for (const auto& [type, known] : kTypeNames) {
    if (name == known) return type;
  }
  return std::nullopt;
}
