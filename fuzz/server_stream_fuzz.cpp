// The server's read path through real loopback sockets: a hub in the server role, and one to
// three stations that send byte streams cut at arbitrary points, interleaved. Each chunk is read
// by the hub before the next is sent, so the hub sees every cut. The hub must queue exactly the
// whole 1060-byte messages of each station's stream, in order, decoded from their own bytes and
// with their own link (messages without a station identity are dropped), keep a partial
// message only while it is incomplete, queue nothing of it on a close, and never stop reading
// (its back-pressure pauses a flooding station until the queue drains, and then reads again).
//
// Input: one option byte (bits 0-1: stations, 1 + value % 3; bit 2: close with FIN, else reset;
// bit 3: take queued messages only when the hub pauses, else after every chunk), then chunks of
// [header byte: station = value % stations, repeats = 1 + (value >> 2) % 16][length: 2 bytes LE]
// [bytes].
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "fuzz/hub_peer.h"
#include "hub/QVELSocketCtrlWnd.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "protocol/codec.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // longer means the hub hangs

class Owner : public CWnd {
 public:
  Owner() { CreateEx(); }
  LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
};

// This process's loopback addresses: the hub listens on 127.A.B.1 and the stations connect from
// 127.A.B.2..254 (A in 200..249, away from the tests' addresses).
struct Addresses {
  std::uint8_t a, b;
  std::string Text(int host) const { return fmt::format("127.{}.{}.{}", a, b, host); }
};

const Addresses& Loopback() {
  static const Addresses addresses{static_cast<std::uint8_t>(200 + getpid() % 50),
                                   static_cast<std::uint8_t>((getpid() / 50) % 256)};
  return addresses;
}

void StoreLocalIp(const std::string& ip) {
  HKEY key = nullptr;
  FUZZ_CHECK(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam",
                            0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS);
  FUZZ_CHECK(RegSetTextValue(key, "localip", ip) == ERROR_SUCCESS);
  RegCloseKey(key);
}

CQVELSocketCtrlWnd& Hub() {
  static CQVELSocketCtrlWnd* const hub = [] {
    FuzzHome();
    StoreLocalIp(Loopback().Text(1));
    static Owner owner;
    auto* created = new CQVELSocketCtrlWnd;
    DBsSetNode node;
    node.strDatabase = FuzzHome() + "/devices.db";
    created->SetDBSetParam(node, DBsSetNode{});
    FUZZ_CHECK(created->Create(&owner));
    CQVELSocketCtrlWndTestPeer(*created).StopWorkers();
    if (created->InitLocalSocket(1, 0) != LINKSTATUS_ALL) {
      std::fprintf(stderr, "server_stream_fuzz: the hub cannot listen on %s:5000\n",
                   Loopback().Text(1).c_str());
      std::abort();
    }
    return created;
  }();
  return *hub;
}

// Handles the hub's messages until done() holds, waiting on the message queue's descriptor.
// idle() runs whenever a round handled nothing.
void PumpUntil(const std::function<bool()>& done, const std::function<void()>& idle,
               const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "server_stream_fuzz: the hub never got there: %s\n", what);
      std::abort();
    }
    if (PumpPendingMessages() > 0) continue;
    idle();
    pollfd queue{MessageQueueFd(), POLLIN, 0};
    poll(&queue, 1, 1);
  }
}

struct Station {
  int fd = -1;
  sockaddr_in local{};
  SOCKET hub_side = INVALID_SOCKET;
  int position = -1;                          // in the link table
  std::vector<std::uint8_t> stream;           // everything sent
  std::vector<tagQVELCTaskCmdInfo> received;  // what the hub queued for it
};

