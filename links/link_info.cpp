#include <qvelsocketctrl/link_info.h>

#include <cstring>

#include <qvelsocketctrl/identity_text.h>

bool operator==(const tagSocketLinkInfo& a, const tagSocketLinkInfo& b) {
  return a.sock == b.sock && std::memcmp(&a.addr, &b.addr, sizeof a.addr) == 0 &&
         a.guidDevice == b.guidDevice && a.strDeviceName == b.strDeviceName;
}

std::string FormatIPAddress(const tagSocketLinkInfo& link) {
  return FormatIPAddress(link.addr);
}
