// The registry store and the hub's reading of its parameters, on arbitrary values. The store:
// a value written with any type and bytes reads back whole (or as ERROR_MORE_DATA with the
// length it needs, the buffer untouched beyond its size), enumerates, and is gone after its
// removal. The hub: whatever types and bytes its parameter values hold (texts of any length, odd
// byte counts, no terminator, words of the wrong size), it reads each into its 512-byte buffer
// as the reference below says, or counts it as missing, and never reads or writes outside.
// The store is the registry's in-memory one (the same code on one kept connection), so an input
// costs no file work and thousands run each second.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "fuzz/hub_peer.h"

namespace {

constexpr const char* kScratchKey = "SOFTWARE\\qv-fuzz\\scratch";
constexpr std::size_t kHubTextBuffer = 512;   // the hub's buffer for a text value
constexpr std::size_t kMaxValueBytes = 1400;  // enough to pass the hub's buffer

HKEY Open(const std::string& path) {
  HKEY key = nullptr;
  FUZZ_CHECK(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) == ERROR_SUCCESS);
  return key;
}

std::vector<std::uint8_t> Bytes(FuzzedDataProvider& input, std::size_t most) {
  return input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, most));
}

void CheckStoreRoundTrip(FuzzedDataProvider& input) {
  static const HKEY key = Open(kScratchKey);
  const DWORD type = input.ConsumeBool() ? input.ConsumeIntegralInRange<DWORD>(0, 12)
                                         : input.ConsumeIntegral<DWORD>();
  const std::string name = input.ConsumeRandomLengthString(40).c_str();
  const std::vector<std::uint8_t> data = Bytes(input, kMaxValueBytes);

  const LSTATUS set =
      qv::RegSetValueEx(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  DWORD stored_type = 0, length = 0;
  if (set != ERROR_SUCCESS) {
    // Refused (a word of the wrong size, say): nothing is stored.
    FUZZ_CHECK(set == ERROR_INVALID_PARAMETER);
    FUZZ_CHECK(qv::RegQueryValueEx(key, name.c_str(), nullptr, &stored_type, nullptr, &length) ==
               ERROR_FILE_NOT_FOUND);
    return;
  }
  FUZZ_CHECK(qv::RegQueryValueEx(key, name.c_str(), nullptr, &stored_type, nullptr, &length) ==
             ERROR_SUCCESS);
  FUZZ_CHECK(stored_type == type && length == data.size());

  // A buffer of any size: exactly that many bytes on the heap, so ASan sees one byte beyond.
  const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(0, data.size() + 4);
  auto buffer = std::make_unique<std::uint8_t[]>(size + 1);
  std::memset(buffer.get(), 0xA5, size + 1);
  DWORD given = static_cast<DWORD>(size);
  const LSTATUS read =
      qv::RegQueryValueEx(key, name.c_str(), nullptr, &stored_type, buffer.get(), &given);
  if (size >= data.size()) {
    FUZZ_CHECK(read == ERROR_SUCCESS && given == data.size());
    FUZZ_CHECK(data.empty() || std::memcmp(buffer.get(), data.data(), data.size()) == 0);
  } else {
    FUZZ_CHECK(read == ERROR_MORE_DATA && given == data.size());
  }
  FUZZ_CHECK(buffer[size] == 0xA5);

  // The key holds this one value: enumeration finds it with a name buffer of any size.
  const DWORD name_size = input.ConsumeIntegralInRange<DWORD>(0, 48);
  std::vector<char> found_name(name_size + 1, 'Z');
  DWORD found_length = name_size;
  const LSTATUS listed = qv::RegEnumValue(key, 0, found_name.data(), &found_length, nullptr,
                                          nullptr, nullptr, nullptr);
  if (name_size > name.size()) {
    FUZZ_CHECK(listed == ERROR_SUCCESS && found_length == name.size());
    FUZZ_CHECK(std::string(found_name.data()) == name);
  } else {
    FUZZ_CHECK(listed == ERROR_MORE_DATA && found_length == name.size());
  }
  FUZZ_CHECK(found_name[name_size] == 'Z');
  DWORD next_length = sizeof(DWORD);
  char next_name[sizeof(DWORD)];
  FUZZ_CHECK(qv::RegEnumValue(key, 1, next_name, &next_length, nullptr, nullptr, nullptr,
                              nullptr) == ERROR_NO_MORE_ITEMS);

  FUZZ_CHECK(qv::RegDeleteValue(key, name.c_str()) == ERROR_SUCCESS);
  FUZZ_CHECK(qv::RegDeleteValue(key, name.c_str()) == ERROR_FILE_NOT_FOUND);

  // The typed writers: a text as its UTF-16LE units without terminator, a word as four bytes.
  const std::string text(data.begin(), data.end());
  FUZZ_CHECK(qv::RegSetTextValue(key, name.c_str(), text) == ERROR_SUCCESS);
  std::string expected;
  for (char16_t unit : qv::Utf8ToUtf16(text)) {
    expected.push_back(static_cast<char>(unit & 0xff));
    expected.push_back(static_cast<char>(unit >> 8));
  }
  std::vector<std::uint8_t> stored(expected.size() + 1);
  length = static_cast<DWORD>(stored.size());
  FUZZ_CHECK(qv::RegQueryValueEx(key, name.c_str(), nullptr, &stored_type, stored.data(),
                                 &length) == ERROR_SUCCESS);
  FUZZ_CHECK(stored_type == REG_SZ && length == expected.size());
  FUZZ_CHECK(std::memcmp(stored.data(), expected.data(), expected.size()) == 0);
  const DWORD word = static_cast<DWORD>(data.size() * 2654435761u);
  FUZZ_CHECK(qv::RegSetDwordValue(key, name.c_str(), word) == ERROR_SUCCESS);
  std::uint8_t four[4];
  length = sizeof four;
  FUZZ_CHECK(qv::RegQueryValueEx(key, name.c_str(), nullptr, &stored_type, four, &length) ==
             ERROR_SUCCESS);
  FUZZ_CHECK(stored_type == REG_DWORD && length == 4);
  FUZZ_CHECK((four[0] | four[1] << 8 | four[2] << 16 | static_cast<DWORD>(four[3]) << 24) == word);
  FUZZ_CHECK(qv::RegDeleteValue(key, name.c_str()) == ERROR_SUCCESS);
}

// What the hub must make of a stored text: its UTF-16LE units up to the first NUL (an odd last
// byte is no unit), or nothing when it does not fit its buffer.
std::optional<std::string> ReferenceText(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value || value->size() > kHubTextBuffer) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value->size(); i += 2) {
    const char16_t unit = static_cast<char16_t>((*value)[i] | ((*value)[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return qv::Utf16ToUtf8(units);
}

std::optional<std::int32_t> ReferenceWord(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value || value->size() != 4) return std::nullopt;
  std::int32_t word;
  std::memcpy(&word, value->data(), 4);
  return word;
}

// Writes the named value with a fuzzed type and bytes, or removes it; returns what was stored.
std::optional<std::vector<std::uint8_t>> StoreParameter(FuzzedDataProvider& input, HKEY key,
                                                        const char* name) {
  if (input.ConsumeIntegral<std::uint8_t>() < 16) {
    qv::RegDeleteValue(key, name);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes = Bytes(input, kMaxValueBytes);
  const DWORD type = input.ConsumeBool() ? REG_SZ : REG_BINARY;
  FUZZ_CHECK(qv::RegSetValueEx(key, name, 0, type, bytes.data(),
                               static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS);
  return bytes;
}

void CheckHubParameters(FuzzedDataProvider& input) {
  static CQVELSocketCtrlWnd* const hub = new CQVELSocketCtrlWnd;
  CQVELSocketCtrlWndTestPeer peer(*hub);

  const int set = input.ConsumeIntegralInRange(0, 3);
  const HKEY key = Open(fmt::format("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam{}", set));
  const auto server = StoreParameter(input, key, "serverip");
  const auto backup = StoreParameter(input, key, "backserverip");
  const auto client = StoreParameter(input, key, "clientip");
  const auto name = StoreParameter(input, key, "clientname");
  const auto pre_time = StoreParameter(input, key, "clientpretime");
  const auto vtr_com = StoreParameter(input, key, "clientvtrcom");
  qv::RegCloseKey(key);

  const int whole = peer.GetClientParam(set);
  const auto check_text = [](const std::optional<std::vector<std::uint8_t>>& stored,
                             const std::string& read) {
    const auto expected = ReferenceText(stored);
    FUZZ_CHECK(qv::IsValidUtf8(read));
    FUZZ_CHECK(read == (expected ? qv::TrimEnd(*expected) : std::string()));
    return expected.has_value();
  };
  bool all = check_text(server, peer.ServerIP());
  all = check_text(backup, peer.BackServerIP()) && all;
  all = check_text(client, peer.ClientIP()) && all;
  all = check_text(name, peer.ClientName()) && all;
  FUZZ_CHECK(peer.ClientPreTime() == ReferenceWord(pre_time).value_or(0));
  FUZZ_CHECK(peer.ClientVTRCom() == ReferenceWord(vtr_com).value_or(0));
  all = all && ReferenceWord(pre_time) && ReferenceWord(vtr_com);
  FUZZ_CHECK(whole == (all ? 1 : 0));

  const HKEY server_key = Open("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam");
  const auto local = StoreParameter(input, server_key, "localip");
  qv::RegCloseKey(server_key);
  const int found = peer.GetIPAddressParam();
  const auto expected_local = ReferenceText(local);
  const std::string expected_ip = expected_local ? qv::TrimBoth(*expected_local) : std::string();
  FUZZ_CHECK(peer.LocalIP() == expected_ip);
  FUZZ_CHECK(found == (expected_ip.empty() ? 0 : 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzHome();
  qv::UseInMemoryRegistryStoreForTesting();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool())
    CheckStoreRoundTrip(input);
  else
    CheckHubParameters(input);
  return 0;
}
