// The hub object's lifecycle: construction, window creation with the roles' workers, the
// message map, and the orderly stop at destruction.
#include <sys/stat.h>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/ServerInfoDlg.h>
#include <qvelsocketctrl/SetLocalIPDlg.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/uilib/syscolor.h>
#include "client/client_role.h"
#include "notify/owner_notifier.h"
#include "server/server_role.h"
#include "trace/trace_log.h"

namespace {
// How long the hub's database calls wait for another writer.
constexpr int kHubBusyWaitMs = 250;
}  // namespace

CQVELSocketCtrlWnd::CQVELSocketCtrlWnd()
    : m_dlgServerInfo(std::make_unique<CServerInfoDlg>()),
      m_dbControl(std::make_unique<CQVELCDBControl>()),
      m_dlgSetLocalIP(std::make_unique<CSetLocalIPDlg>()),
      m_owner(std::make_unique<OwnerNotifier>()),
      m_traceLog(std::make_unique<TraceLog>()),
      m_server(std::make_unique<ServerRole>(ServerServices{
          this, m_owner.get(), m_dbControl.get(), m_dlgServerInfo.get(), m_traceLog.get()})),
      m_client(std::make_unique<ClientRole>(
          ClientServices{this, m_owner.get(), m_dbControl.get(), m_traceLog.get()})) {}

BOOL CQVELSocketCtrlWnd::Create(CWnd* pParentWnd) {
  // Our window layer needs no class registration; the background colour is kept for a view.
  m_clrBackground = ns_QVCommCtrl::CQVSysCtrlFace::GetDefaultQVSysColor(1);
  const BOOL created = CreateEx(nullptr);
  m_pParentWnd = pParentWnd;
  m_owner->SetOwner(pParentWnd ? pParentWnd->GetSafeHwnd() : 0);
  if (pParentWnd == nullptr || !qv::IsWindow(pParentWnd->GetSafeHwnd())) return FALSE;
  return created;
}

LRESULT CQVELSocketCtrlWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      return OnCreate(reinterpret_cast<void*>(lParam));
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_QVEL_SERVER_SOCKET:
      return OnServerSocketAccept(wParam, lParam);
    case WM_QVEL_CLIENT_SOCKET:
      return OnClientSocketAccept(wParam, lParam);
    case WM_QVEL_BACK_CLIENT_SOCKET:
      return OnBackClientSocketAccept(wParam, lParam);
    case WM_QVEL_BREAK_SOCKET_LINK:
      return OnBreakSocketLink(wParam, lParam);
    default:
      if (m_server->OnInternalMessage(msg, wParam, lParam) ||
          m_client->OnInternalMessage(msg, wParam, lParam)) {
        return 0;
      }
      return CWnd::WindowProc(msg, wParam, lParam);
  }
}

int CQVELSocketCtrlWnd::OnCreate(void* lpCreateStruct) {
  if (Default(WM_CREATE, 0, reinterpret_cast<LPARAM>(lpCreateStruct)) == -1) return -1;
  m_hStopEvent = qv::CreateEvent(TRUE, FALSE);
  // Both workers run in both roles; the queue of the other role simply stays empty.
  m_server->CreateWorker(m_hStopEvent);
  m_client->CreateWorker(m_hStopEvent);
  m_server->ResumeWorker();
  m_client->ResumeWorker();
  m_dlgServerInfo->Create(this);
  if (m_dbControl->OpenQVELManageDB(m_dbSetNode) == 0) return -1;
  // The workers' calls (the registrations' device marks above all) must not stall for a busy
  // database: a mark that fails is retried off their path.
  m_dbControl->SetBusyWait(kHubBusyWaitMs);
  m_strLogPath = "";
  SQVELCParamInfo paramInfo;
  m_dbControl->GetQVELCParamInfo(&paramInfo);
  m_strLogPath = paramInfo.strLogPath;
  if (m_strLogPath.empty()) {
    m_strLogPath = qv::DefaultLogDirectory();
    mkdir(m_strLogPath.c_str(), 0755);  // best effort: a missing folder only loses trace lines
  } else if (m_strLogPath.back() != '/') {
    m_strLogPath += '/';
  }
  m_traceLog->SetFolder(m_strLogPath);
  return 0;
}

void CQVELSocketCtrlWnd::OnDestroy() {
  Default(WM_DESTROY, 0, 0);
}

CQVELSocketCtrlWnd::~CQVELSocketCtrlWnd() {
  m_serverParam = {};
  m_clientParam = {};
  if (SocketReady() || BackSocketReady()) ReleaseLocalSocket(0);
  if (m_hStopEvent) qv::SetEvent(m_hStopEvent);
  // A worker may be inside a synchronous notification of the owner window, which lives on this
  // thread: the waits handle sent messages so that it can return to its poll.
  m_server->JoinWorker();
  m_client->JoinWorker();
  // Whatever the role is now (a role changed to 2 leaves its sockets open, and a re-link may
  // have finished after the release above), nothing the hub opened outlives it.
  m_client->ReleaseLink(ServerLink::kMain);
  m_client->ReleaseLink(ServerLink::kBackup);
  m_server->Release();
  if (m_hStopEvent) {
    qv::CloseHandle(m_hStopEvent);
    m_hStopEvent = nullptr;
  }
  m_dbControl->CloseQVELManageDB();
  m_pParentWnd = nullptr;
  // The window (and with it the dialogs' windows) goes before the members it dispatches to.
  DestroyWindow();
}
