// The station settings that qvhub reads from the registry store, as the hub reads them (through
// the settings module): the server role's listening address and a client parameter set.
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>

inline constexpr int kStationPort = 5000;  // every server listens on it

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
