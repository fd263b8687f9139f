// The station's settings in the registry store: where they live (key paths, value names, their
// types and limits), typed reads that say what was missing or wrong, and writes that report
// their errors; and the module stations, whose identities are fixed. The hub and the host
// program (qvhub) read and write the settings only through here.
// Functions are safe to call from any thread (the registry store serialises itself).
#pragma once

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
std::string ServerKeyPath();
std::string ClientKeyPath(int set);
// The client set number of a key name below the root ("CLParam7" -> 7, either case); nullopt
// for other names.
std::optional<int> ClientSetOfKeyName(std::string_view keyName);

// Value names. The server's key holds localip; a client set holds the other six.
inline constexpr const char* kLocalIp = "localip";
inline constexpr const char* kServerIp = "serverip";
inline constexpr const char* kBackServerIp = "backserverip";
inline constexpr const char* kClientIp = "clientip";
inline constexpr const char* kClientName = "clientname";
inline constexpr const char* kClientPreTime = "clientpretime";
inline constexpr const char* kClientVtrCom = "clientvtrcom";
// Every value the hub reads, in its order, with the registry type it is written with.
struct ValueSpec {
  const char* name;
  DWORD type;  // REG_SZ or REG_DWORD
};
std::span<const ValueSpec> KnownValues();

// A text value (REG_SZ, UTF-16LE) is read into a buffer of this many bytes: a longer one is
// not taken. A number is any 4-byte value, whatever its registry type.
inline constexpr std::uint32_t kTextValueBytes = 512;

// ---- reading ----
// Why a value was not taken.
enum class ValueProblem {
  kMissing,     // no such value (or no such key)
  kTooLong,     // a text longer than kTextValueBytes
  kWrongSize,   // a number not of 4 bytes
  kOutOfRange,  // a number outside the range the setting takes
};
struct ValueIssue {
  std::string name;
  ValueProblem problem;
  std::uint32_t storedBytes = 0;  // the stored length, for kTooLong and kWrongSize
  std::int64_t storedNumber = 0;  // the stored number, for kOutOfRange
};
// What a read found: the store could not be read at all (storeError set, an LSTATUS), or the
// values that were taken and, for each one that was not, why.
struct ReadReport {
  LSTATUS storeError = ERROR_SUCCESS;  // not ERROR_FILE_NOT_FOUND: a missing key is a missing value
  std::vector<ValueIssue> issues;
  bool Complete() const { return storeError == ERROR_SUCCESS && issues.empty(); }
};

struct ServerSettings {
  std::string localIp;  // blanks at both ends removed
};
struct ClientSettings {
  std::string serverIp, backServerIp, clientIp, clientName;  // trailing blanks removed
  std::int32_t preTime = 0;
  std::int32_t vtrCom = 0;
};

// The server's listening address. An empty address counts as missing.
ServerSettings ReadServerSettings(ReadReport* report);
// Client parameter set `set`; a value not taken reads as empty (or 0).
ClientSettings ReadClientSettings(int set, ReadReport* report);

// ---- writing ----
// Write the values (as REG_SZ texts and REG_DWORD numbers), creating the key when missing.
// ERROR_SUCCESS, or the first error.
LSTATUS WriteServerSettings(const ServerSettings& values);
LSTATUS WriteClientSettings(int set, const ClientSettings& values);

// A one-line description of a registry status ("access denied", ...).
std::string StatusText(LSTATUS status);

// ---- the module stations ----
// The sibling modules with fixed identities, which need no device database entry.
struct ModuleStation {
  std::string_view name;
  std::string_view identity;  // GUID text
};
// In the order they are tested.
std::span<const ModuleStation> ModuleStations();
// The module name of a fixed identity (all 16 bytes compared); nullopt for any other.
std::optional<std::string_view> ModuleNameOf(const GUID& identity);
// The fixed identity of a module name, compared without regard to (ASCII) case.
std::optional<GUID> ModuleIdentityOf(std::string_view name);
// The names of the module stations that the device sends address.
inline constexpr std::string_view kTapeDeckStation = "Tapewright";
inline constexpr std::string_view kPeripheralStation = "Gearwright";
inline constexpr std::string_view kTaskMonitorStation = "Jobwright";

// ---- link upkeep: keep-alive probes and link retries (keys of their own below the root) ----
// A missing key or value reads as its default; a value that is not a 4-byte number or is out of
// its range reads as its default too and is named in the report.

// How every link of both roles finds a peer that vanished without a word: TCP keep-alive probes
// after idleSeconds without traffic, every intervalSeconds, count of them unanswered; and at most
// userTimeoutSeconds for sent data or probes to go unacknowledged. The defaults find a dead peer
// within 30 s; idleSeconds 0 sends no probes and userTimeoutSeconds 0 leaves the system's rule
// (both 0: links end only when the peer says so or a send fails).
inline constexpr const char* kKeepAliveKeyName = "KeepAlive";
inline constexpr const char* kKeepAliveIdle = "idle";
inline constexpr const char* kKeepAliveInterval = "interval";
inline constexpr const char* kKeepAliveCount = "count";
inline constexpr const char* kKeepAliveUserTimeout = "usertimeout";
struct KeepAliveSettings {
  std::int32_t idleSeconds = 10;         // 0 to 32767
  std::int32_t intervalSeconds = 2;      // 1 to 32767
  std::int32_t count = 3;                // 1 to 127
  std::int32_t userTimeoutSeconds = 15;  // 0 to 86400
  bool operator==(const KeepAliveSettings&) const = default;
};
// Probes and the user time-out both off.
inline constexpr KeepAliveSettings kKeepAliveOff{0, 2, 3, 0};
std::string KeepAliveKeyPath();
KeepAliveSettings ReadKeepAliveSettings(ReadReport* report);
LSTATUS WriteKeepAliveSettings(const KeepAliveSettings& values);

// Retries of a client station's links that went down (off by default: as described, a link
// that is down stays down until the host or a server's order opens it): the backup link, and
// the main link unless a server ordered it dropped (then only the re-link order opens it). The
// first retry waits firstDelayMs, each further one twice as long up to maxDelayMs, every wait
// moved by up to jitterPercent either way so that stations cut off together do not return in
// step.
inline constexpr const char* kReconnectKeyName = "Reconnect";
inline constexpr const char* kReconnectBackup = "backup";
inline constexpr const char* kReconnectMain = "main";
inline constexpr const char* kReconnectFirstDelay = "firstdelay";
inline constexpr const char* kReconnectMaxDelay = "maxdelay";
inline constexpr const char* kReconnectJitter = "jitter";
struct ReconnectSettings {
  bool backup = false;               // stored as 0 or 1
  bool main = false;                 // stored as 0 or 1
  std::int32_t firstDelayMs = 1000;  // 100 to 3600000
  std::int32_t maxDelayMs = 60000;   // 100 to 3600000, and at least firstDelayMs
  std::int32_t jitterPercent = 20;   // 0 to 50
  bool operator==(const ReconnectSettings&) const = default;
};
std::string ReconnectKeyPath();
ReconnectSettings ReadReconnectSettings(ReadReport* report);
LSTATUS WriteReconnectSettings(const ReconnectSettings& values);

// The range of a number of these keys, for checks and messages.
struct NumberRange {
  const char* name;
  std::int64_t min;
  std::int64_t max;
};
std::span<const NumberRange> KeepAliveRanges();
std::span<const NumberRange> ReconnectRanges();

}  // namespace settings
