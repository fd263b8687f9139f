// qvhub's record JSON reader on arbitrary text, parsed as qvhub parses a command's argument:
// nothing is thrown, a refusal names its field, and a record that is read survives being
// written out as JSON and read again, and being sent (encoded and decoded) unchanged, with every
// text valid UTF-8 within its field. The first byte picks the reader (record, matrix or
// satellite parameters); the rest is the JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/text_field.h>
#include "apps/qvhub/common/record_json.h"
#include "fuzz/fuzz_check.h"

namespace {

template <std::size_t N>
void CheckText(const char16_t (&field)[N]) {
  FUZZ_CHECK(qv::IsValidUtf8(GetText(field)));
  // Zero-filled after the text, as a decoded record is.
  bool ended = false;
  for (char16_t unit : field) {
    if (ended) FUZZ_CHECK(unit == u'\0');
    ended = ended || unit == u'\0';
  }
  FUZZ_CHECK(ended);
}

void CheckTexts(const tagMatrixSendAndREVPara& para) {
  CheckText(para.portInfo.szText1);
  CheckText(para.portInfo.szText2);
  CheckText(para.portInfo.szText3);
  CheckText(para.pointList.szText);
  FUZZ_CHECK(para.pointList.arrPoints.empty());
}

void CheckTexts(const tagSatRecvSendAndRevPara& para) {
  CheckText(para.recvInfo.szText1);
  CheckText(para.recvInfo.szText2);
  CheckText(para.extraInfo.szText);
}

// Written and read again: the same record, from the JSON value and from its text.
template <typename Record, typename Write, typename Read>
void CheckRewrite(const Record& record, Write write, Read read) {
  const nlohmann::ordered_json written = write(record);
  Record again;
  std::string error;
  FUZZ_CHECK(read(nlohmann::json(written), &again, &error));
  FUZZ_CHECK(again == record);
  const nlohmann::json reparsed = nlohmann::json::parse(written.dump(), nullptr, false);
  FUZZ_CHECK(!reparsed.is_discarded());
  FUZZ_CHECK(read(reparsed, &again, &error));
  FUZZ_CHECK(again == record);
}

template <typename Record, typename Read>
bool ReadChecked(const nlohmann::json& value, Read read, Record* out) {
  std::string error;
  if (read(value, out, &error)) return true;
  // "field: problem", or "the JSON value: not a JSON object" at the top.
  FUZZ_CHECK(!error.empty() && error.find(": ") != std::string::npos);
  FUZZ_CHECK(qv::IsValidUtf8(error));
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  switch (reader) {
    case 0: {
      tagQVELCTaskCmdInfo record;
      if (!ReadChecked(value, RecordFromJson, &record)) return 0;
      CheckTexts(record.matrixPara);
      CheckTexts(record.satRecvPara);
      CheckRewrite(record, RecordToJson, RecordFromJson);
      FUZZ_CHECK(DecodeMessage(EncodeMessage(record)) == record);
      break;
    }
    case 1: {
      tagMatrixSendAndREVPara para;
      if (!ReadChecked(value, MatrixParaFromJson, &para)) return 0;
      CheckTexts(para);
      CheckRewrite(para, MatrixParaToJson, MatrixParaFromJson);
      break;
    }
    default: {
      tagSatRecvSendAndRevPara para;
      if (!ReadChecked(value, SatRecvParaFromJson, &para)) return 0;
      CheckTexts(para);
      CheckRewrite(para, SatRecvParaToJson, SatRecvParaFromJson);
      break;
    }
  }
  return 0;
}
