// The operator's link break from the server information dialog (sent by its break-link button).
#include <cassert>

#include "hub/QVELSocketCtrlWnd.h"

LRESULT CQVELSocketCtrlWnd::OnBreakSocketLink(WPARAM wParam, LPARAM /*lParam*/) {
  assert(IsOwnerThread());  // sent by the dialog; the begun messages are this thread's
  const auto* selected = reinterpret_cast<const tagSocketLinkInfo*>(wParam);
  if (selected != nullptr) {
    // The selection may be stale: only a link that still has the socket is broken.
    if (const auto link = m_arrLinkInfo.RemoveBySocket(selected->sock)) {
      m_partialMessages.erase(link->sock);
      ForgetRemovedStation("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT", *link);
    }
  }
  RefreshServerInfoLinks();
  return 0;
}
