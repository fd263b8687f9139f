// GUIDs in the 16-byte Windows layout, and their 36-character text form.
// Plain data and pure functions: safe to use from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct QVEL_EXPORT GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};

namespace qv {

// True when all 16 bytes are zero.
QVEL_EXPORT bool IsNullGuid(const GUID& guid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, no braces.
QVEL_EXPORT std::string GuidToText(const GUID& guid);
// Parses the 36-character form (either case, no braces); nullopt for anything else.
QVEL_EXPORT std::optional<GUID> GuidFromText(std::string_view text);
// A new random (version 4) GUID.
QVEL_EXPORT GUID NewGuid();

// The Windows in-memory image (little-endian fields), 16 bytes.
QVEL_EXPORT void GuidToBytes(const GUID& guid, std::uint8_t out[16]);
QVEL_EXPORT GUID GuidFromBytes(const std::uint8_t in[16]);

}  // namespace qv
