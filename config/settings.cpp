// The registry layout and the module stations.
#include <qvelsocketctrl/settings.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>

#include <qvelsocketctrl/platform/text.h>
#include "config/settings_keys_internal.h"

namespace settings {
namespace {

using internal::NumberField;
using internal::RangesOf;
using internal::ReadKey;
using internal::ReadNumbers;
using internal::WriteKey;
using internal::WriteNumbers;

constexpr std::array<KnownValue, 40> kValues = {{
    {kLocalIp, REG_SZ},
    {kServerIp, REG_SZ},
    {kBackServerIp, REG_SZ},
    {kClientIp, REG_SZ},
    {kClientName, REG_SZ},
    {kClientPreTime, REG_DWORD},
    {kClientVtrCom, REG_DWORD},
    {kPacingWorkerWait, REG_DWORD},
    {kPacingMessagePause, REG_DWORD},
    {kPacingRegistrationPause, REG_DWORD},
    {kPacingProbePause, REG_DWORD},
    {kPacingBroadcastPause, REG_DWORD},
    {kPacingRetryPause, REG_DWORD},
    {kPacingBetweenLinks, REG_DWORD},
    {kKeepAliveIdle, REG_DWORD},
    {kKeepAliveInterval, REG_DWORD},
    {kKeepAliveCount, REG_DWORD},
    {kKeepAliveUserTimeout, REG_DWORD},
    {kReconnectBackup, REG_DWORD},
    {kReconnectMain, REG_DWORD},
    {kReconnectFirstDelay, REG_DWORD},
    {kReconnectMaxDelay, REG_DWORD},
    {kReconnectJitter, REG_DWORD},
    // Who may speak (config/admission_settings.cpp, config/tls_settings.cpp).
    {"mode", REG_DWORD},
    {"identityinuse", REG_DWORD},
    {"linkspersource", REG_DWORD},
    {"newlinkspersecond", REG_DWORD},
    {"unregisteredseconds", REG_DWORD},
    {"certificate", REG_SZ},
    {"key", REG_SZ},
    {"ca", REG_SZ},
    {"listen", REG_DWORD},
    {"port", REG_DWORD},
    {"plain", REG_DWORD},
    {"handshaketimeout", REG_DWORD},
    {"tls", REG_DWORD},
    {"Tapewright", REG_SZ},
    {"Gearwright", REG_SZ},
    {"Crosswright", REG_SZ},
    {"Jobwright", REG_SZ},
}};

// A worker's wait is bounded more tightly than the pauses: a stop waits for it.
constexpr std::array<PacingValue, 7> kPacingValues = {{
    {kPacingWorkerWait, "worker-wait", "a worker's wait for the stop event per pass",
     &PacingSettings::workerWaitMs, 1000},
    {kPacingMessagePause, "message-pause", "a worker's pause after each handled message",
     &PacingSettings::messagePauseMs, 10000},
    {kPacingRegistrationPause, "registration-pause", "the pause after each registration",
     &PacingSettings::registrationPauseMs, 10000},
    {kPacingProbePause, "probe-pause", "the pause after each probed station",
     &PacingSettings::probePauseMs, 10000},
    {kPacingBroadcastPause, "broadcast-pause", "the pause after each station of a broadcast",
     &PacingSettings::broadcastPauseMs, 10000},
    {kPacingRetryPause, "retry-pause", "the pause before a failed task command is sent again",
     &PacingSettings::retryPauseMs, 10000},
    {kPacingBetweenLinks, "between-links",
     "the pause between the main and the backup server link (connect and release)",
     &PacingSettings::betweenLinksMs, 10000},
}};

// The first profile is whatever the member initialisers of PacingSettings say, so changing a
// default changes this profile too. The second lists one zero per member by position: a member
// added to the struct would keep its default here until another zero is added.
constexpr std::array<PacingProfile, 2> kPacingProfiles = {{
    {"described", PacingSettings{}},
    {"fast", PacingSettings{0, 0, 0, 0, 0, 0, 0}},
}};

// Lookups walk this table from the top and return the first match. An identity must be valid GUID
// text, or ModuleIdentityOf yields nullopt for that name.
constexpr std::array<ModuleStation, 4> kModules = {{
    {"Tapewright", "a1111111-b222-c333-d444-e55555555555"},
    {"Gearwright", "a2222222-b333-c444-d555-e66666666666"},
    {"Crosswright", "a3333333-b444-c555-d666-e77777777777"},
    {"Jobwright", "a4444444-b555-c666-d777-e88888888888"},
}};

// The limits apply to stored numbers only. A struct default is used without a check, so keep each
// default inside its row's range.
constexpr std::array<NumberField<KeepAliveSettings>, 4> kKeepAliveFields = {{
    {{kKeepAliveIdle, 0, 32767}, &KeepAliveSettings::idleSeconds, nullptr},
    {{kKeepAliveInterval, 1, 32767}, &KeepAliveSettings::intervalSeconds, nullptr},
    {{kKeepAliveCount, 1, 127}, &KeepAliveSettings::count, nullptr},
    {{kKeepAliveUserTimeout, 0, 86400}, &KeepAliveSettings::userTimeoutSeconds, nullptr},
}};

// Flags share the number path with the range 0 to 1, so a stored 2 is reported as out of range and
// does not count as true.
constexpr std::array<NumberField<ReconnectSettings>, 5> kReconnectFields = {{
    {{kReconnectBackup, 0, 1}, nullptr, &ReconnectSettings::backup},
    {{kReconnectMain, 0, 1}, nullptr, &ReconnectSettings::main},
    {{kReconnectFirstDelay, 100, 3600000}, &ReconnectSettings::firstDelayMs, nullptr},
    {{kReconnectMaxDelay, 100, 3600000}, &ReconnectSettings::maxDelayMs, nullptr},
    {{kReconnectJitter, 0, 50}, &ReconnectSettings::jitterPercent, nullptr},
}};

}  // namespace

std::string ServerKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kServerKeyName);
}

