// A log directory that cannot be written, from the start or from some moment on (a full disk),
// or whose trace files were replaced by links or FIFOs by someone who may write the folder:
// every operation of a server host and a client station keeps its result, nothing is written
// through a link, and each trace file that cannot be written is reported once on standard error
// with the reason. A log folder that is itself a link is used as any folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/support/test_net.h"

namespace faulttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class LogFault {
  kNotADirectory,  // a path through a regular file: nothing can be created there
  kFullFromStart,  // every trace file is at the hosts' file-size limit
  kBecomesFull,    // the files reach that limit after the first round of operations
  kPlantedLinks,   // every trace file is a symbolic link to a file outside the folder
  kPlantedFifos,   // every trace file is a FIFO that nobody reads
  kLinkedFolder,   // the log folder is a symbolic link to a folder elsewhere: nothing is lost
};

struct LogFaultCase {
  const char* name;
  LogFault fault;
  int net;
  const char* reason;  // what the report of a lost trace file says; null when none is lost
};

// The case's name in test listings.
void PrintTo(const LogFaultCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kServerTraces[] = {"test.log", "testrecevie.log"};
constexpr const char* kClientTraces[] = {"testClient.log", "testClientreceive.log",
                                         "testClientSend.log"};
// The file-size limit of the test and the hosts it starts (RLIMIT_FSIZE): a trace file this
// long takes no more lines, as on a full disk, while the hosts' small databases stay writable.
constexpr off_t kFileSizeLimit = 256 << 20;

std::vector<std::string> TraceNames() {
  std::vector<std::string> names(std::begin(kServerTraces), std::end(kServerTraces));
  names.insert(names.end(), std::begin(kClientTraces), std::end(kClientTraces));
  return names;
}

// Sets the file-size limit for this process and the hosts it starts (with SIGXFSZ ignored, so a
// write past it fails with EFBIG instead of killing the writer); the old limit comes back at
// the end.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = kFileSizeLimit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_DFL;
};

// Makes every trace file of dir as long as the limit (sparse), so that every append fails.
void FillUp(const std::string& dir) {
  for (const std::string& name : TraceNames()) {
    const std::string path = dir + name;
    std::ofstream(path, std::ios::app).close();
    ASSERT_EQ(::truncate(path.c_str(), kFileSizeLimit), 0) << path;
  }
}

// The file outside the log folder that the planted link of a trace file points to.
std::string LinkTarget(const HostHome& home, const std::string& name) {
  return home.path() + "/outside-" + name;
}

std::string FileText(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The log directory of a home for the case, prepared as the case needs it.
std::string PrepareLogDir(const HostHome& home, LogFault fault) {
  const std::string dir = home.path() + "/traces/";
  switch (fault) {
    case LogFault::kNotADirectory: {
      std::ofstream(home.path() + "/blocker") << "a file, not a folder\n";
      return home.path() + "/blocker/logs/";
    }
    case LogFault::kFullFromStart:
      fs::create_directories(dir);
      FillUp(dir);
      return dir;
    case LogFault::kBecomesFull:
      fs::create_directories(dir);
      return dir;
    case LogFault::kPlantedLinks:
      fs::create_directories(dir);
      for (const std::string& name : TraceNames()) {
        std::ofstream(LinkTarget(home, name)) << "untouched\n";
        EXPECT_EQ(::symlink(LinkTarget(home, name).c_str(), (dir + name).c_str()), 0) << name;
      }
      return dir;
    case LogFault::kPlantedFifos:
      fs::create_directories(dir);
      for (const std::string& name : TraceNames())
        EXPECT_EQ(::mkfifo((dir + name).c_str(), 0644), 0) << name;
      return dir;
    case LogFault::kLinkedFolder: {
      fs::create_directories(dir);
      const std::string linked = home.path() + "/linked-traces";
      EXPECT_EQ(::symlink(dir.c_str(), linked.c_str()), 0);
      return linked + "/";
    }
  }
  return "";
}

// A server host and a client station whose log directories have the case's fault.
// Test thread only.
class LogDirFaults : public ::testing::TestWithParam<LogFaultCase> {
 protected:
  std::string Ip(int host) const {
    return qvtest::Ip("127.70." + std::to_string(GetParam().net) + "." + std::to_string(host));
  }

  // One round of the operations whose results must not depend on the trace files.
  void OperationsKeepTheirResults(std::uint32_t round) {
    const GUID task = SequenceGuid(round);
    std::size_t mark = station.Mark();
    EXPECT_EQ(server.Call("send " + RecordJson(70, identity, task)), 1);
    EXPECT_TRUE(station.WaitFor(OwnerRecordOf(9034, identity), 20s, mark));

    mark = server.Mark();
    EXPECT_EQ(station.Call("send " + RecordJson(71, identity, task)), 1);
    EXPECT_TRUE(server.WaitFor(OwnerRecordOf(9035, identity), 30s, mark));

    mark = station.Mark();
    EXPECT_EQ(server.Call("broadcast " + RecordJson(72, identity, task)), 1);
    EXPECT_TRUE(station.WaitFor(
        [&](const json& e) {
          return OwnerRecordOf(9034, identity)(e) && e.at("record").at("nCmd") == 72;
        },
        20s, mark));

    mark = server.Mark();
    EXPECT_EQ(server.Call("probe"), nullptr);
    const auto links = server.Links();
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->at(0).at("strDeviceName"), "Logger");
    server.Pump();
    EXPECT_TRUE(server.All(EventIs("owner", "msg", 9060)).empty()) << "the probe removed a station";
  }

  const GUID identity = qv::GuidFromText("10661060-0000-4000-8000-000000000001").value_or(GUID{});
  HostHome serverHome, stationHome;
  Host server, station;
};

