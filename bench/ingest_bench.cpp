// ingest: S stations on loopback send B records to a server hub in this process, which reads
// them as it does in service (one trace line and one queue append per record), against a
// minimal reader of the same streams (epoll, 64 KiB reads, reassembly, the same trace line per
// record, appended with open, write and close). The figure is this process's CPU time per record
// (the stations run in a child process), live (the records are read as they are sent) and with
// the data already waiting in the socket buffers when reading starts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include "bench/support/bench_tls.h"
#include "bench/support/per_record_run.h"
#include "bench/support/ratio_report.h"
#include "bench/support/station_swarm.h"
#include "platform/file.h"
#include "tests/support/test_net.h"

namespace {

namespace fs = std::filesystem;

struct Shape {
  int stations;
  int records;
  bool waiting;      // the data waits in the socket buffers before reading starts
  bool tls = false;  // the stations speak TLS to the hub's TLS port
};

// A fresh station home (registry store, device database, trace folder) for one run.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "qv-ingest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    qv::SetQvelHomeOverride(path_);
    fs::create_directories(path_ + "/logs");
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Log(const char* name) const { return path_ + "/logs/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of one receive trace line (every one has the same length here).
std::size_t TraceLineBytes() {
  return qv::Utf16LeBytes(fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n",
                                      qv::LocalTimeStamp(), GuidToString(GUID{}),
                                      GuidToString(GUID{}), 5))
      .size();
}

std::size_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

class Owner : public CWnd {};

// One run against the hub: CPU seconds of this process from the start of reading until every
// record has its trace line; negative when the run failed.
double RunHub(const Shape& shape) {
  BenchHome home;
  const std::string serverIp = qvtest::Ip("127.95.0.1");
  settings::WriteServerSettings({serverIp});
  qv_bench::StationSwarm::Plan plan{
      serverIp, "", shape.stations, shape.records,
      true,     0,  false,          qv_bench::FreshStationIps("127.95.2", shape.stations)};
  if (shape.tls && !qv_bench::SecureTheBench(home.path() + "/tls", serverIp, &plan)) return -1;
  Owner owner;
  owner.CreateEx();
  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  if (!hub->Create(&owner) || hub->InitLocalSocket(1, 0) != LINKSTATUS_ALL) return -1;
  qv_bench::StationSwarm swarm;
  if (!swarm.Start(plan)) return -1;
  while (hub->LinkInfoSnapshot().size() < static_cast<std::size_t>(shape.stations)) {
    qv::PumpMessages(5);
    if (!swarm.Alive()) return -1;
  }
  if (!swarm.WaitConnected([] { qv::PumpMessages(5); })) return -1;
  // A TLS 1.3 station is linked once it has sent its last flight; the hub checks that flight (the
  // station's certificate) on its next read. That is the link's work, not its records': it is
  // done before the count starts, the hub pumped until its CPU time stands still.
  if (shape.tls) {
    for (double before = qv_bench::ProcessCpuSeconds();;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (std::chrono::steady_clock::now() < until)
        qv::PumpMessages(5);
      const double now = qv_bench::ProcessCpuSeconds();
      if (now - before < 0.005) break;
      before = now;
    }
  }
  const std::string trace = home.Log("testrecevie.log");
  const std::size_t wanted = TraceLineBytes() * static_cast<std::size_t>(shape.records);
  // Waiting: the window thread handles nothing while the stations write everything.
  if (shape.waiting && !swarm.SendAll()) return -1;
  const double start = qv_bench::ProcessCpuSeconds();
  if (!shape.waiting) {
    // Live: the stations write from their own process while this one reads.
    std::thread sender([&] { swarm.SendAll(); });
    while (FileSize(trace) < wanted)
      qv::PumpMessages(2);
    sender.join();
  } else {
    while (FileSize(trace) < wanted)
      qv::PumpMessages(2);
  }
  const double used = qv_bench::ProcessCpuSeconds() - start;
  swarm.CloseAll();
  hub.reset();
  return used;
}

// The reference reader: what the hub's read path must do for each record, and no more.
class ReferenceReader {
 public:
  explicit ReferenceReader(std::string traceFile) : trace_(std::move(traceFile)) {}

