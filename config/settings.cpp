// The registry layout and the module stations.
#include <qvelsocketctrl/settings.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>

#include <qvelsocketctrl/platform/text.h>

namespace settings {
namespace {

constexpr std::array<KnownValue, 23> kValues = {{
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

constexpr std::array<PacingProfile, 2> kPacingProfiles = {{
    {"described", PacingSettings{}},
    {"fast", PacingSettings{0, 0, 0, 0, 0, 0, 0}},
}};

constexpr std::array<ModuleStation, 4> kModules = {{
    {"Tapewright", "a1111111-b222-c333-d444-e55555555555"},
    {"Gearwright", "a2222222-b333-c444-d555-e66666666666"},
    {"Crosswright", "a3333333-b444-c555-d666-e77777777777"},
    {"Jobwright", "a4444444-b555-c666-d777-e88888888888"},
}};

// An open key for reading, closed with the object. A missing key is no store error: its values
// are missing.
class ReadKey {
 public:
  ReadKey(const std::string& path, ReadReport* report) : report_(report) {
    const LSTATUS status = qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_);
    if (status != ERROR_SUCCESS) key_ = nullptr;
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) report_->storeError = status;
  }
  ~ReadKey() {
    if (key_ != nullptr) qv::RegCloseKey(key_);
  }
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;

  // A REG_SZ value: its UTF-16LE code units up to the stored length or an earlier NUL.
  std::optional<std::string> Text(const char* name) {
    std::uint8_t buffer[kTextValueBytes];
    DWORD length = sizeof buffer;
    if (!Query(name, buffer, &length, ValueProblem::kTooLong)) return std::nullopt;
    std::u16string units;
    for (DWORD i = 0; i + 1 < length; i += 2) {
      const auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    return qv::Utf16ToUtf8(units);
  }

  // A 4-byte value; its registry type is not examined. A missing one is an issue unless it is
  // optional (it then has a default).
  std::optional<std::int32_t> Number(const char* name, bool optional = false) {
    std::uint8_t buffer[4];
    DWORD length = sizeof buffer;
    if (!Query(name, buffer, &length, ValueProblem::kWrongSize, optional)) return std::nullopt;
    if (length != 4) {
      Issue(name, ValueProblem::kWrongSize, length);
      return std::nullopt;
    }
    const std::uint32_t raw = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) |
                              (static_cast<std::uint32_t>(buffer[3]) << 24);
    return static_cast<std::int32_t>(raw);
  }

  void Issue(const char* name, ValueProblem problem, std::uint32_t storedBytes = 0) {
    report_->issues.push_back(ValueIssue{name, problem, storedBytes});
  }

 private:
  // Reads the value into the buffer; `longer` is the problem of a value that does not fit. An
  // optional value that is missing is no issue.
  bool Query(const char* name, std::uint8_t* buffer, DWORD* length, ValueProblem longer,
             bool optional = false) {
    if (key_ == nullptr) {
      if (report_->storeError == ERROR_SUCCESS && !optional) Issue(name, ValueProblem::kMissing);
      return false;
    }
    DWORD type = 0;
    const LSTATUS status = qv::RegQueryValueEx(key_, name, nullptr, &type, buffer, length);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_MORE_DATA) {
      Issue(name, longer, *length);
    } else if (status == ERROR_FILE_NOT_FOUND) {
      if (!optional) Issue(name, ValueProblem::kMissing);
    } else if (report_->storeError == ERROR_SUCCESS) {
      report_->storeError = status;
    }
    return false;
  }

  HKEY key_ = nullptr;
  ReadReport* report_;
};

// An open key for writing that remembers the first failure.
class WriteKey {
 public:
  explicit WriteKey(const std::string& path) {
    DWORD disposition = 0;
    status_ =
        qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &key_, &disposition);
    if (status_ != ERROR_SUCCESS) key_ = nullptr;
  }
  ~WriteKey() {
    if (key_ != nullptr) qv::RegCloseKey(key_);
  }
  WriteKey(const WriteKey&) = delete;
  WriteKey& operator=(const WriteKey&) = delete;

