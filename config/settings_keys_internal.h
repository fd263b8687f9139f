// The registry keys of the settings module, read and written value by value: a key open for
// reading that reports what it could not take, a key open for writing that remembers its first
// failure, and the tables of numbers with ranges that the link-upkeep and admission keys are.
// Internal to config/; safe to call from any thread (the registry store serialises itself).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>

namespace settings {
namespace internal {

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

}  // namespace internal
}  // namespace settings
