// The shared parts of the tests in network namespaces.
#include "tests/network/netns_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace netnstest {

const std::string& Prefix() {
  static const std::string prefix = QV_NETNS_PREFIX;
  return prefix;
}

int NetnsScript(const std::string& action, const std::string& args) {
  const std::string command = std::string(QV_NETNS_SCRIPT) + " " + action + " " + Prefix() +
                              (args.empty() ? "" : " ") + args;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool StartIn(const std::string& host, faulttest::Host& process,
             const std::vector<std::string>& args) {
  // The child inherits the namespace of the thread that forks it, so this thread enters the
  // namespace for the fork and returns at once.
  const int target = ::open(("/run/netns/" + Prefix() + "-" + host).c_str(), O_RDONLY | O_CLOEXEC);
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  bool started = false;
  if (target >= 0 && own >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
    started = process.Start(args);
    if (::setns(own, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "network test: cannot return to its own namespace\n");
      std::_Exit(1);
    }
  }
  if (target >= 0) ::close(target);
  if (own >= 0) ::close(own);
  return started;
}

bool HasConnectionTo(int pid, const std::string& ip, int port) {
  in_addr address{};
  inet_pton(AF_INET, ip.c_str(), &address);
  char remote[32];
  std::snprintf(remote, sizeof remote, "%08X:%04X", address.s_addr, port);
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "01") return true;
  }
  return false;
}

int RunInNamespaces(int argc, char** argv, std::chrono::seconds deadline) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without the rights for namespaces the test cannot run here: skipped, not failed.
  const int usable = NetnsScript("check");
  if (usable == 77) {
    std::printf("network test skipped: network namespaces cannot be made here (see above)\n");
    return 77;
  }
  if (usable != 0) return 1;
  // Whatever happens, the test ends within its time and leaves no namespace behind.
  std::thread([deadline] {
    std::this_thread::sleep_for(deadline);
    std::fprintf(stderr, "network test: still running after %lld s, stopped\n",
                 static_cast<long long>(deadline.count()));
    NetnsScript("down");
    std::_Exit(1);
  }).detach();
  const int result = RUN_ALL_TESTS();
  if (NetnsScript("down") != 0) return 1;
  return result;
}

}  // namespace netnstest
