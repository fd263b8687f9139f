// GUID text and image, UTF-8/UTF-16 conversion, trimming, the trace-file append (and what it
// refuses) and the time stamp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include "platform/file.h"

namespace {

// The sixteen byte values all differ, so a swapped byte or field shows up in both the text and the
// image tests.
const GUID kSample{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

TEST(GuidText, PrintsLowerCaseGroupsInFieldOrder) {
  EXPECT_EQ(qv::GuidToText(kSample), "12345678-9abc-def0-0123-456789abcdef");
  EXPECT_EQ(qv::GuidToText(GUID{}), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidText, ParsesEitherCaseBackToTheSameGuid) {
  for (const char* text :
       {"12345678-9abc-def0-0123-456789abcdef", "12345678-9ABC-DEF0-0123-456789ABCDEF",
        "12345678-9aBc-DeF0-0123-456789AbCdEf"}) {
    // The optional is asserted before it is dereferenced; an ASSERT leaves the test at once, so a
    // refused text cannot lead to reading an empty optional.
    const std::optional<GUID> parsed = qv::GuidFromText(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, kSample) << text;
  }
}

// The entries from the moved hyphen down are all 36 characters long, as a correct GUID is, so a
// length check alone cannot refuse them: the parser has to look at the position of the hyphens and
// at each digit.
TEST(GuidText, RefusesEverythingButTheStrictForm) {
  for (const char* text : {
           "",
           "12345678-9abc-def0-0123-456789abcde",     // 35 characters
           "12345678-9abc-def0-0123-456789abcdef0",   // 37
           "{12345678-9abc-def0-0123-456789abcdef}",  // braces
           "123456789-abc-def0-0123-456789abcdef",    // hyphen moved
           "12345678-9abc-def0-0123-456789abcdeg",    // not hexadecimal
           "12345678-9abc-def0-0123+456789abcdef",    // wrong separator
           " 2345678-9abc-def0-0123-456789abcdef",    // blank
           "123456789abcdef00123456789abcdef0000",    // no hyphens
       }) {
    EXPECT_FALSE(qv::GuidFromText(text).has_value()) << '"' << text << '"';
  }
}

TEST(GuidImage, IsTheWindowsLittleEndianLayout) {
  std::uint8_t bytes[16];
  qv::GuidToBytes(kSample, bytes);
  // The first three fields are stored low byte first, so 0x12345678 becomes 78 56 34 12 and 0x9abc
  // becomes bc 9a. The last eight bytes keep their order.
  const std::uint8_t expected[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
  EXPECT_EQ(qv::GuidFromBytes(expected), kSample);
}

TEST(NewGuid, IsRandomVersion4) {
  const GUID first = qv::NewGuid();
  const GUID second = qv::NewGuid();
  EXPECT_NE(first, second);
  for (const GUID& guid : {first, second}) {
    EXPECT_FALSE(qv::IsNullGuid(guid));
    const std::string text = qv::GuidToText(guid);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    // Index 19 opens the fourth group, where the top two bits are 10, leaving only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
  EXPECT_TRUE(qv::IsNullGuid(GUID{}));
}

// The texts are string objects rather than char pointers so that a case can carry an embedded NUL
// with an explicit length. The name becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

// The number of replacements depends on where a sequence stops being possible. E4 B8 at the end is
// one valid start cut off and gives one U+FFFD; in ED A0 80 the A0 may not follow ED, so each of
// the three bytes fails on its own and gives three.
TEST_P(Utf8ToUtf16Test, Converts) {
  EXPECT_EQ(qv::Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// Each ill-formed piece (its longest well-formed start) becomes one U+FFFD and decoding goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"Ascii", "abc", u"abc"}, Utf8Case{"TwoBytes", "\xC3\xA9", u"\u00E9"},
                    Utf8Case{"ThreeBytes", "\xE4\xB8\xAD", u"\u4E2D"},
                    Utf8Case{"FourBytesIsAPair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                    Utf8Case{"LoneContinuation", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"TruncatedAtEnd", "a\xE4\xB8", u"a\uFFFD"},
                    Utf8Case{"TruncatedBeforeAscii", "\xE4\xB8z", u"\uFFFDz"},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"InvalidLead", "\xFF\xFE", u"\uFFFD\uFFFD"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(qv::Utf16ToUtf8(u"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  const std::u16string lone_high_at_end = {u'a', char16_t{0xD83D}};
  EXPECT_EQ(qv::Utf16ToUtf8(lone_high_at_end), "a\xEF\xBF\xBD");
  const std::u16string high_then_letter = {char16_t{0xD83D}, u'A'};
  // The letter after the lone high surrogate must survive rather than be swallowed as its second
  // half. The expected literal is split in two because a hex escape takes every hex digit that
  // follows: joined, \xBD and A would read as \xBDA.
  EXPECT_EQ(qv::Utf16ToUtf8(high_then_letter),
            "\xEF\xBF\xBD"
            "A");
  const std::u16string lone_low = {char16_t{0xDE00}, u'b'};
  EXPECT_EQ(qv::Utf16ToUtf8(lone_low),
            "\xEF\xBF\xBD"
            "b");
}

TEST(Utf8Validity, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(qv::IsValidUtf8(""));
  EXPECT_TRUE(qv::IsValidUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  // In order: a continuation byte without a lead, an overlong form, a three-byte sequence cut off,
  // an encoded surrogate and a value above U+10FFFF.
  for (const char* bad : {"\x80", "\xC0\xAF", "\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(qv::IsValidUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(Trim, RemovesTheSixBlankCharactersOnly) {
  // The \x01 is a control character but not a blank, so trimming from the end must stop at it. The
  // space between a and b shows that inner blanks stay.
  const std::string text = " \t\r\n\v\fa b\x01 \t\r\n\v\f";
  EXPECT_EQ(qv::TrimBoth(text), "a b\x01");
  EXPECT_EQ(qv::TrimStart(text), "a b\x01 \t\r\n\v\f");
  EXPECT_EQ(qv::TrimEnd(text), " \t\r\n\v\fa b\x01");
  EXPECT_EQ(qv::TrimBoth(" \t\n"), "");
  EXPECT_EQ(qv::TrimBoth(""), "");
  EXPECT_FALSE(qv::IsBlank('\0'));
  EXPECT_FALSE(qv::IsBlank('x'));
}

// Gives each test a new directory of its own under /tmp and removes it with its contents
// afterwards, so tests can plant links, FIFOs and folders without meeting each other's files.
class AppendToFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qv_append_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string, not as an error; the refusal test
  // relies on this when nothing was planted outside.
  std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::string dir_;
};

TEST_F(AppendToFileTest, CreatesTheFileAndAppends) {
  const std::string path = dir_ + "/trace.log";
  // The umask belongs to the whole process and would otherwise come from the environment. With 022
  // a creation mode of 0666 or 0644 ends as 0644, which is checked below. Only the first append
  // creates the file, so the old mask can be restored before the second.
  const mode_t old_mask = umask(022);
  EXPECT_TRUE(qv::AppendToFile(path, "one\n", 4));
  umask(old_mask);
  EXPECT_TRUE(qv::AppendToFile(path, "two\n", 4));
  EXPECT_EQ(ReadAll(path), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// qv::AppendToFile(path, "x"), or nullopt (a failure of the test) when it has not returned within
// 5 s: a writer that waits for a FIFO's reader must fail the test, not hang it.
std::optional<AppendResult> AppendWithinFiveSeconds(const std::string& path) {
  // After a timeout the detached thread may still be running, so it shares ownership of the
  // promise and has its own copy of the path. A future taken from a promise does not block in its
  // destructor, as one from std::async would.
  auto done = std::make_shared<std::promise<AppendResult>>();
  std::future<AppendResult> result = done->get_future();
  std::thread([path, done] { done->set_value(qv::AppendToFile(path, "x", 1)); }).detach();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// What is planted in the trace file's place (or on its way), and what the append must say.
struct RefusalCase {
  const char* name;
  // Runs once the directory has been emptied, just before the append. It gets the directory, for
  // targets beside the file, and the exact path that will be appended to.
  std::function<void(const std::string& dir, const std::string& path)> plant;
  const char* reason;
};

TEST_F(AppendToFileTest, RefusesWhatIsNotARegularFileAndSaysWhy) {
  int reader = -1;  // the read end of the FIFO that has one, open during its case
  const std::vector<RefusalCase> cases = {
      {"a missing folder", [](const std::string&, const std::string&) {},
       "No such file or directory"},
      {"a folder of the file's name",
       [](const std::string&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       "not a regular file"},
      {"a link to a file outside",
       [](const std::string& dir, const std::string& path) {
         std::ofstream(dir + "/outside") << "untouched";
         ASSERT_EQ(symlink((dir + "/outside").c_str(), path.c_str()), 0);
       },
       "a symbolic link"},
      {"a dangling link to a path outside",
       [](const std::string& dir, const std::string& path) {
         ASSERT_EQ(symlink((dir + "/created").c_str(), path.c_str()), 0);
       },
       "a symbolic link"},
      {"a FIFO without a reader",
       [](const std::string&, const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       },
       "not a regular file"},
      {"a FIFO that has a reader",
       [&reader](const std::string&, const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
         // O_NONBLOCK lets the read end open without waiting for a writer. With a reader present,
         // opening the FIFO for writing would succeed at once, so the refusal has to come from the
         // file's type and not from a failed open.
         reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory keeps one case's link or FIFO from making the next case's
    // plant fail or changing its result.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // Only the missing-folder case aims below a directory that nobody creates; the others put
    // their obstacle at the path itself.
    const std::string path =
        dir_ + (std::string(c.name) == "a missing folder" ? "/missing/trace.log" : "/trace.log");
    c.plant(dir_, path);
    const std::optional<AppendResult> appended = AppendWithinFiveSeconds(path);
    ASSERT_TRUE(appended) << "the append waited for the file";
    EXPECT_FALSE(appended->written);
    EXPECT_EQ(appended->reason, c.reason);
    // Nothing went anywhere: not through a link, not to a reader.
    EXPECT_EQ(ReadAll(dir_ + "/outside"),
              std::filesystem::exists(dir_ + "/outside") ? "untouched" : "");
    // Following the dangling link with a creating open would have made this file.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/created"));
    if (reader >= 0) {
      char byte;
      // A read gives 0 when no writer has the FIFO open and -1 when one has but sent nothing. A
      // result of 1 would mean that the byte got through.
      EXPECT_LE(read(reader, &byte, 1), 0);
      close(reader);
      // Marks the descriptor as closed, so that a later case would not read or close it again.
      reader = -1;
    }
  }
}

TEST_F(AppendToFileTest, FoldersOnTheWayMayBeLinks) {
  const std::string real = dir_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  // The link is a folder on the way and not the last part of the path, so it is followed. The two
  // appends cover creating the file through it and then extending it.
  ASSERT_EQ(symlink(real.c_str(), (dir_ + "/logs").c_str()), 0);
  EXPECT_TRUE(qv::AppendToFile(dir_ + "/logs/trace.log", "one\n", 4));
  EXPECT_TRUE(qv::AppendToFile(dir_ + "/logs/trace.log", "two\n", 4));
  EXPECT_EQ(ReadAll(real + "/trace.log"), "one\ntwo\n");
}

// A write that fails or stops short says so. A file-size limit (in a child, with SIGXFSZ ignored)
// cuts the first write short and refuses the next.
TEST_F(AppendToFileTest, AFailedOrShortWriteSaysWhy) {
  const std::string path = dir_ + "/trace.log";
  // The limit would apply to the whole test process, and an unprivileged process cannot raise a
  // lowered hard limit again, so it is set in a child that reports through its exit code.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process; when it is ignored, the write returns an error that
    // the append can report.
    signal(SIGXFSZ, SIG_IGN);
    // Four of the first eight bytes fit, which gives the short write. The file then stands at the
    // limit, so the next byte is refused outright.
    const rlimit limit{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    const AppendResult shortWrite = qv::AppendToFile(path, "12345678", 8);
    const AppendResult failed = qv::AppendToFile(path, "9", 1);
    // Bit 1 stands for the short write and bit 2 for the failed one, so 3 means both were wrong;
    // 100 is kept apart for a limit that could not be set. The child leaves by _exit to skip the
    // exit handlers and buffers inherited from the parent.
    int wrong = 0;
    if (shortWrite.written || shortWrite.reason != "a short write (4 of 8 bytes)") wrong |= 1;
    if (failed.written || failed.reason != "File too large") wrong |= 2;
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong results (bit mask)";
  // The bytes that fitted stay in the file: a short write is reported, not undone.
  EXPECT_EQ(ReadAll(path), "1234");
}

TEST_F(AppendToFileTest, LinesOfConcurrentWritersNeverInterleave) {
  const std::string path = dir_ + "/shared.log";
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it while threads run. The
    // path may be captured by reference since the threads are joined before it goes away.
    writers.emplace_back([&, w] {
      // A long line, so that a split write would show.
      const std::string line = std::string(300, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(qv::AppendToFile(path, line.data(), line.size()));
    });
  }
  for (std::thread& t : writers)
    t.join();

  std::istringstream content(ReadAll(path));
  std::map<char, int> lines_per_writer;
  std::string line;
  while (std::getline(content, line)) {
    // getline drops the newline, so an intact line has 300 characters, all equal to its first. A
    // line mixed from two writers fails the length check or the one below it.
    ASSERT_EQ(line.size(), 300u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
    ++lines_per_writer[line[0]];
  }
  // A writer whose lines were all lost would have no entry in the map, and the loop below would
  // pass over it, so the number of writers is checked first.
  ASSERT_EQ(lines_per_writer.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [writer, count] : lines_per_writer)
    EXPECT_EQ(count, kLines) << writer;
}

TEST(LocalTimeStamp, IsTheLocalTimeNow) {
  const time_t before = time(nullptr);
  const std::string stamp = qv::LocalTimeStamp();
  const time_t after = time(nullptr);
  // The pattern comes first because strptime is more lenient, for example about leading zeros.
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
  struct tm parsed {};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  // The text does not say whether daylight saving time applies; -1 makes mktime work it out, where
  // the 0 left by initialization would claim standard time.
  parsed.tm_isdst = -1;
  const time_t stamped = mktime(&parsed);
  // The stamp has whole seconds and must lie between the two clock readings, with one second of
  // slack at the lower end.
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after);
}

}  // namespace
