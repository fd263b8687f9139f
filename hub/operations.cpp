// The facade's operations that forward to a role: the sends, the probe, the handlers, the
// socket events and the views.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/settings.h>
#include "client/client_role.h"
#include "notify/owner_notifier.h"
#include "server/server_role.h"
#include "trace/trace_log.h"

// Passes the host's sends, handler calls and socket events on to the server or client role, with
// the role number and the link flags deciding which sends go out. With nothing up the result is 0.
// A role other than 0 and 1 gets 1 although nothing is sent, so 1 alone does not prove delivery.
int CQVELSocketCtrlWnd::SendSocketCommand(tagQVELCTaskCmdInfo cmdInfo) {
  if (!SocketReady() && !BackSocketReady()) return 0;
  switch (m_nSocketRole) {
    case 0:
      return m_client->SendCommand(cmdInfo);
    case 1:
      return m_server->SendTaskCommand(cmdInfo);
    default:
      return 1;
  }
}

int CQVELSocketCtrlWnd::SendMessageToAll(tagQVELCTaskCmdInfo cmdInfo) {
  // No role or link check is made here, unlike the other sends; the server role gets the call
  // whatever the current role is.
  return m_server->SendToAll(cmdInfo);
}

namespace {

// The device sends: nothing up, 0; the client role, 0; a role that does no socket work, 1.
int DeviceSendGate(bool anyLinkUp, int role) {
  if (!anyLinkUp) return 0;
  if (role == 0) return 0;
  // The -1 is the go-ahead: callers return a gate of 0 or more as their own result, so only role 1
  // with something up gets past them. Role 2 with a link still open gives 1, and role 2 with none
  // gives 0.
  return role != 1 ? 1 : -1;
}

}  // namespace

int CQVELSocketCtrlWnd::SendSocketVTRCommand(tagQVELCTaskCmdInfo cmdInfo) {
  const int gate = DeviceSendGate(SocketReady() || BackSocketReady(), m_nSocketRole);
  if (gate >= 0) return gate;
  return m_server->SendToStationNamed(settings::kTapeDeckStation, cmdInfo, 3);
}

int CQVELSocketCtrlWnd::SendSocketMatrixCommand(tagMatrixSendAndREVPara matrixPara) {
  const int gate = DeviceSendGate(SocketReady() || BackSocketReady(), m_nSocketRole);
  if (gate >= 0) return gate;
  tagQVELCTaskCmdInfo message;
  // The command type is set together with the parameter block it belongs to; the satellite
  // receiver send below pairs its own type and block in the same way.
  message.nPheCmdType = PHE_CMD_MATRIX;
  message.matrixPara = matrixPara;
  return m_server->SendToStationNamed(settings::kPeripheralStation, message, 1);
}

int CQVELSocketCtrlWnd::SendSocketSatRevCommand(tagSatRecvSendAndRevPara satRecvPara) {
  const int gate = DeviceSendGate(SocketReady() || BackSocketReady(), m_nSocketRole);
  if (gate >= 0) return gate;
  tagQVELCTaskCmdInfo message;
  message.nPheCmdType = PHE_CMD_SAT_RECV;
  message.satRecvPara = satRecvPara;
  return m_server->SendToStationNamed(settings::kPeripheralStation, message, 1);
}

void CQVELSocketCtrlWnd::SendTestLiveMessage() {
  // Probing concerns a server's stations, so in the other roles the call does nothing.
  if (m_nSocketRole != 1) return;
  m_server->Probe();
}

void CQVELSocketCtrlWnd::HandleSVInit(tagTaskMessageInfo info) {
  // The message arrives by value and is moved on, so info must not be read after this call; the
  // other handlers below do the same.
  m_server->HandleRegistration(std::move(info));
}

void CQVELSocketCtrlWnd::HandleSVRecCommand(tagTaskMessageInfo info) {
  m_server->HandleCommand(std::move(info));
}

void CQVELSocketCtrlWnd::HandleCLInitAwnser(tagTaskMessageInfo info) {
  m_client->HandleInitAnswer(std::move(info));
}

void CQVELSocketCtrlWnd::HandleDeadWarn(tagTaskMessageInfo info) {
  m_client->HandleDeadWarn(std::move(info));
}

void CQVELSocketCtrlWnd::HandleCLRecCommand(tagTaskMessageInfo info) {
  m_client->HandleCommand(std::move(info));
}

void CQVELSocketCtrlWnd::HandleCLPheCommand(tagTaskMessageInfo info) {
  m_client->HandlePeripheral(std::move(info));
}

LRESULT CQVELSocketCtrlWnd::OnServerSocketAccept(WPARAM wParam, LPARAM lParam) {
  return m_server->OnSocketEvent(wParam, lParam);
}

LRESULT CQVELSocketCtrlWnd::OnClientSocketAccept(WPARAM wParam, LPARAM lParam) {
  // Both client handlers share one role method; the link argument is what tells a main-server
  // event from a backup-server event.
  return m_client->OnSocketEvent(ServerLink::kMain, wParam, lParam);
}

LRESULT CQVELSocketCtrlWnd::OnBackClientSocketAccept(WPARAM wParam, LPARAM lParam) {
  return m_client->OnSocketEvent(ServerLink::kBackup, wParam, lParam);
}

LRESULT CQVELSocketCtrlWnd::OnBreakSocketLink(WPARAM wParam, LPARAM /*lParam*/) {
  // wParam carries the address of a link record, so the sender must keep that record alive until
  // the handler has returned.
  return m_server->OnBreakLink(reinterpret_cast<const tagSocketLinkInfo*>(wParam));
}

std::vector<tagSocketLinkInfo> CQVELSocketCtrlWnd::LinkInfoSnapshot() const {
  return m_server->LinkSnapshot();
}

void CQVELSocketCtrlWnd::ShowServerInfoDlg() {
  if (m_nSocketRole != 1 || !qv::IsWindow(m_dlgServerInfo->GetSafeHwnd())) return;
  m_dlgServerInfo->ShowWindow(SW_SHOW);
  m_dlgServerInfo->SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void CQVELSocketCtrlWnd::WriteTraceLog(const std::string& fileName, const std::string& text) {
  m_traceLog->Write(fileName, text);
}
