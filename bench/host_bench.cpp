// host: `qvhub server --json` in a process of its own with the fast pacing, S stations (a child
// process) sending records to it, and every owner event read from its standard output (a pipe),
// against a minimal epoll reader in a process of its own doing what the host must per record:
// reassembly, the same trace line, and one JSON line of the record on a buffered standard output.
// The figure is the CPU time of the reading process (all its threads) per record, live (the
// records are read as they are sent) and with the data already waiting in the socket buffers
// (the reading process is stopped while the stations write).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/text_field.h>

#include "bench/support/bench_home.h"
#include "bench/support/per_record_run.h"
#include "bench/support/ratio_report.h"
#include "bench/support/station_swarm.h"
#include "platform/file.h"
#include "tests/support/test_net.h"

namespace {

using namespace std::chrono_literals;

struct Shape {
  int stations;
  int records;
  bool waiting;  // the data waits in the socket buffers before reading starts
};

// The reading process: its standard input (closed to make it end) and output, its CPU clock.
class Reader {
 public:
  // Starts `program` with args, or (program empty) forks and runs body in the child.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             void (*body)(const void*), const void* context) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // Without an exec the pipes' other ends would stay open here: the input would never end.
      for (const int fd : {in[0], in[1], out[0], out[1]})
        ::close(fd);
      if (program.empty()) {
        body(context);
        ::_exit(0);
      }
      std::vector<std::string> text = {program};
      text.insert(text.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& word : text)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    return ::clock_getcpuclockid(pid_, &clock_) == 0;
  }

