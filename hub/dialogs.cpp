// The two settings dialogs' operations: show the dialog, store what was entered and restart the
// role with it.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/SetLocalIPDlg.h>
#include <qvelsocketctrl/platform/text.h>
#include "config/SetClientDlg.h"

void CQVELSocketCtrlWnd::SetLocalIPAddress() {
  if (m_nSocketRole != 1) return;
  GetIPAddressParam();
  m_dlgSetLocalIP.m_strLocalIP = m_strLocalIP;
  if (m_dlgSetLocalIP.DoModal() != IDOK) return;
  if (SocketReady() || BackSocketReady()) ReleaseLocalSocket(0);
  m_strLocalIP = qv::TrimEnd(m_dlgSetLocalIP.m_strLocalIP);
  SetIPAddressParam();
  InitLocalSocket(m_nSocketRole, 0);
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::SetClientParamByHand(int nClientIndex) {
  if (m_nSocketRole != 0) return LINKSTATUS_NONE;
  GetClientParam(nClientIndex);
  CSetClientDlg dialog;
  dialog.m_strServerIP = m_strServerIP;
  dialog.m_strBackServerIP = m_strBackServerIP;
  dialog.m_strClientIP = m_strClientIP;
  dialog.m_strClientName = m_strClientName;
  dialog.m_nClientPreTime = m_nClientPreTime;
  dialog.m_nClientVTRCom = m_nClientVTRCom;
  if (dialog.DoModal() != IDOK) return ClientLinkStatus();
  if (SocketReady() || BackSocketReady()) ReleaseLocalSocket(0);
  m_strServerIP = qv::TrimEnd(dialog.m_strServerIP);
  m_strBackServerIP = qv::TrimEnd(dialog.m_strBackServerIP);
  m_strClientIP = qv::TrimEnd(dialog.m_strClientIP);
  m_strClientName = qv::TrimEnd(dialog.m_strClientName);
  HandClientAddressesToRole();
  m_nClientPreTime = dialog.m_nClientPreTime;
  m_nClientVTRCom = dialog.m_nClientVTRCom;
  SetClientParam(nClientIndex);
  return InitLocalSocket(m_nSocketRole, nClientIndex);
}
