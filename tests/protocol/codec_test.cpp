// The 1060-byte wire image: offsets, text terminators and cuts, the list header, round trips;
// through the public functions and through each of the codec's paths this processor can run.
#include <qvelsocketctrl/codec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/codec_paths_internal.h"
#include "test_records.h"

namespace protocol_test {
namespace {

// Offsets written out by hand from the layout, independent of the codec's own table.
constexpr std::size_t kPortText1 = 68;
// The port text starts at 68 and has 50 units of two bytes, so 68 + 100 = 168 and this GUID
// follows it with no gap. A text that ran one unit too far would damage its first two bytes.
constexpr std::size_t kPortGuidId1 = 168;
constexpr std::size_t kPortText3 = 292;
// The header takes 20 bytes, 512 to 531, and the next integer starts at 532.
constexpr std::size_t kPointListHeader = 512;
// This is the one text of 100 units. It fills 660 to 859, so the extra text at 860 begins right
// behind it.
constexpr std::size_t kRecvText2 = 660;
constexpr std::size_t kExtraText = 860;

// Units whose bytes hold zeros though they are no NUL; 0x0041 then 0x4100 put a zero byte pair
// across two units.
constexpr char16_t kZeroByteUnits[] = {0x0041, 0x4100, 0x0100, 0x0001, 0x4100, 0x0041};

// n units of a surrogate pair repeated (U+1F600), then `tail` units of 'x'.
std::u16string Pairs(std::size_t pairs, std::size_t tail) {
  // The result has 2 * pairs + tail units: Pairs(24, 1) gives 49, the longest text a 50-unit field
  // can hold with its terminator.
  std::u16string units;
  for (std::size_t i = 0; i < pairs; ++i)
    units += u"\xD83D\xDE00";
  return units + std::u16string(tail, u'x');
}

// The list is built on the first call and shared by all tests. The loops over it come on top of
// the checks of the public functions, so each test still checks those whatever the list holds.
const std::vector<codec_internal::Path>& Paths() {
  static const auto paths = codec_internal::PathsForTesting();
  return paths;
}

// Both values are printed as decimal numbers, since a byte is promoted to int before to_string.
// The tests stream this text into an assertion, which evaluates it only on failure.
std::string DescribeDifference(const Image& actual, const Image& expected) {
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return "first difference at byte " + std::to_string(i) + ": " + std::to_string(actual[i]) +
             " instead of " + std::to_string(expected[i]);
    }
  }
  return "images equal";
}

// A case holds builders and not finished values, so each use of a case gets a fresh record or
// image and no encoder can see what an earlier one left behind.
struct EncodeCase {
  const char* name;
  std::function<tagQVELCTaskCmdInfo()> record;
  std::function<Image()> expected;
};

// GoogleTest finds this through the namespace of the case type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

