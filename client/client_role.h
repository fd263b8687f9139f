// ClientRole: the client role of a hub. It owns the station's two server links (a Connection
// each: the main server's and the backup server's), the client queue and the client worker, and
// does the role's work: connecting and announcing the station, reading the servers' records,
// handing them to the owner window, dropping and re-opening the main link on the server's order,
// and sending the host's commands (to the main server, or the backup when the main link fails).
//
// Threads:
// - the hub window's thread: socket events (OnSocketEvent) and the internal resume message;
// - the client worker (its own thread): the dispatch, the handlers and the link orders (a
//   re-link connects on this thread), and the retries of links that went down (when the
//   settings ask for them: never while the hub stops, never of a main link a server ordered
//   dropped until its re-link order);
// - any thread: Connect, Release, SendCommand, the settings (addresses, pacing, link upkeep)
//   and the views. No lock is held across a connect, a send or a pause.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/records.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/window_messages.h>
#include "client/client_counters.h"
#include "links/connection.h"
#include "links/message_queue.h"
#include "links/queue_account.h"
#include "links/queue_worker.h"
#include "notify/owner_notifier.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "trace/trace_log.h"

class CQVELSocketCtrlWndTestPeer;

// The two server links of a client station.
enum class ServerLink { kMain = 0, kBackup = 1 };

class ClientRole final : private QueueWorker::Role {
 public:
  // What the role uses of its hub; each outlives the role.
  struct Services {
    CWnd* hubWindow;       // socket events and internal messages go to it
    OwnerNotifier* owner;  // the owner window's notifications
    CQVELCDBControl* db;   // the device database (the station's identity by its name)
    TraceLog* trace;       // the trace files
  };
  // Where the station connects: the client parameter set in force.
  struct Addresses {
    std::string serverIp, backServerIp, clientIp, clientName;
  };

  // The role's own window message (the system's are in window_messages.h).
  static constexpr UINT kResumeMessage = WM_USER + 0x101;
  static constexpr std::uint16_t kServerPort = 5000;

  explicit ClientRole(Services services);
  ~ClientRole();
  ClientRole(const ClientRole&) = delete;
  ClientRole& operator=(const ClientRole&) = delete;

  // ---- the worker (the system's ClientMsgThreadProc) ----
  void CreateWorker(HANDLE stopEvent);
  void ResumeWorker();
  // As ServerRole::JoinWorker.
  void JoinWorker();
  HANDLE WorkerThread() const { return worker_.thread(); }

  // ---- settings and links: any thread ----
  void SetAddresses(Addresses addresses) EXCLUDES(mutex_);
  Addresses CopyAddresses() const EXCLUDES(mutex_);
  // The pauses and waits in force: the described ones until a role start hands the stored ones.
  void SetPacing(const settings::PacingSettings& pacing) EXCLUDES(mutex_);
  settings::PacingSettings Pacing() const EXCLUDES(mutex_);
  // The upkeep of the links from now on, as the settings say when the role starts: the
  // keep-alive of every link connected, and the retries of links that go down. Starts afresh:
  // no retry is due and no drop order is remembered.
  void SetLinkUpkeep(const net::KeepAlive& keepAlive, const settings::ReconnectSettings& reconnect)
      EXCLUDES(mutex_);
  // No more retries (the host leaves the client role).
  void StopRetries() EXCLUDES(mutex_);
  // One connection attempt to the link's server, announcing the station: 1 when the link is up
  // (the system's InitClientSocket / InitBackClientSocket). Holds no lock while it connects. A
  // failed attempt arms the link's retry when the settings ask for one.
  int Connect(ServerLink link, int timeoutMs = net::kConnectTimeoutMs) EXCLUDES(mutex_);
  // Releases as the system's release types say: 0 both links (the pacing's between-links pause
  // apart, 500 ms as described) and the queue, 1 the main link, 2 the backup link, others
  // nothing. A released link is not retried.
  void Release(int type) EXCLUDES(mutex_);
  // Shuts down and closes the link if it is up (and, when only is given, still that socket).
  // Without only it is a release (no retry follows); with it the link went down by itself (its
  // close event, a broken send), which arms its retry when the settings ask for one.
  void ReleaseLink(ServerLink link, SOCKET only = INVALID_SOCKET) EXCLUDES(mutex_);
  bool LinkUp(ServerLink link) const EXCLUDES(mutex_);
  // The link's socket: the live one, or the last one it had (INVALID_SOCKET before any).
  SOCKET LinkSocket(ServerLink link) const EXCLUDES(mutex_);
  // The role's counts and state into *statistics, its links up now at the end of *links, for
  // hosts that watch the hub.
  void AddStatistics(HubStatistics* statistics) const EXCLUDES(mutex_);
  void AddLinkEntries(HubLinkMonitor* links) const EXCLUDES(mutex_);