  ~Reader() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::fcntl(output_, F_SETFL, O_NONBLOCK);
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        Discard();
        std::this_thread::sleep_for(5ms);
      }
    }
    if (output_ >= 0) ::close(output_);
  }

  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  double CpuSeconds() const {
    timespec used{};
    if (::clock_gettime(clock_, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }
  // Context switches of all the process's threads (voluntary, involuntary).
  std::pair<long, long> Switches() const {
    long voluntary = 0, involuntary = 0;
    const std::string tasks = fmt::format("/proc/{}/task", pid_);
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream status(task.path() / "status");
      std::string key;
      long value;
      while (status >> key) {
        if (key == "voluntary_ctxt_switches:" && status >> value)
          voluntary += value;
        else if (key == "nonvoluntary_ctxt_switches:" && status >> value)
          involuntary += value;
      }
    }
    return {voluntary, involuntary};
  }
  void Stop() { ::kill(pid_, SIGSTOP); }
  void Continue() { ::kill(pid_, SIGCONT); }

  // Reads lines until one holds `text` and returns it; nullopt after the time-out or at the end
  // of the output.
  std::optional<std::string> LineWith(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  bool AwaitLine(std::string_view text, std::chrono::milliseconds timeout) {
    return LineWith(text, timeout).has_value();
  }

  // Reads until `count` lines that begin with `prefix` have come; false after the time-out.
  bool CountLines(std::string_view prefix, int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    for (;;) {
      std::size_t begin = 0;
      for (std::size_t end; (end = pending_.find('\n', begin)) != std::string::npos;
           begin = end + 1) {
        if (std::string_view(pending_).substr(begin, end - begin).starts_with(prefix)) ++seen;
      }
      pending_.erase(0, begin);
      if (seen >= count) return true;
      if (!Fill(deadline)) return false;
    }
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{output_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return true;
    char buffer[64 * 1024];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void Discard() {
    char buffer[64 * 1024];
    while (::read(output_, buffer, sizeof buffer) > 0) {
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  clockid_t clock_{};
  std::string pending_;
};

constexpr auto kReadyTimeout = 30s;
constexpr std::string_view kOwnerEvent = R"({"event":"owner")";

// The part of a run after the reader listens: stations connect, then send (with the reader
// stopped meanwhile when the data is to wait), and the reader's CPU time until every record's
// event is out. `linked` waits until the reader has taken every station.
double Drive(const Shape& shape, Reader& reader, const std::string& serverIp,
             const std::string& stationPrefix, const std::function<bool()>& linked) {
  qv_bench::StationSwarm swarm;
  if (!swarm.Start({serverIp, "", shape.stations, shape.records, true, 0, false,
                    qv_bench::FreshStationIps(stationPrefix, shape.stations)}))
    return -1;
  if (!swarm.WaitConnected() || !linked()) return -1;
  std::this_thread::sleep_for(50ms);  // what the accepts printed is out
  double start = 0;
  bool read = false;
  const auto switches = reader.Switches();
  if (shape.waiting) {
    reader.Stop();
    if (!swarm.SendAll()) return -1;
    start = reader.CpuSeconds();
    reader.Continue();
    read = reader.CountLines(kOwnerEvent, shape.records, 120s);
  } else {
    start = reader.CpuSeconds();
    std::thread sender([&] { swarm.SendAll(); });
    read = reader.CountLines(kOwnerEvent, shape.records, 120s);
    sender.join();
  }
  const double used = reader.CpuSeconds() - start;
  // QV_BENCH_VERBOSE: each run's figure and the reader's context switches per record.
  if (std::getenv("QV_BENCH_VERBOSE")) {
    const auto after = reader.Switches();
    std::fprintf(stderr, "%d stations %s: %.2f us/record, switches per record %.2f + %.2f\n",
                 shape.stations, shape.waiting ? "waiting" : "live", used * 1e6 / shape.records,
                 double(after.first - switches.first) / shape.records,
                 double(after.second - switches.second) / shape.records);
  }
  swarm.CloseAll();
  return read ? used : -1;
}

// One run against `qvhub server --json` with the fast pacing.
double RunHost(const Shape& shape) {
  qv_bench::BenchHome home("host");
  const std::string serverIp = qvtest::Ip("127.94.0.1");
  if (!home.ok() || settings::WriteServerSettings({serverIp}) != ERROR_SUCCESS ||
      settings::WritePacingSettings(*settings::PacingProfileNamed("fast")) != ERROR_SUCCESS) {
    return -1;
  }
  Reader host;
  std::string program = QVHUB_PATH;
  std::vector<std::string> args = {"server", "--json", "--home", home.path()};
  // QV_BENCH_WRAP runs qvhub under another program: "perf record -g -o FILE --", "exec strace -c".
  if (const char* wrap = std::getenv("QV_BENCH_WRAP")) {
    args.insert(args.begin(), program);
    program = "/bin/sh";
    args.insert(args.begin(), {"-c", std::string(wrap) + " \"$@\"", "sh"});
  }
  if (!host.Start(program, args, nullptr, nullptr) ||
      !host.AwaitLine(R"("event":"status")", kReadyTimeout)) {
    return -1;
  }
  return Drive(shape, host, serverIp, "127.94.2", [&] {
    // The station's status answer counts the stations linked.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!host.WriteLine("status")) return false;
      const std::optional<std::string> answer = host.LineWith(R"("event":"station")", 5s);
      if (!answer) return false;
      const std::size_t at = answer->find(R"("stationsLinked":)");
      if (at != std::string::npos && std::atoi(answer->c_str() + at + 17) >= shape.stations) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  });
}

// ---- the reference: a minimal epoll reader with the host's output

// The JSON line of an owner event for one record, written directly.
class EventLine {
 public:
  void Put(const tagQVELCTaskCmdInfo& r, std::string* out) {
    out_ = out;
    Raw(R"({"event":"owner","ts":")");
    Raw(Stamp());
    Raw(R"(","msg":9035,"record":{"nCmd":)");
    Int(r.nCmd);
    Raw(R"(,"nReserved":)");
    Int(r.nReserved);
    Guid(R"(,"guidDevice":)", r.guidDevice);
    Guid(R"(,"guidReserved":)", r.guidReserved);
    Guid(R"(,"guidTask":)", r.guidTask);
    Raw(R"(,"nPheCmdType":)");
    Int(r.nPheCmdType);
    const tagMatrixSendAndREVPara& m = r.matrixPara;
    Raw(R"(,"matrixPara":{"nMatrixValue1":)");
    Int(m.nMatrixValue1);
    Raw(R"(,"nMatrixValue2":)");
    Int(m.nMatrixValue2);
    Text(R"(,"portInfo":{"szText1":)", m.portInfo.szText1);
    Guid(R"(,"guidId1":)", m.portInfo.guidId1);
    Raw(R"(,"nValue1":)");
    Int(m.portInfo.nValue1);
    Raw(R"(,"nValue2":)");
    Int(m.portInfo.nValue2);
    Text(R"(,"szText2":)", m.portInfo.szText2);
    Text(R"(,"szText3":)", m.portInfo.szText3);
    Guid(R"(,"guidId2":)", m.portInfo.guidId2);
    Text(R"(},"pointList":{"szText":)", m.pointList.szText);
    Raw(R"(,"nValue":)");
    Int(m.pointList.nValue);
    const tagSatRecvSendAndRevPara& s = r.satRecvPara;
    Raw(R"(}},"satRecvPara":{"nSatValue1":)");
    Int(s.nSatValue1);
    Raw(R"(,"nSatValue2":)");
    Int(s.nSatValue2);
    Text(R"(,"recvInfo":{"szText1":)", s.recvInfo.szText1);
    Guid(R"(,"guidId":)", s.recvInfo.guidId);
    Raw(R"(,"nValue":)");
    Int(s.recvInfo.nValue);
    Text(R"(,"szText2":)", s.recvInfo.szText2);
    Text(R"(},"extraInfo":{"szText":)", s.extraInfo.szText);
    Raw(R"(,"nValue":)");
    Int(s.extraInfo.nValue);
    Raw(R"(}},"guidReservedList":[)");
    for (std::size_t i = 0; i < std::size(r.guidReservedList); ++i)
      Guid(i == 0 ? "" : ",", r.guidReservedList[i]);
    Raw("]}}\n");
  }

 private:
  void Raw(std::string_view text) { out_->append(text); }
  void Int(std::int32_t value) { fmt::format_to(std::back_inserter(*out_), "{}", value); }
  void Guid(std::string_view before, const GUID& guid) {
    Raw(before);
    Raw("\"");
    Raw(qv::GuidToText(guid));
    Raw("\"");
  }
  template <std::size_t N>
  void Text(std::string_view before, const char16_t (&field)[N]) {
    Raw(before);
    Raw("\"");
    for (const char c : GetText(field)) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_->push_back('\\');
        out_->push_back(c);
      } else if (byte < 0x20) {
        fmt::format_to(std::back_inserter(*out_), "\\u{:04x}", byte);
      } else {
        out_->push_back(c);
      }
    }
    Raw("\"");
  }
  // RFC 3339 with milliseconds and the local offset.
  static std::string Stamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                       local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }

  std::string* out_ = nullptr;
};

struct ReferencePlan {
  std::string ip;
  std::string trace;
  int stations;
};

// The reference's process: listens, says "listening", accepts the stations, says "linked",
// then reads every record until its input ends. Its output is buffered and flushed whenever it
// is about to wait.
void ReferenceMain(const void* context) {
  const auto& plan = *static_cast<const ReferencePlan*>(context);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  ::inet_pton(AF_INET, plan.ip.c_str(), &address.sin_addr);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 256) != 0 || epoll < 0) {
    ::_exit(1);
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::unordered_map<int, std::vector<std::uint8_t>> partial;
  while (static_cast<int>(partial.size()) < plan.stations) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
    partial[fd].reserve(kMessageSize);
  }
  std::printf("linked\n");
  std::fflush(stdout);
  epoll_event input{};
  input.events = EPOLLIN;
  input.data.fd = STDIN_FILENO;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &input);

  std::vector<std::uint8_t> scratch(64 * 1024);
  std::string line;
  EventLine event;
  tagQVELCTaskCmdInfo record;
  const auto handle = [&](const std::uint8_t* image) {
    DecodeMessageInto(image, record);
    if (record.guidDevice.Data1 == 0) return;
    const std::string bytes = qv::Utf16LeBytes(
        fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n", qv::LocalTimeStamp(),
                    GuidToString(record.guidDevice), GuidToString(record.guidTask), record.nCmd));
    qv::AppendToFile(plan.trace, bytes.data(), bytes.size());
    line.clear();
    event.Put(record, &line);
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
  epoll_event ready[64];
  for (;;) {
    int count = ::epoll_wait(epoll, ready, 64, 0);
    if (count == 0) {
      std::fflush(stdout);
      count = ::epoll_wait(epoll, ready, 64, -1);
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == STDIN_FILENO) {
        std::fflush(stdout);
        return;
      }
      const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
      if (n <= 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      std::vector<std::uint8_t>& begun = partial[fd];
      const auto* data = scratch.data();
      auto size = static_cast<std::size_t>(n);
      std::size_t offset = 0;
      if (!begun.empty()) {
        const std::size_t take = std::min(kMessageSize - begun.size(), size);
        begun.insert(begun.end(), data, data + take);
        offset = take;
        if (begun.size() < kMessageSize) continue;
        handle(begun.data());
        begun.clear();
      }
      for (; offset + kMessageSize <= size; offset += kMessageSize)
        handle(data + offset);
      begun.insert(begun.end(), data + offset, data + size);
    }
  }
}

