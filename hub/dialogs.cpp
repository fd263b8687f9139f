// The two settings dialogs' operations: show the dialog, store what was entered and restart the
// role with it.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/SetLocalIPDlg.h>
#include <qvelsocketctrl/platform/text.h>
#include "config/SetClientDlg.h"

void CQVELSocketCtrlWnd::SetLocalIPAddress() {
  if (m_nSocketRole != 1) return;
  GetIPAddressParam();
  m_dlgSetLocalIP->m_strLocalIP = m_serverParam.localIp;
  if (m_dlgSetLocalIP->DoModal() != IDOK) return;
  if (SocketReady() || BackSocketReady()) ReleaseLocalSocket(0);
  m_serverParam.localIp = qv::TrimEnd(m_dlgSetLocalIP->m_strLocalIP);
  SetIPAddressParam();
  InitLocalSocket(m_nSocketRole, 0);
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::SetClientParamByHand(int nClientIndex) {
  if (m_nSocketRole != 0) return LINKSTATUS_NONE;
  GetClientParam(nClientIndex);
  CSetClientDlg dialog;
  dialog.m_strServerIP = m_clientParam.serverIp;
  dialog.m_strBackServerIP = m_clientParam.backServerIp;
  dialog.m_strClientIP = m_clientParam.clientIp;
  dialog.m_strClientName = m_clientParam.clientName;
  dialog.m_nClientPreTime = m_clientParam.preTime;
  dialog.m_nClientVTRCom = m_clientParam.vtrCom;
  if (dialog.DoModal() != IDOK) return ClientLinkStatus();
  if (SocketReady() || BackSocketReady()) ReleaseLocalSocket(0);
  m_clientParam = {qv::TrimEnd(dialog.m_strServerIP), qv::TrimEnd(dialog.m_strBackServerIP),
                   qv::TrimEnd(dialog.m_strClientIP), qv::TrimEnd(dialog.m_strClientName),
                   dialog.m_nClientPreTime,           dialog.m_nClientVTRCom};
  HandClientParamToRole();
  SetClientParam(nClientIndex);
  return InitLocalSocket(m_nSocketRole, nClientIndex);
}
