// The stations' child process.
#include "bench/support/station_swarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "protocol/codec.h"
#include "tests/support/test_net.h"

namespace qv_bench {
namespace {

GUID StationIdentity(int station) {
  GUID guid;
  guid.Data1 = 0xbe000000u + static_cast<std::uint32_t>(station);
  guid.Data4[7] = 1;
  return guid;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: connects, reports 'c', then obeys 's' (send, then report 'd') and 'q' (quit).
[[noreturn]] void RunChild(const StationSwarm::Plan& plan, int in, int out) {
  RaiseOpenFileLimit();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(5000);
  ::inet_pton(AF_INET, plan.serverIp.c_str(), &server.sin_addr);
  std::vector<std::string> ips = plan.stationIps;
  if (ips.empty()) ips.push_back(plan.stationIp);
  std::vector<int> fds;
  for (int s = 0; s < plan.stations; ++s) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const std::string& ip =
        ips[static_cast<std::size_t>(s) * ips.size() / static_cast<std::size_t>(plan.stations)];
    ::inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::perror("bench station");
      ::_exit(1);
    }
    fds.push_back(fd);
  }
  char word = 'c';
  if (::write(out, &word, 1) != 1) ::_exit(1);
  while (::read(in, &word, 1) == 1) {
    if (word == 'q') break;
    if (word != 's') continue;
    for (int n = 0; n < plan.records; ++n) {
      const int s = n % plan.stations;
      tagQVELCTaskCmdInfo record;
      record.nCmd = 5;
      if (plan.registered) record.guidDevice = StationIdentity(s);
      record.guidTask.Data1 = static_cast<std::uint32_t>(n);
      const auto image = EncodeMessage(record);
      if (!WriteAll(fds[static_cast<std::size_t>(s)], image.data(), image.size())) ::_exit(1);
    }
    word = 'd';
    if (::write(out, &word, 1) != 1) ::_exit(1);
  }
  ::_exit(0);  // every connection closes with the process
}

}  // namespace

bool StationSwarm::Start(const Plan& plan) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  child_ = ::fork();
  if (child_ < 0) return false;
  if (child_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    RunChild(plan, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  return true;
}

bool StationSwarm::Alive() {
  if (child_ <= 0) return false;
  int status = 0;
  if (::waitpid(child_, &status, WNOHANG) != child_) return true;
  child_ = -1;
  return false;
}

bool StationSwarm::WaitConnected() {
  char word = 0;
  return ::read(fromChild_, &word, 1) == 1 && word == 'c';
}

bool StationSwarm::Command(char command, char expected) {
  if (child_ <= 0 || ::write(toChild_, &command, 1) != 1) return false;
  if (expected == 0) return true;
  char word = 0;
  return ::read(fromChild_, &word, 1) == 1 && word == expected;
}

bool StationSwarm::SendAll() {
  return Command('s', 'd');
}

void StationSwarm::CloseAll() {
  if (child_ <= 0) return;
  Command('q', 0);
  int status = 0;
  ::waitpid(child_, &status, 0);
  child_ = -1;
}

StationSwarm::~StationSwarm() {
  CloseAll();
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
}

std::vector<std::string> FreshStationIps(const std::string& prefix, int stations) {
  static int run = 0;
  ++run;
  std::vector<std::string> ips;
  for (int i = 0; i * 2000 < stations; ++i)
    ips.push_back(qvtest::Ip(prefix + "." + std::to_string(run * 10 + i)));
  return ips;
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

}  // namespace qv_bench
