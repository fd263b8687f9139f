// The elements of the hub's lists: one connected station (tagSocketLinkInfo) and one received
// message as queued for a worker (tagTaskMessageInfo). Plain values: a copy is independent.
// One thread at a time per object; the lists that hold them do the locking (links/).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <netinet/in.h>

#include <string>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/socket_types.h>
#include <qvelsocketctrl/records.h>

// One station connected to a server-role hub.
struct QVEL_EXPORT tagSocketLinkInfo {
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in addr{};         // the peer's address as the accept returned it
  GUID guidDevice;            // the station's identity, null until it has registered
  std::string strDeviceName;  // UTF-8; empty until the station has registered

  // Compares the whole address (family, port, address and its zero padding).
  friend QVEL_EXPORT bool operator==(const tagSocketLinkInfo& a, const tagSocketLinkInfo& b);
};

// One received message. In the server queue linkInfo is the link as it stood at receipt and
// nLinkIndex its position then (a later removal may shift it); in the client queue both keep
// their defaults.
struct QVEL_EXPORT tagTaskMessageInfo {
  tagSocketLinkInfo linkInfo;
  tagQVELCTaskCmdInfo cmdInfo;
  int nLinkIndex = -1;

  friend bool operator==(const tagTaskMessageInfo&, const tagTaskMessageInfo&) = default;
};

// The link's IPv4 address as "%d.%d.%d.%d" (protocol/identity_text.h).
QVEL_EXPORT std::string FormatIPAddress(const tagSocketLinkInfo& link);
