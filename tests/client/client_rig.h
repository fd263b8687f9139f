// A client-role hub under test with its two servers: raw servers on the test's own loopback
// addresses (those qvtest::Ip gives for 127.30.N.1 main, 127.30.N.2 backup, the station on
// 127.30.N.3), the hub and its owner window on the test thread, and helpers to read the trace
// files line by line.
// Everything here belongs to the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hub_test_support.h"
#include "tests/support/test_tls.h"

namespace clienttest {

using namespace std::chrono_literals;

class ClientRig {
 public:
  // servers: whether the main and the backup server listen.
  // wire: with TLS the servers listen on qvtest::kTlsPort and speak TLS with the test network's
  // server certificate (naming both addresses), and the set links over TLS with a station's.
  explicit ClientRig(int testNumber, std::string stationName = "Station", bool mainListens = true,
                     bool backListens = true, qvtest::Wire wire = qvtest::Wire::kPlain);
  qvtest::Wire wire() const { return wire_; }
  // The port the servers listen on.
  int Port() const { return wire_ == qvtest::Wire::kTls ? qvtest::kTlsPort : 5000; }
  ~ClientRig();

  std::string MainIp() const;
  std::string BackIp() const;
  std::string StationIp() const;
  int Set() const { return number_; }

  CQVELSocketCtrlWnd& Hub() { return *hub_->hub; }
  // Destroys the hub (and its owner window) now; Hub() and Peer() may not be used afterwards.
  void DestroyHub() { hub_.reset(); }
  CQVELSocketCtrlWndTestPeer Peer() { return CQVELSocketCtrlWndTestPeer(*hub_->hub); }
  qvtest::OwnerWindow& Owner() { return hub_->owner; }
  const qvtest::TempHome& Home() const { return home_; }
  const DBsSetNode& Node() const { return hub_->node; }

  // Stores the set (these texts, or the rig's addresses) and runs InitLocalSocket(0, set).
  void StoreSet(const std::string& serverIp, const std::string& backServerIp,
                const std::string& clientIp);
  QVELC_SOCKET_LINKSTATUS Start();
  // The host connects the main link itself (InitClientSocket); over TLS the main server's end
  // answers its handshake from a thread of its own, as for Start.
  int InitClientSocket();

  // The station's next connection to the main or the backup server, and its init message.
  bool AcceptMain(tagQVELCTaskCmdInfo* init = nullptr, std::chrono::milliseconds timeout = 5s);
  bool AcceptBack(tagQVELCTaskCmdInfo* init = nullptr, std::chrono::milliseconds timeout = 5s);
  // Over TLS: the server's end of the handshake on a connection the test accepted itself, as the
  // test network's server (true at once on the plain wire). Safe to call from any thread.
  bool AnswerHandshake(qvtest::RawPeer& peer, std::chrono::milliseconds timeout = 5s);

  // Start, expecting both links, and both connections accepted with their init messages.
  bool StartBoth(tagQVELCTaskCmdInfo* mainInit = nullptr, tagQVELCTaskCmdInfo* backInit = nullptr);

  // Pumps the test thread until the owner has seen count notifications of msg.
  bool WaitForOwner(UINT msg, std::size_t count, std::chrono::milliseconds timeout = 5s);

  std::optional<qvtest::RawServer> mainServer;
  std::optional<qvtest::RawServer> backServer;
  qvtest::RawPeer mainPeer;  // the server's end of the main link
  qvtest::RawPeer backPeer;  // the server's end of the backup link

 private:
  bool Accept(qvtest::RawServer& server, qvtest::RawPeer* peer, tagQVELCTaskCmdInfo* init,
              std::chrono::milliseconds timeout);

  // Over TLS: the server's end of a link accepted while Start held this thread (a role start
  // connects and makes its handshake before it returns).
  std::optional<qvtest::RawPeer> pendingMain_, pendingBack_;

  int number_;
  std::string name_;
  qvtest::Wire wire_;
  qvtest::TempHome home_;
  std::unique_ptr<qvtest::TestTls> tls_;
  std::unique_ptr<qvtest::HubUnderTest> hub_;
};

// A record with something in every part, so that a shifted or defaulted byte shows.
tagQVELCTaskCmdInfo FullRecord(int nCmd,
                               const char* device = "01234567-89ab-cdef-0123-456789abcdef",
                               const char* task = "fedcba98-7654-3210-fedc-ba9876543210");
// The expected "testClientreceive.log" line (after its time stamp) for a record read on the
// current main link with that many polls, and the "testClient.log" line for a record.
std::string ReceiveLine(ClientRig& rig, const tagQVELCTaskCmdInfo& record, int polls);
std::string ClientLine(const tagQVELCTaskCmdInfo& record);
// The records the owner received with 0x234A, in order.
std::vector<tagQVELCTaskCmdInfo> OwnerRecords(ClientRig& rig);

// The lines of a trace file (each with its CR LF), checked to be UTF-16LE without byte-order
// mark; every line must start with a "%Y-%m-%d %H:%M:%S" time stamp, which is cut off here.
std::vector<std::string> TraceLinesWithoutStamps(const qvtest::TempHome& home,
                                                 const std::string& file);

}  // namespace clienttest
