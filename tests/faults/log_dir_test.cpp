// A log directory that cannot be written, from the start or from some moment on (a full disk):
// every operation of a server host and a client station keeps its result, and each trace file
// that cannot be written is reported once on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "protocol/identity_text.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/test_net.h"

namespace faulttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class LogFault {
  kNotADirectory,  // a path through a regular file: nothing can be created there
  kFullFromStart,  // every trace file is on a full device
  kBecomesFull,    // the files fill up after the first round of operations
};

struct LogFaultCase {
  const char* name;
  LogFault fault;
  int net;
};

// The case's name in test listings.
void PrintTo(const LogFaultCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kServerTraces[] = {"test.log", "testrecevie.log"};
constexpr const char* kClientTraces[] = {"testClient.log", "testClientreceive.log",
                                         "testClientSend.log"};

// Makes every trace file of dir a link to /dev/full, whose writes fail with ENOSPC.
void FillUp(const std::string& dir) {
  std::vector<std::string> names(std::begin(kServerTraces), std::end(kServerTraces));
  names.insert(names.end(), std::begin(kClientTraces), std::end(kClientTraces));
  for (const std::string& name : names) {
    const std::string path = dir + name;
    const std::string link = path + ".full";
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0) << link;
    ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0) << path;
  }
}

// The log directory of a home for the case, prepared as the case needs it.
std::string PrepareLogDir(const HostHome& home, LogFault fault) {
  switch (fault) {
    case LogFault::kNotADirectory: {
      std::ofstream(home.path() + "/blocker") << "a file, not a folder\n";
      return home.path() + "/blocker/logs/";
    }
    case LogFault::kFullFromStart: {
      const std::string dir = home.path() + "/full/";
      fs::create_directories(dir);
      FillUp(dir);
      return dir;
    }
    case LogFault::kBecomesFull: {
      const std::string dir = home.path() + "/filling/";
      fs::create_directories(dir);
      return dir;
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

  const GUID identity = GuidFromText("10661060-0000-4000-8000-000000000001").value_or(GUID{});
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
  // Each trace file that lost lines is named once, however many lines it lost.
  const std::string serverErrors = server.Errors();
  const std::string stationErrors = station.Errors();
  for (const char* name : kServerTraces)
    EXPECT_EQ(Mentions(serverErrors, serverLogs + name), 1) << name << ":\n" << serverErrors;
  for (const char* name : kClientTraces)
    EXPECT_EQ(Mentions(stationErrors, stationLogs + name), 1) << name << ":\n" << stationErrors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirFaults,
    ::testing::Values(LogFaultCase{"NotADirectory", LogFault::kNotADirectory, 6},
                      LogFaultCase{"FullFromStart", LogFault::kFullFromStart, 7},
                      LogFaultCase{"BecomesFull", LogFault::kBecomesFull, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faulttest
