// qvhub's line splitter: lines that arrive in pieces, the '\r' rule of each reader, the bound on
// the line begun, and what is left when the reader stops taking lines.
#include "apps/qvhub/control/line_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
constexpr auto kDropped = LineReader::CarriageReturn::kDropped;
constexpr auto kKept = LineReader::CarriageReturn::kKept;
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

struct SplitCase {
  const char* what;
  LineReader::CarriageReturn carriageReturn;
  std::size_t maxLineBytes;
  std::vector<std::string> chunks;
  std::size_t linesTaken;  // the reader stops after this many lines (kAll: every one)
  Lines lines;
  std::string waiting;
  bool overBound;
};

class LineReaderSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(LineReaderSplit, HandsOutTheLinesInOrderAndKeepsTheRest) {
  const SplitCase& c = GetParam();
  LineReader reader(c.maxLineBytes, c.carriageReturn);
  Lines lines;
  for (const std::string& chunk : c.chunks) {
    reader.Append(chunk);
    while (lines.size() < c.linesTaken) {
      const auto line = reader.Next();
      if (!line) break;
      lines.push_back(*line);
    }
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(reader.Waiting(), c.waiting);
  EXPECT_EQ(reader.BegunLineOverBound(), c.overBound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderSplit,
    testing::Values(
        SplitCase{"split across chunks",
                  kDropped,
                  64,
                  {"sta", "tus\nli", "nk", "s\npro"},
                  kAll,
                  {"status", "links"},
                  "pro",
                  false},
        SplitCase{"crlf dropped",
                  kDropped,
                  64,
                  {"status\r\nlinks\r\n"},
                  kAll,
                  {"status", "links"},
                  "",
                  false},
        SplitCase{"crlf kept", kKept, 64, {"status\r\n"}, kAll, {"status\r"}, "", false},
        SplitCase{"crlf split between chunks",
                  kDropped,
                  64,
                  {"status\r", "\n"},
                  kAll,
                  {"status"},
                  "",
                  false},
        SplitCase{
            "only one trailing cr dropped", kDropped, 64, {"a\r\r\n"}, kAll, {"a\r"}, "", false},
        SplitCase{
            "a cr inside a line stays", kDropped, 64, {"a\rb\n\r"}, kAll, {"a\rb"}, "\r", false},
        SplitCase{"empty lines", kDropped, 64, {"\n\r\n", "\n"}, kAll, {"", "", ""}, "", false},
        SplitCase{"a begun line exactly at the bound",
                  kDropped,
                  4,
                  {"ok\nab", "cd"},
                  kAll,
                  {"ok"},
                  "abcd",
                  false},
        SplitCase{"a begun line one past the bound",
                  kDropped,
                  4,
                  {"ok\nab", "cde"},
                  kAll,
                  {"ok"},
                  "abcde",
                  true},
        SplitCase{
            "the bound counts no cr of its own", kKept, 4, {"abc\r"}, kAll, {}, "abc\r", false},
        // The bound is on the line begun: a line whose end came with it is handed out whole.
        SplitCase{"a whole line longer than the bound",
                  kDropped,
                  4,
                  {"abcdefgh\nab"},
                  kAll,
                  {"abcdefgh"},
                  "ab",
                  false},
        SplitCase{"bytes after a stop are kept in order",
                  kDropped,
                  64,
                  {"quit\nstatus\n", "links"},
                  1,
                  {"quit"},
                  "status\nlinks",
                  false},
        SplitCase{"nothing yet", kDropped, 64, {""}, kAll, {}, "", false}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// An over-long line is dropped up to where it began; the lines before it and the bytes after
// its end are read as ever.
TEST(LineReader, ADroppedLineLeavesTheLinesAroundIt) {
  LineReader reader(4, kKept);
  reader.Append("ok\nabcdefg");
  ASSERT_TRUE(reader.BegunLineOverBound());
  reader.DropBegunLine();
  EXPECT_FALSE(reader.BegunLineOverBound());
  EXPECT_EQ(reader.Next(), "ok");
  EXPECT_EQ(reader.Next(), std::nullopt);
  reader.Append("hij\nnext\n");
  EXPECT_EQ(reader.Next(), "hij");  // the rest of the dropped line: its owner skips it
  EXPECT_EQ(reader.Next(), "next");
  EXPECT_EQ(reader.Next(), std::nullopt);
}

// At the end of a stream the last line without its '\n' is taken as it stands.
TEST(LineReader, TakeWaitingHandsOutTheLastLineAndStartsAfresh) {
  LineReader reader(64, kDropped);
  reader.Append("a\nlast\r");
  EXPECT_EQ(reader.Next(), "a");
  EXPECT_EQ(reader.TakeWaiting(), "last\r");
  EXPECT_EQ(reader.Waiting(), "");
  reader.Append("b\n");
  EXPECT_EQ(reader.Next(), "b");
}

}  // namespace
