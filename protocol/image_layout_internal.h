// Where each field of tagQVELCTaskCmdInfo sits in its 1060-byte image, and whether the record's
// own memory holds them in the same runs (so that a run can be copied whole).
// Internal to protocol/. Constants only.
#pragma once

#include <bit>
#include <cstddef>

#include <qvelsocketctrl/records.h>

namespace image_offset {
constexpr std::size_t kCmd = 0;
constexpr std::size_t kReserved = 4;
constexpr std::size_t kGuidDevice = 8;
constexpr std::size_t kGuidReserved = 24;
constexpr std::size_t kGuidTask = 40;
constexpr std::size_t kPheCmdType = 56;
// matrixPara (472 bytes)
constexpr std::size_t kMatrixPara = 60;
constexpr std::size_t kMatrixValue1 = 60;
constexpr std::size_t kMatrixValue2 = 64;
constexpr std::size_t kPortInfo = 68;
constexpr std::size_t kPortText1 = 68;
constexpr std::size_t kPortGuidId1 = 168;
constexpr std::size_t kPortValue1 = 184;
constexpr std::size_t kPortValue2 = 188;
constexpr std::size_t kPortText2 = 192;
constexpr std::size_t kPortText3 = 292;
constexpr std::size_t kPortGuidId2 = 392;
constexpr std::size_t kPointList = 408;
constexpr std::size_t kPointListText = 408;
constexpr std::size_t kPointListValue = 508;
constexpr std::size_t kPointListHeader = 512;
constexpr std::size_t kPointListHeaderSize = 20;
// satRecvPara (432 bytes)
constexpr std::size_t kSatRecvPara = 532;
constexpr std::size_t kSatValue1 = 532;
constexpr std::size_t kSatValue2 = 536;
constexpr std::size_t kRecvInfo = 540;
constexpr std::size_t kRecvText1 = 540;
constexpr std::size_t kRecvGuidId = 640;
constexpr std::size_t kRecvValue = 656;
constexpr std::size_t kRecvText2 = 660;
constexpr std::size_t kExtraInfo = 860;
constexpr std::size_t kExtraText = 860;
constexpr std::size_t kExtraValue = 960;
constexpr std::size_t kGuidReservedList = 964;
constexpr std::size_t kGuidSize = 16;
constexpr std::size_t kGuidReservedListSize = 6 * kGuidSize;
}  // namespace image_offset

static_assert(image_offset::kSatRecvPara - image_offset::kMatrixPara == kMatrixParaImageSize);
static_assert(image_offset::kGuidReservedList - image_offset::kSatRecvPara ==
              kSatRecvParaImageSize);
static_assert(image_offset::kGuidReservedList + image_offset::kGuidReservedListSize ==
              kMessageSize);
static_assert(image_offset::kPointListHeader + image_offset::kPointListHeaderSize ==
              image_offset::kSatRecvPara);

// True when the record's memory holds the image's fields in the same runs, byte for byte: a
// little-endian host with the usual alignment of 4 for GUID and int32. Between the runs lie the
// record's padding and the point list, so each run is copied on its own: the head (nCmd ..
// nPheCmdType), the matrix values, portInfo's GUID and values, pointList's value, satRecvPara's
// values, recvInfo's GUID and value, extraInfo's value and guidReservedList.
constexpr bool RecordRunsMatchTheImage() {
  namespace at = image_offset;
  using Message = tagQVELCTaskCmdInfo;
  using Matrix = tagMatrixSendAndREVPara;
  using Port = tagMatrixPortInfo;
  using SatRecv = tagSatRecvSendAndRevPara;
  using Recv = tagSatRecvInfo;
  return std::endian::native == std::endian::little && sizeof(GUID) == at::kGuidSize &&
         offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8 &&
         offsetof(Message, nCmd) == at::kCmd && offsetof(Message, nReserved) == at::kReserved &&
         offsetof(Message, guidDevice) == at::kGuidDevice &&
         offsetof(Message, guidReserved) == at::kGuidReserved &&
         offsetof(Message, guidTask) == at::kGuidTask &&
         offsetof(Message, nPheCmdType) == at::kPheCmdType &&
         offsetof(Matrix, nMatrixValue1) == 0 &&
         offsetof(Matrix, nMatrixValue2) == at::kMatrixValue2 - at::kMatrixPara &&
         offsetof(Matrix, portInfo) == at::kPortInfo - at::kMatrixPara &&
         offsetof(Port, guidId1) == at::kPortGuidId1 - at::kPortInfo &&
         offsetof(Port, nValue1) == at::kPortValue1 - at::kPortInfo &&
         offsetof(Port, nValue2) == at::kPortValue2 - at::kPortInfo &&
         offsetof(Port, szText2) == at::kPortText2 - at::kPortInfo &&
         offsetof(Port, szText3) == at::kPortText3 - at::kPortInfo &&
         offsetof(Port, guidId2) == at::kPortGuidId2 - at::kPortInfo &&
         sizeof(Port) == at::kPointList - at::kPortInfo &&
         offsetof(tagMatrixPointList, nValue) == at::kPointListValue - at::kPointList &&
         offsetof(SatRecv, nSatValue2) == at::kSatValue2 - at::kSatRecvPara &&
         offsetof(SatRecv, recvInfo) == at::kRecvInfo - at::kSatRecvPara &&
         offsetof(SatRecv, extraInfo) == at::kExtraInfo - at::kSatRecvPara &&
         sizeof(SatRecv) == kSatRecvParaImageSize &&
         offsetof(Recv, guidId) == at::kRecvGuidId - at::kRecvInfo &&
         offsetof(Recv, nValue) == at::kRecvValue - at::kRecvInfo &&
         offsetof(Recv, szText2) == at::kRecvText2 - at::kRecvInfo &&
         offsetof(tagSatRecvExtra, nValue) == at::kExtraValue - at::kExtraInfo &&
         sizeof(tagSatRecvExtra) == at::kGuidReservedList - at::kExtraInfo;
}
