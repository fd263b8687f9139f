// The message record that travels on every socket and the device parameter records embedded in
// it: plain values with their defaults. Their 1060-byte wire image is made by protocol/codec.h.
// Plain data: a record may be used by one thread at a time; copies share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>

// Sizes of the wire images, fixed by the protocol.
constexpr std::size_t kMessageSize = 1060;          // tagQVELCTaskCmdInfo
constexpr std::size_t kMatrixParaImageSize = 472;   // tagMatrixSendAndREVPara
constexpr std::size_t kSatRecvParaImageSize = 432;  // tagSatRecvSendAndRevPara

// Text fields are fixed arrays of UTF-16 code units, terminator included: a field of 50 holds at
// most 49 characters. Only the units before the first NUL carry meaning. protocol/text_field.h
// sets and reads them as UTF-8.

// One switch point of a matrix command. Never travels: the list that holds it stays in-process.
struct tagMatrixPoint {
  GUID guidId1;
  GUID guidId2;
  GUID guidId3;

  friend bool operator==(const tagMatrixPoint&, const tagMatrixPoint&) = default;
};

struct tagMatrixPortInfo {
  char16_t szText1[50] = {};
  GUID guidId1;
  std::int32_t nValue1 = 0;
  std::int32_t nValue2 = 0;
  char16_t szText2[50] = {};
  char16_t szText3[50] = {};
  GUID guidId2;

  friend bool operator==(const tagMatrixPortInfo&, const tagMatrixPortInfo&) = default;
};

struct tagMatrixPointList {
  char16_t szText[50] = {};  // the dead-station warning puts the names here, each with ";"
  std::int32_t nValue = 0;
  // Each copy of the record owns its own points. On the wire the list is a 20-byte header of
  // zeros: a received record always has an empty list.
  std::vector<tagMatrixPoint> arrPoints;

  friend bool operator==(const tagMatrixPointList&, const tagMatrixPointList&) = default;
};

// Matrix switcher parameters (472-byte image).
struct tagMatrixSendAndREVPara {
  std::int32_t nMatrixValue1 = 0;
  std::int32_t nMatrixValue2 = 0;
  tagMatrixPortInfo portInfo;
  tagMatrixPointList pointList;

  friend bool operator==(const tagMatrixSendAndREVPara&, const tagMatrixSendAndREVPara&) = default;
};

struct tagSatRecvInfo {
  char16_t szText1[50] = {};
  GUID guidId;
  std::int32_t nValue = 0;
  char16_t szText2[100] = {};

  friend bool operator==(const tagSatRecvInfo&, const tagSatRecvInfo&) = default;
};

struct tagSatRecvExtra {
  char16_t szText[50] = {};
  std::int32_t nValue = 0;

  friend bool operator==(const tagSatRecvExtra&, const tagSatRecvExtra&) = default;
};

// Satellite receiver parameters (432-byte image).
struct tagSatRecvSendAndRevPara {
  std::int32_t nSatValue1 = 0;
  std::int32_t nSatValue2 = 0;
  tagSatRecvInfo recvInfo;
  tagSatRecvExtra extraInfo;

  friend bool operator==(const tagSatRecvSendAndRevPara&,
                         const tagSatRecvSendAndRevPara&) = default;
};

// The message (1060-byte image) and the task-command parameter of the send operations. The hub
// reads only nCmd, guidDevice, guidTask and nPheCmdType; everything else it carries unchanged.
// Equality compares every field, every code unit of the text arrays and the points included.
struct tagQVELCTaskCmdInfo {
  std::int32_t nCmd = 0;         // command code (protocol/command_codes.h)
  std::int32_t nReserved = -1;   // carried unchanged
  GUID guidDevice;               // station identity: the sender's in CMD_STATION_INIT, else the
                                 // station a server relays to
  GUID guidReserved;             // carried unchanged
  GUID guidTask;                 // the task the command concerns (printed in the trace logs)
  std::int32_t nPheCmdType = 0;  // PHE_CMD_NONE for task commands, else the peripheral kind
  tagMatrixSendAndREVPara matrixPara;
  tagSatRecvSendAndRevPara satRecvPara;
  GUID guidReservedList[6];  // carried unchanged

  friend bool operator==(const tagQVELCTaskCmdInfo&, const tagQVELCTaskCmdInfo&) = default;
};