// Each case goes through the form that returns an image, the form that fills an array, and then
// each available path, all against one expected image built by hand.
TEST_P(EncodeTest, WritesTheExpectedImage) {
  const Image image = EncodeMessage(GetParam().record());
  const Image expected = GetParam().expected();
  EXPECT_EQ(image, expected) << DescribeDifference(image, expected);

  // The array-reference form writes the same bytes over whatever the buffer held.
  std::uint8_t buffer[kMessageSize];
  // The fill is not zero, so a byte the encoder fails to write, such as the padding after a text
  // or the list header, shows up as 0xA5.
  std::memset(buffer, 0xA5, sizeof buffer);
  EncodeMessage(GetParam().record(), buffer);
  EXPECT_EQ(0, std::memcmp(buffer, expected.data(), kMessageSize));

  for (const codec_internal::Path& path : Paths()) {
    Image by_path;
    // The image starts uninitialised and a path gets only a bare pointer to it. The fill makes
    // skipped bytes show up the same way on every run.
    std::fill(by_path.begin(), by_path.end(), 0x5A);
    path.encode(GetParam().record(), by_path.data());
    EXPECT_EQ(by_path, expected) << path.name << ": " << DescribeDifference(by_path, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    testing::Values(EncodeCase{"DefaultRecord", [] { return tagQVELCTaskCmdInfo{}; }, DefaultImage},
                    EncodeCase{"FortyNineCharactersTravelWhole",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // Units 0 to 48 are filled and unit 49 keeps the zero of the
                                 // default record. This is the longest text that needs no cut, and
                                 // the GUID behind it shows that the neighbour is intact.
                                 std::fill_n(m.matrixPara.portInfo.szText1, 49, u'x');
                                 m.matrixPara.portInfo.guidId1 = DistinctGuid(1);
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kPortText1, std::u16string(49, u'x'));
                                 PutGuid(image, kPortGuidId1, DistinctGuid(1));
                                 return image;
                               }},
                    EncodeCase{"FieldWithoutNulIsCutToItsLimit",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // All 50 units are set, so the field has no terminator. The
                                 // encoder must write 49 of them and put zeros in the last unit,
                                 // bytes 166 and 167.
                                 std::fill_n(m.matrixPara.portInfo.szText1, 50, u'y');
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kPortText1, std::u16string(49, u'y'));
                                 return image;
                               }},
                    EncodeCase{"UnitsAfterTheTerminatorAreZeros",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 std::fill_n(m.satRecvPara.recvInfo.szText2, 100, u'g');
                                 // Units 4 to 99 still hold 'g' behind this NUL. Only units 0 to 2
                                 // may reach the wire, in bytes 660 to 665, and the rest of the
                                 // field up to 859 must be zero.
                                 m.satRecvPara.recvInfo.szText2[3] = u'\0';
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, 660, u"ggg");
                                 return image;
                               }},
                    EncodeCase{"PointsNeverTravel",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // The expected image is the plain default one, so three points in
                                 // the list may change neither the header at 512 nor any other
                                 // byte.
                                 m.matrixPara.pointList.arrPoints.assign(
                                     3, tagMatrixPoint{DistinctGuid(1), DistinctGuid(2),
                                                       DistinctGuid(3)});
                                 return m;
                               },
                               DefaultImage}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Where the block copies have their edges: a terminator in the last unit, none at all, garbage
// after it, units with zero bytes, surrogate pairs (copied as units, never interpreted).
INSTANTIATE_TEST_SUITE_P(
    BlockEdges, EncodeTest,
    testing::Values(EncodeCase{"TerminatorAtTheLastUnitOfTheLongField",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // The terminator is unit 99, at byte 660 + 2 * 99 = 858, so a
                                 // copy in blocks finds it only at the very end of the field.
                                 std::fill_n(m.satRecvPara.recvInfo.szText2, 99, u'w');
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kRecvText2, std::u16string(99, u'w'));
                                 return image;
                               }},
                    EncodeCase{"LongFieldWithoutNulIsCutToItsLimit",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 std::fill_n(m.satRecvPara.recvInfo.szText2, 100, u'v');
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kRecvText2, std::u16string(99, u'v'));
                                 return image;
                               }},
                    EncodeCase{"NulInTheMiddleThenGarbage",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // Pairs(20, 9) is 49 units long, so there is plenty of non-zero
                                 // data behind the NUL set below.
                                 const std::u16string garbage = Pairs(20, 9);
                                 std::copy(garbage.begin(), garbage.end(),
                                           m.matrixPara.portInfo.szText3);
                                 m.matrixPara.portInfo.szText3[17] = u'\0';
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 // Unit 17 was the low half of the ninth pair, which sits in units
                                 // 16 and 17. The NUL replaces it, so eight whole pairs and a lone
                                 // high surrogate remain, 17 units in all, and the encoder must
                                 // pass that half pair on as it is.
                                 PutUnits(image, kPortText3, Pairs(8, 0) + u"\xD83D");
                                 return image;
                               }},
                    EncodeCase{"SurrogatePairsTravelWhole",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 const std::u16string text = Pairs(24, 1);
                                 std::copy(text.begin(), text.end(), m.matrixPara.portInfo.szText1);
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kPortText1, Pairs(24, 1));
                                 return image;
                               }},
                    EncodeCase{"ZeroBytesAcrossTwoUnitsAreNoTerminator",
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 // In memory the units are 41 00, 00 41, 00 01, 01 00, 00 41, 41
                                 // 00. The zero pairs at bytes 1 and 2 and at bytes 7 and 8 lie
                                 // across unit borders, so a search that ignores alignment would
                                 // end the text too early. The real terminator is unit 6.
                                 std::copy(std::begin(kZeroByteUnits), std::end(kZeroByteUnits),
                                           m.satRecvPara.extraInfo.szText);
                                 return m;
                               },
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, kExtraText,
                                          std::u16string(std::begin(kZeroByteUnits),
                                                         std::end(kZeroByteUnits)));
                                 return image;
                               }}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// The mirror of EncodeCase: the image is the input and the record is the expected result. Here too
