// Who may speak, as the registry store keeps it: the admission mode of a server's stations, what
// happens to an identity that a live link already holds, the sources the module stations may
// register from, and the limits per source address. Every value has the described behaviour
// (anyone, any identity, no limit) as its default; a role reads them when it starts.
// Functions are safe to call from any thread (the registry store serialises itself).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/settings.h>

namespace settings {

// ---- admission (the key "Admission") ----
inline constexpr const char* kAdmissionKeyName = "Admission";
inline constexpr const char* kAdmissionMode = "mode";
inline constexpr const char* kAdmissionIdentityInUse = "identityinuse";

// Which stations a server answers.
enum class AdmissionMode : std::int32_t {
  kOpen = 0,   // anyone, with any identity (the described behaviour)
  kKnown = 1,  // only the identities of the device database and the module stations
  kBound = 2,  // as kKnown, and only from the sources allowed for that identity
};
// A registration with an identity that another live link already holds.
enum class IdentityInUse : std::int32_t {
  kAllow = 0,    // both links stay (the described behaviour)
  kRefuse = 1,   // the newcomer is refused
  kReplace = 2,  // the older link is closed and the newcomer answered
};

struct QVEL_EXPORT AdmissionSettings {
  std::int32_t mode = 0;           // an AdmissionMode
  std::int32_t identityInUse = 0;  // an IdentityInUse
  AdmissionMode Mode() const { return static_cast<AdmissionMode>(mode); }
  IdentityInUse InUse() const { return static_cast<IdentityInUse>(identityInUse); }
  bool operator==(const AdmissionSettings&) const = default;
};
QVEL_EXPORT std::string AdmissionKeyPath();
QVEL_EXPORT AdmissionSettings ReadAdmissionSettings(ReadReport* report);
QVEL_EXPORT LSTATUS WriteAdmissionSettings(const AdmissionSettings& values);
QVEL_EXPORT std::span<const NumberRange> AdmissionRanges();
// "open", "known", "bound" / "allow", "refuse", "replace"; nullopt for other words.
QVEL_EXPORT std::string_view AdmissionModeName(AdmissionMode mode);
QVEL_EXPORT std::optional<AdmissionMode> AdmissionModeNamed(std::string_view name);
QVEL_EXPORT std::string_view IdentityInUseName(IdentityInUse policy);
QVEL_EXPORT std::optional<IdentityInUse> IdentityInUseNamed(std::string_view name);

// ---- the module stations' allowed sources (the key "ModuleSources") ----
// One REG_SZ value per module station, named as the station, holding its address blocks
// ("10.0.0.5,10.0.1.0/24"); a module without a value may register from nowhere in bound mode.
inline constexpr const char* kModuleSourcesKeyName = "ModuleSources";
QVEL_EXPORT std::string ModuleSourcesKeyPath();
// The stored text of the module's sources ("" when none); a text that is not a list of blocks
// is named in the report (kOutOfRange) and reads as none.
QVEL_EXPORT std::string ReadModuleSources(std::string_view module, ReadReport* report);
// Stores the normalised text (an empty one removes the value).
QVEL_EXPORT LSTATUS WriteModuleSources(std::string_view module, const std::string& blocks);

// The IPv4 addresses and CIDR blocks of a text (separated by commas or blanks), each normalised
// ("10.0.1.0/24", "10.0.0.5"), once each, in order; nullopt with the reason in *error when one is
// not an address or block (bits set past its prefix included).
QVEL_EXPORT std::optional<std::vector<std::string>> NormaliseSourceBlocks(std::string_view text,
                                                                          std::string* error);

// ---- limits per source address (the key "Limits"); 0 is off, the default ----
inline constexpr const char* kLimitsKeyName = "Limits";
inline constexpr const char* kLimitLinksPerSource = "linkspersource";
inline constexpr const char* kLimitNewLinksPerSecond = "newlinkspersecond";
inline constexpr const char* kLimitUnregisteredSeconds = "unregisteredseconds";
struct QVEL_EXPORT LimitSettings {
  std::int32_t linksPerSource = 0;       // links open at once from one address, 0 to 100000
  std::int32_t newLinksPerSecond = 0;    // new links from one address per second, 0 to 100000
  std::int32_t unregisteredSeconds = 0;  // how long a link may stay unregistered, 0 to 86400
  bool operator==(const LimitSettings&) const = default;
};
QVEL_EXPORT std::string LimitsKeyPath();
QVEL_EXPORT LimitSettings ReadLimitSettings(ReadReport* report);
QVEL_EXPORT LSTATUS WriteLimitSettings(const LimitSettings& values);
QVEL_EXPORT std::span<const NumberRange> LimitRanges();

}  // namespace settings
