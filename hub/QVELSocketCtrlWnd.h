// CQVELSocketCtrlWnd: the socket hub of a station, as the server of the network's client
// stations or as a client of a main and a backup server. The library's public interface.
//
// Threads: the object and its window belong to the thread that calls Create (the host's
// user-interface thread); the public operations are called on that thread. The hub runs two
// worker threads of its own and notifies the owner window from them with SendMessage.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/SetLocalIPDlg.h"
#include "db/QVELCDBControl.h"
#include "hub/back_pressure.h"
#include "links/link_table.h"
#include "links/message_queue.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/window.h"
#include "protocol/command_codes.h"
#include "protocol/records.h"
#include "ui/ServerInfoDlg.h"

// Window messages the hub window receives.
constexpr UINT WM_QVEL_SERVER_SOCKET = 0x2346;       // listening and station sockets' events
constexpr UINT WM_QVEL_CLIENT_SOCKET = 0x2347;       // the main-server connection's events
constexpr UINT WM_QVEL_BACK_CLIENT_SOCKET = 0x2359;  // the backup-server connection's events
constexpr UINT WM_QVEL_BREAK_SOCKET_LINK = 0x2357;   // the dialog's break-link button (sent)

// Notifications to the owner window.
constexpr UINT WM_QVEL_INIT_ANSWER = 0x2349;     // posted: the server answered the station's init
constexpr UINT WM_QVEL_CLIENT_COMMAND = 0x234A;  // sent: wParam -> tagQVELCTaskCmdInfo (client)
constexpr UINT WM_QVEL_SERVER_COMMAND = 0x234B;  // sent: wParam -> tagQVELCTaskCmdInfo (server)
constexpr UINT WM_QVEL_DEAD_STATIONS = 0x2364;   // sent: wParam, lParam -> CStringArray

// The list-of-texts type of the dead-station notification (GUID texts and names).
using CStringArray = std::vector<std::string>;

enum QVELC_SOCKET_LINKSTATUS {
  LINKSTATUS_NONE = 0,  // nothing linked
  LINKSTATUS_BACK = 1,  // client: only the backup-server link is up
  LINKSTATUS_MAIN = 2,  // client: only the main-server link is up
  LINKSTATUS_ALL = 3,   // client: both links up; server: listening
};

class CQVELSocketCtrlWndTestPeer;

class CQVELSocketCtrlWnd : public CWnd {
 public:
  CQVELSocketCtrlWnd();
  ~CQVELSocketCtrlWnd() override;

  // Creates the hub's invisible window on the calling thread; pParentWnd receives every
  // notification. FALSE when the window could not be created or pParentWnd is not a window.
  virtual BOOL Create(CWnd* pParentWnd);

  // Role selection and socket release.
  void SetDBSetParam(DBsSetNode node1, DBsSetNode node2);
  QVELC_SOCKET_LINKSTATUS InitLocalSocket(int nRole, int nClientIndex);
  void ReleaseLocalSocket(int nType);

  // The role's link status now (for hosts that show it): the client role's two links, or in
  // the server role LINKSTATUS_ALL while the listening socket is up; otherwise LINKSTATUS_NONE.
  QVELC_SOCKET_LINKSTATUS GetLinkStatus();

  // Client role: connects the main-server link. 1 when up and announced, else 0.
  int InitClientSocket();

  // Sending.
  int SendSocketCommand(tagQVELCTaskCmdInfo cmdInfo);
  int SendMessageToAll(tagQVELCTaskCmdInfo cmdInfo);
  int SendSocketVTRCommand(tagQVELCTaskCmdInfo cmdInfo);
  int SendSocketMatrixCommand(tagMatrixSendAndREVPara matrixPara);
  int SendSocketSatRevCommand(tagSatRecvSendAndRevPara satRecvPara);

  // Server role: probes every station and removes the dead ones.
  void SendTestLiveMessage();

  // Message handlers (called by the workers).
  void HandleSVInit(tagTaskMessageInfo info);
  void HandleSVRecCommand(tagTaskMessageInfo info);
  void HandleCLInitAwnser(tagTaskMessageInfo info);
  void HandleDeadWarn(tagTaskMessageInfo info);
  void HandleCLRecCommand(tagTaskMessageInfo info);
  void HandleCLPheCommand(tagTaskMessageInfo info);

  // Settings dialogs.
  void SetLocalIPAddress();
  QVELC_SOCKET_LINKSTATUS SetClientParamByHand(int nClientIndex);

  // Client parameter set values for the host (0 outside the client role).
  int GetClientPreTime(int nClientIndex);
  int GetClientVTRCom(int nClientIndex);

  // Server role: shows the server information dialog.
  void ShowServerInfoDlg();

