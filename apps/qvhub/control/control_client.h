// ControlConnection: qvhub's end of a station's control socket (qvhub status, links, watch and
// ctl): one line out per command, JSON event lines back, each step bounded by a time-out so that
// a station that does not answer cannot hold the command.
// Belongs to the thread that uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class ControlConnection {
 public:
  // A time-out of this or less waits without end.
  static constexpr std::chrono::milliseconds kNoTimeout{0};

  // What a wait for the station's next line ended with.
  enum class Next {
    kLine,      // *line is the station's next line
    kClosed,    // the station closed the connection
    kStopped,   // stopFd became readable first
    kTimedOut,  // nothing came within the time-out
  };

  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Connects to the station's socket; false with a one-line *message that says why (no station
  // runs there, its station has stopped, the user may not use it, it takes no connection within
  // the time-out).
  bool Connect(const std::string& path, std::chrono::milliseconds timeout, std::string* message);
  // False when the station closed the connection or took nothing within the time-out.
  bool SendLine(const std::string& line, std::chrono::milliseconds timeout);
  // Waits for the station's next line (stopFd < 0: no stop descriptor).
  Next NextLine(int stopFd, std::chrono::milliseconds timeout, std::string* line);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Whether the station at path answers a status within the time-out, on a connection of its own:
// a command that runs long (a probe of many stations) is waited for while it does.
bool StationAnswers(const std::string& path, std::chrono::milliseconds timeout);
