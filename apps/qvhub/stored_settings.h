// The station settings that qvhub reads from the registry store as the hub reads them: the
// server role's listening address and a client parameter set.
// Only on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

inline constexpr int kStationPort = 5000;  // every server listens on it

// The stored listening address (SKParam localip, blanks at its ends removed; "" when none).
// ERROR_SUCCESS, or why the registry store could not be read.
LSTATUS StoredListeningAddress(std::string* address);

// The text values of a client parameter set as the hub reads them (blanks at their ends removed).
struct StoredClientSet {
  std::string serverIp;
  std::string backServerIp;
  std::string clientIp;
  std::string clientName;
  std::vector<std::string> missing;  // the values the hub would not find (all six without a set)
};
StoredClientSet ReadStoredClientSet(int set);
