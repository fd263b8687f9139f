// The registry parameters of the roles, read and written through the settings module.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/settings.h>
#include "client/client_role.h"

int CQVELSocketCtrlWnd::GetIPAddressParam() {
  settings::ReadReport report;
  m_strLocalIP = settings::ReadServerSettings(&report).localIp;
  return report.Complete() ? 1 : 0;
}

int CQVELSocketCtrlWnd::SetIPAddressParam() {
  return settings::WriteServerSettings({m_strLocalIP}) == ERROR_SUCCESS ? 1 : 0;
}

int CQVELSocketCtrlWnd::GetClientParam(int nClientIndex) {
  settings::ReadReport report;
  settings::ClientSettings read = settings::ReadClientSettings(nClientIndex, &report);
  m_strServerIP = std::move(read.serverIp);
  m_strBackServerIP = std::move(read.backServerIp);
  m_strClientIP = std::move(read.clientIp);
  m_strClientName = std::move(read.clientName);
  m_nClientPreTime = read.preTime;
  m_nClientVTRCom = read.vtrCom;
  HandClientAddressesToRole();
  return report.Complete() ? 1 : 0;
}

int CQVELSocketCtrlWnd::SetClientParam(int nClientIndex) {
  const settings::ClientSettings values{m_strServerIP,   m_strBackServerIP, m_strClientIP,
                                        m_strClientName, m_nClientPreTime,  m_nClientVTRCom};
  return settings::WriteClientSettings(nClientIndex, values) == ERROR_SUCCESS ? 1 : 0;
}

void CQVELSocketCtrlWnd::HandClientAddressesToRole() {
  m_client->SetParameters({m_strServerIP, m_strBackServerIP, m_strClientIP, m_strClientName,
                           m_nClientPreTime, m_nClientVTRCom});
}

int CQVELSocketCtrlWnd::GetClientPreTime(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_nClientPreTime;
}

int CQVELSocketCtrlWnd::GetClientVTRCom(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_nClientVTRCom;
}
