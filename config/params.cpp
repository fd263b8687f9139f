// The registry parameters: the server's listening address and the numbered client sets.
#include <fmt/format.h>

#include <cstring>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Moves the hub window's parameters between its members and registry keys below
// HKEY_LOCAL_MACHINE. A getter opens one key, converts the stored bytes to text or integers and
// replaces the members even when the read fails, so values of an earlier load do not linger. A
// setter opens or creates the key and writes the members back. The four client texts pass through
// m_settingsMutex in both directions, and registry calls are made while it is not held. One set of
// client members serves all set numbers, so loading another set overwrites the previous one.
constexpr const char* kServerKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam";
constexpr int kTextBufferBytes = 512;

std::string ClientKey(int set) {
  return fmt::format("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam{}", set);
}

// A REG_SZ value: its UTF-16LE code units up to the stored length or an earlier NUL. A value
// longer than the buffer counts as missing.
bool ReadText(HKEY key, const char* name, std::string* text) {
  std::uint8_t buffer[kTextBufferBytes];
  DWORD type = 0;
  DWORD length = sizeof buffer;
  if (RegQueryValueEx(key, name, nullptr, &type, buffer, &length) != ERROR_SUCCESS) return false;
  std::u16string units;
  // Stopping at i + 1 < length ignores an odd last byte: 5 stored bytes give units at 0 and 2, and
  // byte 4 is dropped. A zero-length value gives an empty text and still counts as read.
  for (DWORD i = 0; i + 1 < length; i += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  *text = Utf16ToUtf8(units);
  return true;
}

// A 4-byte value; its registry type is not examined.
bool ReadDword(HKEY key, const char* name, std::int32_t* value) {
  std::uint8_t buffer[4];
  DWORD type = 0;
  DWORD length = sizeof buffer;
  // The query also succeeds for values shorter than the buffer. Without the length test a 2-byte
  // value would leave buffer[2] and buffer[3] unset.
  if (RegQueryValueEx(key, name, nullptr, &type, buffer, &length) != ERROR_SUCCESS || length != 4) {
    return false;
  }
  // The bytes are little-endian: 10 27 00 00 gives 0x2710, that is 10000. The top byte is widened
  // to unsigned first, because shifting 0x80 or more by 24 does not fit a signed int.
  std::uint32_t raw = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) |
                      (static_cast<std::uint32_t>(buffer[3]) << 24);
  *value = static_cast<std::int32_t>(raw);
  return true;
}

// Opens the key if it exists and creates it otherwise. After true the caller owns *key and must
// close it.
bool OpenForWriting(const std::string& path, HKEY* key) {
  DWORD disposition = 0;
  return RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key, &disposition) == ERROR_SUCCESS;
}

}  // namespace

// Returns 1 only when something is left after trimming. A missing key, an unreadable value and a
// value of blanks alike leave the address empty and return 0.
int CQVELSocketCtrlWnd::GetIPAddressParam() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    m_strLocalIP.clear();
    return 0;
  }
  std::string text;
  m_strLocalIP = ReadText(key, "localip", &text) ? TrimBoth(text) : std::string();
  RegCloseKey(key);
  return m_strLocalIP.empty() ? 0 : 1;
}

int CQVELSocketCtrlWnd::SetIPAddressParam() {
  HKEY key = nullptr;
  if (!OpenForWriting(kServerKey, &key)) return 0;
  RegSetTextValue(key, "localip", m_strLocalIP);
  RegCloseKey(key);
  return 1;
}

// Returns 1 only if the key opens and all six values are read. One bad value does not stop the
// others: it becomes empty or 0 while the rest are still taken. A missing key resets all six.
int CQVELSocketCtrlWnd::GetClientParam(int nClientIndex) {
  ClientSettings read;
  std::int32_t preTime = 0;
  std::int32_t vtrCom = 0;
  int result = 0;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ClientKey(nClientIndex).c_str(), 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    result = 1;
    const auto read_text = [&](const char* name, std::string* member) {
      std::string text;
      if (ReadText(key, name, &text)) {
        *member = TrimEnd(text);
      } else {
        result = 0;
      }
    };
    const auto read_dword = [&](const char* name, std::int32_t* member) {
      if (!ReadDword(key, name, member)) {
        *member = 0;
        result = 0;
      }
    };
    read_text("serverip", &read.serverIp);
    read_text("backserverip", &read.backServerIp);
    read_text("clientip", &read.clientIp);
    read_text("clientname", &read.clientName);
    read_dword("clientpretime", &preTime);
    read_dword("clientvtrcom", &vtrCom);
    RegCloseKey(key);
  }
  {
    // The block keeps the lock to four moves, so CopyClientSettings sees the texts of one load
    // together and does not wait for registry reads.
    MutexLock lock(m_settingsMutex);
    m_strServerIP = std::move(read.serverIp);
    m_strBackServerIP = std::move(read.backServerIp);
    m_strClientIP = std::move(read.clientIp);
    m_strClientName = std::move(read.clientName);
  }
  m_nClientPreTime = preTime;
  m_nClientVTRCom = vtrCom;
  return result;
}

int CQVELSocketCtrlWnd::SetClientParam(int nClientIndex) {
  HKEY key = nullptr;
  if (!OpenForWriting(ClientKey(nClientIndex), &key)) return 0;
  // The snapshot is taken once, so the four texts written belong together even if another load
  // replaces the members meanwhile.
  const ClientSettings settings = CopyClientSettings();
  RegSetTextValue(key, "serverip", settings.serverIp);
  RegSetTextValue(key, "backserverip", settings.backServerIp);
  RegSetTextValue(key, "clientip", settings.clientIp);
  RegSetTextValue(key, "clientname", settings.clientName);
  RegSetDwordValue(key, "clientpretime", static_cast<DWORD>(m_nClientPreTime));
  RegSetDwordValue(key, "clientvtrcom", static_cast<DWORD>(m_nClientVTRCom));
  RegCloseKey(key);
  return 1;
}

CQVELSocketCtrlWnd::ClientSettings CQVELSocketCtrlWnd::CopyClientSettings() {
  MutexLock lock(m_settingsMutex);
  return ClientSettings{m_strServerIP, m_strBackServerIP, m_strClientIP, m_strClientName};
}

// Answers only when m_nSocketRole is 0. The call has a side effect: it reloads all six client
// members from the given set, not just the number returned.
int CQVELSocketCtrlWnd::GetClientPreTime(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_nClientPreTime;
}

int CQVELSocketCtrlWnd::GetClientVTRCom(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_nClientVTRCom;
}
