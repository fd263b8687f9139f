// StationLinks: the server role's links to its stations, on the hub window's thread: the
// listening socket and the accept of stations (which backs off while the process is out of
// descriptors), the socket events of every station's Connection, the back-pressure resume, the
// operator's link break, and the one close path through which every station link ends.
//
// Threads: the window thread for the events, the timers and the internal messages; Listen and
// Release on the host's thread (which is the window thread, or another: see each); CloseStation
// and the Connection::Handler's OnClose from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/types.h>
#include "links/connection.h"
#include "server/server_context.h"

class CQVELSocketCtrlWndTestPeer;

class StationLinks final : public Connection::Handler {
 public:
  // The role's own window message (the system's are in window_messages.h).
  static constexpr UINT kResumeMessage = WM_USER + 0x100;  // wParam: a paused station's socket
  static constexpr std::uintptr_t kAcceptRetryTimer = 0x5301;
  static constexpr std::uintptr_t kRegistrationTimer = 0x5302;  // unregistered links' time-out
  static constexpr std::uintptr_t kHandshakeTimer = 0x5303;     // TLS handshakes' time-out
  static constexpr std::uint16_t kServerPort = 5000;
  static constexpr int kListenBacklog = 256;

  explicit StationLinks(ServerContext& context);
  StationLinks(const StationLinks&) = delete;
  StationLinks& operator=(const StationLinks&) = delete;

  // ---- the host's thread ----
  // Opens the listening socket on port 5000 of localIp (blanks at its ends ignored) and
  // registers its events with the hub window. 1 when listening; 0 after a failure, which has
  // been shown in a message box (the system's InitServerSocket).
  // With TLS on (settings::TlsSettings), a TLS port of its own too, and the plain port only when
  // it stays on (server/station_tls.cpp); 1 when either listens.
  int Listen(const std::string& localIp);
  bool IsTlsListening() const { return tlsListening_.load(); }
  // Closes every station link (shut down first), then the listening socket; empties the link
  // table and the server queue. Registrations stay in the database and the dialog is not
  // refreshed. Any thread.
  void Release();
  bool IsListening() const { return listening_.load(); }

  // ---- window thread ----
  // One event of the listening socket or of a station's socket (the system's
  // OnServerSocketAccept): 0, or -1 when a read event queued nothing.
  LRESULT OnSocketEvent(WPARAM wParam, LPARAM lParam);
  // The dialog's break-link button: breaks the selected link if it is still there.
  LRESULT OnBreakLink(const tagSocketLinkInfo* selected);
  // The role's internal messages and timers; true when msg was the role's.
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  // ---- any thread ----
  // The one close path of a station's link, through the connection's close gate: of several
  // threads that find the same link dead, the first does what the reason asks (OnClose). True
  // for that first call.
  bool CloseStation(const std::shared_ptr<Connection>& connection, CloseReason reason);
  // A paused station's reader may resume: asks the window thread to.
  void RequestResume(const Connection& connection) const;
  // Reports the refusal of the station on the link and closes it through the close path, with no
  // answer (server/station_admission.cpp). identity: what it registered as, null before that.
  void Refuse(const std::shared_ptr<Connection>& connection, HubRefusalReason reason,
              const GUID* identity, std::string detail);

  // ---- Connection::Handler ----
  // Window thread: a station's record is traced and queued with the link as it stood when the
  // read began; one that names no station is dropped.
  bool OnRecord(Connection& connection, const std::uint8_t* image) override;
  void OnPaused(Connection& connection) override;
  TrafficCounters* Traffic() override { return &context_.counters.traffic; }
  // Any thread: the link out of the table, the dialog line, the device marked not enabled, the
  // dialog's list refreshed (coalesced), a paused accept watched again.
  void OnClose(Connection& connection, CloseReason reason) override;
  bool ShutsDownFirst(CloseReason reason) const override;

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  // The plain port (the system's InitServerSocket); the TLS port, its failure shown in a box.
  int ListenPlain(const std::string& localIp);
  bool ListenTls(const std::string& localIp, const settings::TlsSettings& tls);
  // Window thread.
  // A station on the plain port, or on the TLS port (its handshake then runs as its bytes come).
  LRESULT AcceptStation(bool tls);
  // After a read of the link: a TLS handshake that failed is refused, records held inside the
  // transport are read next (a read event posted), a close that waited for them is done.
  void AfterRead(const std::shared_ptr<Connection>& connection);
  // Closes the TLS links whose handshake did not finish in time.
  void CloseStalledHandshakes();
  void OnAcceptFailed(int error);
  void WatchForStations();
  LRESULT ReadStation(SOCKET sock);
  void ResumeReading(SOCKET sock);
  // Closes the links whose time to register ran out (server/station_admission.cpp).
  void CloseUnregistered();

  ServerContext& context_;

  // The listening socket: the host's thread; the flag is read anywhere.
  SOCKET listenSocket_ = INVALID_SOCKET;
  std::atomic<bool> listening_{false};
  // The TLS port: the host's thread; the flag is read anywhere.
  SOCKET tlsListenSocket_ = INVALID_SOCKET;
  std::atomic<bool> tlsListening_{false};
  // TLS links whose handshake has not finished, by deadline (one time-out: in deadline order);
  // and links whose peer closed while records were still held inside the transport. Window
  // thread.
  std::deque<std::pair<std::int64_t, std::weak_ptr<Connection>>> handshakes_;
  std::unordered_set<SOCKET> closeWhenDrained_;
  // Out of descriptors: the listening socket is not watched until the retry timer or a closing
  // link; the message box is shown once per such episode. Window thread.
  bool acceptPaused_ = false;
  bool acceptEpisode_ = false;

  // The read in progress: the link as it stood when it began, its position then, and what it
  // queued. Window thread.
  struct Receipt {
    std::shared_ptr<Connection> connection;
    tagSocketLinkInfo link;
    int position = -1;
    int queued = 0;
  };
  Receipt receipt_;
  // The read path's scratch buffer: one read takes at most this much. Window thread.
  static constexpr std::size_t kReadBytes = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
};