  void Text(const char* name, const std::string& text) {
    if (status_ == ERROR_SUCCESS) status_ = qv::RegSetTextValue(key_, name, text);
  }
  void Number(const char* name, std::int32_t value) {
    if (status_ == ERROR_SUCCESS)
      status_ = qv::RegSetDwordValue(key_, name, static_cast<DWORD>(value));
  }
  LSTATUS status() const { return status_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_SUCCESS;
};

// One number of a link-upkeep key: where it lives in the settings struct and its range.
template <typename Settings>
struct NumberField {
  NumberRange range;
  std::int32_t Settings::*number;  // null for a flag
  bool Settings::*flag;            // null for a number
};

constexpr std::array<NumberField<KeepAliveSettings>, 4> kKeepAliveFields = {{
    {{kKeepAliveIdle, 0, 32767}, &KeepAliveSettings::idleSeconds, nullptr},
    {{kKeepAliveInterval, 1, 32767}, &KeepAliveSettings::intervalSeconds, nullptr},
    {{kKeepAliveCount, 1, 127}, &KeepAliveSettings::count, nullptr},
    {{kKeepAliveUserTimeout, 0, 86400}, &KeepAliveSettings::userTimeoutSeconds, nullptr},
}};

constexpr std::array<NumberField<ReconnectSettings>, 5> kReconnectFields = {{
    {{kReconnectBackup, 0, 1}, nullptr, &ReconnectSettings::backup},
    {{kReconnectMain, 0, 1}, nullptr, &ReconnectSettings::main},
    {{kReconnectFirstDelay, 100, 3600000}, &ReconnectSettings::firstDelayMs, nullptr},
    {{kReconnectMaxDelay, 100, 3600000}, &ReconnectSettings::maxDelayMs, nullptr},
    {{kReconnectJitter, 0, 50}, &ReconnectSettings::jitterPercent, nullptr},
}};

template <typename Settings, std::size_t N>
std::array<NumberRange, N> RangesOf(const std::array<NumberField<Settings>, N>& fields) {
  std::array<NumberRange, N> ranges{};
  for (std::size_t i = 0; i < N; ++i)
    ranges[i] = fields[i].range;
  return ranges;
}

// Every field of the key: a stored number in range replaces the default.
template <typename Settings, std::size_t N>
Settings ReadNumbers(const std::string& path, const std::array<NumberField<Settings>, N>& fields,
                     ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  Settings values;
  ReadKey key(path, &out);
  for (const NumberField<Settings>& field : fields) {
    const std::optional<std::int32_t> stored = key.Number(field.range.name, true);
    if (!stored) continue;
    // A REG_DWORD is unsigned: a stored number is read as such for the range check.
    const std::int64_t number = static_cast<std::uint32_t>(*stored);
    if (number < field.range.min || number > field.range.max) {
      out.issues.push_back(ValueIssue{field.range.name, ValueProblem::kOutOfRange, 4, number});
      continue;
    }
    if (field.number != nullptr) {
      values.*field.number = static_cast<std::int32_t>(number);
    } else {
      values.*field.flag = number != 0;
    }
  }
  return values;
}

template <typename Settings, std::size_t N>
LSTATUS WriteNumbers(const std::string& path, const std::array<NumberField<Settings>, N>& fields,
                     const Settings& values) {
  WriteKey key(path);
  for (const NumberField<Settings>& field : fields) {
    key.Number(field.range.name,
               field.number != nullptr ? values.*field.number : (values.*field.flag ? 1 : 0));
  }
  return key.status();
}

}  // namespace

std::string ServerKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kServerKeyName);
}

std::string ClientKeyPath(int set) {
  return fmt::format("{}\\{}{}", kRootKey, kClientKeyPrefix, set);
}

std::optional<int> ClientSetOfKeyName(std::string_view keyName) {
  const std::string_view prefix = kClientKeyPrefix;
  if (keyName.size() <= prefix.size() ||
      !qv::EqualsIgnoringCase(keyName.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  int number = 0;
  const char* first = keyName.data() + prefix.size();
  const char* last = keyName.data() + keyName.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

std::string PacingKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kPacingKeyName);
}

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
    if (values.localIp.empty()) key.Issue(kLocalIp, ValueProblem::kMissing);
  }
  return values;
}

ClientSettings ReadClientSettings(int set, ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  ClientSettings values;
  ReadKey key(ClientKeyPath(set), &out);
  const auto text = [&](const char* name, std::string* member) {
    if (auto read = key.Text(name)) *member = qv::TrimEnd(*read);
  };
  text(kServerIp, &values.serverIp);
  text(kBackServerIp, &values.backServerIp);
  text(kClientIp, &values.clientIp);
  text(kClientName, &values.clientName);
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

std::optional<PacingSettings> PacingProfileNamed(std::string_view name) {
  for (const PacingProfile& profile : kPacingProfiles) {
    if (name == profile.name) return profile.values;
  }
  return std::nullopt;
}

std::optional<std::string_view> PacingProfileOf(const PacingSettings& values) {
  for (const PacingProfile& profile : kPacingProfiles) {
    if (values == profile.values) return profile.name;
  }
  return std::nullopt;
}

std::optional<std::string> PacingRangeProblem(const PacingValue& value, std::uint64_t ms) {
  if (ms <= value.maximumMs) return std::nullopt;
  return fmt::format("{} is 0 to {} ms", value.meaning, value.maximumMs);
}

PacingSettings ReadPacingSettings(ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  PacingSettings values;
  ReadReport found;
  ReadKey key(PacingKeyPath(), &found);
  out.storeError = found.storeError;
  for (const PacingValue& value : kPacingValues) {
    const std::optional<std::int32_t> stored = key.Number(value.name);
    // A value that is not there is simply described: only the other problems are told.
    for (ValueIssue& issue : found.issues) {
      if (issue.problem != ValueProblem::kMissing) out.issues.push_back(std::move(issue));
    }
    found.issues.clear();
    if (!stored) continue;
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
  for (const PacingValue& value : kPacingValues) {
    if (PacingRangeProblem(value, values.*value.member)) return ERROR_INVALID_PARAMETER;
  }
  WriteKey key(PacingKeyPath());
  for (const PacingValue& value : kPacingValues) {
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
    default:
      return fmt::format("error {}", status);
  }
}

std::span<const ModuleStation> ModuleStations() {
  return kModules;
}

std::optional<std::string_view> ModuleNameOf(const GUID& identity) {
  for (const ModuleStation& module : kModules) {
    // A text that does not parse yields the null GUID, which no registering station has.
    if (qv::GuidFromText(module.identity).value_or(GUID{}) == identity) return module.name;
  }
  return std::nullopt;
}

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
  static const auto ranges = RangesOf(kKeepAliveFields);
  return ranges;
}

std::span<const NumberRange> ReconnectRanges() {
  static const auto ranges = RangesOf(kReconnectFields);
  return ranges;
}

}  // namespace settings