// How many times the text names path.
int Mentions(const std::string& text, const std::string& path) {
  int count = 0;
  for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1))
    ++count;
  return count;
}

TEST_P(LogDirFaults, EveryOperationKeepsItsResult) {
  const LogFault fault = GetParam().fault;
  std::optional<FileSizeLimit> limit;
  if (fault == LogFault::kFullFromStart || fault == LogFault::kBecomesFull) limit.emplace();
  const std::string serverLogs = PrepareLogDir(serverHome, fault);
  const std::string stationLogs = PrepareLogDir(stationHome, fault);
  ASSERT_TRUE(Admin({"db", "log-dir", serverLogs, "--home", serverHome.path()}));
  ASSERT_TRUE(Admin({"db", "log-dir", stationLogs, "--home", stationHome.path()}));
  ASSERT_TRUE(Admin(
      {"devices", "add", "Logger", "--guid", GuidToString(identity), "--home", serverHome.path()}));

  ASSERT_TRUE(StartServer(server, serverHome, Ip(1)));
  ASSERT_EQ(StartClient(station, stationHome, "Logger", identity, Ip(1), Ip(250), Ip(2)), 2);
  ASSERT_TRUE(station.WaitFor(EventIs("owner", "msg", 9033), 30s)) << "no registration";

  OperationsKeepTheirResults(1);
  if (fault == LogFault::kBecomesFull) {
    // So far the traces were written; from now on the disk is full.
    EXPECT_FALSE(TraceLines(serverLogs + "test.log").empty());
    EXPECT_FALSE(TraceLines(stationLogs + "testClient.log").empty());
    FillUp(serverLogs);
    FillUp(stationLogs);
  }
  OperationsKeepTheirResults(2);
  OperationsKeepTheirResults(3);

  EXPECT_EQ(server.Quit(), 0);
  EXPECT_EQ(station.Quit(), 0);
  const std::string serverErrors = server.Errors();
  const std::string stationErrors = station.Errors();
  const char* const reason = GetParam().reason;
  if (reason == nullptr) {
    // Written through the linked folder, into the folder it names; nothing reported.
    EXPECT_FALSE(TraceLines(serverHome.path() + "/traces/test.log").empty());
    EXPECT_FALSE(TraceLines(stationHome.path() + "/traces/testClient.log").empty());
    EXPECT_EQ(serverErrors.find("trace file"), std::string::npos) << serverErrors;
    EXPECT_EQ(stationErrors.find("trace file"), std::string::npos) << stationErrors;
    return;
  }
  // Each trace file that lost lines is named once, with the reason, however many lines it lost.
  const auto named_once = [reason](const std::string& errors, const std::string& path) {
    EXPECT_EQ(Mentions(errors, path), 1) << path << ":\n" << errors;
    EXPECT_EQ(Mentions(errors, path + " (" + reason + ")"), 1) << path << ":\n" << errors;
  };
  for (const char* name : kServerTraces)
    named_once(serverErrors, serverLogs + name);
  for (const char* name : kClientTraces)
    named_once(stationErrors, stationLogs + name);
  if (fault == LogFault::kPlantedLinks) {
    for (const std::string& name : TraceNames()) {
      EXPECT_EQ(FileText(LinkTarget(serverHome, name)), "untouched\n") << name;
      EXPECT_EQ(FileText(LinkTarget(stationHome, name)), "untouched\n") << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirFaults,
    ::testing::Values(LogFaultCase{"NotADirectory", LogFault::kNotADirectory, 6, "Not a directory"},
                      LogFaultCase{"FullFromStart", LogFault::kFullFromStart, 7, "File too large"},
                      LogFaultCase{"BecomesFull", LogFault::kBecomesFull, 8, "File too large"},
                      LogFaultCase{"PlantedLinks", LogFault::kPlantedLinks, 10, "a symbolic link"},
                      LogFaultCase{"PlantedFifos", LogFault::kPlantedFifos, 11,
                                   "not a regular file"},
                      LogFaultCase{"LinkedFolder", LogFault::kLinkedFolder, 12, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faulttest
