#include <qvelsocketctrl/platform/guid.h>

#include <sys/random.h>

#include <array>
#include <cstring>
#include <random>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The text form's groups as byte positions of the 16-byte image, in text order. Data1..Data3
// print as numbers, so their little-endian bytes appear in reverse.
constexpr std::array<int, 16> kTextOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Where the hyphens stand in the 36-character text.
constexpr bool IsHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool qv::IsNullGuid(const GUID& guid) {
  return guid == GUID{};
}

void qv::GuidToBytes(const GUID& guid, std::uint8_t out[16]) {
  out[0] = static_cast<std::uint8_t>(guid.Data1);
  out[1] = static_cast<std::uint8_t>(guid.Data1 >> 8);
  out[2] = static_cast<std::uint8_t>(guid.Data1 >> 16);
  out[3] = static_cast<std::uint8_t>(guid.Data1 >> 24);
  out[4] = static_cast<std::uint8_t>(guid.Data2);
  out[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  out[6] = static_cast<std::uint8_t>(guid.Data3);
  out[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  std::memcpy(out + 8, guid.Data4, 8);
}

GUID qv::GuidFromBytes(const std::uint8_t in[16]) {
  GUID guid;
  guid.Data1 = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
               static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  guid.Data2 = static_cast<std::uint16_t>(in[4] | in[5] << 8);
  guid.Data3 = static_cast<std::uint16_t>(in[6] | in[7] << 8);
  std::memcpy(guid.Data4, in + 8, 8);
  return guid;
}

std::string qv::GuidToText(const GUID& guid) {
  std::uint8_t bytes[16];
  qv::GuidToBytes(guid, bytes);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < kTextOrder.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const std::uint8_t b = bytes[kTextOrder[i]];
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0f]);
  }
  return text;
}

std::optional<GUID> qv::GuidFromText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::uint8_t bytes[16];
  std::size_t next = 0;  // index into kTextOrder
  for (std::size_t i = 0; i < text.size();) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[kTextOrder[next++]] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return qv::GuidFromBytes(bytes);
}

GUID qv::NewGuid() {
  // 16 bytes from the kernel's random source (the one behind /dev/urandom); std::random_device
  // only if that call fails, which it does not once the system has booted.
  std::uint8_t bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (int i = 0; i < 16; i += 4) {
      const std::uint32_t value = device();
      std::memcpy(bytes + i, &value, 4);
    }
  }
  // RFC 4122 version 4 (random) and the variant bits 10xx. In the image, Data3's high byte
  // (which holds the version) is byte 7.
  bytes[7] = static_cast<std::uint8_t>((bytes[7] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return qv::GuidFromBytes(bytes);
}
