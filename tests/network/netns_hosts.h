// What the tests in network namespaces share: the namespaces' prefix, the netns.sh script, a
// qvhub process started inside a namespace, a look at a process's TCP connections, and the
// main() that skips without the rights and never leaves a namespace behind.
// Only on the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/faults/fault_rig.h"

namespace netnstest {

inline constexpr const char* kMainIp = "10.99.0.1";
inline constexpr const char* kBackupIp = "10.99.0.2";

// The prefix of this test binary's namespaces (named after the build folder and the binary).
const std::string& Prefix();
// Runs netns.sh with the prefix and the arguments after it; its exit status.
int NetnsScript(const std::string& action, const std::string& args = "");
// Starts host with args inside the network namespace PREFIX-host ("m", "b", "s1", ...).
bool StartIn(const std::string& host, faulttest::Host& process,
             const std::vector<std::string>& args);
// True while the process (in its namespace) has an established TCP connection to ip:port.
bool HasConnectionTo(int pid, const std::string& ip, int port);

// Runs the tests: 77 (skipped) when namespaces cannot be made here; otherwise the tests' status,
// ended with status 1 after deadline, every namespace removed either way.
int RunInNamespaces(int argc, char** argv, std::chrono::seconds deadline);

}  // namespace netnstest