// both are builders, called again for each use.
struct DecodeCase {
  const char* name;
  std::function<Image()> image;
  std::function<tagQVELCTaskCmdInfo()> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The image is decoded into a new record, into a used one, and by each path into a used one. The
// used records show fields that a decoder leaves untouched, which a new record would hide behind
// its defaults.
TEST_P(DecodeTest, ReadsTheExpectedRecord) {
  const Image image = GetParam().image();
  EXPECT_EQ(DecodeMessage(image), GetParam().expected());

  // Decoding into a used record overwrites every field and empties its list.
  tagQVELCTaskCmdInfo reused = DistinctRecord();
  reused.matrixPara.pointList.arrPoints.resize(2);
  DecodeMessageInto(image.data(), reused);
  EXPECT_EQ(reused, GetParam().expected());

  for (const codec_internal::Path& path : Paths()) {
    // Each path gets its own filled record. With a shared one, a field that this path skips could
    // still hold the right value from the path before it.
    tagQVELCTaskCmdInfo by_path = DistinctRecord();
    by_path.matrixPara.pointList.arrPoints.resize(2);
    path.decode(image.data(), by_path);
    EXPECT_EQ(by_path, GetParam().expected()) << path.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(DecodeCase{"DefaultImage", DefaultImage, [] { return tagQVELCTaskCmdInfo{}; }},
                    DecodeCase{"FiftyUnitsWithoutNulChangeNoOtherField",
                               [] {
                                 Image image = DefaultImage();
                                 // The 50th 'z' lies in bytes 166 and 167. The decoder must end
                                 // the text at 49 units and still read the GUID at 168 unharmed.
                                 PutUnits(image, kPortText1, std::u16string(50, u'z'));
                                 PutGuid(image, kPortGuidId1, DistinctGuid(2));
                                 return image;
                               },
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 std::fill_n(m.matrixPara.portInfo.szText1, 49, u'z');
                                 m.matrixPara.portInfo.guidId1 = DistinctGuid(2);
                                 return m;
                               }},
                    DecodeCase{"ListHeaderIsIgnored",
                               [] {
                                 Image image = DefaultImage();
                                 // A decoder that took these bytes for a count or a pointer would
                                 // produce points or fail. The expected record is the default one,
                                 // with an empty list.
                                 for (std::size_t i = 0; i < 20; ++i)
                                   image[kPointListHeader + i] = 0xEE;
                                 return image;
                               },
                               [] { return tagQVELCTaskCmdInfo{}; }},
                    DecodeCase{"TextIsTakenUpToItsFirstNul",
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, 860, u"ab");
                                 // "ab" takes bytes 860 to 863 and the NUL 864 and 865. The 47
                                 // marks then fill the field to its end at 960: 2 + 1 + 47 = 50
                                 // units.
                                 PutUnits(image, 866,
                                          std::u16string(47, u'!'));  // after the NUL at 864
                                 return image;
                               },
                               [] {
                                 tagQVELCTaskCmdInfo m;
                                 SetText(m.satRecvPara.extraInfo.szText, "ab");
                                 return m;
                               }}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BlockEdges, DecodeTest,
    testing::Values(
        DecodeCase{"TerminatorAtTheLastUnitOfTheLongField",
                   [] {
                     Image image = DefaultImage();
                     PutUnits(image, kRecvText2, std::u16string(99, u'w'));
                     return image;
                   },
                   [] {
                     tagQVELCTaskCmdInfo m;
                     std::fill_n(m.satRecvPara.recvInfo.szText2, 99, u'w');
                     return m;
                   }},
        DecodeCase{"LongFieldWithoutNulIsCutToItsLimit",
                   [] {
                     Image image = DefaultImage();
                     // The sender used all 100 units, so no terminator arrives. Unit 99 is given
                     // up and the text ends after 99 units.
                     PutUnits(image, kRecvText2, std::u16string(100, u'v'));
                     return image;
                   },
                   [] {
                     tagQVELCTaskCmdInfo m;
                     std::fill_n(m.satRecvPara.recvInfo.szText2, 99, u'v');
                     return m;
                   }},
        DecodeCase{"SurrogatePairCutAtTheLimit",
                   [] {
                     // 25 pairs: the cut to 49 units leaves a lone high surrogate.
                     Image image = DefaultImage();
                     PutUnits(image, kPortText1, Pairs(25, 0));
                     return image;
                   },
                   [] {
                     tagQVELCTaskCmdInfo m;
                     // Pairs(25, 0) fills units 0 to 49. Unit 49, the low half of the last pair,
                     // gives way to the terminator, which leaves 24 pairs and the high half in
                     // unit 48.
                     const std::u16string units = Pairs(24, 0) + u"\xD83D";
                     std::copy(units.begin(), units.end(), m.matrixPara.portInfo.szText1);
                     return m;
                   }},
        DecodeCase{"NulInTheLongFieldThenGarbage",
                   [] {
                     Image image = DefaultImage();
                     PutUnits(image, kRecvText2, Pairs(50, 0));
                     // Unit 64 is at byte 660 + 128 = 788 and was the high half of a pair. The 64
                     // units before it are 32 whole pairs, and the 35 units after it must not
                     // count as text.
                     PutUnits(image, kRecvText2 + 2 * 64, std::u16string(1, u'\0'));
                     return image;
                   },
                   [] {
                     tagQVELCTaskCmdInfo m;
                     const std::u16string units = Pairs(32, 0);
                     std::copy(units.begin(), units.end(), m.satRecvPara.recvInfo.szText2);
                     return m;
                   }},
        DecodeCase{"ZeroBytesAcrossTwoUnitsAreNoTerminator",
                   [] {
                     Image image = DefaultImage();
                     PutUnits(image, kExtraText,
                              std::u16string(std::begin(kZeroByteUnits), std::end(kZeroByteUnits)));
                     return image;
                   },
                   [] {
                     tagQVELCTaskCmdInfo m;
                     std::copy(std::begin(kZeroByteUnits), std::end(kZeroByteUnits),
                               m.satRecvPara.extraInfo.szText);
                     return m;
                   }}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Codec, EncodeClearsAListHeaderThatArrivedNonZero) {
  Image image = DefaultImage();
  for (std::size_t i = 0; i < 20; ++i)
    image[kPointListHeader + i] = 0x5A;
  // The header has no place in the record, so decoding drops the 0x5A bytes and encoding writes
  // zeros in their stead. The image comes back changed in those 20 bytes alone.
  EXPECT_EQ(EncodeMessage(DecodeMessage(image)), DefaultImage());
}

TEST(Codec, EveryFieldSitsAtItsOffsetAndTravelsBack) {
  const tagQVELCTaskCmdInfo record = DistinctRecord();
  const Image image = EncodeMessage(record);

  // The integer is put together by value, so the check does not depend on the byte order of the
  // host: 44 33 22 11 gives 0x11223344. Only the top byte is cast to unsigned first, because
  // shifting it into the sign bit of an int could overflow.
  const auto int_at = [&](std::size_t at) {
    return static_cast<std::int32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                                     static_cast<std::uint32_t>(image[at + 3]) << 24);
  };
  const auto guid_at = [&](std::size_t at) { return qv::GuidFromBytes(image.data() + at); };
  EXPECT_EQ(int_at(0), 0x11223344);
  EXPECT_EQ(int_at(4), -0x55667788);
  // guid_at relies on the library's own reader, so these two checks look at the raw bytes and fix
  // the byte order independently of it.
  EXPECT_EQ(image[8], 0x14);  // guidDevice.Data1 = 0x11121314, little-endian
  EXPECT_EQ(image[11], 0x11);
  EXPECT_EQ(guid_at(8), DistinctGuid(1));
  EXPECT_EQ(guid_at(40), DistinctGuid(3));
  EXPECT_EQ(int_at(56), 0x01020304);
  EXPECT_EQ(int_at(60), 0x0A0B0C0D);
  EXPECT_EQ(int_at(64), -2);
  EXPECT_EQ(image[68], 'p');
  EXPECT_EQ(image[69], 0);
  EXPECT_EQ(guid_at(168), DistinctGuid(4));
  // The port GUID ends at 184, where nValue1 sits, so 188 is nValue2. The two hold different
  // values, and swapping them would fail here.
  EXPECT_EQ(int_at(188), 0x31323334);
  EXPECT_EQ(guid_at(392), DistinctGuid(5));
  EXPECT_EQ(image[408], 'T');
  EXPECT_EQ(int_at(508), 0x41424344);
  EXPECT_EQ(int_at(532), 0x51525354);
  EXPECT_EQ(image[540], 's');
  EXPECT_EQ(guid_at(640), DistinctGuid(6));
  EXPECT_EQ(int_at(656), 0x71727374);
  // Unit 98 is at byte 856, the last one with a character. Unit 99, at 858, is the terminator.
  EXPECT_EQ(image[660 + 2 * 98], 'q');  // the 99th character of szText2
  EXPECT_EQ(image[660 + 2 * 99], 0);
  EXPECT_EQ(image[860], 'e');
  EXPECT_EQ(int_at(960), -0x7F000001);
  EXPECT_EQ(guid_at(964), DistinctGuid(7));
  // The list starts at 964 and its sixth GUID at 964 + 5 * 16 = 1044. It ends at 1060, the size of
  // the whole message.
  EXPECT_EQ(guid_at(1044), DistinctGuid(12));

