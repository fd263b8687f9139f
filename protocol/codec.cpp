#include "protocol/codec.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The image is written by copying whole fields from memory: integers, GUIDs (Data1..Data3 are
// little-endian in the Windows layout) and UTF-16LE code units all have the host's byte order
// only on a little-endian host. A big-endian port needs a swapping path here.
static_assert(std::endian::native == std::endian::little, "the codec copies little-endian fields");
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8, "GUID must be the 16-byte image");
static_assert(sizeof(char16_t) == 2);

namespace {

// Offsets of the fields in the message image.
namespace offset {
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
constexpr std::size_t kPortText1 = 68;
constexpr std::size_t kPortGuidId1 = 168;
constexpr std::size_t kPortValue1 = 184;
constexpr std::size_t kPortValue2 = 188;
constexpr std::size_t kPortText2 = 192;
constexpr std::size_t kPortText3 = 292;
constexpr std::size_t kPortGuidId2 = 392;
constexpr std::size_t kPointListText = 408;
constexpr std::size_t kPointListValue = 508;
constexpr std::size_t kPointListHeader = 512;
constexpr std::size_t kPointListHeaderSize = 20;
// satRecvPara (432 bytes)
constexpr std::size_t kSatRecvPara = 532;
constexpr std::size_t kSatValue1 = 532;
constexpr std::size_t kSatValue2 = 536;
constexpr std::size_t kRecvText1 = 540;
constexpr std::size_t kRecvGuidId = 640;
constexpr std::size_t kRecvValue = 656;
constexpr std::size_t kRecvText2 = 660;
constexpr std::size_t kExtraText = 860;
constexpr std::size_t kExtraValue = 960;
constexpr std::size_t kGuidReservedList = 964;
}  // namespace offset

static_assert(offset::kSatRecvPara - offset::kMatrixPara == kMatrixParaImageSize);
static_assert(offset::kGuidReservedList - offset::kSatRecvPara == kSatRecvParaImageSize);
static_assert(offset::kGuidReservedList + 6 * 16 == kMessageSize);
static_assert(offset::kPointListHeader + offset::kPointListHeaderSize == offset::kSatRecvPara);

// Copies a text field of n units (bytes, any alignment): the units before the first NUL, at
// most n - 1 of them, then zeros to the end of the field. Reads and writes only the field's
// 2n bytes. The same in both directions, since the image is the memory layout.
template <std::size_t n>
void CopyText(std::uint8_t* destination, const std::uint8_t* source) {
  static_assert(n >= 1);
  std::size_t i = 0;
  bool ended = false;
#if defined(__SSE2__)
  // Eight units at a time: copied whole before the NUL, masked in the block that holds it,
  // zeros after it.
  alignas(16) static constexpr std::uint8_t kKeepWindow[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n - 1; i += 8) {
    __m128i units = zero;
    if (!ended) {
      units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i));
      const unsigned nul_bytes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)));
      if (nul_bytes != 0) {
        // Keep the bytes before the first NUL unit.
        const int keep = std::countr_zero(nul_bytes);
        const __m128i mask =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepWindow + 16 - keep));
        units = _mm_and_si128(units, mask);
        ended = true;
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 2 * i), units);
  }
#endif
  // The remaining units but the last one, which is always the terminator.
  for (; i < n - 1; ++i) {
    std::uint8_t unit[2] = {source[2 * i], source[2 * i + 1]};
    if (unit[0] == 0 && unit[1] == 0) ended = true;
    if (ended) unit[0] = unit[1] = 0;
    destination[2 * i] = unit[0];
    destination[2 * i + 1] = unit[1];
  }
  destination[2 * (n - 1)] = 0;
  destination[2 * (n - 1) + 1] = 0;
}

template <std::size_t n>
void PutText(std::uint8_t* out, std::size_t at, const char16_t (&field)[n]) {
  CopyText<n>(out + at, reinterpret_cast<const std::uint8_t*>(field));
}
template <std::size_t n>
void GetText(const std::uint8_t* in, std::size_t at, char16_t (&field)[n]) {
  CopyText<n>(reinterpret_cast<std::uint8_t*>(field), in + at);
}

void PutInt(std::uint8_t* out, std::size_t at, std::int32_t value) {
  std::memcpy(out + at, &value, 4);
}
std::int32_t GetInt(const std::uint8_t* in, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, in + at, 4);
  return value;
}
void PutGuid(std::uint8_t* out, std::size_t at, const GUID& guid) {
  std::memcpy(out + at, &guid, 16);
}
void GetGuid(const std::uint8_t* in, std::size_t at, GUID& guid) {
  std::memcpy(&guid, in + at, 16);
}

void EncodeInto(const tagQVELCTaskCmdInfo& message, std::uint8_t* o) {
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

  // The six GUIDs of the array lie back to back in memory as on the wire.
  static_assert(sizeof(message.guidReservedList) == 6 * 16);
  std::memcpy(o + offset::kGuidReservedList, message.guidReservedList, 6 * 16);
}

}  // namespace

void EncodeMessage(const tagQVELCTaskCmdInfo& message, std::uint8_t (&out)[kMessageSize]) {
  EncodeInto(message, out);
}

std::array<std::uint8_t, kMessageSize> EncodeMessage(const tagQVELCTaskCmdInfo& message) {
  std::array<std::uint8_t, kMessageSize> image;
  EncodeInto(message, image.data());
  return image;
}

void DecodeMessageInto(const std::uint8_t* in, tagQVELCTaskCmdInfo& out) {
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

  std::memcpy(out.guidReservedList, in + offset::kGuidReservedList, 6 * 16);
}

tagQVELCTaskCmdInfo DecodeMessage(const std::uint8_t* in) {
  tagQVELCTaskCmdInfo message;
  DecodeMessageInto(in, message);
  return message;
}
