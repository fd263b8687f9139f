// The hub under test for the send operations, on the test's own loopback addresses (those
// qvtest::Ip gives for 127.50.N.x): as a server (listening on .1, stations from .2 up) or as a
// client (main server .1, backup .2, the station .3), with the dialog's lines and the message
// boxes recorded; and the means to make a connection's hub end stop taking data.
// Everything here belongs to the test's thread unless it says otherwise.
#pragma once

#include <sys/types.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/uilib/messagebox.h>
#include "tests/support/hub_test_support.h"

namespace sendtest {

using namespace std::chrono_literals;
using Image = std::array<std::uint8_t, kMessageSize>;

// A station as the server hub sees it: the raw peer and the hub's socket of its link.
struct Station {
  qvtest::RawPeer peer;
  SOCKET sock = INVALID_SOCKET;
  std::string ip;
};

// Every raw end here has the smallest receive buffer the kernel allows, fixed (no autotuning):
// while it does not read, the window stays shut, so that a full buffer at the hub's end stays
// full; and the hub's blocks for it are smaller than one message (see PrepareShortSend).
constexpr int kSmallReceiveBuffer = 1;

// Connects from localIp (port 0) to serverIp:port with the small receive buffer.
bool ConnectSmallWindow(qvtest::RawPeer* peer, const std::string& localIp,
                        const std::string& serverIp, int port = 5000);

// A listening socket on ip:port whose accepted ends have the small receive buffer.
class SmallWindowServer {
 public:
  explicit SmallWindowServer(const std::string& ip, int port = 5000);
  ~SmallWindowServer();
  SmallWindowServer(const SmallWindowServer&) = delete;
  SmallWindowServer& operator=(const SmallWindowServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }  // why it does not listen
  std::optional<qvtest::RawPeer> Accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string error_;
};

class SendRig {
 public:
  // Addresses of logical block 127.50.n.*; stores the server address and client set n (station
  // "Station").
  explicit SendRig(int n);
  ~SendRig();

  std::string Ip(int host) const;  // qvtest::Ip("127.50.n.host")
  CQVELSocketCtrlWnd& Hub() { return *hub_->hub; }
  CQVELSocketCtrlWndTestPeer Peer() { return CQVELSocketCtrlWndTestPeer(*hub_->hub); }
  const qvtest::TempHome& Home() const { return home_; }
  const DBsSetNode& Node() const { return hub_->node; }
  qvtest::OwnerWindow& Owner() { return hub_->owner; }

  // Server role: listens on .1.
  bool StartServer();
  // Connects a station from .host and waits until its link is in the table.
  std::optional<Station> Connect(int host);
  // Registers the station under identity (the answer read, the registration's refresh seen).
  bool Register(Station& station, const GUID& identity);
  // Connect and Register in one.
  std::optional<Station> AddStation(int host, const GUID& identity);

  // Client role: raw servers on .1 (main) and .2 (backup) as asked, then InitLocalSocket(0, n);
  // the links that came up are accepted and their init messages read.
  QVELC_SOCKET_LINKSTATUS StartClient(bool mainListens, bool backListens);
  qvtest::RawPeer mainPeer;  // the main server's end of the main link
  qvtest::RawPeer backPeer;  // the backup server's end of the backup link

  std::vector<std::string> infoLines;                          // AddLinkInfo, in order
  std::vector<std::vector<std::string>> deviceLists;           // each RefreshLinkList
  std::vector<ns_QVCommCtrl::MessageBoxRequest> messageBoxes;  // in order

 private:
  bool AcceptOn(SmallWindowServer& server, qvtest::RawPeer* peer);
  SOCKET HubSocketOf(const qvtest::RawPeer& peer);

  int n_;
  qvtest::TempHome home_;
  std::unique_ptr<qvtest::HubUnderTest> hub_;
  std::optional<SmallWindowServer> mainServer_;
  std::optional<SmallWindowServer> backServer_;
  ns_QVCommCtrl::MessageBoxSink previousSink_;
};

// The next 1060 bytes from the peer as they came, or nullopt after the time-out or a close.
std::optional<Image> ReceiveImage(qvtest::RawPeer& peer, std::chrono::milliseconds timeout = 3s);
// True when nothing at all arrives from the peer within the time.
bool NothingArrives(qvtest::RawPeer& peer, std::chrono::milliseconds within = 300ms);
// Reads and discards exactly count bytes; false when they did not come in time.
bool Skip(qvtest::RawPeer& peer, std::size_t count, std::chrono::milliseconds timeout = 10s);

// Makes the hub's end of the peer's connection refuse data: the peer stops reading and the
// hub's socket buffer, fixed at 16 KiB, is filled with filler bytes written on the hub's
// descriptor itself (found among the process's descriptors by its addresses), as if the station
// had left earlier messages unread. Returns the filler's size (the peer has to skip it before the
// next message), 0 when the descriptor was not found.
std::size_t FillHubSendBuffer(const qvtest::RawPeer& peer);

// Leaves the hub's end of the peer's connection able to take only the first part of the next
// message: its buffer full as FillHubSendBuffer leaves it, then made just large enough for one
// more block (the small window keeps blocks below the message's size). Returns the filler's
// size, 0 when this cannot be arranged here.
std::size_t PrepareShortSend(const qvtest::RawPeer& peer);

// What the hub's thread waits in when the peer should start reading.
enum class HubWait {
  kRetryPause,   // the pause before a retry (a sleep)
  kRoomForRest,  // the wait for room to complete a short send (a poll)
};

// The calling thread's id, and a wait until that thread waits as asked (false after timeout).
// The wait is seen in the thread's current system call (/proc/self/task/<tid>/syscall).
pid_t CurrentThreadId();
bool WaitUntilThreadWaits(pid_t tid, HubWait wait, std::chrono::milliseconds timeout = 5s);

// Reads the filler from the peer as soon as the constructing thread (the hub's caller) waits as
// asked: the hub's send met a full buffer, and what it does next finds room. No timing is
// guessed.
class DrainWhenHubWaits {
 public:
  DrainWhenHubWaits(qvtest::RawPeer& peer, std::size_t filler, HubWait wait);
  ~DrainWhenHubWaits();
  // Waits for the drain; true when the wait was seen and the whole filler read after it.
  bool Finish();

 private:
  std::thread thread_;
  bool waitSeen_ = false;
  bool drained_ = false;
};
// Whether the current system call of a thread can be read here.
bool CanWatchSystemCalls();

// One trace-file line split after its time stamp.
struct TraceLine {
  std::string stamp;  // "%Y-%m-%d %H:%M:%S"
  std::string rest;   // everything after it, CR LF included
};
// The lines of a trace file; checks that the file holds exactly their UTF-16LE code units (no
// byte-order mark, nothing between lines) and that each starts with a time stamp.
std::vector<TraceLine> TraceLines(const qvtest::TempHome& home, const std::string& file);
// The local time now, formatted as the trace stamps are (they sort as text).
std::string StampNow();

// The dialog's report line for a station that failed a send, and its device-list line.
std::string SendErrorLine(const std::string& name, const std::string& ip, SOCKET sock);
std::string DeviceListLine(const std::string& ip, SOCKET sock);

}  // namespace sendtest
