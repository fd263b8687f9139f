/*
 * Turns a message record into its little-endian wire image and back, one field at a time at the
 * offsets of image_offset, so the record's own padding never reaches the image. The two entry
 * points mirror each other: each Put helper has a Get counterpart with the same offset, and a
 * field changed in one direction must change in the other. The fields and the zeroed list header
 * together cover all kMessageSize bytes without a gap, so the output buffer needs no clearing
 * beforehand. No state is kept between calls.
 */
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "protocol/codec_paths_internal.h"
#include "protocol/image_layout_internal.h"
#include "protocol/wire_text_internal.h"

// The image is the little-endian form of the fields. On a little-endian host integers, GUIDs
// (Data1..Data3 are little-endian in the Windows layout) and UTF-16LE code units are copied as
// they sit in memory; a big-endian host builds each value from its bytes instead.
constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;
// The little-endian branches copy a GUID as one 16-byte block, which is right only if its members
// have no padding between them.
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8, "GUID must be the 16-byte image");
static_assert(sizeof(char16_t) == 2);

namespace codec_internal {
namespace {

namespace offset = image_offset;

// The array's length is deduced, so a field of 50 units fills 100 bytes of the image and one of
// 100 units fills 200. Units after the first NUL go out as zeros, and the last unit is zero even
// if the array holds no NUL.
template <std::size_t n>
void PutText(std::uint8_t* out, std::size_t at, const char16_t (&field)[n]) {
  wire_text_internal::CopyTextField<n>(out + at, reinterpret_cast<const std::uint8_t*>(field));
}
template <std::size_t n>
void GetText(const std::uint8_t* in, std::size_t at, char16_t (&field)[n]) {
  wire_text_internal::CopyTextField<n>(reinterpret_cast<std::uint8_t*>(field), in + at);
}

// Takes unsigned types only, so the shifts never meet a sign bit. Image offsets need not suit the
// value's alignment, hence memcpy rather than a cast pointer.
template <typename Unsigned>
void PutLittleEndian(std::uint8_t* out, Unsigned value) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(out, &value, sizeof value);
  } else {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof value; ++i)
      out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
template <typename Unsigned>
Unsigned GetLittleEndian(const std::uint8_t* in) {
  Unsigned value = 0;
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(&value, in, sizeof value);
  } else {
    // Each byte is widened to the result type before its shift, so a top byte of 0x80 or more
    // cannot overflow a signed int at a shift of 24.
    for (std::size_t i = 0; i < sizeof value; ++i)
      value = static_cast<Unsigned>(value | static_cast<Unsigned>(in[i]) << (8 * i));
  }
  return value;
}

// Negative values travel as two's complement: the default nReserved of -1 becomes four FF bytes,
// and GetInt turns them back into -1.
void PutInt(std::uint8_t* out, std::size_t at, std::int32_t value) {
  PutLittleEndian(out + at, static_cast<std::uint32_t>(value));
}
std::int32_t GetInt(const std::uint8_t* in, std::size_t at) {
  return static_cast<std::int32_t>(GetLittleEndian<std::uint32_t>(in + at));
}
void PutGuid(std::uint8_t* out, std::size_t at, const GUID& guid) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(out + at, &guid, 16);
  } else {
    // Only the three integer members depend on byte order; Data4 is a plain byte array and is
    // copied in its own order on any host.
    PutLittleEndian(out + at, guid.Data1);
    PutLittleEndian(out + at + 4, guid.Data2);
    PutLittleEndian(out + at + 6, guid.Data3);
    std::memcpy(out + at + 8, guid.Data4, 8);
  }
}
void GetGuid(const std::uint8_t* in, std::size_t at, GUID& guid) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(&guid, in + at, 16);
  } else {
    guid.Data1 = GetLittleEndian<std::uint32_t>(in + at);
    guid.Data2 = GetLittleEndian<std::uint16_t>(in + at + 4);
    guid.Data3 = GetLittleEndian<std::uint16_t>(in + at + 6);
    std::memcpy(guid.Data4, in + at + 8, 8);
  }
}

}  // namespace

