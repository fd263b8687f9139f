// What the Wireshark dissector (tools/wireshark/qvel.lua) shows of a capture, read back from
// tshark's field output, and what it should show for a record image that was sent: both as the
// values of each of the dissector's fields, record by record. Pure functions but Dissect, which
// runs tshark; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <qvelsocketctrl/records.h>

namespace toolstest {

using Image = std::array<std::uint8_t, kMessageSize>;

// Each dissector field with its values in one record (one value, six for the GUID list).
using RecordFields = std::map<std::string, std::vector<std::string>>;

// The names of every field of the record that the dissector has, in record order.
std::vector<std::string> RecordFieldNames();

// What the dissector should show for the image: what the hub's decoder reads from it (texts up to
// their first NUL or cut to their limit, GUIDs as their text), and the list header's bytes in hex.
RecordFields ExpectedFields(const Image& image);

struct DissectedFrame {
  int number = 0;
  int source_port = 0;
  std::string info;                   // the info column
  std::vector<std::string> experts;   // the expert messages of every layer
  std::vector<RecordFields> records;  // the records that end in this frame, in order
};

// Runs tshark with the dissector over the capture (scratch: a folder for tshark's home and output).
// The frames in order; on failure none, with *error saying why.
std::vector<DissectedFrame> Dissect(const std::string& capture, const std::string& scratch,
                                    std::string* error);

// The records of all frames, in order.
std::vector<RecordFields> AllRecords(const std::vector<DissectedFrame>& frames);

}  // namespace toolstest
