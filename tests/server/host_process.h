// The built qvhub program run as a child process with pipes on its standard streams: lines
// written to its input, its output read line by line (JSON events parsed) with time-outs.
// Belongs to the test's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

class HostProcess {
 public:
  // Starts QVHUB_PATH with args; false when it cannot be started.
  bool Start(const std::vector<std::string>& args);
  // Starts another program (an installed qvhub) with args.
  bool StartProgram(const std::string& program, const std::vector<std::string>& args);
  ~HostProcess();

  bool WriteLine(const std::string& line);
  void CloseInput();
  // The next output line, nullopt after the time-out or at the end of the output.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout);
  // The next JSON event that matches (the lines before it are kept in skipped()). Every event's
  // time ("ts") is checked to be RFC 3339 with milliseconds (a test failure when it is not) and
  // taken off, so that a comparison names only what it means.
  std::optional<nlohmann::json> NextEvent(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> NextEvent(const std::string& event,
                                          std::chrono::milliseconds timeout);
  // Waits for the exit; its status, or nullopt after the time-out (the process is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the process wrote to standard error so far (after Wait: all of it).
  std::string Errors();
  const std::vector<std::string>& skipped() const { return skipped_; }
  // The child's process id while it runs (-1 before Start and after Wait).
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string pendingOutput_;
  std::string errorText_;
  std::vector<std::string> skipped_;
};

// Runs QVHUB_PATH with args and no input to its end; the exit status and the standard error.
std::pair<int, std::string> RunHost(const std::vector<std::string>& args);

}  // namespace servertest