  // Comparing the whole record also covers fields not probed above, such as guidReserved and the
  // second port text.
  EXPECT_EQ(DecodeMessage(image), record);
}

// What a receiver must make of any image, computed unit by unit: texts zero-filled after their
// first NUL (or cut to capacity - 1), the list header zero.
Image Normalised(Image image) {
  // The seven texts are listed here again as plain numbers, so that the expected image does not
  // depend on a table in the codec.
  struct Text {
    std::size_t at;
    std::size_t capacity;
  };
  for (const Text text : {Text{68, 50}, Text{192, 50}, Text{292, 50}, Text{408, 50}, Text{540, 50},
                          Text{660, 100}, Text{860, 50}}) {
    // The flag starts afresh for each text. Once a NUL sets it, it stays set, so every later unit
    // of that field becomes zero.
    bool ended = false;
    for (std::size_t i = 0; i < text.capacity; ++i) {
      const std::size_t at = text.at + 2 * i;
      // The step is a whole unit, so both bytes must be zero at an even distance from the start of
      // the field. The bytes 41 00 00 41 do not end a text.
      if (image[at] == 0 && image[at + 1] == 0) ended = true;
      // The last unit is cleared even when no NUL was found, which is the cut to 49 or 99 units.
      if (ended || i == text.capacity - 1) image[at] = image[at + 1] = 0;
    }
  }
  std::fill_n(image.begin() + kPointListHeader, 20, 0);
  return image;
}

