// qvhub's record JSON: every field written, a written record read back unchanged, missing fields
// defaulted, and every kind of bad input refused with the field named.
#include <gtest/gtest.h>

#include <qvelsocketctrl/text_field.h>
#include "apps/qvhub/common/record_json.h"
#include "tests/server/server_rig.h"

namespace {

using nlohmann::json;

TEST(QvhubRecordJson, AWrittenRecordHasEveryFieldAndReadsBackUnchanged) {
  tagQVELCTaskCmdInfo record =
      servertest::FullRecord(9, qvtest::GuidOf("ABCDEF01-2345-6789-abcd-ef0123456789"));
  std::fill(std::begin(record.satRecvPara.extraInfo.szText),
            std::end(record.satRecvPara.extraInfo.szText), u'\0');
  record.satRecvPara.extraInfo.szText[0] = 0xD800;  // a lone surrogate
  record.satRecvPara.extraInfo.szText[1] = u'x';
  const json written = json::parse(RecordToJson(record).dump());

  EXPECT_EQ(written.at("guidDevice"), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(written.at("satRecvPara").at("extraInfo").at("szText"), "\xEF\xBF\xBDx");
  const std::vector<std::string> keys = {"nCmd",         "nReserved",   "guidDevice",
                                         "guidReserved", "guidTask",    "nPheCmdType",
                                         "matrixPara",   "satRecvPara", "guidReservedList"};
  EXPECT_EQ(written.size(), keys.size());
  for (const std::string& key : keys)
    EXPECT_TRUE(written.contains(key)) << key;
  EXPECT_EQ(written.at("matrixPara").at("portInfo").size(), 7u);
  EXPECT_EQ(written.at("satRecvPara").at("recvInfo").size(), 4u);

  tagQVELCTaskCmdInfo read;
  std::string error;
  ASSERT_TRUE(RecordFromJson(written, &read, &error)) << error;
  tagQVELCTaskCmdInfo expected = record;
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
  EXPECT_EQ(read.nReserved, -1);
}

struct BadInput {
  const char* text;
  const char* field;  // named at the start of the error
};

class QvhubRecordJsonRefuses : public testing::TestWithParam<BadInput> {};

TEST_P(QvhubRecordJsonRefuses, BadInputNamingTheField) {
  tagQVELCTaskCmdInfo read;
  std::string error;
  EXPECT_FALSE(RecordFromJson(json::parse(GetParam().text), &read, &error));
  EXPECT_EQ(error.rfind(GetParam().field, 0), 0u) << error;
}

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
  EXPECT_FALSE(SatRecvParaFromJson(json{{"nMatrixValue1", 1}}, &sat, &error));
  EXPECT_EQ(error, "nMatrixValue1: unknown key");
  EXPECT_EQ(json::parse(MatrixParaToJson(matrix).dump()).at("pointList").at("szText"), fortyNine);
}

}  // namespace
