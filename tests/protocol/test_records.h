// Records and wire images for the protocol tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <qvelsocketctrl/records.h>
#include <qvelsocketctrl/text_field.h>

namespace protocol_test {

using Image = std::array<std::uint8_t, kMessageSize>;

// The image of a default record: zeros, nReserved = -1.
inline Image DefaultImage() {
  Image image{};
  for (int i = 4; i < 8; ++i)
    image[i] = 0xFF;
  return image;
}

// A GUID whose 16 bytes all differ from those of every other seed's GUID.
inline GUID DistinctGuid(std::uint8_t seed) {
  GUID guid;
  guid.Data1 = 0x01020304u + seed * 0x10101010u;
  guid.Data2 = static_cast<std::uint16_t>(0x0506 + seed * 0x1010);
  guid.Data3 = static_cast<std::uint16_t>(0x0708 + seed * 0x1010);
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = static_cast<std::uint8_t>(0x09 + i + seed * 0x10);
  return guid;
}

inline void PutInt(Image& image, std::size_t at, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i)
    image[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Writes the GUID in the Windows layout, byte by byte.
inline void PutGuid(Image& image, std::size_t at, const GUID& guid) {
  PutInt(image, at, static_cast<std::int32_t>(guid.Data1));
  image[at + 4] = static_cast<std::uint8_t>(guid.Data2);
  image[at + 5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  image[at + 6] = static_cast<std::uint8_t>(guid.Data3);
  image[at + 7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  for (int i = 0; i < 8; ++i)
    image[at + 8 + i] = guid.Data4[i];
}

// Writes UTF-16LE code units, byte by byte.
inline void PutUnits(Image& image, std::size_t at, std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    image[at + 2 * i] = static_cast<std::uint8_t>(units[i]);
    image[at + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
}

// A record in which every field holds a value of its own, with texts of several lengths and
// characters outside the BMP.
inline tagQVELCTaskCmdInfo DistinctRecord() {
  tagQVELCTaskCmdInfo m;
  m.nCmd = 0x11223344;
  m.nReserved = -0x55667788;
  m.guidDevice = DistinctGuid(1);
  m.guidReserved = DistinctGuid(2);
  m.guidTask = DistinctGuid(3);
  m.nPheCmdType = 0x01020304;
  m.matrixPara.nMatrixValue1 = 0x0A0B0C0D;
  m.matrixPara.nMatrixValue2 = -2;
  SetText(m.matrixPara.portInfo.szText1, "port one \xE4\xB8\xAD");
  m.matrixPara.portInfo.guidId1 = DistinctGuid(4);
  m.matrixPara.portInfo.nValue1 = 0x21222324;
  m.matrixPara.portInfo.nValue2 = 0x31323334;
  SetText(m.matrixPara.portInfo.szText2, "port two \xF0\x9F\x98\x80");
  SetText(m.matrixPara.portInfo.szText3, std::string(49, 'c'));
  m.matrixPara.portInfo.guidId2 = DistinctGuid(5);
  SetText(m.matrixPara.pointList.szText, "Tapewright;Jobwright;");
  m.matrixPara.pointList.nValue = 0x41424344;
  m.satRecvPara.nSatValue1 = 0x51525354;
  m.satRecvPara.nSatValue2 = 0x61626364;
  SetText(m.satRecvPara.recvInfo.szText1, "s");
  m.satRecvPara.recvInfo.guidId = DistinctGuid(6);
  m.satRecvPara.recvInfo.nValue = 0x71727374;
  SetText(m.satRecvPara.recvInfo.szText2, std::string(99, 'q'));
  SetText(m.satRecvPara.extraInfo.szText, "extra");
  m.satRecvPara.extraInfo.nValue = -0x7F000001;
  for (int i = 0; i < 6; ++i)
    m.guidReservedList[i] = DistinctGuid(static_cast<std::uint8_t>(7 + i));
  return m;
}

}  // namespace protocol_test
