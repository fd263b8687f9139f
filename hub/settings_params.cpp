// The registry parameters of the roles, read and written through the settings module.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/settings.h>
#include "client/client_role.h"

int CQVELSocketCtrlWnd::GetIPAddressParam() {
  settings::ReadReport report;
  m_serverParam = settings::ReadServerSettings(&report);
  return report.Complete() ? 1 : 0;
}

int CQVELSocketCtrlWnd::SetIPAddressParam() {
  return settings::WriteServerSettings(m_serverParam) == ERROR_SUCCESS ? 1 : 0;
}

int CQVELSocketCtrlWnd::GetClientParam(int nClientIndex) {
  settings::ReadReport report;
  m_clientParam = settings::ReadClientSettings(nClientIndex, &report);
  HandClientParamToRole();
  return report.Complete() ? 1 : 0;
}

int CQVELSocketCtrlWnd::SetClientParam(int nClientIndex) {
  return settings::WriteClientSettings(nClientIndex, m_clientParam) == ERROR_SUCCESS ? 1 : 0;
}

void CQVELSocketCtrlWnd::HandClientParamToRole() {
  m_client->SetParameters(m_clientParam);
}

int CQVELSocketCtrlWnd::GetClientPreTime(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_clientParam.preTime;
}

int CQVELSocketCtrlWnd::GetClientVTRCom(int nClientIndex) {
  if (m_nSocketRole != 0) return 0;
  GetClientParam(nClientIndex);
  return m_clientParam.vtrCom;
}