  // The server information dialog, for hosts that render it.
  CServerInfoDlg& ServerInfoDlg() { return m_dlgServerInfo; }
  // A copy of the link table in table order, for hosts that list the stations.
  std::vector<tagSocketLinkInfo> LinkInfoSnapshot() const { return m_arrLinkInfo.Snapshot(); }

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  int OnCreate(void* lpCreateStruct);
  void OnDestroy();
  LRESULT OnServerSocketAccept(WPARAM wParam, LPARAM lParam);
  LRESULT OnClientSocketAccept(WPARAM wParam, LPARAM lParam);
  LRESULT OnBackClientSocketAccept(WPARAM wParam, LPARAM lParam);
  LRESULT OnBreakSocketLink(WPARAM wParam, LPARAM lParam);

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  // Worker threads and their dispatch.
  static DWORD ServerMsgThreadProc(void* pParam);
  static DWORD ClientMsgThreadProc(void* pParam);
  static void DispatchServerMessage(CQVELSocketCtrlWnd* pHub, tagTaskMessageInfo info);
  static void DispatchClientMessage(CQVELSocketCtrlWnd* pHub, tagTaskMessageInfo info);

  // Role work.
  int InitServerSocket();
  int InitBackClientSocket();
  void ReleaseServerSockets();
  void ReleaseClientSockets(int nType);

  // Registry parameters.
  int GetIPAddressParam();
  int SetIPAddressParam();
  int GetClientParam(int nClientIndex);
  int SetClientParam(int nClientIndex);

  // Shared by the send operations: reports, closes and removes a station that failed a send.
  void DropFailedLink(const tagSocketLinkInfo& link);
  // Appends to the server information dialog the display text of key filled with the link's
  // name, address text and socket (every per-link line takes these three, in this order).
  void AddServerInfoLine(const char* key, const tagSocketLinkInfo& link);
  // The two halves of SendSocketCommand.
  int SendClientCommand(const tagQVELCTaskCmdInfo& cmdInfo);
  int SendServerCommand(const tagQVELCTaskCmdInfo& cmdInfo);
  // The device sends: the message to the first station of that exact name, up to attempts sends.
  int SendDeviceCommand(const char* stationName, const tagQVELCTaskCmdInfo& message, int attempts);
  static constexpr const char* kTapeDeckStation = "Tapewright";
  static constexpr const char* kPeripheralStation = "Gearwright";
  // Rebuilds the dialog's copy of the link table and refreshes its device list.
  void RefreshServerInfoLinks();
  // Appends one line to a trace file in the log directory.
  void WriteTraceLog(const std::string& fileName, const std::string& text);
  // The owner's window while it is a live window, else 0. Any thread.
  HWND LiveOwnerWindow() const { return IsWindow(m_hParentWnd) ? m_hParentWnd : 0; }
  // The current link status from the two ready flags.
  QVELC_SOCKET_LINKSTATUS CurrentLinkStatus();
  // Worker thread: a message from source left its queue; a paused reader may resume.
  void OnQueuedMessageRemoved(SOCKET source);
  // Window thread: reading resumes on the connections whose queued messages have drained.
  void ResumePausedReading();

  // The system's fixed pacing.
  static constexpr DWORD kWorkerPollMs = 100;    // stop-event wait per worker pass
  static constexpr DWORD kWorkerPauseMs = 400;   // pause after each handled message
  static constexpr DWORD kBetweenLinksMs = 500;  // between the main and backup links
  static constexpr DWORD kRetryPauseMs = 200;    // before a server-role send is retried
  static constexpr DWORD kStationPauseMs =
      400;  // after each broadcast, probed or registered station
  // Posted to the hub window by a worker when paused connections may be read again.
  static constexpr UINT WM_QVEL_RESUME_READING = WM_USER + 0x100;

  // ---- client role internals (client/) ----
  // The two server links of the client role; they differ only in the members they use.
  enum class ClientLink { kMain, kBackup };
  SOCKET& ClientSocketOf(ClientLink link) REQUIRES(m_linkStateMutex);
  std::atomic<int>& ClientReadyOf(ClientLink link);
  // One connection attempt to the link's server, announcing the station: 1 when the link is up.
  // Takes no lock while it connects (any thread: role selection, or the worker's re-link).
  int ConnectClientLink(ClientLink link);
  // The station's identity: a module's fixed GUID, else the device database's, else null.
  GUID LookUpClientIdentity(const std::string& name);
  // Makes sock the link and sets its flag; a link it replaces is closed. Refused (false) when
  // the link was released since the attempt began at releaseCount. Any thread.
  bool PublishClientLink(ClientLink link, SOCKET sock, std::uint64_t releaseCount);
  // How often the link has been released: an attempt that began before a release must not
  // publish its link afterwards (a re-link still connecting while the host releases).
  std::uint64_t ClientReleaseCount(ClientLink link);
  std::uint64_t m_clientReleases[2] GUARDED_BY(m_linkStateMutex) = {0, 0};
  // Shuts down and closes the link if it is up (and, when only is given, still that socket),
  // and clears its flag. Any thread.
  void ReleaseClientLink(ClientLink link, SOCKET only = INVALID_SOCKET);
  // The link's socket while it is up, else INVALID_SOCKET. Any thread.
  SOCKET LiveClientSocket(ClientLink link);
  // Window thread: one event of a link, and the read of its next message.
  LRESULT OnClientLinkEvent(ClientLink link, WPARAM wParam, LPARAM lParam);
  LRESULT ReadClientMessage(ClientLink link, SOCKET sock);
  // Window thread: drops the partial messages of connections that have been closed.
  void PrunePartialMessages();
  // Client worker: sends the owner a copy of the record (0x234A); false when the owner is not a
  // live window.
  bool SendOwnerCommand(const tagQVELCTaskCmdInfo& record);
  static constexpr int kClientReadPolls = 10;  // bytes-waiting polls before a receive

