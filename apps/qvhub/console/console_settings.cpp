// The console's key in the registry store.
#include "apps/qvhub/console/console_settings.h"

#include <vector>

#include "apps/qvhub/settings_registry.h"
#include "config/settings.h"

namespace {

constexpr const char* kTokenFile = "tokenfile";
constexpr const char* kViewsNeedToken = "viewsneedtoken";
constexpr const char* kListen = "listen";
constexpr DWORD kLongestText = 8192;

std::string KeyPath() {
  return std::string(settings::kRootKey) + "\\" + kHttpKeyName;
}

// A text value, "" when it is missing or not a text.
std::string TextValue(HKEY key, const char* name) {
  std::vector<BYTE> data(kLongestText);
  DWORD length = kLongestText;
  DWORD type = REG_NONE;
  if (qv::RegQueryValueEx(key, name, nullptr, &type, data.data(), &length) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  data.resize(length);
  return StoredText(data);
}

}  // namespace

LSTATUS ReadConsoleSettings(ConsoleSettings* settings) {
  *settings = ConsoleSettings{};
  HKEY key = nullptr;
  const LSTATUS status = qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  settings->tokenFile = TextValue(key, kTokenFile);
  settings->listen = TextValue(key, kListen);
  qv::RegCloseKey(key);
  if (const std::optional<DWORD> views = StoredDword(kHttpKeyName, kViewsNeedToken)) {
    settings->viewsNeedToken = *views != 0;
  }
  return ERROR_SUCCESS;
}

LSTATUS WriteConsoleSettings(const ConsoleSettings& settings) {
  std::string failed;
  return WriteStoredValues(
      kHttpKeyName,
      {{kTokenFile, REG_SZ, Utf16Bytes(settings.tokenFile)},
       {kViewsNeedToken, REG_DWORD, DwordBytes(settings.viewsNeedToken ? 1 : 0)},
       {kListen, REG_SZ, Utf16Bytes(settings.listen)}},
      &failed);
}
