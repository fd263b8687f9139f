// Reading trace files: the time stamps, the merge of several files, the last lines found from
// the end of a file, and following files as they grow, move and come back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/qvhub/log/trace_file_order.h"
#include "apps/qvhub/log/trace_follow.h"
#include "apps/qvhub/log/trace_reader.h"
#include "apps/qvhub/log/trace_view.h"
#include "tests/log/trace_test_files.h"

namespace {

using logtest::Append;
using logtest::AppendLines;
using logtest::TempDir;
using logtest::Utf16;
using Lines = std::vector<std::string>;

constexpr std::size_t kTestLog = 1;  // "test.log" in kTraceFileNames
constexpr std::size_t kTestClientLog = 2;

struct StampCase {
  const char* line;
  bool parsed;
  const char* after;  // TextAfterStamp
};

TEST(TraceStamp, ParsesOnlyARealLocalTimeStampAtTheStartOfTheLine) {
  const std::vector<StampCase> cases = {
      {"2024-05-01 12:00:00  Accept client", true, "Accept client"},
      {"2024-05-01 12:00:00 post message", true, "post message"},
      {"2024-05-01 12:00:00", true, ""},
      {"2024-05-01 23:59:59\tx", true, "x"},
      {"2024-02-29 00:00:00 leap day", true, "leap day"},
      {"2023-02-29 00:00:00 no leap day", false, "2023-02-29 00:00:00 no leap day"},
      {"2024-04-31 00:00:00 x", false, "2024-04-31 00:00:00 x"},
      {"2024-13-01 00:00:00 x", false, "2024-13-01 00:00:00 x"},
      {"2024-05-01 24:00:00 x", false, "2024-05-01 24:00:00 x"},
      {"2024-05-01 12:60:00 x", false, "2024-05-01 12:60:00 x"},
      {"2024-05-01 12:00:60 x", false, "2024-05-01 12:00:60 x"},
      {"2024-05-01 12:00:00x", false, "2024-05-01 12:00:00x"},
      {"2024-05-01T12:00:00 x", false, "2024-05-01T12:00:00 x"},
      {"2024-5-01 12:00:00 x", false, "2024-5-01 12:00:00 x"},
      {"2024-05-01 12:00", false, "2024-05-01 12:00"},
      {"", false, ""},
      {"client is x, not find Link!", false, "client is x, not find Link!"},
  };
  for (const StampCase& c : cases) {
    EXPECT_EQ(ParseTraceStamp(c.line).has_value(), c.parsed) << c.line;
    EXPECT_EQ(TextAfterStamp(c.line), c.after) << c.line;
  }
  const auto stamp = ParseTraceStamp("2024-05-01 12:34:56 x");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(StampOrder(*stamp), 20240501123456);
}

TEST(TraceStamp, ShowsAsRfc3339WithMillisecondsAndTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  struct Zone {
    const char* tz;
    const char* summer;
    const char* winter;
  };
  // POSIX zone rules need no zone database: "CET-1CEST,M3.5.0,M10.5.0/3" is Central Europe's.
  for (const Zone& zone :
       {Zone{"UTC0", "2024-07-01T08:09:10.000+00:00", "2024-01-01T08:09:10.000+00:00"},
        Zone{"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T08:09:10.000+02:00",
             "2024-01-01T08:09:10.000+01:00"},
        Zone{"XST+5:30", "2024-07-01T08:09:10.000-05:30", "2024-01-01T08:09:10.000-05:30"}}) {
    setenv("TZ", zone.tz, 1);
    tzset();
    EXPECT_EQ(StampToRfc3339(*ParseTraceStamp("2024-07-01 08:09:10")), zone.summer) << zone.tz;
    EXPECT_EQ(StampToRfc3339(*ParseTraceStamp("2024-01-01 08:09:10")), zone.winter) << zone.tz;
  }
  // The renderer of many stamps asks for the offset once per quarter hour: across both changes
  // of Central Europe's clocks it renders every minute as the one-by-one rendering does.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  Rfc3339Renderer renderer;
  EXPECT_EQ(renderer.Render(*ParseTraceStamp("2024-03-31 01:59:59")),
            "2024-03-31T01:59:59.000+01:00");
  EXPECT_EQ(renderer.Render(*ParseTraceStamp("2024-03-31 03:00:00")),
            "2024-03-31T03:00:00.000+02:00");
  for (const char* day : {"2024-03-31", "2024-10-27"}) {
    for (int minute = 0; minute < 6 * 60; ++minute) {
      char text[32];
      std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", day, minute / 60, minute % 60,
                    minute % 60);
      const TraceStamp stamp = ParseTraceStamp(text).value();
      EXPECT_EQ(renderer.Render(stamp), StampToRfc3339(stamp)) << text;
    }
  }
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The merged view of files of the folder (by their place in kTraceFileNames), as qvhub log
// prints it; with `last`, its last lines only. Each line as "FILE|TEXT".
Lines Merged(const TempDir& dir, const std::vector<std::size_t>& files,
             std::optional<std::size_t> last = std::nullopt) {
  TraceView view(dir.path(), files, last,
                 [](const std::string& problem) { ADD_FAILURE() << problem; });
  Lines lines;
  EXPECT_TRUE(view.Print([&](const TraceLine& line) {
    lines.push_back(std::string(kTraceFileNames[line.file]) + "|" + line.text);
    return true;
  }));
  return lines;
}

TEST(TraceMerge, OrdersByTimeKeepsEachFilesOrderAndBreaksTiesByTheFixedFileOrder) {
  TempDir dir;
  // testClientSend.log is last in the fixed order, testrecevie.log first.
  AppendLines(dir.File("testClientSend.log"),
              {"2024-05-01 12:00:01 send A", "2024-05-01 12:00:03 send B"});
  AppendLines(dir.File("testrecevie.log"),
              {"starts without a stamp", "2024-05-01 12:00:01  recv A",
               "2024-05-01 12:00:02  recv B", "continues recv B without a stamp"});
  // Two writers' lines in the other order (12:00:04 written before 12:00:02): the file's order
  // stands, the later line takes the earlier line's place in time.
  AppendLines(dir.File("test.log"), {"2024-05-01 12:00:04  test A", "2024-05-01 12:00:02  test B",
                                     "2024-05-01 12:00:05  test C"});
  const Lines expected = {
      "testrecevie.log|starts without a stamp",
      "testrecevie.log|2024-05-01 12:00:01  recv A",
      "testClientSend.log|2024-05-01 12:00:01 send A",
      "testrecevie.log|2024-05-01 12:00:02  recv B",
      "testrecevie.log|continues recv B without a stamp",
      "testClientSend.log|2024-05-01 12:00:03 send B",
      "test.log|2024-05-01 12:00:04  test A",
      "test.log|2024-05-01 12:00:02  test B",
      "test.log|2024-05-01 12:00:05  test C",
  };
  EXPECT_EQ(Merged(dir, {0, 1, 2, 3, 4}), expected);
  // The last lines of the merged view are the view's own last lines.
  for (std::size_t last = 0; last <= expected.size() + 1; ++last) {
    const auto from = expected.end() - static_cast<std::ptrdiff_t>(std::min(last, expected.size()));
    EXPECT_EQ(Merged(dir, {0, 1, 2, 3, 4}, last), Lines(from, expected.end())) << "last " << last;
  }
}

TEST(FindLastLines, FindsTheLastLinesOfFilesThatSpanManyBlocksAndEndInAPartialLine) {
  TempDir dir;
  const std::string path = dir.File("test.log");
  // Lines of changing lengths, so that line ends fall on every kind of block boundary.
  Lines all;
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    all.push_back("2024-05-01 12:00:00 line " + std::to_string(i) + " " + std::string(i % 97, 'x'));
    bytes += Utf16(all.back() + "\r\n");
  }
  Append(path, bytes + Utf16("partial") + "z");
  for (const std::size_t last : {0, 1, 2, 10, 1000, 2999, 3000, 5000}) {
    const auto from =
        all.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(last, all.size()));
    Lines expected;
    for (auto it = from; it != all.end(); ++it)
      expected.push_back("test.log|" + *it);
    EXPECT_EQ(Merged(dir, {kTestLog}, last), expected) << "last " << last;
  }
  TraceFile file;
  std::string error;
  ASSERT_EQ(file.Open(path, &error), OpenOutcome::kOpened);
  const auto range = FindLastLines(file, file.Size(&error).value(), 0, &error);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->end, bytes.size());  // the partial line is not part of the lines
}

