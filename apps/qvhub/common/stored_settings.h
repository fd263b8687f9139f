// The station settings that qvhub reads from the registry store, as the hub reads them (through
// the settings module): the server role's listening address and a client parameter set.
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>

inline constexpr int kStationPort = 5000;  // the plain port every server listens on by default

// The stored listening address (SKParam localip, blanks at its ends removed; "" when none).
// ERROR_SUCCESS; ERROR_MORE_DATA when the stored value is longer than the hub reads; or why the
// registry store could not be read.
LSTATUS StoredListeningAddress(std::string* address);

// A client parameter set as the hub reads it, and what keeps the hub from using it.
struct StoredClientSet {
  settings::ClientSettings values;
  settings::ReadReport report;
};
StoredClientSet ReadStoredClientSet(int set);

// The ports a server station listens on, as the TLS settings (key Tls) say: the plain port unless
// TLS is on and it is turned off, and the TLS port when TLS is on.
struct StoredServerPorts {
  bool plain = true;
  bool tls = false;
  int tlsPort = 0;
};
StoredServerPorts ReadStoredServerPorts();
// "IP:5000", "IP:5001 (TLS)" or "IP:5000 and IP:5001 (TLS)".
std::string ListeningText(const std::string& ip, const StoredServerPorts& ports);
// How a client parameter set links to its servers: over TLS to the TLS port, or to the plain one.
struct StoredClientLink {
  bool tls = false;
  int port = kStationPort;
};
StoredClientLink ReadStoredClientLink(int set);
