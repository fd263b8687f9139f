// ControlConnection: qvhub's end of a station's control socket (qvhub status, links, watch and
// ctl): one line out per command, JSON event lines back.
// Belongs to the thread that uses it.
#pragma once

#include <optional>
#include <string>

class ControlConnection {
 public:
  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Connects to the station's socket; false with a one-line *message that says why (no station
  // runs there, its station has stopped, the user may not use it).
  bool Connect(const std::string& path, std::string* message);
  bool SendLine(const std::string& line);
  // The next line the station wrote; nullopt once the station has closed the connection, or
  // when stopFd (>= 0) became readable first (*stopped is then true).
  std::optional<std::string> NextLine(int stopFd, bool* stopped);

 private:
  int fd_ = -1;
  std::string pending_;
};
