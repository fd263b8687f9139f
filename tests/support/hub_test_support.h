// Test support shared by the hub's test binaries: a temporary station home, an owner window that
// records the hub's notifications, raw stations and servers on loopback, and test-only access to
// the hub's members. Each object belongs to the test's thread unless it says otherwise.
#pragma once

#include <openssl/ssl.h>

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/records.h>
#include "client/client_role.h"
#include "server/server_role.h"

namespace qvtest {

// A fresh QVEL_HOME for one test process, removed afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }
  std::string LogDir() const { return path_ + "/logs/"; }
  // The whole content of a file of the log directory, or "" when it does not exist.
  std::string ReadLog(const std::string& name) const;
  // The UTF-16LE content of a trace file turned into UTF-8.
  std::string ReadLogText(const std::string& name) const;
  // The same of bytes already read (a caller that looks at both reads the file once, since a
  // writer may add to it in between).
  static std::string LogText(const std::string& bytes);

 private:
  std::string path_;
};

// Registry helpers that write the values as the hub stores them.
void StoreLocalIP(const std::string& ip);
void StoreClientSet(int set, const std::string& serverIp, const std::string& backServerIp,
                    const std::string& clientIp, const std::string& name, int preTime = 0,
                    int vtrCom = 0);

// Database settings for the SQLite file of the home; devices added to it.
DBsSetNode SqliteNode(const std::string& file);
void AddDevice(const DBsSetNode& node, const GUID& guid, const std::string& name);
// The enabled flag of a device in the database, or nullopt when it is not there.
std::optional<bool> DeviceEnabled(const DBsSetNode& node, const GUID& guid);

// Pumps the calling thread's messages until pred() holds or the time-out passes.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// The owner window of a hub under test: records every notification. Safe to read from the test
// thread while the hub's workers send to it (it is handled on the test thread anyway).
class OwnerWindow : public CWnd {
 public:
  struct Notification {
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::optional<tagQVELCTaskCmdInfo> record;  // 9034, 9035
    std::vector<std::string> guids, names;      // 9060
  };
  OwnerWindow();
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  std::vector<Notification> Seen();
  std::vector<Notification> SeenOf(UINT msg);
  // Called on the owner's thread inside each notification, before it returns (may be empty).
  std::function<void(const Notification&)> on_notification;

 private:
  std::mutex mutex_;
  std::vector<Notification> seen_;
};

// A hub on the test thread with an owner window, created over the home's SQLite database.
struct HubUnderTest {
  explicit HubUnderTest(const TempHome& home);
  ~HubUnderTest();
  DBsSetNode node;
  OwnerWindow owner;
  std::unique_ptr<CQVELSocketCtrlWnd> hub;
  BOOL created = FALSE;
};

