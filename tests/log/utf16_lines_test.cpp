// The UTF-16LE line splitter: decoding, line ends, and lines that arrive in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/qvhub/log/utf16_lines.h"
#include "tests/log/trace_test_files.h"

namespace {

using logtest::Utf16;
using Lines = std::vector<std::string>;

const std::string kReplacement = "\xEF\xBF\xBD";

// Little-endian bytes of the code units, as they stand (surrogates alone included).
std::string Units(std::initializer_list<char16_t> units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

struct SplitCase {
  const char* what;
  std::string bytes;
  Lines lines;
  std::size_t held;  // bytes left waiting for their line end
};

TEST(Utf16LineSplitter, DecodesAndSplitsTheCasesOfTheTable) {
  const std::vector<SplitCase> cases = {
      {"a line with its CR LF", Utf16("2024-05-01 12:00:00 ok\r\n"), {"2024-05-01 12:00:00 ok"}, 0},
      {"two lines in one write", Utf16("a\r\nb\r\n"), {"a", "b"}, 0},
      {"an empty line", Utf16("\r\n"), {""}, 0},
      {"LF alone ends a line too", Utf16("a\nb\r\n"), {"a", "b"}, 0},
      {"a CR inside a line stays", Utf16("a\rb\r\n"), {"a\rb"}, 0},
      {"no line end yet", Utf16("abc"), {}, 6},
      {"CR without its LF waits", Utf16("abc\r"), {}, 8},
      {"an odd last byte waits", Utf16("a\r\n") + "b", {"a"}, 1},
      {"text of the BMP", Utf16("三 é\r\n"), {"三 é"}, 0},
      {"a surrogate pair", Utf16("😀\r\n"), {"😀"}, 0},
      {"a lone high surrogate",
       Units({u'a', 0xD800, u'b', u'\r', u'\n'}),
       {"a" + kReplacement + "b"},
       0},
      {"a lone low surrogate", Units({0xDC00, u'\r', u'\n'}), {kReplacement}, 0},
      {"a high surrogate before the CR",
       Units({u'a', 0xD83D, u'\r', u'\n'}),
       {"a" + kReplacement},
       0},
      {"swapped halves of a pair",
       Units({0xDE00, 0xD83D, u'\r', u'\n'}),
       {kReplacement + kReplacement},
       0},
      {"U+0A00 is no line end", Units({0x0A00, u'\r', u'\n'}), {"\xE0\xA8\x80"}, 0},
      {"U+010A is no line end", Units({0x010A, u'\n'}), {"\xC4\x8A"}, 0},
      {"a NUL unit is kept", Units({u'a', 0, u'b', u'\n'}), {std::string("a\0b", 3)}, 0},
  };
  for (const SplitCase& c : cases) {
    Utf16LineSplitter splitter;
    Lines lines;
    splitter.Append(c.bytes, &lines);
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(splitter.held(), c.held) << c.what;
  }
}

// Lines of every kind of code unit (ASCII, two- and three-byte UTF-8, a surrogate pair, a lone
// surrogate), split at every byte into two appends, and fed one byte at a time: the same lines,
// each handed on exactly when its CR LF is complete.
TEST(Utf16LineSplitter, ALineSplitAtEveryBytePositionComesOutWholeOnceItsEndArrives) {
  const std::string text = Utf16("2024-05-01 12:00:00  Accept é 三 😀\r\n\r\nsecond\r\n") +
                           Units({0xD800, u'x', u'\r', u'\n'});
  const Lines whole = {"2024-05-01 12:00:00  Accept é 三 😀", "", "second", kReplacement + "x"};
  // The bytes each line needs before it is complete.
  std::vector<std::size_t> complete_at;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    if (text[at] == '\n' && text[at + 1] == 0) complete_at.push_back(at + 2);
  }
  ASSERT_EQ(complete_at.size(), whole.size());
  const auto expected_before = [&](std::size_t bytes) {
    std::size_t count = 0;
    while (count < complete_at.size() && complete_at[count] <= bytes)
      ++count;
    return Lines(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(count));
  };

  for (std::size_t split = 0; split <= text.size(); ++split) {
    Utf16LineSplitter splitter;
    Lines lines;
    splitter.Append(std::string_view(text).substr(0, split), &lines);
    EXPECT_EQ(lines, expected_before(split)) << "split at " << split;
    splitter.Append(std::string_view(text).substr(split), &lines);
    EXPECT_EQ(lines, whole) << "split at " << split;
    EXPECT_EQ(splitter.held(), 0u);
  }

  Utf16LineSplitter splitter;
  Lines lines;
  for (std::size_t at = 0; at < text.size(); ++at) {
    splitter.Append(std::string_view(text).substr(at, 1), &lines);
    EXPECT_EQ(lines, expected_before(at + 1)) << "after byte " << at;
  }
}

TEST(Utf16LineSplitter, AnUnfinishedLineIsTakenAsTextWithItsHalfUnitReplaced) {
  Utf16LineSplitter splitter;
  Lines lines;
  splitter.Append(Utf16("done\r\nhalf") + "x", &lines);
  EXPECT_EQ(lines, Lines{"done"});
  EXPECT_EQ(splitter.TakeUnfinished(), "half" + kReplacement);
  EXPECT_EQ(splitter.held(), 0u);
  EXPECT_EQ(splitter.TakeUnfinished(), std::nullopt);
}

TEST(Utf16LineSplitter, ALineWithoutEndIsHandedOnInBoundedPiecesThatKeepPairsWhole) {
  constexpr std::size_t kMax = Utf16LineSplitter::kMaxLineBytes;
  // The pair straddles the limit: the first piece ends before it.
  const std::string pair = Utf16("😀");
  const std::string before(kMax - 2, 'a');  // kMax/2 - 1 units of U+6161
  Utf16LineSplitter splitter;
  Lines lines;
  splitter.Append(before + pair + Utf16("tail\r\n"), &lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Utf16LeToUtf8(before));
  EXPECT_EQ(lines[1], "😀tail");
  // A line of a megabyte and more never takes more than a piece of memory.
  for (int i = 0; i < 3; ++i)
    splitter.Append(std::string(kMax, 'b'), &lines);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_LT(splitter.held(), kMax);
}

}  // namespace
