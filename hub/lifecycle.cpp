// The hub object's lifecycle: construction, window creation with its workers, and the orderly
// stop at destruction.
#include <sys/stat.h>

#include <cstdio>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/home.h"
#include "uilib/syscolor.h"

CQVELSocketCtrlWnd::CQVELSocketCtrlWnd() = default;

BOOL CQVELSocketCtrlWnd::Create(CWnd* pParentWnd) {
  // Our window layer needs no class registration; the background colour is kept for a view.
  m_clrBackground = ns_QVCommCtrl::CQVSysCtrlFace::GetDefaultQVSysColor(1);
  const BOOL created = CreateEx(nullptr);
  m_pParentWnd = pParentWnd;
  m_hParentWnd = pParentWnd ? pParentWnd->GetSafeHwnd() : 0;
  if (pParentWnd == nullptr || !IsWindow(pParentWnd->GetSafeHwnd())) return FALSE;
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
    case WM_QVEL_RESUME_READING:
      ResumePausedReading();
      return 0;
    default:
      return CWnd::WindowProc(msg, wParam, lParam);
  }
}

int CQVELSocketCtrlWnd::OnCreate(void* lpCreateStruct) {
  if (Default(WM_CREATE, 0, reinterpret_cast<LPARAM>(lpCreateStruct)) == -1) return -1;

  m_hStopEvent = CreateEvent(TRUE, FALSE);
  m_hServerThread = CreateThread(&CQVELSocketCtrlWnd::ServerMsgThreadProc, this, CREATE_SUSPENDED);
  m_hClientThread = CreateThread(&CQVELSocketCtrlWnd::ClientMsgThreadProc, this, CREATE_SUSPENDED);
  ResumeThread(m_hServerThread);
  ResumeThread(m_hClientThread);

  m_dlgServerInfo.Create(this);

  if (m_dbControl.OpenQVELManageDB(m_dbSetNode) == 0) return -1;

  m_strLogPath = "";
  SQVELCParamInfo paramInfo;
  m_dbControl.GetQVELCParamInfo(&paramInfo);
  m_strLogPath = paramInfo.strLogPath;
  if (m_strLogPath.empty()) {
    m_strLogPath = DefaultLogDirectory();
    mkdir(m_strLogPath.c_str(), 0755);  // best effort: a missing folder only loses trace lines
  } else if (m_strLogPath.back() != '/') {
    m_strLogPath += '/';
  }
  return 0;
}

void CQVELSocketCtrlWnd::OnDestroy() {
  Default(WM_DESTROY, 0, 0);
}

CQVELSocketCtrlWnd::~CQVELSocketCtrlWnd() {
  m_strLocalIP.clear();
  {
    MutexLock lock(m_settingsMutex);
    m_strServerIP.clear();
    m_strBackServerIP.clear();
    m_strClientIP.clear();
    m_strClientName.clear();
  }
  m_nClientPreTime = 0;
  m_nClientVTRCom = 0;

  if (m_bSocketReady || m_bBackSocketReady) ReleaseLocalSocket(0);

  if (m_hStopEvent) SetEvent(m_hStopEvent);
  // A worker may be inside a synchronous notification of the owner window, which lives on this
  // thread: the waits handle sent messages so that it can return to its poll.
  if (m_hServerThread) {
    WaitHandlingSentMessages(m_hServerThread, INFINITE);
    CloseHandle(m_hServerThread);
    m_hServerThread = nullptr;
  }
  if (m_hClientThread) {
    WaitHandlingSentMessages(m_hClientThread, INFINITE);
    CloseHandle(m_hClientThread);
    m_hClientThread = nullptr;
  }
  // Whatever the role is now (a role changed to 2 leaves its sockets open, and a re-link may
  // have finished after the release above), nothing the hub opened outlives it. The client links
  // go first: they are released only while their flag is set, and the server release clears
  // m_bSocketReady, the main link's flag too.
  ReleaseClientSockets(1);
  ReleaseClientSockets(2);
  ReleaseServerSockets();
  {
    // A main link whose flag the listening socket took over (the server role chosen without a
    // release first) lost it to the server release. Closing a closed handle is harmless.
    MutexLock lock(m_linkStateMutex);
    net::Close(m_sockClient);
  }
  if (m_hStopEvent) {
    CloseHandle(m_hStopEvent);
    m_hStopEvent = nullptr;
  }
  m_dbControl.CloseQVELManageDB();
  m_pParentWnd = nullptr;
  // The window (and with it the dialogs' windows) goes before the members it dispatches to.
  DestroyWindow();
}

DWORD CQVELSocketCtrlWnd::ServerMsgThreadProc(void* pParam) {
  auto* hub = static_cast<CQVELSocketCtrlWnd*>(pParam);
  HANDLE stopEvent = hub->m_hStopEvent;
  for (;;) {
    if (WaitForSingleObject(stopEvent, kWorkerPollMs) == WAIT_OBJECT_0) return 1;
    std::optional<MessageQueue::Taken> taken = hub->m_arrServerMsg.CopyFirst();
    if (!taken) continue;
    DispatchServerMessage(hub, taken->message);
    if (hub->m_arrServerMsg.RemoveTaken(taken->ticket)) {
      hub->OnQueuedMessageRemoved(taken->message.linkInfo.sock);
    }
    Sleep(kWorkerPauseMs);
  }
}

DWORD CQVELSocketCtrlWnd::ClientMsgThreadProc(void* pParam) {
  auto* hub = static_cast<CQVELSocketCtrlWnd*>(pParam);
  HANDLE stopEvent = hub->m_hStopEvent;
  for (;;) {
    if (WaitForSingleObject(stopEvent, kWorkerPollMs) == WAIT_OBJECT_0) return 1;
    std::optional<MessageQueue::Taken> taken = hub->m_arrClientMsg.CopyFirst();
    if (!taken) continue;
    DispatchClientMessage(hub, taken->message);
    // Client messages carry the empty link: they share one back-pressure source.
    if (hub->m_arrClientMsg.RemoveTaken(taken->ticket)) {
      hub->OnQueuedMessageRemoved(taken->message.linkInfo.sock);
    }
    Sleep(kWorkerPauseMs);
  }
}