TEST(Codec, RandomImagesDecodeToTheirNormalisedForm) {
  // The fixed seed makes a failing round come up again when the test is repeated.
  std::mt19937 random(20240611);
  // Any byte: a unit with one zero byte (0x4E00) is not a NUL.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Image image;
    for (std::uint8_t& b : image)
      b = static_cast<std::uint8_t>(byte(random));
    // In each text one NUL at a position that sweeps every unit of the field, or none; after it
    // garbage or, as a well-behaved sender leaves it, zeros.
    for (const auto& [at, capacity] :
         {std::pair{68, 50}, {192, 50}, {292, 50}, {408, 50}, {540, 50}, {660, 100}, {860, 50}}) {
      // For a field of 50 units this gives 0 to 50: a position in the field, or 50 for no placed
      // NUL. The random bytes may still contain an earlier zero unit by chance, and Normalised
      // takes that into account.
      const int nul = static_cast<int>(random() % (capacity + 1));
      const int end = random() % 2 == 0 ? nul + 1 : capacity;
      // When nul equals capacity, end can be capacity + 1. The loop then runs zero times, and the
      // limit keeps it from ever writing into the next field.
      for (int unit = nul; unit < std::min(end, capacity); ++unit)
        image[at + 2 * unit] = image[at + 2 * unit + 1] = 0;
    }
    const tagQVELCTaskCmdInfo decoded = DecodeMessage(image);
    const Image expected = Normalised(image);
    ASSERT_EQ(EncodeMessage(decoded), expected)
        << DescribeDifference(EncodeMessage(decoded), expected);
    // A raw image and its normalised form must mean the same to a receiver, so both decode to
    // equal records.
    ASSERT_EQ(DecodeMessage(expected), decoded);

    for (const codec_internal::Path& path : Paths()) {
      tagQVELCTaskCmdInfo by_path = DistinctRecord();
      path.decode(image.data(), by_path);
      ASSERT_EQ(by_path, decoded) << path.name << ", round " << round;
      // Encoding the raw record: its texts carry what followed their NUL on the wire.
      Image encoded;
      // This encodes the record that the path itself decoded, so each path is checked as a pair
      // and against the public functions. Garbage kept behind a NUL must be cleared on the way
      // out.
      path.encode(by_path, encoded.data());
      ASSERT_EQ(encoded, expected)
          << path.name << ", round " << round << ": " << DescribeDifference(encoded, expected);
    }
  }
}

