// Role selection and socket release: the only way a role and its sockets come and go.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/tls_settings.h>
#include "client/client_role.h"
#include "server/server_role.h"

namespace {

// The keep-alive of the links as the settings store it now (a value it cannot use reads as its
// default).
net::KeepAlive StoredKeepAlive() {
  const settings::KeepAliveSettings stored = settings::ReadKeepAliveSettings(nullptr);
  // The user timeout is stored in seconds and handed on in milliseconds, so 30 becomes 30000; the
  // other values pass unchanged.
  return net::KeepAlive{stored.idleSeconds, stored.intervalSeconds, stored.count,
                        stored.userTimeoutSeconds * 1000};
}

}  // namespace

// OnCreate opens the database with the first node, so a call after Create does not change the
// database already opened.
void CQVELSocketCtrlWnd::SetDBSetParam(DBsSetNode node1, DBsSetNode node2) {
  m_dbSetNode = node1;
  m_dbSetNode2 = node2;
}

void CQVELSocketCtrlWnd::HandPacingToRoles() {
  const settings::PacingSettings pacing = settings::ReadPacingSettings(nullptr);
  // Both roles get the same values whichever is selected, which lets GetPacing answer from the
  // server role alone.
  m_server->SetPacing(pacing);
  m_client->SetPacing(pacing);
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::InitLocalSocket(int nRole, int nClientIndex) {
  m_nSocketRole = nRole;
  HandPacingToRoles();
  switch (nRole) {
    case 0: {
      if (!GetClientParam(nClientIndex)) return LINKSTATUS_NONE;
      m_client->SetLinkUpkeep(StoredKeepAlive(), settings::ReadReconnectSettings(nullptr));
      m_client->SetTls(settings::ReadTlsSettings(nullptr),
                       settings::ReadClientUsesTls(nClientIndex, nullptr));
      const int main = InitClientSocket();
      qv::Sleep(m_client->Pacing().betweenLinksMs);
      const int back = InitBackClientSocket();
      if (main && back) return LINKSTATUS_ALL;
      if (main) return LINKSTATUS_MAIN;
      return back ? LINKSTATUS_BACK : LINKSTATUS_NONE;
    }
    case 1:
      m_client->StopRetries();
      if (!GetIPAddressParam()) return LINKSTATUS_NONE;
      m_server->SetKeepAlive(StoredKeepAlive());
      m_server->Gate().Configure(StoredGatePolicy());
      m_server->SetTls(settings::ReadTlsSettings(nullptr));
      return InitServerSocket() ? LINKSTATUS_ALL : LINKSTATUS_NONE;
    default:  // role 2 opens nothing; any other value is refused
      m_client->StopRetries();
      return LINKSTATUS_NONE;
  }
}

void CQVELSocketCtrlWnd::ReleaseLocalSocket(int nType) {
  // Goes by the role held now: after a change to role 2 this releases nothing, and sockets opened
  // earlier stay open until the destructor.
  switch (m_nSocketRole) {
    case 0:
      m_client->Release(nType);
      break;
    case 1:
      m_server->Release();
      break;
    default:
      break;
  }
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::GetLinkStatus() {
  switch (m_nSocketRole) {
    case 0:
      return ClientLinkStatus();
    case 1:
      return m_server->IsListening() ? LINKSTATUS_ALL : LINKSTATUS_NONE;
    default:
      return LINKSTATUS_NONE;
  }
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::ClientLinkStatus() const {
  const bool main = m_client->LinkUp(ServerLink::kMain);
  const bool back = m_client->LinkUp(ServerLink::kBackup);
  if (main && back) return LINKSTATUS_ALL;
  if (main) return LINKSTATUS_MAIN;
  return back ? LINKSTATUS_BACK : LINKSTATUS_NONE;
}

bool CQVELSocketCtrlWnd::SocketReady() const {
  // Asks both roles without looking at the role number, so it stays true for sockets left open
  // after a role change.
  return m_server->IsListening() || m_client->LinkUp(ServerLink::kMain);
}

bool CQVELSocketCtrlWnd::BackSocketReady() const {
  return m_client->LinkUp(ServerLink::kBackup);
}

int CQVELSocketCtrlWnd::InitServerSocket() {
  return m_server->Listen(m_serverParam.localIp);
}

int CQVELSocketCtrlWnd::InitClientSocket() {
  return m_client->Connect(ServerLink::kMain);
}

int CQVELSocketCtrlWnd::InitBackClientSocket() {
  return m_client->Connect(ServerLink::kBackup);
}