// A raw TCP peer on loopback that speaks 1060-byte records (blocking, with time-outs), in the
// plain protocol or, after StartTls, inside TLS (OpenSSL on its descriptor).
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer();
  RawPeer(RawPeer&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_) {
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  RawPeer& operator=(RawPeer&& other) noexcept;

  // Runs the TLS handshake on the connection (as its client, or its server), within the time;
  // from then on every record goes inside TLS. False (the reason in *error) when it failed.
  bool StartTls(SSL_CTX* context, bool asServer, std::chrono::milliseconds timeout,
                std::string* error = nullptr);
  bool secured() const { return ssl_ != nullptr; }
  // Bytes (or a record begun) wait to be read within the time-out, inside TLS too.
  bool Readable(std::chrono::milliseconds timeout);

  // Connects from localIp (port 0) to serverIp:port. False on failure.
  bool Connect(const std::string& localIp, const std::string& serverIp, int port = 5000);
  bool SendRecord(const tagQVELCTaskCmdInfo& record);
  bool SendBytes(const void* data, std::size_t size);
  // The next whole record, or nullopt after the time-out or when the peer closed.
  std::optional<tagQVELCTaskCmdInfo> ReceiveRecord(std::chrono::milliseconds timeout);
  // Exactly size bytes (inside TLS too); false after the time-out or when the peer closed.
  bool ReceiveBytes(void* data, std::size_t size, std::chrono::milliseconds timeout);
  // True when the peer closed the connection within the time-out (no more data).
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  // Ends this side's sending (TLS's close_notify first) and keeps reading.
  void CloseWrite();
  // Ends the TLS stream with its close_notify and keeps the connection open (a half close).
  void SendCloseNotify();
  // Closes with a reset (SO_LINGER 0).
  void Reset();
  int fd() const { return fd_; }

 private:
  // One receive: the plain socket's or TLS's.
  ssize_t ReceiveSome(void* buffer, std::size_t size);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// A listening socket on ip:port that accepts RawPeers.
class RawServer {
 public:
  // backlog 0 lets one connection wait unaccepted; the next connect then hangs until it is.
  explicit RawServer(const std::string& ip, int port = 5000, int backlog = 16);
  ~RawServer();
  bool ok() const { return fd_ >= 0; }
  std::optional<RawPeer> Accept(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

// A record with the given command and station identity, every other field at its default.
tagQVELCTaskCmdInfo MakeRecord(int nCmd, const GUID& device = GUID{}, const GUID& task = GUID{});
GUID GuidOf(const char* text);

}  // namespace qvtest

// Test-only access to the hub's members and its roles' state.
class CQVELSocketCtrlWndTestPeer {
 public:
  explicit CQVELSocketCtrlWndTestPeer(CQVELSocketCtrlWnd& hub) : hub_(hub) {}
  int Role() { return hub_.m_nSocketRole; }
  // The system's flags: listening or the main link up / the backup link up.
  int SocketReady() { return hub_.SocketReady() ? 1 : 0; }
  int BackSocketReady() { return hub_.BackSocketReady() ? 1 : 0; }
  SOCKET ListenSocket() { return hub_.m_server->links_.listenSocket_; }
  SOCKET ClientSocket() { return hub_.m_client->LinkSocket(ServerLink::kMain); }
  SOCKET BackClientSocket() { return hub_.m_client->LinkSocket(ServerLink::kBackup); }
  LinkTable& Links() { return hub_.m_server->context_.links; }
  MessageQueue& ServerQueue() { return hub_.m_server->context_.queue; }
  MessageQueue& ClientQueue() { return hub_.m_client->context_.queue; }
  const std::string& LogPath() { return hub_.m_strLogPath; }
  std::string LocalIP() { return hub_.m_serverParam.localIp; }
  std::string ServerIP() { return hub_.m_clientParam.serverIp; }
  std::string BackServerIP() { return hub_.m_clientParam.backServerIp; }
  std::string ClientIP() { return hub_.m_clientParam.clientIp; }
  std::string ClientName() { return hub_.m_clientParam.clientName; }
  int ClientPreTime() { return hub_.m_clientParam.preTime; }
  int ClientVTRCom() { return hub_.m_clientParam.vtrCom; }
  void SetLocalIP(const std::string& ip) { hub_.m_serverParam.localIp = ip; }
  settings::PacingSettings ServerPacing() { return hub_.m_server->Pacing(); }
  settings::PacingSettings ClientPacing() { return hub_.m_client->Pacing(); }
  HANDLE ServerThread() { return hub_.m_server->WorkerThread(); }
  HANDLE ClientThread() { return hub_.m_client->WorkerThread(); }
  const DBsSetNode& DbSetNode() { return hub_.m_dbSetNode; }
  CQVELCDBControl& Db() { return *hub_.m_dbControl; }
  int GetIPAddressParam() { return hub_.GetIPAddressParam(); }
  int SetIPAddressParam() { return hub_.SetIPAddressParam(); }
  int GetClientParam(int set) { return hub_.GetClientParam(set); }
  int SetClientParam(int set) { return hub_.SetClientParam(set); }
  int InitServerSocket() { return hub_.InitServerSocket(); }
  int InitBackClientSocket() { return hub_.InitBackClientSocket(); }
  void WriteTraceLog(const std::string& file, const std::string& text) {
    hub_.WriteTraceLog(file, text);
  }
  // Window thread only: the connections with a record begun but not yet complete.
  std::size_t PartialMessageCount() {
    std::size_t count = 0;
    for (const auto& connection : hub_.m_server->context_.links.Connections())
      count += connection->PartialSize() > 0 ? 1 : 0;
    for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
      const auto connection = hub_.m_client->links_.Live(link);
      count += connection && connection->PartialSize() > 0 ? 1 : 0;
    }
    return count;
  }
  // Ends both workers now (the hub's stop event), so that a test takes from the queues itself.
  void StopWorkers() {
    qv::SetEvent(hub_.m_hStopEvent);
    qv::WaitHandlingSentMessages(hub_.m_server->WorkerThread(), INFINITE);
    qv::WaitHandlingSentMessages(hub_.m_client->WorkerThread(), INFINITE);
  }
  // What a worker does after it removed a message from its queue: a paused reader may resume.
  void ServerMessageRemoved(const MessageQueue::Removal& removal) {
    hub_.m_server->worker_.OnMessageRemoved(removal.source);
  }
  void ClientMessageRemoved(const MessageQueue::Removal& removal) {
    hub_.m_client->worker_.OnMessageRemoved(removal.source);
  }
  // A client link's retry: whether one is due, and the wait after its next failure (0: the
  // settings' first wait).
  bool RetryArmed(ServerLink link) { return hub_.m_client->links_.retries_.Armed(link); }
  std::int32_t NextRetryDelayMs(ServerLink link) {
    return hub_.m_client->links_.retries_.NextDelayMs(link);
  }

 private:
  CQVELSocketCtrlWnd& hub_;
};