  // ---- the host's send (the system's client half of SendSocketCommand) ----
  int SendCommand(const tagQVELCTaskCmdInfo& cmdInfo) EXCLUDES(mutex_);

  // ---- window thread ----
  // One event of a link (the system's OnClientSocketAccept / OnBackClientSocketAccept).
  LRESULT OnSocketEvent(ServerLink link, WPARAM wParam, LPARAM lParam);
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  // ---- the client worker (and the facade's public handlers) ----
  void HandleInitAnswer(tagTaskMessageInfo info);  // the system's HandleCLInitAwnser
  void HandleDeadWarn(tagTaskMessageInfo info);
  void HandleCommand(tagTaskMessageInfo info);     // the system's HandleCLRecCommand
  void HandlePeripheral(tagTaskMessageInfo info);  // the system's HandleCLPheCommand

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  struct LinkSlot {
    std::shared_ptr<Connection> connection;  // while the link is up
    SOCKET lastSocket = INVALID_SOCKET;      // the system's m_sockClient / m_sockBackClient
    std::uint64_t releases = 0;              // how often the link has been released
    // The link's retry: due at retryAt while armed; the wait after the next failure (0: the
    // first wait of the settings).
    bool retryArmed = false;
    std::chrono::steady_clock::time_point retryAt;
    std::int32_t nextDelayMs = 0;
    bool dropOrdered = false;  // main link: a server ordered it dropped, and no re-link since
  };
  // What one connection attempt came to.
  enum class Attempt { kLinked, kFailed, kOverruled };

  // The worker's hooks (worker). A worker that sleeps until there is work still wakes for the
  // retries of links when they are asked for, and connects those that are due before each pass.
  QueueWorker::Pace WorkerPace() const override;
  void BeforePass() override { RetryDueLinks(); }
  void Dispatch(tagTaskMessageInfo info) override;
  Attempt ConnectOnce(ServerLink link, int timeoutMs) EXCLUDES(mutex_);
  // The server's orders on the main link (worker).
  void DropMainLinkByOrder() EXCLUDES(mutex_);
  void RelinkMainByOrder() EXCLUDES(mutex_);
  // Arms the link's retry when the settings ask for one (and no drop order forbids it).
  void ArmRetry(ServerLink link) REQUIRES(mutex_);
  // Connects the links whose retry is due (worker).
  void RetryDueLinks() EXCLUDES(mutex_);
  // Whether the settings ask for retries of either link: the worker then wakes every
  // kRetryLookMs at the most, whatever its pacing.
  bool RetriesWanted() const EXCLUDES(mutex_);
  static constexpr DWORD kRetryLookMs = 100;
  bool Stopping() const;
  void OnMessageRemoved(const std::shared_ptr<Connection>& source) override;
  // The station's identity: a module's fixed GUID, else the device database's, else null.
  GUID LookUpIdentity(const std::string& name);
  // Makes the connection the link, replacing (and closing) one that is up; refused when the
  // link was released since the attempt began at releases.
  bool Publish(ServerLink link, std::shared_ptr<Connection> connection, std::uint64_t releases)
      EXCLUDES(mutex_);
  std::uint64_t ReleaseCount(ServerLink link) const EXCLUDES(mutex_);
  std::shared_ptr<Connection> Live(ServerLink link) const EXCLUDES(mutex_);
  LRESULT ReadLink(ServerLink link, Connection& connection);
  void PauseReading(Connection& connection);
  void ResumeReading();
  bool SendOwnerCommand(const tagQVELCTaskCmdInfo& record);

  const Services services_;
  ClientCounters counters_;  // atomic; counted where each event happens
  QueueWorker worker_;       // window thread

  // The link state (the system's ready flags and sockets), the addresses and the pacing, shared
  // by the window thread (close events), the client worker (drop and re-link) and the host's
  // calls.
  mutable Mutex mutex_;
  std::array<LinkSlot, 2> links_ GUARDED_BY(mutex_);
  Addresses addresses_ GUARDED_BY(mutex_);
  settings::PacingSettings pacing_ GUARDED_BY(mutex_);
  net::KeepAlive keepAlive_ GUARDED_BY(mutex_);
  settings::ReconnectSettings reconnect_ GUARDED_BY(mutex_);
  // Spreads the retries of stations cut off together (seeded apart in every process).
  std::minstd_rand jitter_ GUARDED_BY(mutex_){std::random_device{}()};

  MessageQueue queue_;    // locks itself (the system's m_arrClientMsg)
  QueueAccount account_;  // both links' records waiting in the queue

  // The read path's scratch buffer. Window thread.
  static constexpr std::size_t kReadBytes = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
};
