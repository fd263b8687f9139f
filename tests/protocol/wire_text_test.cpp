// One text field copied between record and image by each of the text copies, against a
// unit-by-unit reference: every terminator position, with zeros or garbage after it, at every
// alignment, never touching a byte outside the field.
#include "protocol/wire_text_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the copy must write for a field of n units, computed one unit at a time. On a big-endian
// host the copy swaps each unit's bytes as well; these tests run on little-endian hosts.
Bytes Expected(const Bytes& source) {
  const std::size_t n = source.size() / 2;
  Bytes out(source.size(), 0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (source[2 * i] == 0 && source[2 * i + 1] == 0) break;
    out[2 * i] = source[2 * i];
    out[2 * i + 1] = source[2 * i + 1];
  }
  return out;
}

std::string Describe(const Bytes& actual, const Bytes& expected) {
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return "first difference at byte " + std::to_string(i) + ": " + std::to_string(actual[i]) +
             " instead of " + std::to_string(expected[i]);
    }
  }
  return "equal";
}

using Copy = void (*)(std::uint8_t*, const std::uint8_t*);

template <std::size_t n>
std::vector<std::pair<std::string, Copy>> CopiesOf() {
  std::vector<std::pair<std::string, Copy>> copies{
      {"portable", wire_text_internal::CopyTextFieldPortable<n>},
      {"chosen", wire_text_internal::CopyTextField<n>}};
#if defined(__SSE2__)
  if constexpr (n >= 8) copies.emplace_back("sse2", wire_text_internal::CopyTextFieldSse2<n>);
#endif
  return copies;
}

// Runs every copy of an n-unit field on the source at every alignment below 16. The source
// ends exactly where its heap block ends (ASan sees a read past the field); the destination has
// guard bytes on both sides that must keep their value.
template <std::size_t n>
void CheckAllCopies(const Bytes& source, const std::string& what) {
  ASSERT_EQ(source.size(), 2 * n);
  const Bytes expected = Expected(source);
  constexpr std::size_t kGuard = 32;
  for (const auto& [name, copy] : CopiesOf<n>()) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      const auto in_block = std::make_unique<std::uint8_t[]>(shift + 2 * n);
      std::uint8_t* in = in_block.get() + shift;
      std::memcpy(in, source.data(), 2 * n);
      Bytes out_block(kGuard + shift + 2 * n + kGuard, 0xA5);
      std::uint8_t* out = out_block.data() + kGuard + shift;

      copy(out, in);

      const Bytes actual(out, out + 2 * n);
      ASSERT_EQ(actual, expected) << name << ", " << what << ", shift " << shift << ": "
                                  << Describe(actual, expected);
      for (std::size_t i = 0; i < kGuard + shift; ++i)
        ASSERT_EQ(out_block[i], 0xA5) << name << ": byte before the field written";
      for (std::size_t i = kGuard + shift + 2 * n; i < out_block.size(); ++i)
        ASSERT_EQ(out_block[i], 0xA5) << name << ": byte after the field written";
      ASSERT_EQ(0, std::memcmp(in, source.data(), 2 * n)) << name << ": source changed";
    }
  }
}

// Units that are no NUL though one of their bytes is zero; a zero byte pair across two of them
// (0x0041 then 0x4100) must not read as a terminator either.
constexpr char16_t kTricky[] = {0x0041, 0x4100, 0x0100, 0x0001, 0xD83D, 0xDE00, 0xFFFF, 0x8000};

template <std::size_t n>
Bytes FieldWithNulAt(std::size_t nul, bool garbage_after, std::mt19937& random) {
  Bytes field(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t unit = kTricky[random() % std::size(kTricky)];
    field[2 * i] = static_cast<std::uint8_t>(unit);
    field[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  if (nul < n) {
    for (std::size_t i = nul; i < n; ++i) {
      if (i == nul || !garbage_after) field[2 * i] = field[2 * i + 1] = 0;
    }
  }
  return field;
}

template <std::size_t n>
void SweepTerminator() {
  std::mt19937 random(n);
  // nul == n: no NUL at all, the text is cut to n - 1 units.
  for (std::size_t nul = 0; nul <= n; ++nul) {
    for (const bool garbage : {false, true}) {
      CheckAllCopies<n>(FieldWithNulAt<n>(nul, garbage, random),
                        "NUL at " + std::to_string(nul) + (garbage ? " then garbage" : ""));
    }
  }
}

TEST(WireText, EveryTerminatorOfTheFieldSizesOfTheRecord) {
  SweepTerminator<50>();
  SweepTerminator<100>();
}

TEST(WireText, FieldsShorterThanOneBlockAndAtBlockEdges) {
  SweepTerminator<1>();
  SweepTerminator<3>();
  SweepTerminator<4>();
  SweepTerminator<5>();
  SweepTerminator<8>();
  SweepTerminator<9>();
  SweepTerminator<17>();
  SweepTerminator<64>();
  SweepTerminator<65>();
}

TEST(WireText, SurrogatePairsAreCopiedAsUnitsAndCutLikeAnyOther) {
  // 25 pairs fill all 50 units: the cut at 49 units leaves the last high surrogate alone, as
  // the rule (capacity - 1 units) says; reading the text then shows U+FFFD for it.
  Bytes field;
  for (int i = 0; i < 25; ++i) {
    for (const char16_t unit : {char16_t{0xD83D}, char16_t{0xDE00}}) {
      field.push_back(static_cast<std::uint8_t>(unit));
      field.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
  }
  CheckAllCopies<50>(field, "25 pairs");
  Bytes out(100, 0xA5);
  wire_text_internal::CopyTextField<50>(out.data(), field.data());
  EXPECT_EQ(out[96], 0x3D);
  EXPECT_EQ(out[97], 0xD8);
  EXPECT_EQ(out[98], 0);
  EXPECT_EQ(out[99], 0);
}

TEST(WireText, LowestToTopTellsARunOfBitsUpToTheTop) {
  using wire_text_internal::SetFromLowestToTop;
  // 100 bits in two words: set from some bit up to bit 99, nothing else.
  const auto set_run = [](unsigned first, std::uint64_t(&words)[2]) {
    words[0] = words[1] = 0;
    for (unsigned bit = first; bit < 100; ++bit)
      words[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  for (unsigned first = 0; first < 100; ++first) {
    std::uint64_t words[2];
    set_run(first, words);
    EXPECT_TRUE((SetFromLowestToTop<100>(words))) << first;
    words[1] &= ~(std::uint64_t{1} << 35);  // bit 99 clear: the last unit is no NUL
    EXPECT_FALSE((SetFromLowestToTop<100>(words))) << first;
    set_run(first, words);
    if (first + 1 < 99) {
      words[(first + 1) / 64] &= ~(std::uint64_t{1} << ((first + 1) % 64));  // a hole
      EXPECT_FALSE((SetFromLowestToTop<100>(words))) << first;
    }
  }
  std::uint64_t none[2] = {};
  EXPECT_FALSE((SetFromLowestToTop<100>(none)));
  std::uint64_t hole[2] = {~std::uint64_t{0} << 10, (std::uint64_t{1} << 36) - 1};
  EXPECT_TRUE((SetFromLowestToTop<100>(hole)));
  hole[0] &= ~(std::uint64_t{1} << 40);
  EXPECT_FALSE((SetFromLowestToTop<100>(hole)));
  hole[0] = std::uint64_t{1} << 63;  // bit 63 then the whole high word: one run across words
  EXPECT_TRUE((SetFromLowestToTop<100>(hole)));
}

}  // namespace
