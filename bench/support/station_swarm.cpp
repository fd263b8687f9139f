// The stations' child process.
#include "bench/support/station_swarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include "tests/support/test_net.h"

namespace qv_bench {
namespace {

// Covers the whole batch of answers, not each station: RegisterStations starts the clock once
// every registration is written.
constexpr int kAnswerTimeoutMs = 60000;

// The TLS of each connection (null: plain), index by index with the descriptors.
std::vector<SSL*> g_tls;

SSL* TlsOf(int fd, const std::vector<int>& fds) {
  if (g_tls.empty()) return nullptr;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] == fd) return g_tls[i];
  }
  return nullptr;
}

bool WriteAll(SSL* tls, int fd, const void* data, std::size_t size) {
  if (tls != nullptr) return SSL_write(tls, data, static_cast<int>(size)) == static_cast<int>(size);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends plan.records records round-robin over the connections, spaced at the plan's rate.
bool SendRecords(const StationSwarm::Plan& plan, const std::vector<int>& fds) {
  const std::int64_t start = SteadyNanoseconds();
  const std::int64_t spacing = plan.ratePerSecond > 0 ? 1000000000LL / plan.ratePerSecond : 0;
  for (int n = 0; n < plan.records; ++n) {
    if (spacing > 0) {
      const std::int64_t due = start + n * spacing;
      const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
      }
    }
    const int s = n % plan.stations;
    tagQVELCTaskCmdInfo record;
    record.nCmd = 5;
    if (plan.registered) record.guidDevice = StationIdentity(s);
    record.guidTask.Data1 = static_cast<std::uint32_t>(n);
    if (plan.stamped) {
      const std::int64_t stamp = SteadyNanoseconds();
      std::memcpy(record.guidTask.Data4, &stamp, sizeof stamp);
    }
    const auto image = EncodeMessage(record);
    const std::size_t index = static_cast<std::size_t>(s);
    if (!WriteAll(g_tls.empty() ? nullptr : g_tls[index], fds[index], image.data(), image.size())) {
      return false;
    }
  }
  return true;
}

// Every station registers, then each waits for its whole answer.
bool RegisterStations(const std::vector<int>& fds) {
  for (std::size_t s = 0; s < fds.size(); ++s) {
    tagQVELCTaskCmdInfo init;
    init.nCmd = CMD_STATION_INIT;
    init.guidDevice = StationIdentity(static_cast<int>(s));
    const auto image = EncodeMessage(init);
    if (!WriteAll(g_tls.empty() ? nullptr : g_tls[s], fds[s], image.data(), image.size())) {
      return false;
    }
  }
  std::vector<std::vector<std::uint8_t>> answers(fds.size());
  std::vector<pollfd> waiting;
  for (const int fd : fds)
    waiting.push_back({fd, POLLIN, 0});
  std::vector<std::size_t> stationOf(fds.size());
  for (std::size_t s = 0; s < fds.size(); ++s)
    stationOf[s] = s;
  const std::int64_t deadline = SteadyNanoseconds() + kAnswerTimeoutMs * 1000000LL;
  while (!waiting.empty()) {
    if (SteadyNanoseconds() > deadline) return false;
    if (::poll(waiting.data(), waiting.size(), 1000) < 0) return false;
    for (std::size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      std::vector<std::uint8_t>& answer = answers[stationOf[i]];
      std::uint8_t chunk[kMessageSize];
      SSL* tls = TlsOf(waiting[i].fd, fds);
      const ssize_t n = tls != nullptr
                            ? SSL_read(tls, chunk, static_cast<int>(kMessageSize - answer.size()))
                            : ::recv(waiting[i].fd, chunk, kMessageSize - answer.size(), 0);
      if (n <= 0) return false;  // closed: the registration was refused
      answer.insert(answer.end(), chunk, chunk + n);
      waiting[i].revents = 0;
      if (answer.size() < kMessageSize) {
        ++i;
        continue;
      }
      if (DecodeMessage(answer.data()).nCmd != CMD_INIT_ANSWER) return false;
      waiting[i] = waiting.back();
      stationOf[i] = stationOf[waiting.size() - 1];
      waiting.pop_back();
    }
  }
  return true;
}

