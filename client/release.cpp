// Releasing the client role's links: both (with the client queue), or one of them.
#include "hub/QVELSocketCtrlWnd.h"

void CQVELSocketCtrlWnd::ReleaseClientSockets(int nType) {
  switch (nType) {
    case 0:
      ReleaseClientLink(ClientLink::kMain);
      Sleep(kBetweenLinksMs);  // always, and without the lock
      ReleaseClientLink(ClientLink::kBackup);
      m_arrClientMsg.Clear();
      // The cleared messages will never be removed one by one: their count starts again.
      m_backPressure.ResetSource(INVALID_SOCKET);
      break;
    case 1:
      ReleaseClientLink(ClientLink::kMain);
      break;
    case 2:
      ReleaseClientLink(ClientLink::kBackup);
      break;
    default:
      return;
  }
  // The partial messages belong to the window thread; elsewhere its next event drops them.
  if (IsOwnerThread()) PrunePartialMessages();
}
