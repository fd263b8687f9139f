// Releasing the server role: every station link, then the listening socket, the link table and
// the server queue. Registrations stay in the database; the dialog is not refreshed.
#include "hub/QVELSocketCtrlWnd.h"

void CQVELSocketCtrlWnd::ReleaseServerSockets() {
  // Taken out of the table in one step, so that no other thread uses a link being closed.
  std::vector<tagSocketLinkInfo> links = m_arrLinkInfo.Clear();
  const auto closeLinks = [](const std::vector<tagSocketLinkInfo>& closing) {
    for (const tagSocketLinkInfo& link : closing) {
      net::Shutdown(link.sock, SD_BOTH);
      net::Close(link.sock);
    }
  };
  closeLinks(links);
  net::Shutdown(m_sockListen, SD_BOTH);
  net::Close(m_sockListen);
  // A station accepted while this ran (when it runs on a thread other than the window's).
  std::vector<tagSocketLinkInfo> late = m_arrLinkInfo.Clear();
  closeLinks(late);
  links.insert(links.end(), late.begin(), late.end());

  m_arrServerMsg.Clear();
  // The cleared messages are never removed one by one: their counts start again.
  for (const tagSocketLinkInfo& link : links) {
    m_backPressure.Forget(link.sock);
    m_backPressure.ResetSource(link.sock);
  }
  // The begun messages belong to the window thread; elsewhere its next accept or close drops them.
  if (IsOwnerThread()) DropClosedStationPartials();
  SetServerReady(0);
}
