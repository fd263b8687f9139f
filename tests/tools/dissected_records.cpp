#include "tests/tools/dissected_records.h"

#include <functional>
#include <sstream>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include "tests/tools/child_process.h"

namespace toolstest {

namespace {

// tshark joins the values of a field that occurs several times in one frame with this
// character, which no value of the tests holds.
constexpr char kAggregator = '\x1f';

using Values = std::vector<std::string>;
using Reader = std::function<Values(const tagQVELCTaskCmdInfo&, const Image&)>;

// The reader gets the raw image beside the decoded record, for values that are taken from the
// bytes themselves.
struct Field {
  const char* name;
  Reader read;
};

// The Of overloads turn one member into a list of one text; the member's type picks the overload
// in QV_FIELD.
Values Of(std::int32_t value) {
  return {std::to_string(value)};
}
Values Of(const GUID& guid) {
  return {GuidToString(guid)};
}
// Taking the array by reference keeps its size in the type passed to GetText; a pointer would lose
// it.
template <std::size_t N>
Values Of(const char16_t (&text)[N]) {
  return {GetText(text)};
}

// A macro, because the member may be a nested path such as matrixPara.portInfo.szText1, which a
// single pointer to member cannot name.
#define QV_FIELD(name, member)                                                    \
  Field {                                                                         \
    name, [](const tagQVELCTaskCmdInfo& r, const Image&) { return Of(r.member); } \
  }

// The first entry must occur exactly once in each record: Dissect counts a frame's records by the
// values in that column. The order of the others is free, as columns and names are matched by
// index.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      QV_FIELD("qvel.cmd", nCmd),
      QV_FIELD("qvel.reserved", nReserved),
      QV_FIELD("qvel.guid_device", guidDevice),
      QV_FIELD("qvel.guid_reserved", guidReserved),
      QV_FIELD("qvel.guid_task", guidTask),
      QV_FIELD("qvel.phe_cmd_type", nPheCmdType),
      QV_FIELD("qvel.matrix.value1", matrixPara.nMatrixValue1),
      QV_FIELD("qvel.matrix.value2", matrixPara.nMatrixValue2),
      QV_FIELD("qvel.matrix.port.text1", matrixPara.portInfo.szText1),
      QV_FIELD("qvel.matrix.port.guid_id1", matrixPara.portInfo.guidId1),
      QV_FIELD("qvel.matrix.port.value1", matrixPara.portInfo.nValue1),
      QV_FIELD("qvel.matrix.port.value2", matrixPara.portInfo.nValue2),
      QV_FIELD("qvel.matrix.port.text2", matrixPara.portInfo.szText2),
      QV_FIELD("qvel.matrix.port.text3", matrixPara.portInfo.szText3),
      QV_FIELD("qvel.matrix.port.guid_id2", matrixPara.portInfo.guidId2),
      QV_FIELD("qvel.matrix.points.text", matrixPara.pointList.szText),
      QV_FIELD("qvel.matrix.points.value", matrixPara.pointList.nValue),
      {"qvel.matrix.points.header",
       [](const tagQVELCTaskCmdInfo&, const Image& image) {
         // Bytes 512 to 531 of the image become 40 lower-case digits, high half first, so 0x0A
         // gives "0a".
         std::string hex;
         static const char kDigits[] = "0123456789abcdef";
         for (std::size_t i = 512; i < 532; ++i) {
           hex += kDigits[image[i] >> 4];
           hex += kDigits[image[i] & 0xF];
         }
         return Values{hex};
       }},
      QV_FIELD("qvel.sat.value1", satRecvPara.nSatValue1),
      QV_FIELD("qvel.sat.value2", satRecvPara.nSatValue2),
      QV_FIELD("qvel.sat.recv.text1", satRecvPara.recvInfo.szText1),
      QV_FIELD("qvel.sat.recv.guid_id", satRecvPara.recvInfo.guidId),
      QV_FIELD("qvel.sat.recv.value", satRecvPara.recvInfo.nValue),
      QV_FIELD("qvel.sat.recv.text2", satRecvPara.recvInfo.szText2),
      QV_FIELD("qvel.sat.extra.text", satRecvPara.extraInfo.szText),
      QV_FIELD("qvel.sat.extra.value", satRecvPara.extraInfo.nValue),
      {"qvel.guid_reserved_list",
       [](const tagQVELCTaskCmdInfo& r, const Image&) {
         // One record yields several values here, which is why Dissect shares a column out among
         // the records instead of taking one value for each.
         Values guids;
         for (const GUID& guid : r.guidReservedList)
           guids.push_back(GuidToString(guid));
         return guids;
       }},
  };
  return fields;
}