int Connect(sockaddr_in* local) {
  static int next_host = 2;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, Loopback().Text(next_host).c_str(), &from.sin_addr);
  next_host = next_host == 254 ? 2 : next_host + 1;
  FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  inet_pton(AF_INET, Loopback().Text(1).c_str(), &to.sin_addr);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  socklen_t length = sizeof *local;
  FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(local), &length) == 0);
  FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
  return fd;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool HasIdentity(const tagQVELCTaskCmdInfo& message) {
  return message.guidDevice.Data1 != 0;  // its text does not start with eight zeros
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CQVELSocketCtrlWnd& hub = Hub();
  CQVELSocketCtrlWndTestPeer peer(hub);
  // The hub's trace of received messages would grow without end over a run.
  std::filesystem::remove(FuzzHome() + "/logs/testrecevie.log");
  if (size == 0) return 0;

  const std::uint8_t options = data[0];
  const std::size_t count = 1 + (options & 3) % 3;
  const bool graceful = (options & 4) != 0;
  const bool drain_when_paused = (options & 8) != 0;
  ++data, --size;

  std::vector<Station> stations(count);
  for (Station& station : stations)
    station.fd = Connect(&station.local);
  PumpUntil(
      [&] {
        for (Station& station : stations) {
          const auto links = peer.Links().Snapshot();
          for (std::size_t i = 0; i < links.size(); ++i) {
            if (SameAddress(links[i].addr, station.local)) {
              station.hub_side = links[i].sock;
              station.position = static_cast<int>(i);
            }
          }
          if (station.hub_side == INVALID_SOCKET) return false;
        }
        return true;
      },
      [] {}, "accepting the stations");
  FUZZ_CHECK(peer.Links().Count() == static_cast<int>(count));

  // Takes what the hub queued, as its worker would.
  const auto take_queued = [&] {
    while (auto taken = peer.ServerQueue().CopyFirst()) {
      const MessageQueue::Removal removal = peer.ServerQueue().RemoveTaken(taken->ticket);
      FUZZ_CHECK(removal);
      const tagTaskMessageInfo& info = taken->message;
      bool known = false;
      for (Station& station : stations) {
        if (info.linkInfo.sock != station.hub_side) continue;
        known = true;
        FUZZ_CHECK(SameAddress(info.linkInfo.addr, station.local));
        FUZZ_CHECK(info.nLinkIndex == station.position);
        station.received.push_back(info.cmdInfo);
      }
      FUZZ_CHECK(known);
      peer.ServerMessageRemoved(removal);
    }
  };
  // Everything sent has reached the hub's socket (nothing left unacknowledged) and been read.
  const auto read_by_hub = [](const Station& station) {
    int unacknowledged = 1;
    unsigned long waiting = 1;
    return ioctl(station.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           net::BytesWaiting(station.hub_side, &waiting) == 0 && waiting == 0;
  };

  while (size >= 3) {
    Station& station = stations[data[0] % count];
    const int repeats = 1 + (data[0] >> 2) % 16;
    const std::size_t length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::uint8_t* chunk = data + 3;
    data += 3 + length;
    size -= 3 + length;
    for (int r = 0; r < repeats && length > 0; ++r) {
      station.stream.insert(station.stream.end(), chunk, chunk + length);
      std::size_t sent = 0;
      PumpUntil(
          [&] {
            while (sent < length) {
              const ssize_t n = send(station.fd, chunk + sent, length - sent, MSG_NOSIGNAL);
              if (n <= 0) {
                FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK);
                return false;
              }
              sent += static_cast<std::size_t>(n);
            }
            return read_by_hub(station);
          },
          [&] {
            // Lazily: only once the hub must have paused the station for a full queue.
            if (drain_when_paused && peer.ServerQueue().Count() >= QueueAccount::kHighWater)
              take_queued();
          },
          "reading a chunk");
      if (!drain_when_paused) take_queued();
    }
  }
  take_queued();

  std::size_t partial = 0;
  for (Station& station : stations) {
    std::vector<tagQVELCTaskCmdInfo> expected;
    for (std::size_t at = 0; at + kMessageSize <= station.stream.size(); at += kMessageSize) {
      tagQVELCTaskCmdInfo message = DecodeMessage(station.stream.data() + at);
      if (HasIdentity(message)) expected.push_back(std::move(message));
    }
    FUZZ_CHECK(station.received == expected);
    partial += station.stream.size() % kMessageSize != 0;
  }
  FUZZ_CHECK(peer.PartialMessageCount() == partial);

  for (Station& station : stations) {
    if (!graceful) {
      const linger reset{1, 0};
      setsockopt(station.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(station.fd);
  }
  PumpUntil([&] { return peer.Links().Count() == 0 && peer.PartialMessageCount() == 0; }, [] {},
            "forgetting the closed stations");
  FUZZ_CHECK(peer.ServerQueue().Count() == 0);
  return 0;
}
