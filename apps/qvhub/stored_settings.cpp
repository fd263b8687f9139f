// The station settings read back from the registry store.
#include "stored_settings.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl";

// The text of a REG_SZ value up to its first NUL, as the hub's 512-byte read gets it.
std::string TextOf(const BYTE* data, DWORD length) {
  std::u16string units;
  for (DWORD i = 0; i + 1 < length; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return TrimBoth(Utf16ToUtf8(units));
}

}  // namespace

LSTATUS StoredListeningAddress(std::string* address) {
  address->clear();
  HKEY key = nullptr;
  const std::string path = std::string(kSettingsKey) + "\\SKParam";
  const LSTATUS opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return opened;
  BYTE buffer[512];
  DWORD type = 0;
  DWORD length = sizeof buffer;
  const LSTATUS status = RegQueryValueEx(key, "localip", nullptr, &type, buffer, &length);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  *address = TextOf(buffer, length);
  return ERROR_SUCCESS;
}

StoredClientSet ReadStoredClientSet(int set) {
  struct Value {
    const char* name;
    std::string StoredClientSet::*text;  // nullptr for the two integers
  };
  static constexpr Value kValues[] = {
      {"serverip", &StoredClientSet::serverIp},
      {"backserverip", &StoredClientSet::backServerIp},
      {"clientip", &StoredClientSet::clientIp},
      {"clientname", &StoredClientSet::clientName},
      {"clientpretime", nullptr},
      {"clientvtrcom", nullptr},
  };
  StoredClientSet stored;
  HKEY key = nullptr;
  const std::string path = fmt::format("{}\\CLParam{}", kSettingsKey, set);
  const bool opened =
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
  for (const Value& value : kValues) {
    BYTE buffer[512];
    DWORD type = 0;
    DWORD length = value.text != nullptr ? sizeof buffer : 4;
    const bool found =
        opened &&
        RegQueryValueEx(key, value.name, nullptr, &type, buffer, &length) == ERROR_SUCCESS &&
        (value.text != nullptr || length == 4);
    if (!found) {
      stored.missing.push_back(value.name);
    } else if (value.text != nullptr) {
      stored.*value.text = TextOf(buffer, length);
    }
  }
  if (opened) RegCloseKey(key);
  return stored;
}