std::uint64_t BytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(FindLastLines, TheLastLinesOfAHugeFileAreReadFromItsEnd) {
  TempDir dir;
  const std::string path = dir.File("testClient.log");
  // A gigabyte of holes, then the lines: reading it whole would take seconds and a gigabyte.
  constexpr off_t kHole = off_t{1} << 30;
  Append(path, "");
  ASSERT_EQ(truncate(path.c_str(), kHole), 0);
  for (int i = 0; i < 100; ++i)
    AppendLines(path, {"2024-05-01 12:00:00 post message " + std::to_string(i)});
  const std::uint64_t before = BytesReadByThisProcess();
  const Lines last = Merged(dir, {kTestClientLog}, 3);
  const std::uint64_t read = BytesReadByThisProcess() - before;
  // Checked first: lines read from the whole file would make an unreadable failure message.
  ASSERT_LT(read, 1u << 20) << "bytes read for three lines";
  EXPECT_EQ(last, (Lines{"testClient.log|2024-05-01 12:00:00 post message 97",
                         "testClient.log|2024-05-01 12:00:00 post message 98",
                         "testClient.log|2024-05-01 12:00:00 post message 99"}));
}

// A follower of some files of a folder, looked at by hand.
struct Follow {
  explicit Follow(const TempDir& dir, std::vector<std::size_t> files = {0, 1, 2, 3, 4})
      : follower(dir.path(), [this](const std::string& w) { warnings.push_back(w); }) {
    for (const std::size_t file : files)
      follower.Add(file, TraceFile(), 0, 0, false);
  }
  Lines Look() {
    std::vector<TraceLine> lines;
    follower.PollOnce(&lines);
    Lines texts;
    for (const TraceLine& line : lines)
      texts.push_back(std::string(kTraceFileNames[line.file]) + "|" + line.text);
    return texts;
  }
  Lines warnings;
  TraceFollower follower;
};