// The child: connects, reports 'c', then obeys 's' (send), 'r' (register), each reported 'd'
// when done and 'f' when it failed, and 'q' (quit).
[[noreturn]] void RunChild(const StationSwarm::Plan& plan, int in, int out) {
  RaiseOpenFileLimit();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(plan.port));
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
  if (!plan.tlsCa.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_use_certificate_chain_file(context, plan.tlsCertificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, plan.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context, plan.tlsCa.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "bench station: the TLS files cannot be used\n");
      ::_exit(1);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Stations link at once, as separate hosts would: the handshakes run side by side.
    g_tls.resize(fds.size());
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    constexpr std::size_t kThreads = 16;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < fds.size(); i += kThreads) {
          g_tls[i] = SSL_new(context);
          SSL_set_fd(g_tls[i], fds[i]);
          if (SSL_connect(g_tls[i]) != 1) failed = true;
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    if (failed) {
      std::fprintf(stderr, "bench station: a TLS handshake failed\n");
      ::_exit(1);
    }
  }
  char word = 'c';
  if (::write(out, &word, 1) != 1) ::_exit(1);
  while (::read(in, &word, 1) == 1) {
    if (word == 'q') break;
    bool done = false;
    if (word == 's') {
      done = SendRecords(plan, fds);
    } else if (word == 'r') {
      done = RegisterStations(fds);
    } else {
      continue;
    }
    word = done ? 'd' : 'f';
    if (::write(out, &word, 1) != 1) ::_exit(1);
  }
  ::_exit(0);  // every connection closes with the process
}

}  // namespace

bool StationSwarm::Start(const Plan& plan) {
  // down carries the parent's commands, up the child's reports. Each side closes the ends it does
  // not use, or a read would not see the other side go away.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  child_ = ::fork();
  if (child_ < 0) return false;
  if (child_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // Never returns: the child leaves through _exit, so the parent's destructors and exit handlers
    // do not run in it.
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
  // waitpid has reaped the child, so the id is dropped and CloseAll will not wait for it again.
  child_ = -1;
  return false;
}

bool StationSwarm::WaitConnected(const std::function<void()>& pump) {
  if (pump) {
    pollfd ready{fromChild_, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 0) {
      if (!Alive()) return false;
      pump();
    }
  }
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

bool StationSwarm::RegisterAll() {
  return Command('r', 'd');
}

void StationSwarm::CloseAll() {
  if (child_ <= 0) return;
  // The child reads 'q' only after finishing its current command. Waiting for its exit means its
  // sockets are closed on return.
  Command('q', 0);
  int status = 0;
  ::waitpid(child_, &status, 0);
  child_ = -1;
}

StationSwarm::~StationSwarm() {
  // Must come before the pipe ends close, since it sends 'q' through toChild_.
  CloseAll();
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
}

// The second call with 4500 stations yields the endings 20, 21 and 22. Zero stations yield an
// empty list, for which RunChild falls back to plan.stationIp.
std::vector<std::string> FreshStationIps(const std::string& prefix, int stations) {
  static int run = 0;
  ++run;
  std::vector<std::string> ips;
  for (int i = 0; i * 2000 < stations; ++i)
    ips.push_back(qvtest::Ip(prefix + "." + std::to_string(run * 10 + i)));
  return ips;
}

// Depends on the number alone, so parent and child arrive at the same identity without exchanging
// it: station 3 has Data1 0xbe000003.
GUID StationIdentity(int station) {
  GUID guid;
  guid.Data1 = 0xbe000000u + static_cast<std::uint32_t>(station);
  guid.Data4[7] = 1;
  return guid;
}

std::int64_t SteadyNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Meaningful only for records sent with plan.stamped.
std::int64_t SendStampOf(const tagQVELCTaskCmdInfo& record) {
  std::int64_t stamp = 0;
  std::memcpy(&stamp, record.guidTask.Data4, sizeof stamp);
  return stamp;
}

std::uint32_t RecordNumberOf(const tagQVELCTaskCmdInfo& record) {
  return record.guidTask.Data1;
}

// The limit is read again after the change, so a refused raise still returns the value in force;
// -1 means it could not be read.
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
    // Skips the rest of the line so that the next word read is a key again.
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

}  // namespace qv_bench