  bool Listen(const std::string& ip) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5000);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    return ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(listener_, 256) == 0 && epoll_ >= 0;
  }

  // Accepts `count` stations; false when the stations' process ended first.
  bool AcceptAll(int count, qv_bench::StationSwarm& swarm) {
    while (static_cast<int>(partial_.size()) < count) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) == 0) {
        if (!swarm.Alive()) return false;
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest);
      partial_[fd].reserve(kMessageSize);
    }
    return true;
  }

  // Reads until `records` records were handled.
  void ReadRecords(int records) {
    std::vector<std::uint8_t> scratch(64 * 1024);
    epoll_event ready[64];
    while (handled_ < records) {
      const int count = ::epoll_wait(epoll_, ready, 64, 100);
      for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
        if (n <= 0) continue;
        Take(partial_[fd], scratch.data(), static_cast<std::size_t>(n));
      }
    }
  }

  ~ReferenceReader() {
    for (auto& [fd, unused] : partial_)
      ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (epoll_ >= 0) ::close(epoll_);
  }

 private:
  void Take(std::vector<std::uint8_t>& partial, const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    if (!partial.empty()) {
      const std::size_t take = std::min(kMessageSize - partial.size(), size);
      partial.insert(partial.end(), data, data + take);
      offset = take;
      if (partial.size() < kMessageSize) return;
      Handle(partial.data());
      partial.clear();
    }
    for (; offset + kMessageSize <= size; offset += kMessageSize)
      Handle(data + offset);
    partial.insert(partial.end(), data + offset, data + size);
  }

  void Handle(const std::uint8_t* image) {
    DecodeMessageInto(image, record_);
    if (record_.guidDevice.Data1 == 0) return;  // no station identity
    const std::string bytes = qv::Utf16LeBytes(fmt::format(
        "{}  Accept client is {},Task is {},cmd is {}\r\n", qv::LocalTimeStamp(),
        GuidToString(record_.guidDevice), GuidToString(record_.guidTask), record_.nCmd));
    qv::AppendToFile(trace_, bytes.data(), bytes.size());
    ++handled_;
  }

  std::string trace_;
  int listener_ = -1;
  int epoll_ = -1;
  std::unordered_map<int, std::vector<std::uint8_t>> partial_;
  tagQVELCTaskCmdInfo record_;
  int handled_ = 0;
};

double RunReference(const Shape& shape) {
  BenchHome home;
  const std::string serverIp = qvtest::Ip("127.95.1.1");
  ReferenceReader reader(home.Log("testrecevie.log"));
  if (!reader.Listen(serverIp)) return -1;
  qv_bench::StationSwarm swarm;
  if (!swarm.Start({serverIp, "", shape.stations, shape.records, true, 0, false,
                    qv_bench::FreshStationIps("127.95.3", shape.stations)}))
    return -1;
  if (!reader.AcceptAll(shape.stations, swarm)) return -1;
  if (!swarm.WaitConnected()) return -1;
  if (shape.waiting && !swarm.SendAll()) return -1;
  const double start = qv_bench::ProcessCpuSeconds();
  if (!shape.waiting) {
    std::thread sender([&] { swarm.SendAll(); });
    reader.ReadRecords(shape.records);
    sender.join();
  } else {
    reader.ReadRecords(shape.records);
  }
  const double used = qv_bench::ProcessCpuSeconds() - start;
  swarm.CloseAll();
  return used;
}

// The shapes, each for the hub and the reference, and their ratios.
const std::string kRunFailed = "the run failed (stations could not connect or send)";
const bool registered = [] {
  for (const Shape shape : {Shape{50, 2000, false}, Shape{50, 2000, true},
                            Shape{1000, 20000, false}, Shape{1000, 20000, true}}) {
    const std::string label =
        fmt::format("{}x{}/{}", shape.stations, shape.records, shape.waiting ? "waiting" : "live");
    const std::string hub = "BM_IngestHub/" + label;
    const std::string reference = "BM_IngestReference/" + label;
    qv_bench::RegisterPerRecordRun(hub, &RunHub, shape, kRunFailed);
    qv_bench::RegisterPerRecordRun(reference, &RunReference, shape, kRunFailed);
    qv_bench::AddRatio("ingest " + label + " (CPU per record)", hub, reference, 1.15);
  }
  // Over TLS, against the same hub over the plain protocol.
  for (const Shape plainShape : {Shape{50, 2000, false}, Shape{1000, 20000, true}}) {
    Shape shape = plainShape;
    shape.tls = true;
    const std::string label =
        fmt::format("{}x{}/{}", shape.stations, shape.records, shape.waiting ? "waiting" : "live");
    const std::string tls = "BM_IngestHubTls/" + label;
    qv_bench::RegisterPerRecordRun(tls, &RunHub, shape, kRunFailed);
    qv_bench::AddRatio("ingest over TLS " + label + " (CPU per record, against plain)", tls,
                       "BM_IngestHub/" + label, 1.5);
  }
  return true;
}();

}  // namespace