TEST(TraceFollower, HandsOnALineSplitAtEveryBytePositionAcrossAppendsOnceItIsComplete) {
  const std::string first = Utf16("2024-05-01 12:00:00 post message 三 😀\r\n");
  const std::string second = Utf16("2024-05-01 12:00:01 next\r\n");
  for (std::size_t split = 0; split <= first.size(); ++split) {
    TempDir dir;
    const std::string path = dir.File("testClient.log");
    Follow follow(dir, {kTestClientLog});
    Append(path, first.substr(0, split));
    const Lines early = follow.Look();
    Append(path, first.substr(split) + second.substr(0, split % second.size()));
    const Lines done = follow.Look();
    Append(path, second.substr(split % second.size()));
    const Lines next = follow.Look();
    EXPECT_EQ(early, split == first.size()
                         ? Lines{"testClient.log|2024-05-01 12:00:00 post message 三 😀"}
                         : Lines{})
        << "split at " << split;
    if (split == first.size()) {
      EXPECT_EQ(done, Lines{}) << "split at " << split;
    } else {
      EXPECT_EQ(done, Lines{"testClient.log|2024-05-01 12:00:00 post message 三 😀"})
          << "split at " << split;
    }
    EXPECT_EQ(next, Lines{"testClient.log|2024-05-01 12:00:01 next"}) << "split at " << split;
    EXPECT_EQ(follow.warnings, Lines{});
  }
}

