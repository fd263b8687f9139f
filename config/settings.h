// The station's settings in the registry store: where they live (key paths, value names, their
// types and limits), typed reads that say what was missing or wrong, and writes that report
// their errors; and the module stations, whose identities are fixed. The hub and the host
// program (qvhub) read and write the settings only through here.
// Functions are safe to call from any thread (the registry store serialises itself).
#pragma once

#include "platform/export.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/registry.h"

namespace settings {

// ---- the layout ----
// The key that holds every setting of the hub, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kRootKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl";
// The server's key below the root, and the prefix of the numbered client parameter sets
// ("CLParam1", ...).
inline constexpr const char* kServerKeyName = "SKParam";
inline constexpr const char* kClientKeyPrefix = "CLParam";
// Full paths below HKEY_LOCAL_MACHINE.
QVEL_EXPORT std::string ServerKeyPath();
QVEL_EXPORT std::string ClientKeyPath(int set);
// The client set number of a key name below the root ("CLParam7" -> 7, either case); nullopt
// for other names.
QVEL_EXPORT std::optional<int> ClientSetOfKeyName(std::string_view keyName);

// Value names. The server's key holds localip; a client set holds the other six.
inline constexpr const char* kLocalIp = "localip";
inline constexpr const char* kServerIp = "serverip";
inline constexpr const char* kBackServerIp = "backserverip";
inline constexpr const char* kClientIp = "clientip";
inline constexpr const char* kClientName = "clientname";
inline constexpr const char* kClientPreTime = "clientpretime";
inline constexpr const char* kClientVtrCom = "clientvtrcom";
// Every value the hub reads, in its order, with the registry type it is written with.
struct QVEL_EXPORT ValueSpec {
  const char* name;
  DWORD type;  // REG_SZ or REG_DWORD
};
QVEL_EXPORT std::span<const ValueSpec> KnownValues();

// A text value (REG_SZ, UTF-16LE) is read into a buffer of this many bytes: a longer one is
// not taken. A number is any 4-byte value, whatever its registry type.
inline constexpr std::uint32_t kTextValueBytes = 512;

// ---- reading ----
// Why a value was not taken.
enum class ValueProblem {
  kMissing,    // no such value (or no such key)
  kTooLong,    // a text longer than kTextValueBytes
  kWrongSize,  // a number not of 4 bytes
};
struct QVEL_EXPORT ValueIssue {
  std::string name;
  ValueProblem problem;
  std::uint32_t storedBytes = 0;  // the stored length, for kTooLong and kWrongSize
};
// What a read found: the store could not be read at all (storeError set, an LSTATUS), or the
// values that were taken and, for each one that was not, why.
struct QVEL_EXPORT ReadReport {
  LSTATUS storeError = ERROR_SUCCESS;  // not ERROR_FILE_NOT_FOUND: a missing key is a missing value
  std::vector<ValueIssue> issues;
  bool Complete() const { return storeError == ERROR_SUCCESS && issues.empty(); }
};

struct QVEL_EXPORT ServerSettings {
  std::string localIp;  // blanks at both ends removed
};
struct QVEL_EXPORT ClientSettings {
  std::string serverIp, backServerIp, clientIp, clientName;  // trailing blanks removed
  std::int32_t preTime = 0;
  std::int32_t vtrCom = 0;
};

// The server's listening address. An empty address counts as missing.
QVEL_EXPORT ServerSettings ReadServerSettings(ReadReport* report);
// Client parameter set `set`; a value not taken reads as empty (or 0).
QVEL_EXPORT ClientSettings ReadClientSettings(int set, ReadReport* report);

// ---- writing ----
// Write the values (as REG_SZ texts and REG_DWORD numbers), creating the key when missing.
// ERROR_SUCCESS, or the first error.
QVEL_EXPORT LSTATUS WriteServerSettings(const ServerSettings& values);
QVEL_EXPORT LSTATUS WriteClientSettings(int set, const ClientSettings& values);

// A one-line description of a registry status ("access denied", ...).
QVEL_EXPORT std::string StatusText(LSTATUS status);

// ---- the module stations ----
// The sibling modules with fixed identities, which need no device database entry.
struct QVEL_EXPORT ModuleStation {
  std::string_view name;
  std::string_view identity;  // GUID text
};
// In the order they are tested.
QVEL_EXPORT std::span<const ModuleStation> ModuleStations();
// The module name of a fixed identity (all 16 bytes compared); nullopt for any other.
QVEL_EXPORT std::optional<std::string_view> ModuleNameOf(const GUID& identity);
// The fixed identity of a module name, compared without regard to (ASCII) case.
QVEL_EXPORT std::optional<GUID> ModuleIdentityOf(std::string_view name);
// The names of the module stations that the device sends address.
inline constexpr std::string_view kTapeDeckStation = "Tapewright";
inline constexpr std::string_view kPeripheralStation = "Gearwright";
inline constexpr std::string_view kTaskMonitorStation = "Jobwright";

}  // namespace settings
