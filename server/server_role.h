// ServerRole: the server role of a hub. It owns the listening socket, one Connection per
// connected station (the link table), the server queue and the server worker, and does the
// role's work: accepting stations, reading their records, registering them, handing their
// commands to the owner window, the liveness probe, the operator's link break and the sends to
// stations. Every way a station's link ends goes through one close path (CloseStation).
//
// Threads:
// - the hub window's thread (the "window thread"): socket events (OnSocketEvent), the link
//   break, the internal resume and timer messages; Listen and Release when the host calls them
//   there (they may also come from another thread: see each);
// - the server worker (its own thread): registrations and command hand-off;
// - any thread: the sends and the probe (the host's calls), the pacing, the views for hosts and
//   tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "db/QVELCDBControl.h"
#include "links/connection.h"
#include "links/hub_statistics.h"
#include "links/link_table.h"
#include "links/message_queue.h"
#include "links/queue_worker.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/spin_lock.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/window.h"
#include "protocol/records.h"
#include "send/owner_notifier.h"
#include "send/trace_log.h"
#include "server/device_marks.h"
#include "server/server_counters.h"
#include "server/station_gate.h"
#include "ui/ServerInfoDlg.h"

class CQVELSocketCtrlWndTestPeer;

// Why a station's link ends. Each reason does what the system prescribes for it (close path).
enum class StationClose {
  kPeerClosed,          // the station closed or reset the link (its close event)
  kOperatorBreak,       // the break-link button of the server information dialog
  kProbeFailed,         // the liveness probe could not reach it
  kSendFailed,          // a send to it failed
  kRegistrationFailed,  // the answer to its registration could not be sent
  kRefused,             // admission or a limit would not let it speak (server/admission.cpp)
  kReplaced,            // a newcomer with its identity took its place (identity policy replace)
};

class ServerRole final : private QueueWorker::Role {
 public:
  // What the role uses of its hub; each outlives the role.
  struct Services {
    CWnd* hubWindow;         // socket events, timers and internal messages go to it
    OwnerNotifier* owner;    // the owner window's notifications
    CQVELCDBControl* db;     // the device database
    CServerInfoDlg* dialog;  // the server information dialog
    TraceLog* trace;         // the trace files
  };

  // Window messages of the server side (the system's numbers) and the role's own.
  static constexpr UINT kSocketMessage = 0x2346;           // listening and station sockets
  static constexpr UINT kResumeMessage = WM_USER + 0x100;  // wParam: a paused station's socket
  static constexpr std::uintptr_t kAcceptRetryTimer = 0x5301;
  static constexpr std::uintptr_t kRegistrationTimer = 0x5302;  // unregistered links' time-out
  static constexpr std::uint16_t kServerPort = 5000;
  static constexpr int kListenBacklog = 256;

  explicit ServerRole(Services services);
  ~ServerRole();
  ServerRole(const ServerRole&) = delete;
  ServerRole& operator=(const ServerRole&) = delete;

  // ---- the worker (the system's ServerMsgThreadProc) ----
  // Creates the worker suspended; it waits on stopEvent, which outlives it. Window thread.
  void CreateWorker(HANDLE stopEvent);
  void ResumeWorker();
  // Waits until the worker has ended (handling messages sent to this thread meanwhile, since the
  // worker may be inside a synchronous notification of an owner on this thread) and closes its
  // handle; then ends the retries of device marks. Call after the stop event is set.
  void JoinWorker();
  HANDLE WorkerThread() const { return worker_.thread(); }

  // ---- pacing: any thread ----
  // The pauses and waits in force: the described ones until a role start hands the stored ones.
  // A worker takes them at each pass, a probe or a send when it begins.
  void SetPacing(const settings::PacingSettings& pacing) EXCLUDES(pacingMutex_);
  settings::PacingSettings Pacing() const EXCLUDES(pacingMutex_);

  // ---- role selection (the host's thread) ----
  // Opens the listening socket on port 5000 of localIp (blanks at its ends ignored) and
  // registers its events with the hub window. 1 when listening; 0 after a failure, which has
  // been shown in a message box (the system's InitServerSocket).
  int Listen(const std::string& localIp);
  // Closes every station link (shut down first), then the listening socket; empties the link
  // table and the server queue. Registrations stay in the database and the dialog is not
  // refreshed. Any thread.
  void Release();
  bool IsListening() const { return listening_.load(); }
  // The keep-alive that every station link accepted from now on gets (read from the settings
  // when the role starts). Any thread.
  void SetKeepAlive(const net::KeepAlive& keepAlive) EXCLUDES(keepAliveLock_);
  // Who may speak (admission, limits per source) and the report of refusals. Any thread.
  StationGate& Gate() { return gate_; }

  // ---- window thread ----
  // One event of the listening socket or of a station's socket (the system's
  // OnServerSocketAccept): 0, or -1 when a read event queued nothing.
  LRESULT OnSocketEvent(WPARAM wParam, LPARAM lParam);
  // The dialog's break-link button: breaks the selected link if it is still there.
  LRESULT OnBreakLink(const tagSocketLinkInfo* selected);
  // The role's internal messages and timers; true when msg was the role's.
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  // ---- the server worker (and the facade's public handlers) ----
  void HandleRegistration(tagTaskMessageInfo info);  // the system's HandleSVInit
  void HandleCommand(tagTaskMessageInfo info);       // the system's HandleSVRecCommand

