#include <qvelsocketctrl/identity_text.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

std::string GuidToString(const GUID& guid) {
  return qv::GuidToText(guid);
}

std::string FormatIPAddress(const sockaddr_in& address) {
  std::uint8_t bytes[4];
  static_assert(sizeof(address.sin_addr) == sizeof bytes);
  // The address is in network order, so memory order is already print order on any host.
  std::memcpy(bytes, &address.sin_addr, sizeof bytes);
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}
