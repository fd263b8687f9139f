// CQVELSocketCtrlWnd: the socket hub of a station, as the server of the network's client
// stations or as a client of a main and a backup server. The library's public interface: a thin
// facade with the system's operations, which forward to the server role and the client role.
//
// Threads: the object and its window belong to the thread that calls Create (the host's
// user-interface thread); the public operations are called on that thread. The hub runs two
// worker threads of its own and notifies the owner window from them with SendMessage.
// A host that keeps its window thread responsive during the paced operations of the server role
// (SendMessageToAll, SendTestLiveMessage, SendSocketCommand: each pauses after every station)
// may call those from one other thread instead, while the window thread runs its message loop
// and makes no call that starts, releases or reconfigures the role meanwhile (the views for
// hosts stay allowed: LinkInfoSnapshot, GetStatistics, GetLinkMonitor, GetLinkStatus,
// GetPacing); the call's notifications then reach the owner as they happen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/db/db_connection_state.h>
#include <qvelsocketctrl/db/db_set_node.h>
#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/export.h>
#include <qvelsocketctrl/platform/types.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/records.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/window_messages.h>

// The list-of-texts type of the dead-station notification (GUID texts and names).
using CStringArray = std::vector<std::string>;

enum QVELC_SOCKET_LINKSTATUS {
  LINKSTATUS_NONE = 0,  // nothing linked
  LINKSTATUS_BACK = 1,  // client: only the backup-server link is up
  LINKSTATUS_MAIN = 2,  // client: only the main-server link is up
  LINKSTATUS_ALL = 3,   // client: both links up; server: listening
};

// What the hub holds but a host need not know (a host that renders the server information
// dialog includes <qvelsocketctrl/ServerInfoDlg.h>).
class CQVELCDBControl;
class CServerInfoDlg;
class CSetLocalIPDlg;
class CQVELSocketCtrlWndTestPeer;
class ServerRole;
class ClientRole;
class OwnerNotifier;
class TraceLog;

class QVEL_EXPORT CQVELSocketCtrlWnd : public CWnd {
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
  CServerInfoDlg& ServerInfoDlg() { return *m_dlgServerInfo; }
  // A copy of the link table in table order, for hosts that list the stations.
  std::vector<tagSocketLinkInfo> LinkInfoSnapshot() const;

  // ---- additions for hosts that watch the hub (links/hub_statistics.h) ----
  // The hub's counters since it was made and the state of its roles now.
  HubStatistics GetStatistics() const;
  // Every link the hub has now: a server's stations in table order, then a client's main and
  // backup server links that are up, each with its counters.
  HubLinkMonitor GetLinkMonitor() const;
  // The pauses and waits the roles run by, as the last role start read them (the described
  // ones before any).
  settings::PacingSettings GetPacing() const;
  // Where the hub's device database is (the server of a multi-host URI that the connection goes
  // to now) and whether its last call found it connected; never waits for a call in progress.
  DbConnectionState GetDatabaseState() const;
  // Called for every station the server role refuses (admission, limits per source), on the
  // thread that refused it (the hub window's or the server worker's); none by default. Set it
  // before InitLocalSocket; it must not call the hub.
  void SetRefusalListener(std::function<void(const HubRefusal&)> listener);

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

  // Role work, forwarded to the roles.
  int InitServerSocket();
  int InitBackClientSocket();

  // Registry parameters, through the settings module: the role's values into the members below
  // (1 when every value was there) and back.
  int GetIPAddressParam();
  int SetIPAddressParam();
  int GetClientParam(int nClientIndex);
  int SetClientParam(int nClientIndex);

  // Appends one line to a trace file in the log directory.
  void WriteTraceLog(const std::string& fileName, const std::string& text);

  // The system's two link flags, each now held by the role it belongs to: m_bSocketReady is
  // "listening" in the server role and "the main link is up" in the client role,
  // m_bBackSocketReady "the backup link is up".
  bool SocketReady() const;
  bool BackSocketReady() const;
  QVELC_SOCKET_LINKSTATUS ClientLinkStatus() const;
  // The client parameter set in force, to the client role.
  void HandClientParamToRole();
  // The pacing key as stored now (the described pacing without it), to both roles.
  void HandPacingToRoles();

  // ---- members, in the system's order (those a role owns live in it) ----
  // The registry parameters as last read or entered (the system's m_strLocalIP, and
  // m_strServerIP ... m_nClientVTRCom): SKParam's local address, and the client parameter set in
  // force, which the client role takes whole. Window thread (the host's).
  settings::ServerSettings m_serverParam;
  settings::ClientSettings m_clientParam;
  int m_nSocketRole = 1;  // 0 client, 1 server, 2 no socket work; window thread
  HANDLE m_hStopEvent = nullptr;
  CWnd* m_pParentWnd = nullptr;
  std::unique_ptr<CServerInfoDlg> m_dlgServerInfo;
  DBsSetNode m_dbSetNode;
  DBsSetNode m_dbSetNode2;
  std::unique_ptr<CQVELCDBControl> m_dbControl;  // locks itself
  std::string m_strLogPath;                      // set once in OnCreate
  std::unique_ptr<CSetLocalIPDlg> m_dlgSetLocalIP;

  // ---- our own ----
  COLORREF m_clrBackground = 0;            // set once in Create
  std::unique_ptr<OwnerNotifier> m_owner;  // the owner's window handle, taken once in Create
  std::unique_ptr<TraceLog> m_traceLog;    // the trace files in m_strLogPath
  // The roles; each owns its sockets, its connections, its queue and its worker.
  std::unique_ptr<ServerRole> m_server;
  std::unique_ptr<ClientRole> m_client;
};
