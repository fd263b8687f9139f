// qvhub's record JSON: every field written, a written record read back unchanged, missing fields
// defaulted, and every kind of bad input refused with the field named.
#include <gtest/gtest.h>

#include <qvelsocketctrl/text_field.h>
#include <random>

#include <qvelsocketctrl/codec.h>

#include "apps/qvhub/common/record_json.h"
#include "tests/server/server_rig.h"

namespace {

using nlohmann::json;

TEST(QvhubRecordJson, AWrittenRecordHasEveryFieldAndReadsBackUnchanged) {
  tagQVELCTaskCmdInfo record =
      servertest::FullRecord(9, qvtest::GuidOf("ABCDEF01-2345-6789-abcd-ef0123456789"));
  // Clearing the whole array first leaves only the two units set below, followed by zeros, so the
  // comparison at the end does not depend on text FullRecord may have left behind them.
  std::fill(std::begin(record.satRecvPara.extraInfo.szText),
            std::end(record.satRecvPara.extraInfo.szText), u'\0');
  record.satRecvPara.extraInfo.szText[0] = 0xD800;  // a lone surrogate
  record.satRecvPara.extraInfo.szText[1] = u'x';
  // dump() throws on a string that is not valid UTF-8, so the lone surrogate must already be
  // replaced when RecordToJson returns.
  const json written = json::parse(RecordToJson(record).dump());

  EXPECT_EQ(written.at("guidDevice"), "abcdef01-2345-6789-abcd-ef0123456789");
  // These three bytes are U+FFFD in UTF-8: the unpaired unit becomes one replacement character and
  // the x behind it is kept.
  EXPECT_EQ(written.at("satRecvPara").at("extraInfo").at("szText"), "\xEF\xBF\xBDx");
  const std::vector<std::string> keys = {"nCmd",         "nReserved",   "guidDevice",
                                         "guidReserved", "guidTask",    "nPheCmdType",
                                         "matrixPara",   "satRecvPara", "guidReservedList"};
  // An equal count, together with the check of each key below, means that no other key is written.
  EXPECT_EQ(written.size(), keys.size());
  for (const std::string& key : keys)
    EXPECT_TRUE(written.contains(key)) << key;
  EXPECT_EQ(written.at("matrixPara").at("portInfo").size(), 7u);
  EXPECT_EQ(written.at("satRecvPara").at("recvInfo").size(), 4u);

  tagQVELCTaskCmdInfo read;
  std::string error;
  ASSERT_TRUE(RecordFromJson(written, &read, &error)) << error;
  tagQVELCTaskCmdInfo expected = record;
  // The replacement is the one difference allowed after the round trip, because D800 cannot be
  // recovered from the JSON text.
  expected.satRecvPara.extraInfo.szText[0] = 0xFFFD;
  EXPECT_EQ(read, expected);
}

TEST(QvhubRecordJson, MissingFieldsTakeTheirDefaults) {
  tagQVELCTaskCmdInfo read;
  std::string error;
  ASSERT_TRUE(RecordFromJson(json::parse(R"({"nCmd": 7, "matrixPara": {"nMatrixValue2": 4}})"),
                             &read, &error));
  tagQVELCTaskCmdInfo expected;
  expected.nCmd = 7;
  expected.matrixPara.nMatrixValue2 = 4;
  EXPECT_EQ(read, expected);
  // Stated as a number, since the comparison above would still pass if the struct's own default
  // changed.
  EXPECT_EQ(read.nReserved, -1);
}

struct BadInput {
  const char* text;
  const char* field;  // named at the start of the error
};

class QvhubRecordJsonRefuses : public testing::TestWithParam<BadInput> {};

// rfind with position 0 finds only a match at the very start, so the error must begin with the
// path, such as matrixPara.portInfo.what.
TEST_P(QvhubRecordJsonRefuses, BadInputNamingTheField) {
  tagQVELCTaskCmdInfo read;
  std::string error;
  EXPECT_FALSE(RecordFromJson(json::parse(GetParam().text), &read, &error));
  EXPECT_EQ(error.rfind(GetParam().field, 0), 0u) << error;
}

// 2147483648 and -2147483649 lie one outside the 32-bit int range on either side. The szText1
// value has 50 characters, one more than the text accepted in the test below. The list of six
// numbers has the right count, so its error names element 0 instead of the list.
INSTANTIATE_TEST_SUITE_P(
    Apps, QvhubRecordJsonRefuses,
    testing::Values(
        BadInput{R"([1])", "the JSON value"}, BadInput{R"({"nCmd": "1"})", "nCmd"},
        BadInput{R"({"nCmd": 2.5})", "nCmd"}, BadInput{R"({"nCmd": true})", "nCmd"},
        BadInput{R"({"nCmd": 2147483648})", "nCmd"},
        BadInput{R"({"nReserved": -2147483649})", "nReserved"},
        BadInput{R"({"extra": 1})", "extra"},
        BadInput{R"({"matrixPara": {"portInfo": {"what": 0}}})", "matrixPara.portInfo.what"},
        BadInput{R"({"matrixPara": []})", "matrixPara"},
        BadInput{R"({"guidTask": "0000"})", "guidTask"},
        BadInput{R"({"guidReservedList": []})", "guidReservedList"},
        BadInput{R"({"guidReservedList": [1,2,3,4,5,6]})", "guidReservedList[0]"},
        BadInput{
            R"({"satRecvPara": {"recvInfo": {"szText1": "0123456789012345678901234567890123456789012345678X"}}})",
            "satRecvPara.recvInfo.szText1"},
        BadInput{R"({"satRecvPara": {"extraInfo": {"szText": "a\u0000b"}}})",
                 "satRecvPara.extraInfo.szText"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(QvhubRecordJson, ATextOfExactlyItsLimitFitsAndTheParasReadAlone) {
  tagMatrixSendAndREVPara matrix;
  std::string error;
  const std::string fortyNine(49, 'z');
  ASSERT_TRUE(MatrixParaFromJson(json{{"pointList", {{"szText", fortyNine}}}}, &matrix, &error))
      << error;
  EXPECT_EQ(GetText(matrix.pointList.szText), fortyNine);
  tagSatRecvSendAndRevPara sat;
  ASSERT_TRUE(SatRecvParaFromJson(json{{"nSatValue1", -3}}, &sat, &error)) << error;
  EXPECT_EQ(sat.nSatValue1, -3);
  EXPECT_EQ(json::parse(SatRecvParaToJson(sat).dump()).at("nSatValue1"), -3);
  // nMatrixValue1 is not a key of this paragraph. The error has no satRecvPara prefix because
  // paths start at the object passed in.
  EXPECT_FALSE(SatRecvParaFromJson(json{{"nMatrixValue1", 1}}, &sat, &error));
  EXPECT_EQ(error, "nMatrixValue1: unknown key");
  EXPECT_EQ(json::parse(MatrixParaToJson(matrix).dump()).at("pointList").at("szText"), fortyNine);
}

// What a station host prints per record must be the bytes of the JSON tree's dump.
std::string TreeBytes(const tagQVELCTaskCmdInfo& record) {
  return RecordToJson(record).dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
}

std::string DirectBytes(const tagQVELCTaskCmdInfo& record) {
  std::string out = "before:";
  AppendRecordJson(&out, record);
  EXPECT_EQ(out.rfind("before:", 0), 0u);  // appended, nothing before it touched
  return out.substr(7);
}

template <std::size_t N>
void FillUnits(char16_t (&field)[N], std::u16string_view units) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(units.begin(), std::min(units.size(), N), field);
}

TEST(QvhubRecordJson, WrittenStraightItIsTheTreesBytes) {
  std::vector<tagQVELCTaskCmdInfo> records;
  records.emplace_back();
  records.push_back(
      servertest::FullRecord(9, qvtest::GuidOf("ABCDEF01-2345-6789-abcd-ef0123456789")));
  {
    tagQVELCTaskCmdInfo r;  // every character JSON escapes, and those it leaves
    std::u16string controls;
    for (char16_t c = 1; c < 0x20; ++c)
      controls.push_back(c);
    FillUnits(r.matrixPara.portInfo.szText1, controls);
    FillUnits(r.matrixPara.portInfo.szText2, u"\"quoted\" back\\slash /slash \x7f del");
    FillUnits(r.matrixPara.pointList.szText, u"\u00e9\u4e09\U0001F600 \uFFFD\uFFFF");
    r.nCmd = std::numeric_limits<std::int32_t>::min();
    r.nReserved = std::numeric_limits<std::int32_t>::max();
    r.guidTask = qvtest::GuidOf("ffffffff-ffff-ffff-ffff-ffffffffffff");
    records.push_back(r);
  }
  {
    tagQVELCTaskCmdInfo r;  // broken UTF-16 and fields without their terminator
    const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
    const char16_t loneLow[] = {0xDC00, u'x', 0};
    FillUnits(r.satRecvPara.recvInfo.szText1, loneHigh);
    FillUnits(r.satRecvPara.recvInfo.szText2, loneLow);
    std::u16string full(std::size(r.satRecvPara.extraInfo.szText), u'w');
    full[full.size() - 2] = 0xD83D;  // a pair cut by the field's limit
    full[full.size() - 1] = 0xDE00;
    FillUnits(r.satRecvPara.extraInfo.szText, full);
    FillUnits(r.matrixPara.portInfo.szText3,
              std::u16string(std::size(r.matrixPara.portInfo.szText3), u'q'));
    records.push_back(r);
  }
  std::mt19937 random(20);  // any bytes at all, as a station may send them
  std::vector<std::uint8_t> image(kMessageSize);
  for (int i = 0; i < 300; ++i) {
    for (std::uint8_t& byte : image)
      byte = static_cast<std::uint8_t>(random());
    if (i % 2 == 0) {
      for (std::size_t at = 0; at < image.size(); ++at)
        if (random() % 3 != 0) image[at] &= 0x7f;  // more ASCII, controls among it
    }
    tagQVELCTaskCmdInfo r;
    DecodeMessageInto(image.data(), r);
    records.push_back(r);
  }
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(DirectBytes(records[i]), TreeBytes(records[i])) << "record " << i;
}

}  // namespace
