// A capture file written by the test itself: classic pcap records of Ethernet/IPv4/TCP frames
// with real checksums and sequence numbers, so that tshark reassembles the TCP streams as it
// would from a live capture. Each object belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace toolstest {

class PcapWriter {
 public:
  // Opens (truncates) the file and writes the pcap header; ok() tells whether that worked.
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  // Appends one Ethernet frame, stamped 1 ms after the previous one; its number (1-based).
  int WriteFrame(std::span<const std::uint8_t> frame);

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  int frames_ = 0;
};

struct Endpoint {
  std::uint8_t ip[4];
  std::uint16_t port;
};

// One TCP connection between a station and a server, framed into a PcapWriter: the handshake,
// segments both ways (each with the right sequence and acknowledgement numbers) and the close.
class TcpConversation {
 public:
  enum class Direction { kToServer, kToStation };

  TcpConversation(PcapWriter& out, Endpoint station, Endpoint server);
  void Open();   // SYN, SYN-ACK, ACK
  void Close();  // FIN-ACK both ways and the last ACK
  // One data segment (PSH, ACK); the frame's number.
  int Send(Direction direction, std::span<const std::uint8_t> payload);

 private:
  struct Side {
    Endpoint endpoint;
    std::uint32_t next_sequence;
  };
  int Segment(Direction direction, std::uint8_t flags, std::span<const std::uint8_t> payload);

  PcapWriter& out_;
  Side station_;
  Side server_;
  std::uint16_t ip_identification_ = 0;
};

}  // namespace toolstest