// A record as a host may leave it: text arrays with garbage after their NUL or with no NUL.
TEST(Codec, RandomRecordsEncodeToTheNormalisedImageOfTheirBytes) {
  std::mt19937 random(77);
  for (int round = 0; round < 2000; ++round) {
    // Only the texts are made random. The other fields keep known values, so the reference image
    // below can be taken over for them.
    tagQVELCTaskCmdInfo record = DistinctRecord();
    const auto scribble = [&](auto& field) {
      // The field is passed by reference and keeps its array type, so its length, 50 or 100, comes
      // from the type. A pointer would have lost it.
      constexpr std::size_t n = std::extent_v<std::remove_reference_t<decltype(field)>>;
      for (char16_t& unit : field)
        unit = static_cast<char16_t>(random() % 4 == 0 ? 0 : random());
      // In about one of three cases the field is zeroed from a random unit to its end, as a clean
      // sender would leave it. Otherwise non-zero units may follow the first NUL.
      if (random() % 3 == 0) std::fill(field + random() % n, field + n, u'\0');
    };
    scribble(record.matrixPara.portInfo.szText1);
    scribble(record.matrixPara.portInfo.szText2);
    scribble(record.matrixPara.portInfo.szText3);
    scribble(record.matrixPara.pointList.szText);
    scribble(record.satRecvPara.recvInfo.szText1);
    scribble(record.satRecvPara.recvInfo.szText2);
    scribble(record.satRecvPara.extraInfo.szText);

    // The record's own bytes, field by field, as the reference lays them out.
    Image raw = EncodeMessage(DistinctRecord());
    const auto put_field = [&](std::size_t at, const auto& field) {
      // The explicit length matters: a view built from the pointer alone would stop at the first
      // NUL, and the garbage behind it would never reach the raw image.
      PutUnits(raw, at, std::u16string_view(field, std::size(field)));
    };
    put_field(68, record.matrixPara.portInfo.szText1);
    put_field(192, record.matrixPara.portInfo.szText2);
    put_field(292, record.matrixPara.portInfo.szText3);
    put_field(408, record.matrixPara.pointList.szText);
    put_field(540, record.satRecvPara.recvInfo.szText1);
    put_field(660, record.satRecvPara.recvInfo.szText2);
    put_field(860, record.satRecvPara.extraInfo.szText);
    // The raw image holds the texts just as the record has them. Normalised then cuts them unit by
    // unit, which gives a result to compare with that owes nothing to the codec's handling of
    // texts.
    const Image expected = Normalised(raw);

    ASSERT_EQ(EncodeMessage(record), expected) << round;
    for (const codec_internal::Path& path : Paths()) {
      Image encoded;
      path.encode(record, encoded.data());
      ASSERT_EQ(encoded, expected)
          << path.name << ", round " << round << ": " << DescribeDifference(encoded, expected);
    }
  }
}

}  // namespace
}  // namespace protocol_test
