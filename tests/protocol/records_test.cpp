// Record defaults and copy rules, and the device-command messages built from defaults.
#include <qvelsocketctrl/records.h>

#include <gtest/gtest.h>

#include <memory>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include "test_records.h"

namespace protocol_test {
namespace {

TEST(Records, DefaultMessageHasTheDocumentedValues) {
  const tagQVELCTaskCmdInfo m;
  EXPECT_EQ(m.nCmd, 0);
  EXPECT_EQ(m.nReserved, -1);
  EXPECT_EQ(m.nPheCmdType, PHE_CMD_NONE);
  EXPECT_TRUE(qv::IsNullGuid(m.guidDevice));
  EXPECT_TRUE(qv::IsNullGuid(m.guidReserved));
  EXPECT_TRUE(qv::IsNullGuid(m.guidTask));
  for (const GUID& guid : m.guidReservedList)
    EXPECT_TRUE(qv::IsNullGuid(guid));
  EXPECT_EQ(GetText(m.matrixPara.portInfo.szText1), "");
  EXPECT_EQ(GetText(m.matrixPara.pointList.szText), "");
  EXPECT_EQ(GetText(m.satRecvPara.recvInfo.szText2), "");
  EXPECT_TRUE(m.matrixPara.pointList.arrPoints.empty());
  EXPECT_EQ(m.matrixPara, tagMatrixSendAndREVPara{});
  EXPECT_EQ(m.satRecvPara, tagSatRecvSendAndRevPara{});
  // Every integer, GUID and code unit: the image of a default is zeros but for nReserved.
  EXPECT_EQ(EncodeMessage(m), DefaultImage());
}

TEST(Records, EachCopyOwnsItsPoints) {
  tagMatrixSendAndREVPara source;
  for (std::uint8_t i = 0; i < 3; ++i) {
    source.pointList.arrPoints.push_back(
        tagMatrixPoint{DistinctGuid(i), DistinctGuid(i + 3), DistinctGuid(i + 6)});
  }
  const auto original_points = source.pointList.arrPoints;

  auto copy = std::make_unique<tagMatrixSendAndREVPara>(source);
  EXPECT_EQ(copy->pointList.arrPoints, original_points);

  source.pointList.arrPoints[0].guidId1 = DistinctGuid(9);
  source.pointList.arrPoints.pop_back();
  EXPECT_EQ(copy->pointList.arrPoints, original_points);  // changing the source

  tagMatrixSendAndREVPara second = *copy;
  copy.reset();
  EXPECT_EQ(second.pointList.arrPoints, original_points);  // destroying the source
}

TEST(Records, AssigningAnEmptyListEmptiesTheTarget) {
  tagQVELCTaskCmdInfo target;
  target.matrixPara.pointList.arrPoints.resize(4);
  const tagQVELCTaskCmdInfo empty;
  target = empty;
  EXPECT_TRUE(target.matrixPara.pointList.arrPoints.empty());
}

TEST(Records, LongestTextsAreCopiedWhole) {
  tagMatrixPortInfo port;
  ASSERT_TRUE(SetText(port.szText1, std::string(49, 'a')));
  tagSatRecvInfo recv;
  ASSERT_TRUE(SetText(recv.szText2, std::string(99, 'b')));

  const tagMatrixPortInfo port_copy = port;
  tagSatRecvInfo recv_copy;
  recv_copy = recv;
  EXPECT_EQ(GetText(port_copy.szText1), std::string(49, 'a'));
  EXPECT_EQ(port_copy.szText1[49], u'\0');
  EXPECT_EQ(GetText(recv_copy.szText2), std::string(99, 'b'));
  EXPECT_EQ(recv_copy.szText2[99], u'\0');
}

// A device command is a default message with only the peripheral kind set and the parameter
// record in place; with a default parameter it differs from a default message in that alone.
TEST(Records, DeviceCommandsOfDefaultParametersDifferOnlyInTheirKind) {
  struct Case {
    std::int32_t kind;
    tagQVELCTaskCmdInfo message;
  };
  tagQVELCTaskCmdInfo matrix;
  matrix.nPheCmdType = PHE_CMD_MATRIX;
  matrix.matrixPara = tagMatrixSendAndREVPara{};
  tagQVELCTaskCmdInfo sat;
  sat.nPheCmdType = PHE_CMD_SAT_RECV;
  sat.satRecvPara = tagSatRecvSendAndRevPara{};

  for (const Case& c : {Case{PHE_CMD_MATRIX, matrix}, Case{PHE_CMD_SAT_RECV, sat}}) {
    Image expected = DefaultImage();
    PutInt(expected, 56, c.kind);
    EXPECT_EQ(EncodeMessage(c.message), expected) << c.kind;
    tagQVELCTaskCmdInfo back_to_default = c.message;
    back_to_default.nPheCmdType = PHE_CMD_NONE;
    EXPECT_EQ(back_to_default, tagQVELCTaskCmdInfo{}) << c.kind;
  }
}

}  // namespace
}  // namespace protocol_test
