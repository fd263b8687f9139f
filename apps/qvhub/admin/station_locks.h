// The stations that run with a home, found by the locks that their control sockets hold
// ($QVEL_HOME/run/NAME.sock.lock, taken by control_server.cpp for as long as a station runs).
// Taking them all keeps any station of the home from starting until they are released.
// Only on the main thread.
#pragma once

#include <string>
#include <vector>

class StationLocks {
 public:
  StationLocks() = default;
  ~StationLocks();
  StationLocks(const StationLocks&) = delete;
  StationLocks& operator=(const StationLocks&) = delete;

  // Takes every station lock in home's run folder. False when a station holds one (*error names
  // its process and control socket) or a lock cannot be looked at.
  bool TakeAll(const std::string& home, std::string* error);

 private:
  std::vector<int> held_;
};
