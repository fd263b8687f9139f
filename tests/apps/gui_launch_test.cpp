// qvhub gui hands its station to the qvhub-gui beside it (the operator window, a package of its
// own so that qvhub stays headless), and where there is none it says which package brings it.
// qvhub is copied into a folder of the test's, with or without a stand-in qvhub-gui that
// writes what it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;

class QvhubGuiLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-gui-launch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::copy_file(QVHUB_PATH, root_ + "/qvhub");
  }
  void TearDown() override {
    ::unsetenv("QVEL_DB");
    fs::remove_all(root_);
  }

  // A qvhub-gui beside the copy that writes its arguments and QVEL_DB, one per line, into
  // given.txt.
  void PlaceStandIn() {
    const std::string path = root_ + "/qvhub-gui";
    std::ofstream(path) << "#!/bin/sh\n{ for word in \"$0\" \"$@\"; do echo \"$word\"; done; "
                           "echo \"QVEL_DB=$QVEL_DB\"; } >'"
                        << root_ << "/given.txt'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> Given() const {
    std::ifstream in(root_ + "/given.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::string root_;
};

TEST_F(QvhubGuiLaunch, WithoutQvhubGuiBesideItNamesThePackageAndTheHeadlessCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string headless;
  };
  for (const Case& c : {Case{{"gui", "server"}, "run qvhub server for the same station"},
                        Case{{"gui", "client", "--set", "2"}, "run qvhub client for the same"}}) {
    const auto run = qvtest::RunToEnd(root_ + "/qvhub", c.args);
    EXPECT_EQ(run.status, 1) << c.headless;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    EXPECT_NE(run.err.find("runs " + root_ + "/qvhub-gui, which the package qvhub-gui installs"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.headless), std::string::npos) << run.err;
  }
}

TEST_F(QvhubGuiLaunch, HandsTheStationToQvhubGuiWithItsOptionsAndTheDatabaseInTheEnvironment) {
  PlaceStandIn();
  const auto run =
      qvtest::RunToEnd(root_ + "/qvhub", {"--home", root_ + "/home", "gui", "client", "--set", "3",
                                          "--json", "--db", "sqlite:" + root_ + "/devices.db"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Given(), (std::vector<std::string>{root_ + "/qvhub-gui", "client", "--set", "3",
                                               "--json", "--home", root_ + "/home",
                                               "QVEL_DB=sqlite:" + root_ + "/devices.db"}));

  const auto server = qvtest::RunToEnd(root_ + "/qvhub", {"gui", "server"});
  EXPECT_EQ(server.status, 0) << server.err;
  EXPECT_EQ(Given(), (std::vector<std::string>{root_ + "/qvhub-gui", "server", "QVEL_DB="}));
}

}  // namespace
