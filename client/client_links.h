// ClientLinks: the client station's two server links (a Connection each: the main server's and
// the backup server's): one connection attempt each, announcing the station; the links' socket
// events and the back-pressure resume; their release; and their upkeep: the keep-alive they get,
// the server's drop and re-link orders on the main link, and the retries of links that went
// down (never while the hub stops, never of a main link a server ordered dropped until its
// re-link order).
//
// Threads: the socket events and the resume on the hub window's thread; the orders and the
// retries on the client worker; everything else from any thread. No lock is held across a
// connect, a send or a pause.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/settings.h>
#include "client/client_context.h"
#include "client/link_retries.h"
#include "links/connection.h"
#include "platform/socket.h"

class CQVELSocketCtrlWndTestPeer;

class ClientLinks final : public Connection::Handler {
 public:
  // The role's own window message (the system's are in window_messages.h).
  static constexpr UINT kResumeMessage = WM_USER + 0x101;
  static constexpr std::uint16_t kServerPort = 5000;

  explicit ClientLinks(ClientContext& context);
  ClientLinks(const ClientLinks&) = delete;
  ClientLinks& operator=(const ClientLinks&) = delete;

  // ---- settings: any thread ----
  // The client parameter set in force: where the station connects, and as whom.
  void SetParameters(settings::ClientSettings parameters) EXCLUDES(mutex_);
  settings::ClientSettings Parameters() const EXCLUDES(mutex_);
  // The upkeep of the links from now on, as the settings say when the role starts: the
  // keep-alive of every link connected, and the retries of links that go down. Starts afresh:
  // no retry is due and no drop order is remembered.
  void SetUpkeep(const net::KeepAlive& keepAlive, const settings::ReconnectSettings& reconnect)
      EXCLUDES(mutex_);
  // No more retries (the host leaves the client role).
  void StopRetries() { retries_.Stop(); }

  // ---- the links: any thread ----
  // One connection attempt to the link's server, announcing the station: 1 when the link is up
  // (the system's InitClientSocket / InitBackClientSocket). Holds no lock while it connects. A
  // failed attempt arms the link's retry when the settings ask for one.
  int Connect(ServerLink link, int timeoutMs = net::kConnectTimeoutMs) EXCLUDES(mutex_);
  // Releases the link if it is up: it is closed and not retried.
  void ReleaseLink(ServerLink link) EXCLUDES(mutex_);
  // The link went down by itself (its close event, a broken send): closed if it is still that
  // connection, and retried when the settings ask for it.
  void LoseLink(const std::shared_ptr<Connection>& connection) EXCLUDES(mutex_);
  bool LinkUp(ServerLink link) const EXCLUDES(mutex_) { return Live(link) != nullptr; }
  std::shared_ptr<Connection> Live(ServerLink link) const EXCLUDES(mutex_);
  // The link's socket: the live one, or the last one it had (INVALID_SOCKET before any).
  SOCKET LinkSocket(ServerLink link) const EXCLUDES(mutex_);
  // The links up now, at the end of *entries.
  void AddLinkEntries(HubLinkMonitor* entries) const EXCLUDES(mutex_);

  // ---- the client worker ----
  // The server's orders on the main link.
  void DropMainByOrder() EXCLUDES(mutex_);
  void RelinkMainByOrder() EXCLUDES(mutex_);
  // Connects the links whose retry is due.
  void RetryDueLinks() EXCLUDES(mutex_);
  // Whether the settings ask for retries of either link: the worker then wakes every
  // kRetryLookMs at the most, whatever its pacing.
  bool RetriesWanted() const { return retries_.Wanted(); }
  static constexpr DWORD kRetryLookMs = 100;
  // A message of a link left the queue: a paused reader may resume.
  void OnRecordRemoved() const;

  // ---- window thread ----
  // One event of a link (the system's OnClientSocketAccept / OnBackClientSocketAccept).
  LRESULT OnSocketEvent(ServerLink link, WPARAM wParam, LPARAM lParam);
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  // ---- Connection::Handler ----
  // Window thread: a server's record is queued (the main link's traced).
  bool OnRecord(Connection& connection, const std::uint8_t* image) override;
  void OnPaused(Connection& connection) override;
  TrafficCounters* Traffic() override { return &context_.counters.traffic; }
  // Any thread: the link out of its slot (retried when it went down by itself).
  void OnClose(Connection& connection, CloseReason reason) override;
  bool ShutsDownFirst(CloseReason /*reason*/) const override { return true; }

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  struct Slot {
    std::shared_ptr<Connection> connection;  // while the link is up
    SOCKET lastSocket = INVALID_SOCKET;      // the system's m_sockClient / m_sockBackClient
    std::uint64_t releases = 0;              // how often the link has been released
  };
  // What one connection attempt came to.
  enum class Attempt { kLinked, kFailed, kOverruled };

  Attempt ConnectOnce(ServerLink link, int timeoutMs) EXCLUDES(mutex_);
  // The station's identity: a module's fixed GUID, else the device database's, else null.
  GUID LookUpIdentity(const std::string& name);
  // Makes the connection the link, replacing (and closing) one that is up; refused when the
  // link was released since the attempt began at releases.
  bool Publish(ServerLink link, std::shared_ptr<Connection> connection, std::uint64_t releases)
      EXCLUDES(mutex_);
  std::uint64_t ReleaseCount(ServerLink link) const EXCLUDES(mutex_);
  // Arms the link's retry when the settings ask for one (never while the hub stops).
  void ArmRetry(ServerLink link);
  // The slot whose connection it is, or null.
  Slot* SlotOf(const Connection& connection) REQUIRES(mutex_);
  void ResumeReading();

  ClientContext& context_;

  // The link state (the system's ready flags and sockets), the parameters and the keep-alive,
  // shared by the window thread (close events), the client worker (orders, retries) and the host.
  mutable Mutex mutex_;
  std::array<Slot, 2> slots_ GUARDED_BY(mutex_);
  settings::ClientSettings parameters_ GUARDED_BY(mutex_);
  net::KeepAlive keepAlive_ GUARDED_BY(mutex_);
  LinkRetries retries_;  // locks itself; taken after mutex_ when both are

  // The read in progress: the link it reads. Window thread.
  struct Reading {
    std::shared_ptr<Connection> connection;
    ServerLink link = ServerLink::kMain;
  };
  Reading reading_;
  // Per link: the socket of a TLS link whose server closed while the reader was paused with
  // records still inside the transport; the link goes once they are read. Window thread.
  std::array<SOCKET, 2> closeWhenDrained_{INVALID_SOCKET, INVALID_SOCKET};
  // The read path's scratch buffer. Window thread.
  static constexpr std::size_t kReadBytes = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
};