#undef QV_FIELD

// Empty parts are kept, so "a", two tabs and "b" give three parts and columns stay in place. Empty
// text gives one empty part, not none, so callers that count values test for empty text first.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> RecordFieldNames() {
  std::vector<std::string> names;
  for (const Field& field : Fields())
    names.push_back(field.name);
  return names;
}

// Every field of the table is read whatever nPheCmdType says, so both the matrix and the satellite
// values are expected for each record.
RecordFields ExpectedFields(const Image& image) {
  const tagQVELCTaskCmdInfo record = DecodeMessage(image);
  RecordFields expected;
  for (const Field& field : Fields())
    expected[field.name] = field.read(record, image);
  return expected;
}

// An empty result can also mean a capture without frames; only a failure writes to *error.
std::vector<DissectedFrame> Dissect(const std::string& capture, const std::string& scratch,
                                    std::string* error) {
  // Four fixed columns come first (number, port, info, expert messages), so the record fields
  // start at index 4. occurrence=a prints all values of a repeated field, which a frame with
  // several records needs.
  std::vector<std::string> argv = {"tshark",
                                   "-X",
                                   std::string("lua_script:") + QV_DISSECTOR_PATH,
                                   "-r",
                                   capture,
                                   "-T",
                                   "fields",
                                   "-E",
                                   std::string("aggregator=") + kAggregator,
                                   "-E",
                                   "occurrence=a",
                                   "-e",
                                   "frame.number",
                                   "-e",
                                   "tcp.srcport",
                                   "-e",
                                   "_ws.col.Info",
                                   "-e",
                                   "_ws.expert.message"};
  const std::vector<std::string> names = RecordFieldNames();
  for (const std::string& name : names) {
    argv.push_back("-e");
    argv.push_back(name);
  }
  const RunResult run = Run(argv, scratch, std::chrono::seconds(120));
  // A time-out or a failed start arrives here too, as status -1.
  if (run.status != 0) {
    *error = "tshark exited with " + std::to_string(run.status) + ": " + run.errors;
    return {};
  }

  std::vector<DissectedFrame> frames;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> columns = Split(line, '\t');
    // This check keeps the fixed indices and columns[4 + f] below within range.
    if (columns.size() != 4 + names.size()) {
      *error = "a line of " + std::to_string(columns.size()) + " columns: " + line;
      return {};
    }
    DissectedFrame frame;
    frame.number = std::stoi(columns[0]);
    // The port is empty for a frame without TCP, and std::stoi would throw on empty text.
    frame.source_port = columns[1].empty() ? 0 : std::stoi(columns[1]);
    frame.info = columns[2];
    if (!columns[3].empty()) frame.experts = Split(columns[3], kAggregator);
    const std::size_t records = columns[4].empty() ? 0 : Split(columns[4], kAggregator).size();
    frame.records.resize(records);
    for (std::size_t f = 0; f < names.size() && records > 0; ++f) {
      const std::vector<std::string> values = Split(columns[4 + f], kAggregator);
      // The values must divide evenly: 6 values for 2 records give 3 each, while 5 are an error.
      // An empty column counts as one empty value, so it passes for one record but fails for two.
      if (values.size() % records != 0) {
        *error = "frame " + columns[0] + ": " + std::to_string(values.size()) + " values of " +
                 names[f] + " for " + std::to_string(records) + " records";
        return {};
      }
      const std::size_t per_record = values.size() / records;
      // Values come in record order, so with 3 for each record, record 1 takes values 3 to 5. This
      // relies on every record of the frame having the same number of values.
      for (std::size_t r = 0; r < records; ++r)
        frame.records[r][names[f]].assign(values.begin() + r * per_record,
                                          values.begin() + (r + 1) * per_record);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Records keep the order of the frames and their order within each frame; a frame without records
// adds nothing.
std::vector<RecordFields> AllRecords(const std::vector<DissectedFrame>& frames) {
  std::vector<RecordFields> records;
  for (const DissectedFrame& frame : frames)
    records.insert(records.end(), frame.records.begin(), frame.records.end());
  return records;
}

}  // namespace toolstest