double RunReference(const Shape& shape) {
  qv_bench::BenchHome home("host");
  if (!home.ok()) return -1;
  const ReferencePlan plan{qvtest::Ip("127.94.1.1"), home.path() + "/testrecevie.log",
                           shape.stations};
  Reader reader;
  if (!reader.Start("", {}, &ReferenceMain, &plan) || !reader.AwaitLine("listening", kReadyTimeout))
    return -1;
  return Drive(shape, reader, plan.ip, "127.94.3",
               [&] { return reader.AwaitLine("linked", kReadyTimeout); });
}

const bool registered = [] {
  for (const Shape shape : {Shape{50, 10000, false}, Shape{50, 10000, true},
                            Shape{200, 20000, false}, Shape{200, 20000, true}}) {
    const std::string label =
        fmt::format("{}x{}/{}", shape.stations, shape.records, shape.waiting ? "waiting" : "live");
    const std::string host = "BM_Host/" + label;
    const std::string reference = "BM_HostReference/" + label;
    const std::string failure =
        "the run failed (the reader did not start, or records went missing)";
    qv_bench::RegisterPerRecordRun(host, &RunHost, shape, failure);
    qv_bench::RegisterPerRecordRun(reference, &RunReference, shape, failure);
    qv_bench::AddRatio("host " + label + " (CPU per record)", host, reference, 3.0);
  }
  return true;
}();

}  // namespace
