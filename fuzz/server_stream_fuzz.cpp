// The server's read path, in process: a hub in the server role with one to three station links
// that have no socket behind them, whose byte streams (cut at arbitrary points, interleaved)
// reach the hub through the read path's receiver, as a socket's would. Real sockets are what the
// tests test; here the reassembly, the queueing and the back-pressure are.
//
// What must hold, judged by a model of its own (not by the hub's answers):
// - exactly the whole 1060-byte messages of each stream are queued, in order, decoded from
//   their own bytes, with their own link (messages without a station identity are dropped);
//   a partial message is kept only while it is incomplete and dropped at the close;
// - the queue stays bounded: a station never has more than the high-water mark of messages
//   waiting, and no read asks for more than completes the room left;
// - past the mark the station is paused (its bytes are not read) until the messages waiting are
//   down to the low-water mark, and then read again; short of the mark it is always read.
//
// Input: one option byte (bits 0-1: stations, 1 + value % 3; bit 2: end with an orderly close,
// else a failed socket; bit 3: take queued messages only when the hub pauses, one at a time,
// else all after every chunk), then chunks of
// [header byte: station = value % stations, repeats = 1 + (value >> 2) % 16][length: 2 bytes LE]
// [bytes].
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/codec.h>
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "fuzz/hub_peer.h"

namespace {

// The most one read takes, as the server role bounds it.
constexpr std::size_t kReadBytes = 64 * 1024;

class Owner : public CWnd {
 public:
  Owner() { CreateEx(); }
  LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
};

CQVELSocketCtrlWnd& Hub() {
  static CQVELSocketCtrlWnd* const hub = [] {
    FuzzHome();
    static Owner owner;
    auto* created = new CQVELSocketCtrlWnd;
    DBsSetNode node;
    node.strDatabase = FuzzHome() + "/devices.db";
    created->SetDBSetParam(node, DBsSetNode{});
    FUZZ_CHECK(created->Create(&owner));
    CQVELSocketCtrlWndTestPeer peer(*created);
    peer.StopWorkers();  // the queue is the target's to take from
    // A folder that is not there: the trace lines are lost (named once on standard error)
    // instead of growing a file for the whole run.
    peer.SetTraceFolder("/nonexistent-qv-fuzz-traces/");
    return created;
  }();
  return *hub;
}

bool HasIdentity(const tagQVELCTaskCmdInfo& message) {
  return message.guidDevice.Data1 != 0;  // its text does not start with eight zeros
}

// One station as the model sees it.
struct Station {
  SOCKET handle = INVALID_SOCKET;
  sockaddr_in address{};
  int position = 0;                   // in the link table
  std::vector<std::uint8_t> stream;   // every byte sent
  std::size_t consumed = 0;           // bytes the hub has read
  std::vector<std::size_t> expected;  // where the identified messages of what it read begin
  std::size_t received = 0;           // of them, taken from the hub's queue
  int waiting = 0;                    // queued and not yet taken
  bool paused = false;                // the hub must not read it
  bool ended = false;                 // its stream has ended (close or failure)
  bool graceful = true;

  std::size_t Pending() const { return stream.size() - consumed; }
};

// The model's account of what the hub read: every message completed by the bytes consumed.
void Completed(Station& station, std::size_t before) {
  for (std::size_t end = (before / kMessageSize + 1) * kMessageSize; end <= station.consumed;
       end += kMessageSize) {
    const std::size_t begin = end - kMessageSize;
    if (HasIdentity(DecodeMessage(station.stream.data() + begin))) {
      station.expected.push_back(begin);
      ++station.waiting;
    }
  }
}

class Run {
 public:
  explicit Run(std::vector<Station>& stations)
      : stations_(stations), peer_(Hub()), queue_(peer_.ServerQueue()) {}

  // One read event of the station: the hub's read path with the station's bytes.
  void Read(Station& station) {
    // What the receiver was asked; it holds one reference, so that the call allocates nothing.
    struct Call {
      Station& station;
      bool asked = false;
      std::size_t wanted = 0;
    } call{station};
    peer_.ReadStation(
        station.handle, [&call](std::uint8_t* scratch, std::size_t maxBytes) {
          Station& from = call.station;
          call.asked = true;
          call.wanted = maxBytes;
          Received received;
          const std::size_t bytes = std::min(maxBytes, from.Pending());
          if (bytes > 0) {
            std::memcpy(scratch, from.stream.data() + from.consumed, bytes);
            received = {ReadOutcome::kRead, bytes};
          } else if (from.ended) {
            received.outcome = from.graceful ? ReadOutcome::kPeerClosed : ReadOutcome::kFailed;
          }
          return received;
        });
    const bool asked = call.asked;
    const std::size_t wanted = call.wanted;
    if (station.paused) {
      FUZZ_CHECK(!asked);  // past the mark: not read
      return;
    }
    // Short of the mark it is read, never for more than completes the room left.
    FUZZ_CHECK(asked);
    const std::size_t room = static_cast<std::size_t>(QueueAccount::kHighWater - station.waiting);
    FUZZ_CHECK(wanted > 0 && wanted <= kReadBytes);
    FUZZ_CHECK(wanted <= room * kMessageSize - station.consumed % kMessageSize);
    const std::size_t before = station.consumed;
    station.consumed += std::min(wanted, station.Pending());
    Completed(station, before);
    FUZZ_CHECK(station.waiting <= QueueAccount::kHighWater);
    if (station.waiting == QueueAccount::kHighWater) station.paused = true;
    FUZZ_CHECK(queue_.Count() == Waiting());
  }

