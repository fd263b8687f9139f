// The admission, module-source and limit keys.
#include <qvelsocketctrl/admission_settings.h>

#include <fmt/format.h>

#include <array>

#include "config/settings_keys_internal.h"
#include "platform/address_block.h"

namespace settings {
namespace {

using internal::NumberField;

constexpr std::array<NumberField<AdmissionSettings>, 2> kAdmissionFields = {{
    {{kAdmissionMode, 0, 2}, &AdmissionSettings::mode, nullptr},
    {{kAdmissionIdentityInUse, 0, 2}, &AdmissionSettings::identityInUse, nullptr},
}};

constexpr std::array<NumberField<LimitSettings>, 3> kLimitFields = {{
    {{kLimitLinksPerSource, 0, 100000}, &LimitSettings::linksPerSource, nullptr},
    {{kLimitNewLinksPerSecond, 0, 100000}, &LimitSettings::newLinksPerSecond, nullptr},
    {{kLimitUnregisteredSeconds, 0, 86400}, &LimitSettings::unregisteredSeconds, nullptr},
}};

constexpr std::array<std::string_view, 3> kModeNames = {"open", "known", "bound"};
constexpr std::array<std::string_view, 3> kInUseNames = {"allow", "refuse", "replace"};

}  // namespace

std::string AdmissionKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kAdmissionKeyName);
}

AdmissionSettings ReadAdmissionSettings(ReadReport* report) {
  return internal::ReadNumbers(AdmissionKeyPath(), kAdmissionFields, report);
}

LSTATUS WriteAdmissionSettings(const AdmissionSettings& values) {
  return internal::WriteNumbers(AdmissionKeyPath(), kAdmissionFields, values);
}

std::span<const NumberRange> AdmissionRanges() {
  static const auto ranges = internal::RangesOf(kAdmissionFields);
  return ranges;
}

std::string_view AdmissionModeName(AdmissionMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  return index < kModeNames.size() ? kModeNames[index] : "open";
}

std::optional<AdmissionMode> AdmissionModeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (name == kModeNames[i]) return static_cast<AdmissionMode>(i);
  }
  return std::nullopt;
}

std::string_view IdentityInUseName(IdentityInUse policy) {
  const auto index = static_cast<std::size_t>(policy);
  return index < kInUseNames.size() ? kInUseNames[index] : "allow";
}

std::optional<IdentityInUse> IdentityInUseNamed(std::string_view name) {
  for (std::size_t i = 0; i < kInUseNames.size(); ++i) {
    if (name == kInUseNames[i]) return static_cast<IdentityInUse>(i);
  }
  return std::nullopt;
}

std::string ModuleSourcesKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kModuleSourcesKeyName);
}

std::string ReadModuleSources(std::string_view module, ReadReport* report) {
  ReadReport local;
  ReadReport& out = report != nullptr ? *report : local;
  ReadReport found;
  internal::ReadKey key(ModuleSourcesKeyPath(), &found);
  const std::string name(module);
  const std::optional<std::string> text = key.Text(name.c_str());
  out.storeError = found.storeError;
  for (ValueIssue& issue : found.issues) {
    if (issue.problem != ValueProblem::kMissing) out.issues.push_back(std::move(issue));
  }
  if (!text) return {};
  std::string reason;
  const auto blocks = net::ParseAddressBlocks(*text, &reason);
  if (!blocks) {
    out.issues.push_back(ValueIssue{name, ValueProblem::kOutOfRange});
    return {};
  }
  return net::AddressBlocksText(*blocks);
}

LSTATUS WriteModuleSources(std::string_view module, const std::string& blocks) {
  const std::string name(module);
  if (blocks.empty()) {
    HKEY key = nullptr;
    LSTATUS status = qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, ModuleSourcesKeyPath().c_str(), 0,
                                      KEY_ALL_ACCESS, &key);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    status = qv::RegDeleteValue(key, name.c_str());
    qv::RegCloseKey(key);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  }
  internal::WriteKey key(ModuleSourcesKeyPath());
  key.Text(name.c_str(), blocks);
  return key.status();
}

std::optional<std::vector<std::string>> NormaliseSourceBlocks(std::string_view text,
                                                              std::string* error) {
  const auto blocks = net::ParseAddressBlocks(text, error);
  if (!blocks) return std::nullopt;
  std::vector<std::string> texts;
  for (const net::AddressBlock& block : *blocks)
    texts.push_back(net::AddressBlockText(block));
  return texts;
}

std::string LimitsKeyPath() {
  return fmt::format("{}\\{}", kRootKey, kLimitsKeyName);
}

LimitSettings ReadLimitSettings(ReadReport* report) {
  return internal::ReadNumbers(LimitsKeyPath(), kLimitFields, report);
}

LSTATUS WriteLimitSettings(const LimitSettings& values) {
  return internal::WriteNumbers(LimitsKeyPath(), kLimitFields, values);
}

std::span<const NumberRange> LimitRanges() {
  static const auto ranges = internal::RangesOf(kLimitFields);
  return ranges;
}

}  // namespace settings
