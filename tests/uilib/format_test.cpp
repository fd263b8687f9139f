// Display texts used as formats: conversions read, values filled, mismatches handled safely.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include <qvelsocketctrl/uilib/format.h>

namespace {

using K = FormatKind;

struct ConversionCase {
  const char* format;
  bool valid;
  // One entry for each value the format takes, in order. A literal %% takes none and has no entry.
  std::vector<FormatKind> kinds;
};

// Flags, width, precision and length modifiers do not change the kind: %08x, %+.3i and %zu all
// count as integers. One bad conversion makes the whole format invalid, including a width as large
// as 5000.
TEST(Format, ConversionsAreReadInOrder) {
  const ConversionCase cases[] = {
      {"Device %s (%s, socket %d) disconnected", true, {K::kText, K::kText, K::kInteger}},
      {"Failure code: %d", true, {K::kInteger}},
      {"100%% done, %-8s|%08x|%+.3i|%lu|%lld|%zu",
       true,
       {K::kText, K::kInteger, K::kInteger, K::kInteger, K::kInteger, K::kInteger}},
      {"no values", true, {}},
      {"%n writes memory", false, {}},
      {"%ls is wide", false, {}},
      {"%*d takes a width value", false, {}},
      {"%f", false, {}},
      {"ends in %", false, {}},
      {"%5000d", false, {}},
  };
  for (const ConversionCase& c : cases) {
    const FormatConversions conversions = ParseFormatConversions(c.format);
    EXPECT_EQ(conversions.valid, c.valid) << c.format;
    // Invalid formats must report no kinds at all, so a caller cannot act on a partly read list.
    EXPECT_EQ(conversions.kinds, c.kinds) << c.format;
    // The error text is filled exactly when the format is invalid.
    EXPECT_EQ(conversions.error.empty(), c.valid) << c.format;
  }
}

struct FillCase {
  const char* format;
  std::vector<FormatArg> args;
  const char* expected;
};

TEST(Format, FillsLikePrintfForMatchingValues) {
  // The sign rules show at the edges: -1 under %u becomes 4294967295, the 32-bit unsigned reading,
  // while 4000000000u under %d keeps its value instead of turning negative.
  const FillCase cases[] = {
      {"Device %s (%s, socket %d) disconnected",
       {"Jobwright", "10.0.0.7", 1234},
       "Device Jobwright (10.0.0.7, socket 1234) disconnected"},
      {"%s(Socket:%d)", {"10.0.0.7", 1234}, "10.0.0.7(Socket:1234)"},
      {"Failure code: %d", {-1}, "Failure code: -1"},
      {"[%5d|%-5d|%05d|%+d|% d|%.3d]", {42, 42, -42, 7, 7, 5}, "[   42|42   |-0042|+7| 7|005]"},
      {"[%x|%X|%#x|%u]", {255, 255, 255, -1}, "[ff|FF|0xff|4294967295]"},
      {"[%4s|%-4s|%.2s]", {"ab", "ab", "abcdef"}, "[  ab|ab  |ab]"},
      {"[%.1s|%3s]", {"设备", "秒"}, "[设|  秒]"},  // widths count characters, never split one
      {"%d%% of %s", {50, "links"}, "50% of links"},
      {"%d", {INT_MIN}, "-2147483648"},
      {"%d", {4000000000u}, "4000000000"},
  };
  for (const FillCase& c : cases)
    EXPECT_EQ(FormatDisplayText(c.format, c.args), c.expected) << c.format;
}

TEST(Format, MismatchedValuesNeverReadPastTheGivenOnes) {
  // A value of the other kind keeps the width but not the precision: "x" under %5d is padded to
  // five characters, while "abc" under %.2d is not cut to two. A conversion that is copied uses up
  // no value, so in "%n%s" the "v" goes to %s.
  const FillCase cases[] = {
      // Fewer values than conversions: the conversion stays as written.
      {"Device %s (%s, socket %d)", {"Tapewright"}, "Device Tapewright (%s, socket %d)"},
      {"Failure code: %d", {}, "Failure code: %d"},
      // Values of the other kind are written as text.
      {"socket %d", {"not a number"}, "socket not a number"},
      {"name %s", {77}, "name 77"},
      {"%.2d|%5d", {"abc", "x"}, "abc|    x"},
      // Extra values are ignored.
      {"only %s", {"one", "two", 3}, "only one"},
      // Malformed or dangerous conversions take no value and are copied.
      {"%n%s", {"v"}, "%nv"},
      {"%s %", {"v"}, "v %"},
      {"%*d|%s", {"v"}, "%*d|v"},
  };
  for (const FillCase& c : cases)
    EXPECT_EQ(FormatDisplayText(c.format, c.args), c.expected) << c.format;
}

// Tells whether a format fits a given list of values before it is used. Width and the choice
// between %d and %u do not matter, but one value too few or too many, a swapped order or a
// malformed conversion does.
TEST(Format, FormatTakesComparesCountKindAndOrder) {
  const std::vector<FormatKind> link = {K::kText, K::kText, K::kInteger};
  EXPECT_TRUE(FormatTakes("%s at %s on %d", link));
  EXPECT_TRUE(FormatTakes("%-10s %s #%u", link));
  EXPECT_FALSE(FormatTakes("%s at %s", link));
  EXPECT_FALSE(FormatTakes("%s at %s on %d %d", link));
  EXPECT_FALSE(FormatTakes("%d at %s on %s", link));
  EXPECT_FALSE(FormatTakes("%s at %s on %n", link));
}

}  // namespace
