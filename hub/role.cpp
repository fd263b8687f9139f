// Role selection and socket release: the only way a role and its sockets come and go.
#include "hub/QVELSocketCtrlWnd.h"

// Stores the database nodes, then opens, releases and reports the sockets by the current role
// number. OnCreate opens the database with the first node, so the nodes must be set before Create.
void CQVELSocketCtrlWnd::SetDBSetParam(DBsSetNode node1, DBsSetNode node2) {
  m_dbSetNode = node1;
  m_dbSetNode2 = node2;
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::InitLocalSocket(int nRole, int nClientIndex) {
  // The role is kept even when the parameters are missing and the result is LINKSTATUS_NONE.
  m_nSocketRole = nRole;
  switch (nRole) {
    case 0: {
      if (!GetClientParam(nClientIndex)) return LINKSTATUS_NONE;
      const int main = InitClientSocket();
      Sleep(kBetweenLinksMs);
      // The backup link is tried even when the main one failed: main 0 and back 1 give
      // LINKSTATUS_BACK.
      const int back = InitBackClientSocket();
      if (main && back) return LINKSTATUS_ALL;
      if (main) return LINKSTATUS_MAIN;
      return back ? LINKSTATUS_BACK : LINKSTATUS_NONE;
    }
    case 1:
      if (!GetIPAddressParam()) return LINKSTATUS_NONE;
      return InitServerSocket() ? LINKSTATUS_ALL : LINKSTATUS_NONE;
    default:  // role 2 opens nothing; any other value is refused
      return LINKSTATUS_NONE;
  }
}

void CQVELSocketCtrlWnd::ReleaseLocalSocket(int nType) {
  // The release follows the role held now, so sockets must be released before the role changes.
  switch (m_nSocketRole.load()) {
    case 0:
      ReleaseClientSockets(nType);
      break;
    case 1:
      ReleaseServerSockets();
      break;
    default:
      break;
  }
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::GetLinkStatus() {
  switch (m_nSocketRole.load()) {
    case 0:
      return CurrentLinkStatus();
    case 1:
      return m_bSocketReady ? LINKSTATUS_ALL : LINKSTATUS_NONE;
    default:
      return LINKSTATUS_NONE;
  }
}

QVELC_SOCKET_LINKSTATUS CQVELSocketCtrlWnd::CurrentLinkStatus() {
  const bool main = m_bSocketReady != 0;
  const bool back = m_bBackSocketReady != 0;
  if (main && back) return LINKSTATUS_ALL;
  if (main) return LINKSTATUS_MAIN;
  return back ? LINKSTATUS_BACK : LINKSTATUS_NONE;
}
