// The Wireshark dissector over a capture written here from the hub's own wire images: every
// field of every record, the command names in the info column, records split across segments
// and packed together, and the notes on records a receiver would cut or drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include "tests/support/hub_test_support.h"
#include "tests/tools/dissected_records.h"
#include "tests/tools/pcap_writer.h"
#include "tests/tools/sample_records.h"

namespace {

namespace fs = std::filesystem;
using qvtest::GuidOf;
using qvtest::MakeRecord;
using toolstest::Endpoint;
using toolstest::FullTaskCommand;
using toolstest::Image;
using toolstest::MatrixCommand;
using toolstest::SatRecvCommand;
using toolstest::SetField;
using toolstest::TcpConversation;
using Direction = TcpConversation::Direction;

const GUID kStudio = toolstest::StudioIdentity();
// The first groups of both identities are not zero; a zero one would bring the kNoIdentity note to
// their init frames.
const GUID kGearwright = GuidOf("a2222222-b333-c444-d555-e66666666666");
const GUID kJobwright = GuidOf("a4444444-b555-c666-d777-e88888888888");

Image ImageOf(const tagQVELCTaskCmdInfo& record) {
  return EncodeMessage(record);
}

// The bytes of some images, one after the other.
std::vector<std::uint8_t> Join(std::initializer_list<const Image*> images) {
  // The list holds pointers because an initializer list of images would copy each of them whole.
  std::vector<std::uint8_t> bytes;
  for (const Image* image : images)
    bytes.insert(bytes.end(), image->begin(), image->end());
  return bytes;
}

// One segment of the capture and what the dissector should make of its frame.
struct Segment {
  // Not owned: the conversations are locals of the test and outlive the list of segments.
  TcpConversation* conversation;
  Direction direction;
  std::vector<std::uint8_t> payload;
  std::vector<Image> records;  // the records that end in this segment
  std::string info;            // the info column, when records end here
};

// The notes are compared as whole strings with the dissector's expert messages, so a change of
// wording there has to be made here too.
constexpr const char* kUnterminated =
    "Text has no NUL in its field: a receiver reads it cut to the field's limit";
constexpr const char* kHeaderNotZero = "List header is not zero: a receiver ignores it";
constexpr const char* kNoIdentity =
    "Station identity with a zero first group: the server drops this record";

// The test plans the segments first, sends them while noting the number of each frame, and then
// checks every dissected frame against the plan. Frames without a planned record are checked too,
// so a record or a note in the wrong place is found.
TEST(WiresharkDissector, ShowsEveryFieldOfAWrittenCapture) {
  const fs::path scratch = fs::temp_directory_path() / ("qv-dissector-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const std::string capture = (scratch / "written.pcap").string();

  // Declared before the conversations, which keep a reference to it. It is still open when tshark
  // reads the file, which works because each frame is flushed.
  toolstest::PcapWriter out(capture);
  ASSERT_TRUE(out.ok());
  const Endpoint server{{192, 0, 2, 5}, 5000};
  TcpConversation studio(out, {{192, 0, 2, 9}, 40001}, server);
  TcpConversation gearwright(out, {{192, 0, 2, 10}, 40002}, server);
  TcpConversation jobwright(out, {{192, 0, 2, 11}, 40003}, server);
  TcpConversation stranger(out, {{192, 0, 2, 12}, 40004}, server);
  // A conversation does not give out its endpoints, so the ports are repeated here and must match
  // the constructor calls above.
  const std::map<const TcpConversation*, int> station_ports = {
      {&studio, 40001}, {&gearwright, 40002}, {&jobwright, 40003}, {&stranger, 40004}};

  const Image init = ImageOf(MakeRecord(CMD_STATION_INIT, kStudio));
  const Image answer = ImageOf(MakeRecord(CMD_INIT_ANSWER));
  const Image task = ImageOf(FullTaskCommand(5));
  // The negative number and the emptied text are cases that the task command does not have.
  tagQVELCTaskCmdInfo reply_record = FullTaskCommand(-7);
  SetField(reply_record.matrixPara.portInfo.szText1, "");
  SetField(reply_record.satRecvPara.extraInfo.szText, "done, 𐐷");
  const Image reply = ImageOf(reply_record);
  tagQVELCTaskCmdInfo notify_record = MakeRecord(CMD_NOTIFY_ALL);
  SetField(notify_record.matrixPara.pointList.szText, "to every owner");
  const Image notify = ImageOf(notify_record);
  const Image probe = ImageOf(MakeRecord(CMD_TEST_LIVE));
  const Image drop = ImageOf(MakeRecord(CMD_DROP_MAIN_LINK));
  const Image relink = ImageOf(MakeRecord(CMD_RELINK_MAIN));
  const Image gear_init = ImageOf(MakeRecord(CMD_STATION_INIT, kGearwright));
  const Image matrix = ImageOf(MatrixCommand());
  const Image sat = ImageOf(SatRecvCommand());
  const Image job_init = ImageOf(MakeRecord(CMD_STATION_INIT, kJobwright));
  tagQVELCTaskCmdInfo warn_record = MakeRecord(CMD_DEAD_WARN);
  SetField(warn_record.matrixPara.pointList.szText, "Studio 7;Bare;");
  const Image warn = ImageOf(warn_record);
  // What no encoder of the hub sends: an identity the server drops, a text without a NUL, a
  // list header that is not zero.
  Image odd = ImageOf(MakeRecord(9, GuidOf("00000000-1111-2222-3333-444444444444")));
  // The range has (168 - 68) / 2 = 50 units, the whole of portInfo.szText1. The letter goes into
  // the low byte of each, so the last unit, where a NUL would be, holds one as well.
  for (std::size_t i = 68; i < 168; i += 2)
    odd[i] = 'z';
  // The list header starts at offset 512, so this is its fourth byte.
  odd[515] = 0x5A;

  const std::string studio_text = " device=c0c0c0c0-1234-4321-abcd-0123456789ab";
  // Takes the bytes from the first offset up to but not including the second, so two parts that
  // share an offset join without a gap.
  const auto part = [](const Image& image, std::size_t from, std::size_t to) {
    return std::vector<std::uint8_t>(image.begin() + from, image.begin() + to);
  };
  // The task command is cut inside the surrogate pair that opens portInfo.szText2 (offset 192),
  // the re-link command after 300 bytes, behind a whole record in the same segment.
  std::vector<std::uint8_t> drop_and_start = Join({&drop});
  // The segment ends 300 bytes into the second record; the frame therefore counts for the first
  // record only, and the rest must come next in the same direction.
  drop_and_start.insert(drop_and_start.end(), relink.begin(), relink.begin() + 300);
  // The order here is the order on the wire, and the pieces of a split record have to follow each
  // other within their conversation and direction. A record is listed where its last byte goes:
  // the first 194 bytes of the task have an empty list, and the segment after it names the task.
  // An info text beside an empty list is not compared.
  const std::vector<Segment> segments = {
      {&studio, Direction::kToServer, Join({&init}), {init}, "CMD_STATION_INIT" + studio_text},
      {&studio, Direction::kToStation, Join({&answer}), {answer}, "CMD_INIT_ANSWER"},
      {&studio, Direction::kToStation, part(task, 0, 194), {}, ""},
      {&studio,
       Direction::kToStation,
       part(task, 194, kMessageSize),
       {task},
       "Task command 5" + studio_text},
      {&studio, Direction::kToServer, Join({&reply}), {reply}, "Task command -7" + studio_text},
      {&studio,
       Direction::kToStation,
       Join({&notify, &probe}),
       {notify, probe},
       "CMD_NOTIFY_ALL, CMD_TEST_LIVE"},
      {&studio, Direction::kToStation, drop_and_start, {drop}, "CMD_DROP_MAIN_LINK"},
      {&studio,
       Direction::kToStation,
       part(relink, 300, kMessageSize),
       {relink},
       "CMD_RELINK_MAIN"},
      {&gearwright,
       Direction::kToServer,
       Join({&gear_init}),
       {gear_init},
       "CMD_STATION_INIT device=a2222222-b333-c444-d555-e66666666666"},
      {&gearwright, Direction::kToStation, Join({&answer}), {answer}, "CMD_INIT_ANSWER"},
      {&gearwright, Direction::kToStation, Join({&matrix}), {matrix}, "Matrix switcher command"},
      {&gearwright, Direction::kToStation, Join({&sat}), {sat}, "Satellite receiver command"},
      {&jobwright,
       Direction::kToServer,
       Join({&job_init}),
       {job_init},
       "CMD_STATION_INIT device=a4444444-b555-c666-d777-e88888888888"},
      {&jobwright, Direction::kToStation, Join({&answer}), {answer}, "CMD_INIT_ANSWER"},
      {&jobwright,
       Direction::kToStation,
       Join({&warn}),
       {warn},
       "CMD_DEAD_WARN names=\"Studio 7;Bare;\""},
      {&stranger,
       Direction::kToServer,
       Join({&odd}),
       {odd},
       "Task command 9 device=00000000-1111-2222-3333-444444444444"},
  };

  // The four handshakes make 12 frames, so the first data segment is frame 13.
  for (TcpConversation* c : {&studio, &gearwright, &jobwright, &stranger})
    c->Open();
  // Send returns the number of its frame, which ties the frame to its plan. The pointers stay
  // valid because the vector is const.
  std::map<int, const Segment*> by_frame;
  for (const Segment& segment : segments)
    by_frame[segment.conversation->Send(segment.direction, segment.payload)] = &segment;
  for (TcpConversation* c : {&studio, &gearwright, &jobwright, &stranger})
    c->Close();
  // One check is enough after all writes, since a failure once noted is not reset.
  ASSERT_TRUE(out.ok());

  std::string error;
  const std::vector<toolstest::DissectedFrame> frames =
      toolstest::Dissect(capture, scratch.string(), &error);
  ASSERT_FALSE(frames.empty()) << error;
  // Each conversation adds three frames for opening and three for closing: 24 with the 16 data
  // segments make 40. A lost or extra frame would shift the numbers that by_frame relies on.
  ASSERT_EQ(frames.size(), 4 * 6 + segments.size());

  std::size_t records_seen = 0;
  for (const toolstest::DissectedFrame& frame : frames) {
    SCOPED_TRACE("frame " + std::to_string(frame.number) + ": " + frame.info);
    const auto planned = by_frame.find(frame.number);
    // The odd record is recognised by its bytes, so its place in the plan can change.
    const bool odd_frame = planned != by_frame.end() && planned->second->records.size() == 1 &&
                           planned->second->records[0] == odd;
    // Each note must appear exactly once in the odd frame and not at all in the others, so a false
    // alarm on an ordinary record or a handshake fails as well.
    for (const char* note : {kUnterminated, kHeaderNotZero, kNoIdentity}) {
      EXPECT_EQ(std::count(frame.experts.begin(), frame.experts.end(), note), odd_frame ? 1 : 0)
          << note;
    }
    // Handshakes, closes and segments that end no record must show none. Leaving the round here
    // also keeps the code below from using an iterator at the end of the map.
    if (planned == by_frame.end() || planned->second->records.empty()) {
      EXPECT_TRUE(frame.records.empty());
      continue;
    }
    const Segment& segment = *planned->second;
    EXPECT_EQ(frame.info, segment.info);
    // A station sends from its own port and the server from 5000, which shows that the frame
    // belongs to the planned conversation and direction.
    EXPECT_EQ(frame.source_port, segment.direction == Direction::kToServer
                                     ? station_ports.at(segment.conversation)
                                     : 5000);
    // Asserted, because the loop uses the same index for both lists.
    ASSERT_EQ(frame.records.size(), segment.records.size());
    for (std::size_t r = 0; r < segment.records.size(); ++r) {
      const toolstest::RecordFields expected = toolstest::ExpectedFields(segment.records[r]);
      for (const std::string& name : toolstest::RecordFieldNames())
        EXPECT_EQ(frame.records[r].at(name), expected.at(name)) << name << " of record " << r;
      ++records_seen;
    }
  }
  // The loop above only visits frames that tshark returned. Comparing the totals, 16 here, shows
  // that no planned frame was left out.
  std::size_t records_sent = 0;
  for (const Segment& segment : segments)
    records_sent += segment.records.size();
  EXPECT_EQ(records_seen, records_sent);

  // The receiver's reading of the odd record, as the dissector shows it: the text cut to 49
  // units, the header bytes as they came.
  const toolstest::RecordFields odd_fields = toolstest::ExpectedFields(odd);
  // These two lines pin down ExpectedFields itself; in the loop it is only compared with the
  // dissector, and both could be wrong alike. The header has 20 bytes, which is 8 + 32 hex digits,
  // with 5a as the fourth.
  EXPECT_EQ(odd_fields.at("qvel.matrix.port.text1")[0], std::string(49, 'z'));
  EXPECT_EQ(odd_fields.at("qvel.matrix.points.header")[0], "0000005a" + std::string(32, '0'));
  fs::remove_all(scratch);
}

}  // namespace