std::string ClientKeyPath(int set) {
  return fmt::format("{}\\{}{}", kRootKey, kClientKeyPrefix, set);
}

// Inverse of ClientKeyPath for names found below the root. It yields nullopt unless everything
// after the prefix is one number that fits an int.
std::optional<int> ClientSetOfKeyName(std::string_view keyName) {
  const std::string_view prefix = kClientKeyPrefix;
  // The size test rejects the bare prefix, which has no number, and runs first so that the
  // comparison sees a full-length prefix.
  if (keyName.size() <= prefix.size() ||
      !qv::EqualsIgnoringCase(keyName.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  int number = 0;
  const char* first = keyName.data() + prefix.size();
  const char* last = keyName.data() + keyName.size();
  const auto [end, error] = std::from_chars(first, last, number);
  // Parsing stops at the first character that is not a digit, so "CLParam7x" ends before the x and
  // is refused by the end test. A number too large for int sets the error instead.
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

std::string PacingKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kPacingKeyName);
}

// The span refers to a constant with static storage, so it stays valid for the whole run. The same
// holds for the pacing, profile and module spans below.
std::span<const KnownValue> KnownValues() {
  return kValues;
}

ServerSettings ReadServerSettings(ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  ServerSettings values;
  ReadKey key(ServerKeyPath(), &out);
  if (auto text = key.Text(kLocalIp)) {
    values.localIp = qv::TrimBoth(*text);
    // The value exists but holds only blanks, so Text raised no issue. Adding one here makes
    // Complete() false for an address of "  " just as for an absent one.
    if (values.localIp.empty()) key.Issue(kLocalIp, ValueProblem::kMissing);
  }
  return values;
}

ClientSettings ReadClientSettings(int set, ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  ClientSettings values;
  ReadKey key(ClientKeyPath(set), &out);
  // A text that is not taken leaves its member empty, with the reason already in the report. Only
  // trailing blanks are cut; leading ones are kept, unlike in the server's address.
  const auto text = [&](const char* name, std::string* member) {
    if (auto read = key.Text(name)) *member = qv::TrimEnd(*read);
  };
  text(kServerIp, &values.serverIp);
  text(kBackServerIp, &values.backServerIp);
  text(kClientIp, &values.clientIp);
  text(kClientName, &values.clientName);
  // A 0 in the result may be stored or a fallback; only the report tells the two apart.
  values.preTime = key.Number(kClientPreTime).value_or(0);
  values.vtrCom = key.Number(kClientVtrCom).value_or(0);
  return values;
}

LSTATUS WriteServerSettings(const ServerSettings& values) {
  WriteKey key(ServerKeyPath());
  key.Text(kLocalIp, values.localIp);
  return key.status();
}

LSTATUS WriteClientSettings(int set, const ClientSettings& values) {
  WriteKey key(ClientKeyPath(set));
  key.Text(kServerIp, values.serverIp);
  key.Text(kBackServerIp, values.backServerIp);
  key.Text(kClientIp, values.clientIp);
  key.Text(kClientName, values.clientName);
  key.Number(kClientPreTime, values.preTime);
  key.Number(kClientVtrCom, values.vtrCom);
  return key.status();
}

std::span<const PacingValue> PacingValues() {
  return kPacingValues;
}

std::span<const PacingProfile> PacingProfiles() {
  return kPacingProfiles;
}

// The name must match exactly, including case, unlike the module names in ModuleIdentityOf.
std::optional<PacingSettings> PacingProfileNamed(std::string_view name) {
  for (const PacingProfile& profile : kPacingProfiles) {
    if (name == profile.name) return profile.values;
  }
  return std::nullopt;
}

// All seven values must agree. Changing one pause of a profile by a single millisecond makes this
// return nullopt.
std::optional<std::string_view> PacingProfileOf(const PacingSettings& values) {
  for (const PacingProfile& profile : kPacingProfiles) {
    if (values == profile.values) return profile.name;
  }
  return std::nullopt;
}

// The 64-bit parameter lets a caller check a large number before narrowing it. For the message
// pause, 10000 passes and 10001 gives "a worker's pause after each handled message is 0 to 10000
// ms".
std::optional<std::string> PacingRangeProblem(const PacingValue& value, std::uint64_t ms) {
  if (ms <= value.maximumMs) return std::nullopt;
  return fmt::format("{} is 0 to {} ms", value.meaning, value.maximumMs);
}

PacingSettings ReadPacingSettings(ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  PacingSettings values;
  // Findings go to this separate report first, so that missing values can be filtered out before
  // anything reaches the caller's.
  ReadReport found;
  ReadKey key(PacingKeyPath(), &found);
  out.storeError = found.storeError;
  for (const PacingValue& value : kPacingValues) {
    const std::optional<std::int32_t> stored = key.Number(value.name);
    // A value that is not there is simply described: only the other problems are told.
    for (ValueIssue& issue : found.issues) {
      if (issue.problem != ValueProblem::kMissing) out.issues.push_back(std::move(issue));
    }
    // Emptied on each pass; otherwise the issues of earlier values, already moved from, would be
    // forwarded again with the next one.
    found.issues.clear();
    if (!stored) continue;
    // Read as unsigned, so a stored FF FF FF FF is 4294967295 and fails the maximum; it cannot
    // slip through as a negative number.
    const auto ms = static_cast<std::uint32_t>(*stored);
    if (PacingRangeProblem(value, ms)) {
      out.issues.push_back(ValueIssue{value.name, ValueProblem::kOutOfRange, 4, ms});
      continue;
    }
    values.*value.member = ms;
  }
  return values;
}

LSTATUS WritePacingSettings(const PacingSettings& values) {
  // All values are checked before the WriteKey exists, because constructing it already creates the
  // key. One bad value thus leaves the store untouched.
  for (const PacingValue& value : kPacingValues) {
    if (PacingRangeProblem(value, values.*value.member)) return ERROR_INVALID_PARAMETER;
  }
  WriteKey key(PacingKeyPath());
  for (const PacingValue& value : kPacingValues) {
    // The cast loses nothing: the check above has limited each value to at most 10000.
    key.Number(value.name, static_cast<std::int32_t>(values.*value.member));
  }
  return key.status();
}

std::string StatusText(LSTATUS status) {
  switch (status) {
    case ERROR_SUCCESS:
      return "no error";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_BUSY:
      return "another program held it too long";
    case ERROR_BADDB:
      return "the file is not a registry store, or it is damaged";
    case ERROR_REGISTRY_IO_FAILED:
      return fmt::format("the file could not be read or written (error {})", status);
    case ERROR_DISK_FULL:
      return "the disk is full";
    // Statuses without a text of their own keep their number, so the message can still be looked
    // up.
    default:
      return fmt::format("error {}", status);
  }
}

std::span<const ModuleStation> ModuleStations() {
  return kModules;
}

// Identities are kept as text and parsed on each call, then compared as binary GUIDs, so the
// letter case of the table's text has no influence.
std::optional<std::string_view> ModuleNameOf(const GUID& identity) {
  for (const ModuleStation& module : kModules) {
    // A text that does not parse yields the null GUID, which no registering station has.
    if (qv::GuidFromText(module.identity).value_or(GUID{}) == identity) return module.name;
  }
  return std::nullopt;
}

// The name is matched first and only that entry's text is parsed. An unknown name gives nullopt.
std::optional<GUID> ModuleIdentityOf(std::string_view name) {
  for (const ModuleStation& module : kModules) {
    if (qv::EqualsIgnoringCase(name, module.name)) return qv::GuidFromText(module.identity);
  }
  return std::nullopt;
}

std::string KeepAliveKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kKeepAliveKeyName);
}

