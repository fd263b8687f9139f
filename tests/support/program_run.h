// Runs a program to its end with no input and collects what it wrote, for tests that run the
// built qvhub as a user would. Any thread; the child is waited for before it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct ProgramOutcome {
  int status = -1;  // the exit status; 128 + N for a signal
  std::string out;
  std::string err;
};

struct ChildSetup {
  // QVEL_HOME of the child: nullopt keeps this process's, "" unsets it, else this folder.
  std::optional<std::string> home;
  // Run as the user nobody (uid and gid 65534); only when this process is root.
  bool asNobody = false;
};

// Standard input is /dev/null. The outputs must be small enough for one pipe not to fill while
// the other is read.
ProgramOutcome RunToEnd(const std::string& program, const std::vector<std::string>& args,
                        const ChildSetup& setup = {});

}  // namespace qvtest
