// A server-role hub under test: its home, the hub and its owner window on the test thread,
// listening on the test's own loopback address (the process's own stand-in for 127.20.N.1,
// stations on those of 127.20.N.2 and up), with the dialog's lines and the message boxes recorded.
// Everything here belongs to the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/uilib/messagebox.h>
#include "tests/support/hub_test_support.h"
#include "tests/support/test_tls.h"

namespace servertest {

using namespace std::chrono_literals;

class ServerRig {
 public:
  // Stores the listening address (ServerIp() unless localIp is given) and creates the hub.
  explicit ServerRig(int testNumber, std::optional<std::string> localIp = std::nullopt);
  // Over the wire given: with TLS the hub listens for TLS alone (on qvtest::kTlsPort) and every
  // station Connect makes speaks TLS with the test network's station certificate.
  ServerRig(int testNumber, qvtest::Wire wire);
  ~ServerRig();

  std::string ServerIp() const;              // qvtest::Ip("127.20.N.1")
  std::string StationIp(int station) const;  // station 1 -> qvtest::Ip("127.20.N.2")
  int Number() const { return number_; }

  CQVELSocketCtrlWnd& Hub() { return *hub_->hub; }
  CQVELSocketCtrlWndTestPeer Peer() { return CQVELSocketCtrlWndTestPeer(*hub_->hub); }
  qvtest::OwnerWindow& Owner() { return hub_->owner; }
  const qvtest::TempHome& Home() const { return home_; }
  const DBsSetNode& Node() const { return hub_->node; }

  QVELC_SOCKET_LINKSTATUS Start() { return Hub().InitLocalSocket(1, 0); }

  // Connects station k and waits until its link is in the table; *sock is the hub's socket.
  // Over TLS the handshake is made first (the hub's side runs as this thread pumps).
  // context: the station's TLS (its certificate); null for the test network's station.
  std::optional<qvtest::RawPeer> Connect(int station, SOCKET* sock = nullptr,
                                         SSL_CTX* context = nullptr);
  qvtest::Wire wire() const { return wire_; }
  // The test network's certificates (TLS rigs only, else null).
  qvtest::TestTls* Tls() { return tls_.get(); }
  // The port stations link to.
  int Port() const { return wire_ == qvtest::Wire::kTls ? qvtest::kTlsPort : 5000; }
  // The hub's socket of the peer's connection (by the peer's port), INVALID_SOCKET if none.
  SOCKET HubSocketOf(const qvtest::RawPeer& peer);
  // Sends the registration and returns the answer (the window thread keeps running meanwhile).
  std::optional<tagQVELCTaskCmdInfo> Register(qvtest::RawPeer& peer, const GUID& identity);
  // The next record from the peer, pumping the test thread while it waits.
  std::optional<tagQVELCTaskCmdInfo> Receive(qvtest::RawPeer& peer,
                                             std::chrono::milliseconds timeout = 5s);
  // Pumps until the owner has seen count notifications of msg.
  bool WaitForOwner(UINT msg, std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Pumps until the dialog has count connection-information lines.
  bool WaitForLines(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // The records the owner received with 0x234B, in order.
  std::vector<tagQVELCTaskCmdInfo> OwnerRecords();
  // The per-link line of key for a link as the hub reports it.
  static std::string LinkLine(const char* key, const std::string& name, const std::string& ip,
                              SOCKET sock);

  std::vector<std::string> infoLines;                          // AddLinkInfo, in order
  std::vector<std::vector<std::string>> deviceLists;           // each RefreshLinkList
  std::vector<ns_QVCommCtrl::MessageBoxRequest> messageBoxes;  // in order

 private:
  // The hub in this rig's home, its message boxes and dialog lines collected.
  void MakeHub();

  int number_;
  qvtest::Wire wire_ = qvtest::Wire::kPlain;
  qvtest::TempHome home_;
  std::unique_ptr<qvtest::TestTls> tls_;
  std::unique_ptr<qvtest::HubUnderTest> hub_;
  ns_QVCommCtrl::MessageBoxSink previousSink_;
};

// The stations a hub refused (reported from its worker or window thread), in order.
class RefusalLog {
 public:
  explicit RefusalLog(CQVELSocketCtrlWnd& hub);
  std::vector<HubRefusal> Seen();
  // Pumps until count refusals were reported.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s);

 private:
  std::mutex mutex_;
  std::vector<HubRefusal> seen_;
};

// A record with something in every field, so that a shifted or defaulted byte shows.
tagQVELCTaskCmdInfo FullRecord(int nCmd, const GUID& device);

// The lines of a trace file with their time stamps cut off (each checked to start with one).
std::vector<std::string> TraceLinesWithoutStamps(const qvtest::TempHome& home,
                                                 const std::string& file);

}  // namespace servertest
