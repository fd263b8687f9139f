/*
 * Builds Ethernet, IPv4 and TCP bytes by hand and appends them to a classic pcap file. Open, Send
 * and Close of a conversation all go through Segment, which makes the TCP part, wraps it in an IP
 * header and a frame, and hands that to the PcapWriter. Several conversations can share one
 * writer, and frames are then numbered in the order of the calls across them. Each conversation
 * keeps the next sequence number of both sides, so Open has to come first and Close last. Write
 * errors do not interrupt the calls but stay in a flag that ok() reads.
 */
#include "tests/tools/pcap_writer.h"

#include <vector>

namespace toolstest {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond time stamps
constexpr std::uint32_t kLinkTypeEthernet = 1;
constexpr std::uint32_t kSnapLength = 262144;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kPush = 0x08;
constexpr std::uint8_t kAck = 0x10;

// The file's own integers are in the writer's byte order (the magic number tells it); the
// frames' headers are in network order.
void PutLittle32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Shifts take the bytes by value, lowest first, whatever the machine's own order: 0xa1b2c3d4
  // goes out as d4 c3 b2 a1.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutBig16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  // The high byte goes first: port 5000 is 0x1388 and becomes 13 88.
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  PutBig16(out, static_cast<std::uint16_t>(value >> 16));
  PutBig16(out, static_cast<std::uint16_t>(value));
}
// Overwrites two bytes in place, for checksums that can be computed only when the rest is there.
// Both at and at + 1 must lie inside the vector.
void SetBig16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// The Internet checksum (RFC 1071) of the bytes, starting from a partial sum.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a pair whose low half is zero.
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  // Folds the carries back into 16 bits. One round may carry again: 0x1FFFF gives 0xFFFF + 1 =
  // 0x10000, and the second round gives 1.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A locally administered MAC address made from the host's IPv4 address.
void PutMac(std::vector<std::uint8_t>& out, const Endpoint& host) {
  out.insert(out.end(), {0x02, 0x00});
  out.insert(out.end(), host.ip, host.ip + 4);
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  // After a failed open file_ stays null: ok() is false, and WriteFrame counts frames but writes
  // nothing.
  if (file_ == nullptr) return;
  std::vector<std::uint8_t> header;
  PutLittle32(header, kPcapMagic);
  header.insert(header.end(), {2, 0, 4, 0});  // version 2.4
  PutLittle32(header, 0);                     // time zone
  PutLittle32(header, 0);                     // time stamp accuracy
  PutLittle32(header, kSnapLength);
  PutLittle32(header, kLinkTypeEthernet);
  failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
}

PcapWriter::~PcapWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

