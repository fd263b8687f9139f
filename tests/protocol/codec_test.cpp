// The 1060-byte wire image: offsets, text terminators and cuts, the list header, round trips.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "test_records.h"

namespace protocol_test {
namespace {

// Offsets written out by hand from the layout, independent of the codec's own table.
constexpr std::size_t kPortText1 = 68;
constexpr std::size_t kPortGuidId1 = 168;
constexpr std::size_t kPointListHeader = 512;

std::string DescribeDifference(const Image& actual, const Image& expected) {
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return "first difference at byte " + std::to_string(i) + ": " + std::to_string(actual[i]) +
             " instead of " + std::to_string(expected[i]);
    }
  }
  return "images equal";
}

struct EncodeCase {
  const char* name;
  std::function<tagQVELCTaskCmdInfo()> record;
  std::function<Image()> expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesTheExpectedImage) {
  const Image image = EncodeMessage(GetParam().record());
  const Image expected = GetParam().expected();
  EXPECT_EQ(image, expected) << DescribeDifference(image, expected);

  // The array-reference form writes the same bytes over whatever the buffer held.
  std::uint8_t buffer[kMessageSize];
  std::memset(buffer, 0xA5, sizeof buffer);
  EncodeMessage(GetParam().record(), buffer);
  EXPECT_EQ(0, std::memcmp(buffer, expected.data(), kMessageSize));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    testing::Values(EncodeCase{"DefaultRecord", [] { return tagQVELCTaskCmdInfo{}; }, DefaultImage},
                    EncodeCase{"FortyNineCharactersTravelWhole",
                               [] {
                                 tagQVELCTaskCmdInfo m;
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
                                 m.matrixPara.pointList.arrPoints.assign(
                                     3, tagMatrixPoint{DistinctGuid(1), DistinctGuid(2),
                                                       DistinctGuid(3)});
                                 return m;
                               },
                               DefaultImage}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  std::function<Image()> image;
  std::function<tagQVELCTaskCmdInfo()> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsTheExpectedRecord) {
  const Image image = GetParam().image();
  EXPECT_EQ(DecodeMessage(image), GetParam().expected());

  // Decoding into a used record overwrites every field and empties its list.
  tagQVELCTaskCmdInfo reused = DistinctRecord();
  reused.matrixPara.pointList.arrPoints.resize(2);
  DecodeMessageInto(image.data(), reused);
  EXPECT_EQ(reused, GetParam().expected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(DecodeCase{"DefaultImage", DefaultImage, [] { return tagQVELCTaskCmdInfo{}; }},
                    DecodeCase{"FiftyUnitsWithoutNulChangeNoOtherField",
                               [] {
                                 Image image = DefaultImage();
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
                                 for (std::size_t i = 0; i < 20; ++i)
                                   image[kPointListHeader + i] = 0xEE;
                                 return image;
                               },
                               [] { return tagQVELCTaskCmdInfo{}; }},
                    DecodeCase{"TextIsTakenUpToItsFirstNul",
                               [] {
                                 Image image = DefaultImage();
                                 PutUnits(image, 860, u"ab");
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

TEST(Codec, EncodeClearsAListHeaderThatArrivedNonZero) {
  Image image = DefaultImage();
  for (std::size_t i = 0; i < 20; ++i)
    image[kPointListHeader + i] = 0x5A;
  EXPECT_EQ(EncodeMessage(DecodeMessage(image)), DefaultImage());
}

TEST(Codec, EveryFieldSitsAtItsOffsetAndTravelsBack) {
  const tagQVELCTaskCmdInfo record = DistinctRecord();
  const Image image = EncodeMessage(record);

  const auto int_at = [&](std::size_t at) {
    return static_cast<std::int32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                                     static_cast<std::uint32_t>(image[at + 3]) << 24);
  };
  const auto guid_at = [&](std::size_t at) { return GuidFromBytes(image.data() + at); };
  EXPECT_EQ(int_at(0), 0x11223344);
  EXPECT_EQ(int_at(4), -0x55667788);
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
  EXPECT_EQ(int_at(188), 0x31323334);
  EXPECT_EQ(guid_at(392), DistinctGuid(5));
  EXPECT_EQ(image[408], 'T');
  EXPECT_EQ(int_at(508), 0x41424344);
  EXPECT_EQ(int_at(532), 0x51525354);
  EXPECT_EQ(image[540], 's');
  EXPECT_EQ(guid_at(640), DistinctGuid(6));
  EXPECT_EQ(int_at(656), 0x71727374);
  EXPECT_EQ(image[660 + 2 * 98], 'q');  // the 99th character of szText2
  EXPECT_EQ(image[660 + 2 * 99], 0);
  EXPECT_EQ(image[860], 'e');
  EXPECT_EQ(int_at(960), -0x7F000001);
  EXPECT_EQ(guid_at(964), DistinctGuid(7));
  EXPECT_EQ(guid_at(1044), DistinctGuid(12));

  EXPECT_EQ(DecodeMessage(image), record);
}

// What a receiver must make of any image, computed unit by unit: texts zero-filled after their
// first NUL (or cut to capacity - 1), the list header zero.
Image Normalised(Image image) {
  struct Text {
    std::size_t at;
    std::size_t capacity;
  };
  for (const Text text : {Text{68, 50}, Text{192, 50}, Text{292, 50}, Text{408, 50}, Text{540, 50},
                          Text{660, 100}, Text{860, 50}}) {
    bool ended = false;
    for (std::size_t i = 0; i < text.capacity; ++i) {
      const std::size_t at = text.at + 2 * i;
      if (image[at] == 0 && image[at + 1] == 0) ended = true;
      if (ended || i == text.capacity - 1) image[at] = image[at + 1] = 0;
    }
  }
  std::fill_n(image.begin() + kPointListHeader, 20, 0);
  return image;
}

TEST(Codec, RandomImagesDecodeToTheirNormalisedForm) {
  std::mt19937 random(20240611);
  // Any byte: a unit with one zero byte (0x4E00) is not a NUL.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Image image;
    for (std::uint8_t& b : image)
      b = static_cast<std::uint8_t>(byte(random));
    // One NUL in each text at a position that sweeps every unit of the field, or none.
    for (const auto& [at, capacity] :
         {std::pair{68, 50}, {192, 50}, {292, 50}, {408, 50}, {540, 50}, {660, 100}, {860, 50}}) {
      const int nul = static_cast<int>(random() % (capacity + 1));
      if (nul < capacity) image[at + 2 * nul] = image[at + 2 * nul + 1] = 0;
    }
    const tagQVELCTaskCmdInfo decoded = DecodeMessage(image);
    const Image expected = Normalised(image);
    ASSERT_EQ(EncodeMessage(decoded), expected)
        << DescribeDifference(EncodeMessage(decoded), expected);
    ASSERT_EQ(DecodeMessage(expected), decoded);
  }
}

}  // namespace
}  // namespace protocol_test