  // ---- server role internals (server/) ----
  // Window thread: the three server socket events.
  LRESULT AcceptStation();
  LRESULT ReadStationMessage(SOCKET sock);
  void CloseStation(SOCKET sock);
  // Window thread: forgets the begun messages of station connections that have been closed.
  void DropClosedStationPartials();
  // The last steps for a station whose link this thread removed: the dialog line of key, the
  // socket closed, the device marked not enabled. Any thread.
  void ForgetRemovedStation(const char* key, const tagSocketLinkInfo& link);
  // Sets m_bSocketReady for the listening socket. Any thread.
  void SetServerReady(int ready);
  static constexpr std::uint16_t kServerPort = 5000;
  static constexpr int kListenBacklog = 256;
  static constexpr int kServerReadPolls = 10;     // bytes-waiting polls before a receive
  static constexpr int kInitAnswerSendMs = 2000;  // the registration answer's whole-image bound

  // ---- members, in the system's order ----
  // Settings: written on the window thread; the client addresses and name are also read by the
  // client worker's re-link, so they change and are copied under m_settingsMutex.
  std::string m_strLocalIP;
  std::string m_strServerIP GUARDED_BY(m_settingsMutex);
  std::string m_strBackServerIP GUARDED_BY(m_settingsMutex);
  std::string m_strClientIP GUARDED_BY(m_settingsMutex);
  std::string m_strClientName GUARDED_BY(m_settingsMutex);
  std::int32_t m_nClientPreTime = 0;
  std::int32_t m_nClientVTRCom = 0;
  std::atomic<int> m_nSocketRole{1};  // 0 client, 1 server, 2 no socket work
  // Link flags: server role, the listening socket is up; client role, the two links. Written
  // under m_linkStateMutex; read without it where a stale value is harmless.
  std::atomic<int> m_bSocketReady{0};
  std::atomic<int> m_bBackSocketReady{0};
  SOCKET m_sockListen = INVALID_SOCKET;  // window thread
  LinkTable m_arrLinkInfo;               // locks itself
  MessageQueue m_arrServerMsg;           // locks itself
  SOCKET m_sockClient GUARDED_BY(m_linkStateMutex) = INVALID_SOCKET;
  SOCKET m_sockBackClient GUARDED_BY(m_linkStateMutex) = INVALID_SOCKET;
  MessageQueue m_arrClientMsg;  // locks itself
  HANDLE m_hStopEvent = nullptr;
  CWnd* m_pParentWnd = nullptr;
  CServerInfoDlg m_dlgServerInfo;
  DBsSetNode m_dbSetNode;
  DBsSetNode m_dbSetNode2;
  CQVELCDBControl m_dbControl;  // locks itself
  std::string m_strLogPath;     // set once in OnCreate
  CSetLocalIPDlg m_dlgSetLocalIP;
  HANDLE m_hServerThread = nullptr;
  HANDLE m_hClientThread = nullptr;

  // ---- our own state ----
  Mutex m_settingsMutex;
  // The client settings as one consistent copy, for a connection attempt on any thread.
  struct ClientSettings {
    std::string serverIp, backServerIp, clientIp, clientName;
  };
  ClientSettings CopyClientSettings() EXCLUDES(m_settingsMutex);
  // Serialises the client link state (flags and sockets) between the window thread, the client
  // worker (drop and re-link) and the host's sends. Never held across a connect or a pause.
  Mutex m_linkStateMutex;
  COLORREF m_clrBackground = 0;  // set once in Create
  // The owner's window handle, taken once in Create: the workers notify through it, so an owner
  // object deleted before the hub is never touched (a dead handle just makes IsWindow false).
  HWND m_hParentWnd = 0;

  // Partial messages per connection, completed over several receives. Window thread only.
  std::map<SOCKET, std::vector<std::uint8_t>> m_partialMessages;
  // Connections whose reading pauses while their messages fill the queue.
  BackPressure m_backPressure;
  // Trace files that could not be written (reported once each on standard error).
  Mutex m_traceMutex;
  std::set<std::string> m_failedTraceFiles GUARDED_BY(m_traceMutex);
};