int PcapWriter::WriteFrame(std::span<const std::uint8_t> frame) {
  // The count rises even when nothing can be written, so callers get consecutive numbers in any
  // case.
  ++frames_;
  if (file_ == nullptr) return frames_;
  // The time stamp follows from the frame number alone: frame 1500 is at 1,500,000 microseconds,
  // which is one second past the base and a remainder of 500,000.
  const std::uint32_t micros = 1'000u * static_cast<std::uint32_t>(frames_);
  std::vector<std::uint8_t> record;
  PutLittle32(record, 1'700'000'000u + micros / 1'000'000u);
  PutLittle32(record, micros % 1'000'000u);
  PutLittle32(record, static_cast<std::uint32_t>(frame.size()));  // captured
  PutLittle32(record, static_cast<std::uint32_t>(frame.size()));  // on the wire
  record.insert(record.end(), frame.begin(), frame.end());
  if (std::fwrite(record.data(), 1, record.size(), file_) != record.size()) failed_ = true;
  // Flushing each frame makes the file complete for a reader while the writer is still open; the
  // written capture test runs tshark in that state.
  if (std::fflush(file_) != 0) failed_ = true;
  return frames_;
}

// The writer is held by reference and must outlive the conversation. Both sides start from fixed
// sequence numbers, so the same calls give the same bytes.
TcpConversation::TcpConversation(PcapWriter& out, Endpoint station, Endpoint server)
    : out_(out), station_{station, 0x10000000u}, server_{server, 0x70000000u} {}

// Each SYN uses up one sequence number, so the SYN-ACK acknowledges 0x10000001 and the last ACK
// 0x70000001.
void TcpConversation::Open() {
  Segment(Direction::kToServer, kSyn, {});
  Segment(Direction::kToStation, kSyn | kAck, {});
  Segment(Direction::kToServer, kAck, {});
}

void TcpConversation::Close() {
  Segment(Direction::kToServer, kFin | kAck, {});
  Segment(Direction::kToStation, kFin | kAck, {});
  Segment(Direction::kToServer, kAck, {});
}

int TcpConversation::Send(Direction direction, std::span<const std::uint8_t> payload) {
  return Segment(direction, kPush | kAck, payload);
}

int TcpConversation::Segment(Direction direction, std::uint8_t flags,
                             std::span<const std::uint8_t> payload) {
  // Only the sender's side is changed, at the end of the method; the receiver's side is read for
  // the acknowledgement.
  Side& from = direction == Direction::kToServer ? station_ : server_;
  const Side& to = direction == Direction::kToServer ? server_ : station_;

  std::vector<std::uint8_t> tcp;
  PutBig16(tcp, from.endpoint.port);
  PutBig16(tcp, to.endpoint.port);
  PutBig32(tcp, from.next_sequence);
  // The acknowledgement is the number expected next from the other side. The first SYN is the one
  // segment without the ACK flag and carries 0.
  PutBig32(tcp, (flags & kAck) != 0 ? to.next_sequence : 0);
  tcp.push_back(5 << 4);  // 20-byte header, no options
  tcp.push_back(flags);
  PutBig16(tcp, 65535);  // window
  PutBig16(tcp, 0);      // checksum, below
  PutBig16(tcp, 0);      // urgent pointer
  tcp.insert(tcp.end(), payload.begin(), payload.end());

  // TCP's checksum also covers a pseudo header of both addresses, the protocol and the TCP length.
  // It is only summed, not written to the frame. Its 12 bytes are an even count, so the loop has
  // no odd byte to handle.
  std::vector<std::uint8_t> pseudo(from.endpoint.ip, from.endpoint.ip + 4);
  pseudo.insert(pseudo.end(), to.endpoint.ip, to.endpoint.ip + 4);
  pseudo.insert(pseudo.end(), {0, 6});
  PutBig16(pseudo, static_cast<std::uint16_t>(tcp.size()));
  std::uint32_t pseudo_sum = 0;
  for (std::size_t i = 0; i < pseudo.size(); i += 2)
    pseudo_sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  // Offset 16 is the checksum field, which is still zero while the sum is taken.
  SetBig16(tcp, 16, Checksum(tcp, pseudo_sum));

  std::vector<std::uint8_t> ip = {0x45, 0x00};
  // The total length has 16 bits and includes 40 bytes of headers, so a payload may have at most
  // 65495 bytes.
  PutBig16(ip, static_cast<std::uint16_t>(20 + tcp.size()));
  PutBig16(ip, ++ip_identification_);
  PutBig16(ip, 0x4000);  // don't fragment
  ip.insert(ip.end(), {64, 6});
  PutBig16(ip, 0);  // checksum, below
  ip.insert(ip.end(), from.endpoint.ip, from.endpoint.ip + 4);
  ip.insert(ip.end(), to.endpoint.ip, to.endpoint.ip + 4);
  // This checksum covers the 20 header bytes alone, so it is taken before the TCP part is appended
  // to the frame.
  SetBig16(ip, 10, Checksum(ip));

  std::vector<std::uint8_t> frame;
  // Ethernet puts the destination address before the source.
  PutMac(frame, to.endpoint);
  PutMac(frame, from.endpoint);
  PutBig16(frame, 0x0800);
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), tcp.begin(), tcp.end());

  // The sequence number moves on only after it was written above: 300 bytes sent at 0x10000001
  // leave 0x1000012D. SYN and FIN count as one more although they carry no data.
  from.next_sequence += static_cast<std::uint32_t>(payload.size());
  if ((flags & (kSyn | kFin)) != 0) ++from.next_sequence;
  return out_.WriteFrame(frame);
}

}  // namespace toolstest