TEST(TraceFollower, FollowsByNameAcrossAMoveAndAReCreationAndPicksUpFilesThatAppear) {
  TempDir dir;
  Follow follow(dir);
  EXPECT_EQ(follow.Look(), Lines{});  // nothing there yet: not a problem
  const std::string path = dir.File("test.log");
  AppendLines(path, {"2024-05-01 12:00:00  one"});
  EXPECT_EQ(follow.Look(), Lines{"test.log|2024-05-01 12:00:00  one"});

  // Moved away with half a line in it; a late write still reaches the moved file.
  Append(path, Utf16("2024-05-01 12:00:01  half"));
  ASSERT_EQ(std::rename(path.c_str(), dir.File("test.log.1").c_str()), 0);
  EXPECT_EQ(follow.Look(), Lines{});
  Append(dir.File("test.log.1"), Utf16(" done\r\n"));
  EXPECT_EQ(follow.Look(), Lines{"test.log|2024-05-01 12:00:01  half done"});

  // A new file takes the name: read from its start. The old file's unfinished line is handed
  // on as it stands, for nothing will finish it now.
  Append(dir.File("test.log.1"), Utf16("2024-05-01 12:00:02  cut"));
  AppendLines(path, {"2024-05-01 12:00:03  new one"});
  AppendLines(dir.File("testClientSend.log"), {"2024-05-01 12:00:02 send"});
  EXPECT_EQ(follow.Look(), (Lines{"test.log|2024-05-01 12:00:02  cut",
                                  "testClientSend.log|2024-05-01 12:00:02 send",
                                  "test.log|2024-05-01 12:00:03  new one"}));
  AppendLines(path, {"2024-05-01 12:00:04  two"});
  EXPECT_EQ(follow.Look(), Lines{"test.log|2024-05-01 12:00:04  two"});

  // Removed and created anew.
  ASSERT_EQ(unlink(path.c_str()), 0);
  AppendLines(path, {"2024-05-01 12:00:05  after removal"});
  EXPECT_EQ(follow.Look(), Lines{"test.log|2024-05-01 12:00:05  after removal"});

  // Cut short in place: read again from its start, and said so.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  AppendLines(path, {"a"});
  EXPECT_EQ(follow.Look(), Lines{"test.log|a"});
  ASSERT_EQ(follow.warnings.size(), 1u);
  EXPECT_NE(follow.warnings[0].find("cut short"), std::string::npos) << follow.warnings[0];
  EXPECT_EQ(follow.Look(), Lines{});
}

TEST(TraceFollower, ATraceFileThatCannotBeReadIsNamedOnceAndReadWhenItCanBe) {
  TempDir dir;
  Follow follow(dir, {kTestLog});
  ASSERT_EQ(mkdir(dir.File("test.log").c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(follow.Look(), Lines{});
  ASSERT_EQ(follow.warnings.size(), 1u);
  EXPECT_EQ(follow.warnings[0], "cannot read " + dir.File("test.log") + ": not a regular file");
  ASSERT_EQ(rmdir(dir.File("test.log").c_str()), 0);
  AppendLines(dir.File("test.log"), {"x"});
  EXPECT_EQ(follow.Look(), Lines{"test.log|x"});
  EXPECT_EQ(follow.warnings.size(), 1u);
}

// Run with a real clock: each line must come out while the follower waits, before the next is
// written; the folder appears only after the follower started.
TEST(TraceFollower, RunHandsOnLinesAsTheyComeInAFolderThatAppearsLaterUntilItsStop) {
  TempDir parent;
  const std::string dir = parent.File("logs");
  std::mutex mutex;
  std::condition_variable changed;
  Lines seen;
  const auto waitFor = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  };
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  TraceFollower follower(dir, [](const std::string& problem) { ADD_FAILURE() << problem; });
  follower.Add(kTestLog, TraceFile(), 0, 0, false);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    AppendLines(dir + "/test.log", {"2024-05-01 12:00:00  first"});
    EXPECT_TRUE(waitFor(1)) << "the first line did not come out";
    Append(dir + "/test.log", Utf16("2024-05-01 12:00:01  sec"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Append(dir + "/test.log", Utf16("ond\r\n"));
    EXPECT_TRUE(waitFor(2)) << "the second line did not come out";
    AppendLines(dir + "/test.log", {"2024-05-01 12:00:02  at the stop"});
    EXPECT_EQ(write(stop[1], "x", 1), 1);
  });
  follower.Run(stop[0], [&](const std::vector<TraceLine>& lines) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const TraceLine& line : lines)
      seen.push_back(line.text);
    changed.notify_all();
    return true;
  });
  writer.join();
  close(stop[0]);
  close(stop[1]);
  // The last line was written just before the stop: the last look still found it.
  EXPECT_EQ(seen, (Lines{"2024-05-01 12:00:00  first", "2024-05-01 12:00:01  second",
                         "2024-05-01 12:00:02  at the stop"}));
}

}  // namespace