  // ---- sends and the probe: any thread ----
  // The task command of the server role: to the station of cmdInfo.guidDevice; codes 20, 21,
  // 28 to every station; code 3 runs the probe instead.
  int SendTaskCommand(const tagQVELCTaskCmdInfo& cmdInfo);
  // The message to every connected station, one after the other (the system's SendMessageToAll).
  int SendToAll(const tagQVELCTaskCmdInfo& cmdInfo);
  // The message to the first station of that exact name, up to attempts whole-image sends.
  int SendToStationNamed(std::string_view name, const tagQVELCTaskCmdInfo& message, int attempts);
  // The liveness probe (the system's SendTestLiveMessage): every station is probed once; those
  // that cannot be reached are removed, the owner is told and the task monitor is warned.
  void Probe();

  // ---- views ----
  std::vector<tagSocketLinkInfo> LinkSnapshot() const { return links_.Snapshot(); }
  int LinkCount() const { return links_.Count(); }
  // The role's counts and state into *statistics, its links at the end of *links, for hosts
  // that watch the hub. Any thread.
  void AddStatistics(HubStatistics* statistics) const;
  void AddLinkEntries(HubLinkMonitor* links) const;

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  // The worker's hooks (worker).
  QueueWorker::Pace WorkerPace() const override;
  void Dispatch(tagTaskMessageInfo info) override;
  // A paused reader may resume.
  void OnMessageRemoved(const std::shared_ptr<Connection>& source) override;

  net::KeepAlive CurrentKeepAlive() const EXCLUDES(keepAliveLock_);

  // Window thread.
  LRESULT AcceptStation();
  void OnAcceptFailed(int error);
  void WatchForStations();
  LRESULT ReadStation(SOCKET sock);
  // The read path with its source of bytes: receive fills the scratch buffer with at most the
  // bytes asked for (the socket's; a fuzz target's own, through its peer).
  using Receiver =
      std::function<Connection::Received(Connection&, std::uint8_t* scratch, std::size_t)>;
  LRESULT ReadStationFrom(SOCKET sock, const Receiver& receive);
  void ResumeReading(SOCKET sock);
  void PauseReading(Connection& connection);

  // The one close path of a station's link: takes the connection out of the table (only the
  // caller that does goes on, since several threads may find the same link dead) and does what
  // the reason asks: the dialog line, the socket closed, the device marked not enabled, the
  // dialog's list refreshed (coalesced). True when this call removed it. Any thread.
  bool CloseStation(const std::shared_ptr<Connection>& connection, StationClose reason);
  // Appends to the dialog the line of that kind (its display text with the link's name,
  // address text and socket), with the link as its subject.
  void AddInfoLine(LinkInfoKind kind, const tagSocketLinkInfo& link);
  // The dialog's line for a device mark that failed, or was written or given up after failing.
  void ReportMark(const tagSocketLinkInfo& link, int flag, DeviceMarks::Outcome outcome,
                  int attempts, const std::string& reason);
  void RequestListRefresh() { services_.dialog->RequestRefresh(); }

  // Who may speak (server/admission.cpp). Admit: nullopt when the registering identity may be
  // answered (an older link holding it replaced first when the policy says so), else why not.
  // Server worker.
  std::optional<HubRefusalReason> Admit(const std::shared_ptr<Connection>& connection,
                                        const tagSocketLinkInfo& link, bool known,
                                        bool lookupFailed, std::string* detail);
  // Reports the refusal and closes the link through the close path. Any thread.
  void Refuse(const std::shared_ptr<Connection>& connection, HubRefusalReason reason,
              const GUID* identity, std::string detail);
  // Closes the links whose time to register ran out. Window thread.
  void CloseUnregistered();

  const Services services_;

  QueueWorker worker_;  // window thread

  // The listening socket: window thread (the host's thread); the flag is read anywhere.
  SOCKET listenSocket_ = INVALID_SOCKET;
  std::atomic<bool> listening_{false};
  // Out of descriptors: the listening socket is not watched until the retry timer or a closing
  // link; the message box is shown once per such episode. Window thread.
  bool acceptPaused_ = false;
  bool acceptEpisode_ = false;

  mutable Mutex pacingMutex_;
  settings::PacingSettings pacing_ GUARDED_BY(pacingMutex_);
  // Set by the host's thread at the role's start, read by the window thread's accepts.
  mutable SpinLock keepAliveLock_;
  net::KeepAlive keepAlive_ GUARDED_BY(keepAliveLock_);

  ServerCounters counters_;  // atomic; counted where each event happens
  LinkTable links_;          // locks itself (the system's m_arrLinkInfo)
  MessageQueue queue_;       // locks itself (the system's m_arrServerMsg)
  DeviceMarks marks_;        // locks itself; every enabled flag of a station goes through it
  StationGate gate_;         // locks itself

  // The read path's scratch buffer: one read takes at most this much. Window thread.
  static constexpr std::size_t kReadBytes = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
};