void EncodeFieldwise(const tagQVELCTaskCmdInfo& message, std::uint8_t* o) {
  PutInt(o, offset::kCmd, message.nCmd);
  PutInt(o, offset::kReserved, message.nReserved);
  PutGuid(o, offset::kGuidDevice, message.guidDevice);
  PutGuid(o, offset::kGuidReserved, message.guidReserved);
  PutGuid(o, offset::kGuidTask, message.guidTask);
  PutInt(o, offset::kPheCmdType, message.nPheCmdType);

  const tagMatrixSendAndREVPara& matrix = message.matrixPara;
  PutInt(o, offset::kMatrixValue1, matrix.nMatrixValue1);
  PutInt(o, offset::kMatrixValue2, matrix.nMatrixValue2);
  PutText(o, offset::kPortText1, matrix.portInfo.szText1);
  PutGuid(o, offset::kPortGuidId1, matrix.portInfo.guidId1);
  PutInt(o, offset::kPortValue1, matrix.portInfo.nValue1);
  PutInt(o, offset::kPortValue2, matrix.portInfo.nValue2);
  PutText(o, offset::kPortText2, matrix.portInfo.szText2);
  PutText(o, offset::kPortText3, matrix.portInfo.szText3);
  PutGuid(o, offset::kPortGuidId2, matrix.portInfo.guidId2);
  PutText(o, offset::kPointListText, matrix.pointList.szText);
  PutInt(o, offset::kPointListValue, matrix.pointList.nValue);
  // The points in arrPoints do not travel. The header is still written, since otherwise these 20
  // bytes would keep whatever the buffer held before.
  std::memset(o + offset::kPointListHeader, 0, offset::kPointListHeaderSize);

  const tagSatRecvSendAndRevPara& sat = message.satRecvPara;
  PutInt(o, offset::kSatValue1, sat.nSatValue1);
  PutInt(o, offset::kSatValue2, sat.nSatValue2);
  PutText(o, offset::kRecvText1, sat.recvInfo.szText1);
  PutGuid(o, offset::kRecvGuidId, sat.recvInfo.guidId);
  PutInt(o, offset::kRecvValue, sat.recvInfo.nValue);
  PutText(o, offset::kRecvText2, sat.recvInfo.szText2);
  PutText(o, offset::kExtraText, sat.extraInfo.szText);
  PutInt(o, offset::kExtraValue, sat.extraInfo.nValue);

  // Guards the literal 6 in this loop and in the decoder's: the last GUID starts at 964 + 16 * 5 =
  // 1044 and ends exactly at 1060.
  static_assert(std::size(decltype(message.guidReservedList){}) == 6);
  for (std::size_t i = 0; i < 6; ++i)
    PutGuid(o, offset::kGuidReservedList + 16 * i, message.guidReservedList[i]);
}

// There is no failure result: every bit pattern decodes to some record. A round trip compares
// equal only if the original had no points and nothing but zeros after each text's terminator.
void DecodeFieldwise(const std::uint8_t* in, tagQVELCTaskCmdInfo& out) {
  out.nCmd = GetInt(in, offset::kCmd);
  out.nReserved = GetInt(in, offset::kReserved);
  GetGuid(in, offset::kGuidDevice, out.guidDevice);
  GetGuid(in, offset::kGuidReserved, out.guidReserved);
  GetGuid(in, offset::kGuidTask, out.guidTask);
  out.nPheCmdType = GetInt(in, offset::kPheCmdType);

  tagMatrixSendAndREVPara& matrix = out.matrixPara;
  matrix.nMatrixValue1 = GetInt(in, offset::kMatrixValue1);
  matrix.nMatrixValue2 = GetInt(in, offset::kMatrixValue2);
  GetText(in, offset::kPortText1, matrix.portInfo.szText1);
  GetGuid(in, offset::kPortGuidId1, matrix.portInfo.guidId1);
  matrix.portInfo.nValue1 = GetInt(in, offset::kPortValue1);
  matrix.portInfo.nValue2 = GetInt(in, offset::kPortValue2);
  GetText(in, offset::kPortText2, matrix.portInfo.szText2);
  GetText(in, offset::kPortText3, matrix.portInfo.szText3);
  GetGuid(in, offset::kPortGuidId2, matrix.portInfo.guidId2);
  GetText(in, offset::kPointListText, matrix.pointList.szText);
  matrix.pointList.nValue = GetInt(in, offset::kPointListValue);
  // Needed when the caller reuses a record, which would otherwise keep the points of its previous
  // message.
  matrix.pointList.arrPoints.clear();  // the list header on the wire carries nothing

  tagSatRecvSendAndRevPara& sat = out.satRecvPara;
  sat.nSatValue1 = GetInt(in, offset::kSatValue1);
  sat.nSatValue2 = GetInt(in, offset::kSatValue2);
  GetText(in, offset::kRecvText1, sat.recvInfo.szText1);
  GetGuid(in, offset::kRecvGuidId, sat.recvInfo.guidId);
  sat.recvInfo.nValue = GetInt(in, offset::kRecvValue);
  GetText(in, offset::kRecvText2, sat.recvInfo.szText2);
  GetText(in, offset::kExtraText, sat.extraInfo.szText);
  sat.extraInfo.nValue = GetInt(in, offset::kExtraValue);

  for (std::size_t i = 0; i < 6; ++i)
    GetGuid(in, offset::kGuidReservedList + 16 * i, out.guidReservedList[i]);
}

}  // namespace codec_internal
