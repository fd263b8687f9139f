// drain: 10,000 idle stations linked to a server hub in this process close at once (their
// process exits); the figure is the time until the hub holds no link, against a minimal reader
// (epoll) that closes the same connections. The hub's memory per idle link and its CPU while
// the links are idle are printed beside it (goals: at most 256 bytes a link, under 1% of a core).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include "bench/support/ratio_report.h"
#include "bench/support/station_swarm.h"
#include "tests/support/test_net.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 10000;

class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "qv-drain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    qv::SetQvelHomeOverride(path_);
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

class Owner : public CWnd {};

// The links a run may ask for: the open-file limit leaves room for both ends in the child and
// the hub's side here.
int LinksPossible() {
  const long limit = qv_bench::RaiseOpenFileLimit();
  return static_cast<int>(std::min<long>(kLinks, limit - 200));
}

// Figures of the hub's idle links, printed once after the run.
struct IdleFigures {
  double bytesPerLink = 0;
  double idleCpuShare = 0;
  int links = 0;
};
IdleFigures& Idle() {
  static IdleFigures figures;
  return figures;
}

double RunHub(int links) {
  BenchHome home;
  const std::string serverIp = qvtest::Ip("127.96.0.1");
  settings::WriteServerSettings({serverIp});
  Owner owner;
  owner.CreateEx();
  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  if (!hub->Create(&owner) || hub->InitLocalSocket(1, 0) != LINKSTATUS_ALL) return -1;
  qv::PumpMessages(50);
  const std::size_t heapBefore = ::mallinfo2().uordblks;
  qv_bench::StationSwarm swarm;
  if (!swarm.Start(
          {serverIp, "", links, 0, true, 0, false, qv_bench::FreshStationIps("127.96.2", links)})) {
    return -1;
  }
  while (hub->LinkInfoSnapshot().size() < static_cast<std::size_t>(links)) {
    qv::PumpMessages(5);
    if (!swarm.Alive()) return -1;
  }
  if (!swarm.WaitConnected()) return -1;
  qv::PumpMessages(200);  // the last events settle
  const std::size_t heapAfter = ::mallinfo2().uordblks;
  // Idle: the links are up and nothing happens for three seconds.
  const double cpuBefore = qv_bench::ProcessCpuSeconds();
  const auto idleStart = Clock::now();
  qv::PumpMessages(3000);
  const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  // The heap in use (what the links' objects take; the kernel's socket buffers are not in it).
  Idle() = {(static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / links,
            (qv_bench::ProcessCpuSeconds() - cpuBefore) / idleSeconds, links};

  const auto start = Clock::now();
  swarm.CloseAll();
  while (!hub->LinkInfoSnapshot().empty())
    qv::PumpMessages(5);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  hub.reset();
  return seconds;
}

double RunReference(int links) {
  const std::string serverIp = qvtest::Ip("127.96.1.1");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  ::inet_pton(AF_INET, serverIp.c_str(), &address.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 256) != 0) {
    ::close(listener);
    return -1;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  qv_bench::StationSwarm swarm;
  std::unordered_set<int> open;
  std::atomic<bool> childDone{false};
  // Accepts until every station is in, or the child has finished (or failed) and no more come.
  std::thread acceptor([&] {
    while (static_cast<int>(open.size()) < links) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 1000) == 0 && childDone) break;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      epoll_event interest{};
      interest.events = EPOLLIN | EPOLLRDHUP;
      interest.data.fd = fd;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
      open.insert(fd);
    }
  });
  const bool connected = swarm.Start({serverIp, "", links, 0, true, 0, false,
                                      qv_bench::FreshStationIps("127.96.3", links)}) &&
                         swarm.WaitConnected();
  childDone = true;
  acceptor.join();
  if (!connected || static_cast<int>(open.size()) < links) {
    for (int fd : open)
      ::close(fd);
    ::close(epoll);
    ::close(listener);
    return -1;
  }
  const auto start = Clock::now();
  swarm.CloseAll();
  epoll_event ready[256];
  char byte;
  while (!open.empty()) {
    const int count = ::epoll_wait(epoll, ready, 256, 100);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (::recv(fd, &byte, 1, 0) > 0) continue;
      ::close(fd);
      open.erase(fd);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(epoll);
  ::close(listener);
  return seconds;
}

void Measure(benchmark::State& state, double (*run)(int)) {
  const int links = LinksPossible();
  if (links < 1000) {
    state.SkipWithError("the open-file limit leaves room for too few links");
    return;
  }
  for (auto _ : state) {
    const double seconds = run(links);
    if (seconds < 0) {
      state.SkipWithError("the run failed (the stations could not connect)");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["links"] = links;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_DrainHub", Measure, &RunHub)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DrainReference", Measure, &RunReference)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  qv_bench::AddRatio("drain (time until no link is left)", "BM_DrainHub", "BM_DrainReference");
  std::atexit([] {
    const IdleFigures& idle = Idle();
    if (idle.links == 0) return;
    std::printf(
        "drain: %d idle links: %.0f bytes a link (goal <= 256: %s), idle CPU %.2f%% of a "
        "core (goal < 1%%: %s)\n",
        idle.links, idle.bytesPerLink, idle.bytesPerLink <= 256 ? "met" : "MISSED",
        idle.idleCpuShare * 100, idle.idleCpuShare < 0.01 ? "met" : "MISSED");
  });
  return true;
}();

}  // namespace
