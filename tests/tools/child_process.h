// A program of the Wireshark suite (tshark, dumpcap) run as a child process for the tests: found
// on PATH, its standard output and error sent to files, HOME pointed at a folder of the test's
// own so that no personal Wireshark preference or plugin takes part. Belongs to the thread that
// started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace toolstest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] from PATH; false (with the reason in *error) when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& home,
             const std::string& output_file, const std::string& error_file, std::string* error);
  bool Running();
  void Signal(int signal_number);
  // The exit status (128 + the signal for a killed child), or nullopt after the time-out, when
  // the child is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // -1: not started or timed out
  std::string output;
  std::string errors;
};

// Runs the program to its end (at most the time-out) with files under scratch for its output.
RunResult Run(const std::vector<std::string>& argv, const std::string& scratch,
              std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);

}  // namespace toolstest
