// The trace files: UTF-16LE lines, appended with one write each, shared by every writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "tests/support/hub_test_support.h"

namespace {

using qvtest::HubUnderTest;
using qvtest::TempHome;

TEST(TraceLog, LinesAreUtf16LittleEndianWithoutByteOrderMarkAndAppended) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  const std::string line(58, 'x');
  peer.WriteTraceLog("test.log", line + "\r\n");  // 60 characters
  std::string bytes = home.ReadLog("test.log");
  ASSERT_EQ(bytes.size(), 120u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("x\0", 2));
  EXPECT_EQ(bytes.substr(116), std::string("\r\0\n\0", 4));
  peer.WriteTraceLog("test.log", "-5\r\n");
  bytes = home.ReadLog("test.log");
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes.substr(120), std::string("-\0"
                                           "5\0\r\0\n\0",
                                           8));
}

TEST(TraceLog, AnUnwritableDirectoryLosesTheLineAndNothingElse) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  std::filesystem::remove_all(home.LogDir());
  peer.WriteTraceLog("test.log", "lost\r\n");  // no crash, no throw
  peer.WriteTraceLog("test.log", "lost again\r\n");
  EXPECT_FALSE(std::filesystem::exists(home.LogDir() + "test.log"));
}

// A planted link or FIFO in a trace file's place: the line is lost (the link's target and the
// FIFO's reader get nothing, the hub does not wait) and the file is named once, with the reason.
TEST(TraceLog, APlantedLinkOrFifoIsRefusedAndNamedOnceWithTheReason) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  const std::string outside = home.path() + "/outside.txt";
  std::ofstream(outside) << "untouched";
  ASSERT_EQ(::symlink(outside.c_str(), (home.LogDir() + "test.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((home.LogDir() + "testrecevie.log").c_str(), 0644), 0);

  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    peer.WriteTraceLog("test.log", "redirected?\r\n");
    peer.WriteTraceLog("testrecevie.log", "stuck?\r\n");
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  std::stringstream target;
  target << std::ifstream(outside).rdbuf();
  EXPECT_EQ(target.str(), "untouched");
  const auto count = [&errors](const std::string& text) {
    int found = 0;
    for (auto at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
      ++found;
    return found;
  };
  EXPECT_EQ(count("cannot write the trace file " + home.LogDir() + "test.log (a symbolic link)"), 1)
      << errors;
  EXPECT_EQ(count("cannot write the trace file " + home.LogDir() +
                  "testrecevie.log (not a regular file)"),
            1)
      << errors;
  EXPECT_EQ(count("its lines are lost"), 2) << errors;
}

// Every line of the file is whole: writers in several threads and processes never tear lines.
void ExpectWholeLines(const std::string& text, std::size_t expected_lines) {
  std::istringstream in(text);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    ASSERT_EQ(line.size(), 41u) << line;  // writer tag, 39 characters of payload, CR
    ++count;
  }
  EXPECT_EQ(count, expected_lines);
}

std::string PayloadLine(char tag) {
  return std::string(1, tag) + std::string(39, tag) + "\r\n";
}

TEST(TraceLog, ConcurrentAppendsFromThreadsAndProcessesKeepEveryLineWhole) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  constexpr int kLines = 300;
  pid_t child = fork();
  if (child == 0) {
    // A second process with the same log directory, appending as the hub does.
    std::string bytes;
    for (char c : PayloadLine('c'))
      bytes += std::string{c, '\0'};
    for (int i = 0; i < kLines; ++i) {
      if (!qv::AppendToFile(home.LogDir() + "shared.log", bytes.data(), bytes.size())) _exit(1);
    }
    _exit(0);
  }
  std::thread a([&] {
    for (int i = 0; i < kLines; ++i)
      peer.WriteTraceLog("shared.log", PayloadLine('a'));
  });
  std::thread b([&] {
    for (int i = 0; i < kLines; ++i)
      peer.WriteTraceLog("shared.log", PayloadLine('b'));
  });
  a.join();
  b.join();
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectWholeLines(home.ReadLogText("shared.log"), 3 * kLines);
}

}  // namespace
