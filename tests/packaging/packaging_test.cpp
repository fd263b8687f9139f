// The installed forms of the project, run as a user would run them: qvhub from the unpacked
// Debian packages (no build tree; the library from the package's multiarch folder, where the
// system's loader finds it once installed), and a host program of a user's own built out of the
// tree against an installed prefix, once with find_package and once with pkg-config, setting
// nothing itself (no standard, no fmt).
// The folders come from the fixtures that make them (tests/packaging/CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/server_status_event.h"
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::Ip;
using servertest::HostProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A folder of its own under the test's temporary home.
std::string Scratch(const qvtest::TempHome& home, const std::string& name) {
  const std::string dir = home.path() + "/" + name;
  fs::create_directories(dir);
  return dir;
}

// Runs a shell command line with its output in a log file; on failure the log is the message.
::testing::AssertionResult Shell(const std::string& command, const std::string& log) {
  const int status = std::system((command + " >" + log + " 2>&1").c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  std::ifstream in(log);
  return ::testing::AssertionFailure() << command << " failed (" << status << "):\n"
                                       << std::string(std::istreambuf_iterator<char>(in), {});
}

// The path of the mapped file of the process whose name holds `part`, "" when none is mapped.
std::string MappedFile(int pid, const std::string& part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      return line.substr(slash);
    }
  }
  return {};
}

TEST(PackagedQvhub, RunsAServerStationFromTheUnpackedPackages) {
  const std::string root = Env("QV_PACKAGE_ROOT");
  const std::string qvhub = root + "/usr/bin/qvhub";
  if (!fs::exists(qvhub)) GTEST_SKIP() << "no unpacked packages (dpkg-buildpackage is missing)";
  // The package's qvhub has no RUNPATH: unpacked, its library is found where dpkg would put it.
  std::string libdir;
  for (const auto& entry : fs::directory_iterator(root + "/usr/lib")) {
    if (fs::exists(entry.path() / "libqvelsocketctrl.so.0")) libdir = entry.path().string();
  }
  ASSERT_FALSE(libdir.empty()) << "no libqvelsocketctrl.so.0 in a folder of " << root << "/usr/lib";
  ::setenv("LD_LIBRARY_PATH", libdir.c_str(), 1);
  qvtest::TempHome home;

  HostProcess version;
  ASSERT_TRUE(version.StartProgram(qvhub, {"--version"}));
  const auto line = version.NextLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("qvhub 0.1.0", 0), 0u) << *line;
  EXPECT_EQ(version.Wait(10s), 0) << version.Errors();

  const std::string serverIp = Ip("127.61.1.1");
  HostProcess config;
  ASSERT_TRUE(config.StartProgram(
      qvhub, {"config", "server", "--local-ip", serverIp, "--home", home.path()}));
  ASSERT_EQ(config.Wait(10s), 0) << config.Errors();

  HostProcess server;
  ASSERT_TRUE(server.StartProgram(qvhub, {"server", "--service", "--json", "--home", home.path()}));
  EXPECT_EQ(server.NextEvent("status", 10s), qvtest::ServerStatusEvent());
  // The library is the package's.
  EXPECT_EQ(MappedFile(server.pid(), "libqvelsocketctrl.so").rfind(libdir + "/", 0), 0u)
      << MappedFile(server.pid(), "libqvelsocketctrl.so");
  qvtest::RawPeer station;
  EXPECT_TRUE(station.Connect(Ip("127.61.1.2"), serverIp));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(station.WaitClosed(5s));
  EXPECT_EQ(server.Wait(10s), 0) << server.Errors();
  ::unsetenv("LD_LIBRARY_PATH");
}

class InstalledLibrary : public ::testing::TestWithParam<const char*> {};

// A host of a user's own: built against the installed prefix only, it creates a hub, starts the
// server role, has a raw station register and destroys the hub.
TEST_P(InstalledLibrary, AnOutOfTreeHostBuildsAndRegistersAStation) {
  const std::string use = GetParam();
  const std::string prefix = Env("QV_INSTALL_PREFIX");
  const std::string source = QV_CONSUMER_SOURCE;
  ASSERT_TRUE(fs::exists(prefix + "/bin/qvhub")) << "nothing installed in '" << prefix << "'";
  qvtest::TempHome home;
  const std::string build = Scratch(home, "consumer-build");
  const std::string log = home.path() + "/consumer.log";

  // The library found by its package file only: pkg-config gets no CMake prefix to search.
  const std::string finder =
      use == "cmake" ? " -DCMAKE_PREFIX_PATH=" + prefix : " -DPKG_CONFIG_USE_CMAKE_PREFIX_PATH=OFF";
  const std::string env = use == "cmake" ? "" : "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig ";
  ASSERT_TRUE(Shell(
      env + "cmake -S " + source + " -B " + build + " -G Ninja -DQV_CONSUMER_USE=" + use + finder,
      log));
  ASSERT_TRUE(Shell("cmake --build " + build, log));
  // The library's interface hands nothing on that its headers do not need.
  std::ifstream ninja(build + "/build.ninja");
  const std::string rules((std::istreambuf_iterator<char>(ninja)), {});
  EXPECT_EQ(rules.find("fmt"), std::string::npos) << "the consumer's build names fmt";

  const std::string serverIp = Ip("127.61.2.1");
  ASSERT_TRUE(Shell(
      prefix + "/bin/qvhub config server --local-ip " + serverIp + " --home " + home.path(), log));
  HostProcess host;
  ::setenv("QVEL_HOME", home.path().c_str(), 1);
  ASSERT_TRUE(host.StartProgram(build + "/consumer_host", {Ip("127.61.2.2"), serverIp}));
  EXPECT_EQ(host.NextLine(30s), "consumer_host: status 3, station registered");
  EXPECT_EQ(host.Wait(30s), 0) << host.Errors();
}

INSTANTIATE_TEST_SUITE_P(Finders, InstalledLibrary, ::testing::Values("cmake", "pkgconfig"),
                         [](const auto& info) {
                           return std::string(info.param == std::string("cmake") ? "FindPackage"
                                                                                 : "PkgConfig");
                         });

}  // namespace
