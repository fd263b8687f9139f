// The station settings in the registry store as `qvhub config` sees them: the SKParam key, the
// CLParamN keys and the Pacing, KeepAlive and Reconnect keys under the hub's settings key, their
// values with type and raw bytes, read in the order shown and written as the hub reads them. Only
// on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>

using settings::kClientKeyPrefix;
using settings::kServerKeyName;

struct StoredValue {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct StoredKey {
  std::string name;  // "SKParam", "CLParam3", "Pacing", "KeepAlive", "Reconnect"
  std::vector<StoredValue> values;
};

// Every settings key: SKParam first, then the client sets by number, then Pacing, KeepAlive and
// Reconnect; in each the
// values the hub reads, in its order, then the others by name. ERROR_FILE_NOT_FOUND when nothing
// is stored.
LSTATUS ReadStoredKeys(std::vector<StoredKey>* keys);

// Writes the values into the key (created when missing), in order.
LSTATUS WriteStoredValues(const std::string& keyName, const std::vector<StoredValue>& values,
                          std::string* failedValue);

// A stored 4-byte value of the key, if there is one.
std::optional<DWORD> StoredDword(const std::string& keyName, const char* valueName);

// The set number of a "CLParamN" key name (any case), nullopt for other names.
std::optional<int> ClientSetNumber(const std::string& key);
// True for "SKParam" in any case.
bool IsServerKey(const std::string& key);
// The place of "Pacing", "KeepAlive", "Reconnect", "Admission", "Limits", "Tls" and
// "ModuleSources" (any case) among themselves: 0 to 6; nullopt for other names.
std::optional<int> TuningKeyOrder(const std::string& key);
// The type the hub reads a value of that name with (REG_SZ or REG_DWORD), nullopt for a name it
// does not read.
std::optional<DWORD> KnownValueType(const std::string& name);

std::vector<BYTE> Utf16Bytes(const std::string& text);
std::vector<BYTE> DwordBytes(DWORD value);
// A text value up to its first NUL, exactly as stored (control characters kept).
std::string StoredText(const std::vector<BYTE>& data);
// The type's name: "REG_SZ", "REG_DWORD", ...; "" for a type without one.
std::string TypeName(DWORD type);
std::optional<DWORD> TypeFromName(const std::string& name);