KeepAliveSettings ReadKeepAliveSettings(ReadReport* report) {
  return ReadNumbers(KeepAliveKeyPath(), kKeepAliveFields, report);
}

LSTATUS WriteKeepAliveSettings(const KeepAliveSettings& values) {
  return WriteNumbers(KeepAliveKeyPath(), kKeepAliveFields, values);
}

std::string ReconnectKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kReconnectKeyName);
}

// Each delay can be in its own range and the pair still conflict. With firstdelay stored as 90000
// and maxdelay absent, the default maximum of 60000 is raised to 90000. This adjustment adds no
// issue to the report.
ReconnectSettings ReadReconnectSettings(ReadReport* report) {
  ReconnectSettings values = ReadNumbers(ReconnectKeyPath(), kReconnectFields, report);
  // The back-off never starts above its own ceiling.
  if (values.maxDelayMs < values.firstDelayMs) values.maxDelayMs = values.firstDelayMs;
  return values;
}

LSTATUS WriteReconnectSettings(const ReconnectSettings& values) {
  return WriteNumbers(ReconnectKeyPath(), kReconnectFields, values);
}

std::span<const NumberRange> KeepAliveRanges() {
  // The array must be static because the returned span only points into it. It is built on the
  // first call, and the language makes that initialisation safe between threads.
  static const auto ranges = RangesOf(kKeepAliveFields);
  return ranges;
}

std::span<const NumberRange> ReconnectRanges() {
  // Static for the same reason as in KeepAliveRanges; the order is that of kReconnectFields, with
  // the two flags first as 0 to 1.
  static const auto ranges = RangesOf(kReconnectFields);
  return ranges;
}

}  // namespace settings
