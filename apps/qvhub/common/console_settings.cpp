// The console's key in the registry store.
#include "apps/qvhub/common/console_settings.h"

#include <vector>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/settings.h>

namespace {

constexpr const char* kTokenFile = "tokenfile";
constexpr const char* kViewsNeedToken = "viewsneedtoken";
constexpr const char* kListen = "listen";
constexpr const char* kTls = "tls";
constexpr DWORD kLongestText = 8192;

std::string KeyPath() {
  return std::string(settings::kRootKey) + "\\" + kHttpKeyName;
}

// A text value (UTF-16LE without terminator), "" when it is missing or not a text.
std::string TextValue(HKEY key, const char* name) {
  std::vector<BYTE> data(kLongestText);
  DWORD length = kLongestText;
  DWORD type = REG_NONE;
  if (qv::RegQueryValueEx(key, name, nullptr, &type, data.data(), &length) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  std::u16string units;
  for (DWORD i = 0; i + 1 < length; i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (const std::size_t end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  return qv::Utf16ToUtf8(units);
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
  const auto flag = [key](const char* name, bool* value) {
    BYTE data[4];
    DWORD length = sizeof data;
    if (qv::RegQueryValueEx(key, name, nullptr, nullptr, data, &length) == ERROR_SUCCESS &&
        length == 4) {
      *value = (data[0] | data[1] | data[2] | data[3]) != 0;
    }
  };
  flag(kViewsNeedToken, &settings->viewsNeedToken);
  flag(kTls, &settings->tls);
  qv::RegCloseKey(key);
  return ERROR_SUCCESS;
}

LSTATUS WriteConsoleSettings(const ConsoleSettings& settings) {
  HKEY key = nullptr;
  LSTATUS status =
      qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = qv::RegSetTextValue(key, kTokenFile, settings.tokenFile);
  if (status == ERROR_SUCCESS) {
    status = qv::RegSetDwordValue(key, kViewsNeedToken, settings.viewsNeedToken ? 1 : 0);
  }
  if (status == ERROR_SUCCESS) status = qv::RegSetTextValue(key, kListen, settings.listen);
  if (status == ERROR_SUCCESS) status = qv::RegSetDwordValue(key, kTls, settings.tls ? 1 : 0);
  qv::RegCloseKey(key);
  return status;
}
