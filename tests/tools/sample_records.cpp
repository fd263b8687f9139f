#include "tests/tools/sample_records.h"

#include <gtest/gtest.h>

#include <climits>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/text_field.h>
#include "tests/support/hub_test_support.h"

namespace toolstest {

using qvtest::GuidOf;

GUID StudioIdentity() {
  return GuidOf("c0c0c0c0-1234-4321-abcd-0123456789ab");
}

void SetField(char16_t* field, std::size_t capacity, const std::string& utf8) {
  // With cut off, a text that is too long is reported instead of shortened. EXPECT does not end
  // the test, so the rest of the record is still filled.
  EXPECT_TRUE(text_field_internal::Set(field, capacity, utf8, /*cut=*/false)) << utf8;
}

// Leaves nPheCmdType and extraInfo.szText unset; both capture tests put a text of their own into
// the latter for their replies.
tagQVELCTaskCmdInfo FullTaskCommand(int nCmd) {
  tagQVELCTaskCmdInfo r;
  r.nCmd = nCmd;
  r.nReserved = INT_MAX;
  r.guidDevice = StudioIdentity();
  r.guidReserved = GuidOf("89abcdef-0123-4567-89ab-cdef01234567");
  r.guidTask = GuidOf("fedcba98-7654-3210-fedc-ba9876543210");
  r.matrixPara.nMatrixValue1 = -3;
  r.matrixPara.nMatrixValue2 = INT_MIN;
  SetField(r.matrixPara.portInfo.szText1, "Gerät 🎛 Studio 7");
  r.matrixPara.portInfo.guidId1 = GuidOf("01020304-0506-0708-090a-0b0c0d0e0f10");
  r.matrixPara.portInfo.nValue1 = 11;
  r.matrixPara.portInfo.nValue2 = -12;
  // The clef takes two units, and 2 + 47 = 49. It has to stay at the front: the written capture
  // test splits the record inside this pair.
  SetField(r.matrixPara.portInfo.szText2, "𝄞" + std::string(47, 'a'));  // 49 units: full
  SetField(r.matrixPara.portInfo.szText3, "三");
  r.matrixPara.portInfo.guidId2 = GuidOf("ffeeddcc-bbaa-9988-7766-554433221100");
  SetField(r.matrixPara.pointList.szText, "points; and more");
  r.matrixPara.pointList.nValue = 13;
  r.satRecvPara.nSatValue1 = 21;
  r.satRecvPara.nSatValue2 = 22;
  SetField(r.satRecvPara.recvInfo.szText1, "receiver ✓");
  r.satRecvPara.recvInfo.guidId = GuidOf("44444444-5555-6666-7777-888888888888");
  r.satRecvPara.recvInfo.nValue = 23;
  // Each of the 49 faces takes two units, which makes 98, and the exclamation mark is the 99th.
  std::string faces;
  for (int i = 0; i < 49; ++i)
    faces += "😀";
  SetField(r.satRecvPara.recvInfo.szText2, faces + "!");  // 99 units: full
  r.satRecvPara.extraInfo.nValue = 24;
  // The index ends the first and the last group, so a swapped order shows: entry 3 is
  // a0000003-1111-2222-3333-444455556663. It must stay a single digit for the GUID to keep its
  // length.
  for (int i = 0; i < 6; ++i) {
    const std::string digit = std::to_string(i);
    r.guidReservedList[i] =
        GuidOf(("a000000" + digit + "-1111-2222-3333-44445555666" + digit).c_str());
  }
  return r;
}

// The kind of command is in nPheCmdType; nCmd and guidDevice are not set, and the info column is
// expected to show no device.
tagQVELCTaskCmdInfo MatrixCommand() {
  tagQVELCTaskCmdInfo r;
  r.nPheCmdType = PHE_CMD_MATRIX;
  r.matrixPara.nMatrixValue1 = 4;
  r.matrixPara.nMatrixValue2 = 8;
  SetField(r.matrixPara.portInfo.szText1, "input 4");
  r.matrixPara.portInfo.guidId1 = GuidOf("10000000-2000-3000-4000-500000000000");
  r.matrixPara.portInfo.nValue1 = 4;
  SetField(r.matrixPara.portInfo.szText2, "output 8");
  SetField(r.matrixPara.portInfo.szText3, "Ausgang Ä");
  r.matrixPara.pointList.nValue = 2;
  return r;
}

// Covers a negative value and a text with three surrogate pairs in the receiver's part of the
// record.
tagQVELCTaskCmdInfo SatRecvCommand() {
  tagQVELCTaskCmdInfo r;
  r.nPheCmdType = PHE_CMD_SAT_RECV;
  r.satRecvPara.nSatValue1 = 11750;
  r.satRecvPara.nSatValue2 = 27500;
  SetField(r.satRecvPara.recvInfo.szText1, "Ku band");
  r.satRecvPara.recvInfo.guidId = GuidOf("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  r.satRecvPara.recvInfo.nValue = -1;
  SetField(r.satRecvPara.recvInfo.szText2, "polarisation horizontal, 𝕊𝕒𝕥");
  SetField(r.satRecvPara.extraInfo.szText, "extra");
  r.satRecvPara.extraInfo.nValue = 5;
  return r;
}

}  // namespace toolstest
