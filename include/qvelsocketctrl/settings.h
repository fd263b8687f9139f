// The station's settings in the registry store: where they live (key paths, value names, their
// types and limits), typed reads that say what was missing or wrong, and writes that report
// their errors; and the module stations, whose identities are fixed. The hub and the host
// program (qvhub) read and write the settings only through here.
// Functions are safe to call from any thread (the registry store serialises itself).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/registry.h>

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
// The pacing key below the root (see "pacing" below); its values are REG_DWORD milliseconds.
inline constexpr const char* kPacingKeyName = "Pacing";
QVEL_EXPORT std::string PacingKeyPath();
inline constexpr const char* kPacingWorkerWait = "workerwait";
inline constexpr const char* kPacingMessagePause = "messagepause";
inline constexpr const char* kPacingRegistrationPause = "registrationpause";
inline constexpr const char* kPacingProbePause = "probepause";
inline constexpr const char* kPacingBroadcastPause = "broadcastpause";
inline constexpr const char* kPacingRetryPause = "retrypause";
inline constexpr const char* kPacingBetweenLinks = "betweenlinks";
// Every value the hub reads, in its order, with the registry type it is written with.
struct QVEL_EXPORT KnownValue {
  const char* name;
  DWORD type;  // REG_SZ or REG_DWORD
};
QVEL_EXPORT std::span<const KnownValue> KnownValues();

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
struct QVEL_EXPORT ValueIssue {
  std::string name;
  ValueProblem problem;
  std::uint32_t storedBytes = 0;  // the stored length, for kTooLong and kWrongSize
  std::int64_t storedNumber = 0;  // the stored number, for kOutOfRange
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

// ---- pacing ----
// The hub's pauses and waits, in milliseconds. The defaults are the described pacing, which a
// hub without the pacing key keeps; a large network may take the fast profile (all 0), where a
// worker sleeps until a message comes and handles each as it arrives. Order is kept in every
// profile. The roles take them when a role starts (InitLocalSocket).
struct QVEL_EXPORT PacingSettings {
  std::uint32_t workerWaitMs = 100;         // a worker's wait for the stop event per pass
  std::uint32_t messagePauseMs = 400;       // a worker's pause after each handled message
  std::uint32_t registrationPauseMs = 400;  // after each registration
  std::uint32_t probePauseMs = 400;         // after each probed station (and the warning)
  std::uint32_t broadcastPauseMs = 400;     // after each station of a broadcast
  std::uint32_t retryPauseMs = 200;         // before a failed task command is sent again
  std::uint32_t betweenLinksMs = 500;       // between the main and the backup link

  bool operator==(const PacingSettings&) const = default;
};
// One pacing value: where it is stored, what it is, and its range (every value may be 0).
struct QVEL_EXPORT PacingValue {
  const char* name;     // the value name in the pacing key
  const char* label;    // its words joined by '-', for programs that show or take it
  const char* meaning;  // what it paces, for help texts and messages
  std::uint32_t PacingSettings::*member;
  std::uint32_t maximumMs;
};
// The seven values, in the order of PacingSettings.
QVEL_EXPORT std::span<const PacingValue> PacingValues();
// The profiles by name: "described" (the defaults) and "fast" (all 0).
struct QVEL_EXPORT PacingProfile {
  const char* name;
  PacingSettings values;
};
QVEL_EXPORT std::span<const PacingProfile> PacingProfiles();
QVEL_EXPORT std::optional<PacingSettings> PacingProfileNamed(std::string_view name);
// The name of the profile the values are, or nullopt when they are none of them.
QVEL_EXPORT std::optional<std::string_view> PacingProfileOf(const PacingSettings& values);
// Why a value is out of its range ("the pause after a message is 0 to 10000 ms"), or nullopt.
QVEL_EXPORT std::optional<std::string> PacingRangeProblem(const PacingValue& value,
                                                          std::uint64_t ms);

// The pacing in force: each value as stored when it is in range, else the described one (and
// the report says why a stored value was not taken; a missing value is no issue).
QVEL_EXPORT PacingSettings ReadPacingSettings(ReadReport* report);
// Writes all seven values (creating the key when missing). ERROR_INVALID_PARAMETER, and nothing
// written, when a value is out of its range.
QVEL_EXPORT LSTATUS WritePacingSettings(const PacingSettings& values);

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
struct QVEL_EXPORT KeepAliveSettings {
  std::int32_t idleSeconds = 10;         // 0 to 32767
  std::int32_t intervalSeconds = 2;      // 1 to 32767
  std::int32_t count = 3;                // 1 to 127
  std::int32_t userTimeoutSeconds = 15;  // 0 to 86400
  bool operator==(const KeepAliveSettings&) const = default;
};
// Probes and the user time-out both off.
inline constexpr KeepAliveSettings kKeepAliveOff{0, 2, 3, 0};
QVEL_EXPORT std::string KeepAliveKeyPath();
QVEL_EXPORT KeepAliveSettings ReadKeepAliveSettings(ReadReport* report);
QVEL_EXPORT LSTATUS WriteKeepAliveSettings(const KeepAliveSettings& values);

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
struct QVEL_EXPORT ReconnectSettings {
  bool backup = false;               // stored as 0 or 1
  bool main = false;                 // stored as 0 or 1
  std::int32_t firstDelayMs = 1000;  // 100 to 3600000
  std::int32_t maxDelayMs = 60000;   // 100 to 3600000, and at least firstDelayMs
  std::int32_t jitterPercent = 20;   // 0 to 50
  bool operator==(const ReconnectSettings&) const = default;
};
QVEL_EXPORT std::string ReconnectKeyPath();
QVEL_EXPORT ReconnectSettings ReadReconnectSettings(ReadReport* report);
QVEL_EXPORT LSTATUS WriteReconnectSettings(const ReconnectSettings& values);

// The range of a number of these keys, for checks and messages.
struct QVEL_EXPORT NumberRange {
  const char* name;
  std::int64_t min;
  std::int64_t max;
};
QVEL_EXPORT std::span<const NumberRange> KeepAliveRanges();
QVEL_EXPORT std::span<const NumberRange> ReconnectRanges();

}  // namespace settings