  // Takes the first queued message, as the server worker would; with pump, the window thread's
  // messages are handled after it (a resume among them).
  void TakeOne(bool pump) {
    std::optional<MessageQueue::Taken> taken = queue_.CopyFirst();
    FUZZ_CHECK(taken);
    const MessageQueue::Removal removal = queue_.RemoveTaken(taken->ticket);
    FUZZ_CHECK(removal);
    const tagTaskMessageInfo& info = taken->message;
    Station* from = nullptr;
    for (Station& station : stations_) {
      if (info.linkInfo.sock == station.handle) from = &station;
    }
    FUZZ_CHECK(from != nullptr);
    FUZZ_CHECK(info.linkInfo.addr.sin_addr.s_addr == from->address.sin_addr.s_addr &&
               info.linkInfo.addr.sin_port == from->address.sin_port);
    FUZZ_CHECK(info.nLinkIndex == from->position);
    // The next message of its stream, decoded from its own bytes.
    FUZZ_CHECK(from->received < from->expected.size());
    // Compared as images: a decoded record's image is its canonical form, and cheaper to
    // compare than field by field.
    FUZZ_CHECK(EncodeMessage(info.cmdInfo) ==
               EncodeMessage(DecodeMessage(from->stream.data() + from->expected[from->received])));
    ++from->received;
    --from->waiting;
    peer_.ServerMessageRemoved(removal);
    if (pump) Pumped();
  }

  void TakeAll() {
    while (queue_.Count() > 0)
      TakeOne(false);
    Pumped();
  }

  // The resume, when one is due, arrives as the window thread's message: a paused station is
  // read again once it is down to the low-water mark.
  void Pumped() {
    qv::PumpPendingMessages();
    for (Station& station : stations_) {
      if (station.paused && station.waiting <= QueueAccount::kLowWater) station.paused = false;
    }
  }

  // Reads the station until its bytes are all taken; a paused station's messages are taken
  // first (all at once, or one at a time down to the low-water mark, each time trying to read).
  void Deliver(Station& station, bool takeOnlyWhenPaused) {
    while (station.Pending() > 0) {
      Read(station);
      if (!station.paused) continue;
      if (!takeOnlyWhenPaused) {
        TakeAll();
        continue;
      }
      while (station.paused) {
        TakeOne(true);
        Read(station);  // not read until the low-water mark, then read again
      }
    }
  }

  int Waiting() const {
    int waiting = 0;
    for (const Station& station : stations_)
      waiting += station.waiting;
    return waiting;
  }

  CQVELSocketCtrlWndTestPeer& peer() { return peer_; }

 private:
  std::vector<Station>& stations_;
  CQVELSocketCtrlWndTestPeer peer_;
  MessageQueue& queue_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const std::size_t count = 1 + (options & 3) % 3;
  const bool graceful = (options & 4) != 0;
  const bool takeOnlyWhenPaused = (options & 8) != 0;
  ++data, --size;

  std::vector<Station> stations(count);
  Run run(stations);
  FUZZ_CHECK(run.peer().Links().Count() == 0);
  // Handles from the top of the range: the socket table counts up from 100 and never gets there.
  static SOCKET nextHandle = 0xf0000000u;
  for (std::size_t i = 0; i < count; ++i) {
    Station& station = stations[i];
    station.handle = nextHandle++;
    station.address.sin_family = AF_INET;
    station.address.sin_port = htons(static_cast<std::uint16_t>(40000 + i));
    station.address.sin_addr.s_addr = htonl(0x7ffa0002u + static_cast<std::uint32_t>(i));
    station.position = static_cast<int>(i);
    station.graceful = graceful;
    run.peer().AddStationWithoutSocket(station.handle, station.address);
  }

  while (size >= 3) {
    Station& station = stations[data[0] % count];
    const int repeats = 1 + (data[0] >> 2) % 16;
    const std::size_t length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::uint8_t* chunk = data + 3;
    data += 3 + length;
    size -= 3 + length;
    for (int r = 0; r < repeats && length > 0; ++r) {
      station.stream.insert(station.stream.end(), chunk, chunk + length);
      run.Deliver(station, takeOnlyWhenPaused);
      if (!takeOnlyWhenPaused) run.TakeAll();
    }
  }
  run.TakeAll();

  std::size_t partial = 0;
  for (const Station& station : stations) {
    FUZZ_CHECK(station.received == station.expected.size());
    FUZZ_CHECK(station.consumed == station.stream.size());
    partial += station.stream.size() % kMessageSize != 0;
  }
  FUZZ_CHECK(run.peer().PartialMessageCount() == partial);

  // The ends of the streams: what was begun is dropped, nothing of it queued, every link gone.
  for (Station& station : stations) {
    station.ended = true;
    run.Read(station);
    run.peer().CloseEvent(station.handle);
  }
  qv::PumpPendingMessages();
  FUZZ_CHECK(run.peer().Links().Count() == 0);
  FUZZ_CHECK(run.peer().PartialMessageCount() == 0);
  FUZZ_CHECK(run.peer().ServerQueue().Count() == 0);
  return 0;
}
