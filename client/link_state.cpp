// The client role's link state: the two sockets and their flags, one locked state shared by the
// window thread (close events), the client worker (drop and re-link) and the host's sends.
// Sockets are shut down and closed under the lock, so that no thread uses a link being released.
#include "hub/QVELSocketCtrlWnd.h"

SOCKET& CQVELSocketCtrlWnd::ClientSocketOf(ClientLink link) {
  return link == ClientLink::kMain ? m_sockClient : m_sockBackClient;
}

std::atomic<int>& CQVELSocketCtrlWnd::ClientReadyOf(ClientLink link) {
  return link == ClientLink::kMain ? m_bSocketReady : m_bBackSocketReady;
}

std::uint64_t CQVELSocketCtrlWnd::ClientReleaseCount(ClientLink link) {
  MutexLock lock(m_linkStateMutex);
  return m_clientReleases[link == ClientLink::kMain ? 0 : 1];
}

bool CQVELSocketCtrlWnd::PublishClientLink(ClientLink link, SOCKET sock,
                                           std::uint64_t releaseCount) {
  SOCKET replaced = INVALID_SOCKET;
  {
    MutexLock lock(m_linkStateMutex);
    if (m_clientReleases[link == ClientLink::kMain ? 0 : 1] != releaseCount) return false;
    SOCKET& member = ClientSocketOf(link);
    std::atomic<int>& ready = ClientReadyOf(link);
    // A second attempt while the link is up replaces it; the old connection must not stay open
    // unread and unreachable.
    if (ready != 0 && member != sock) {
      replaced = member;
      net::Shutdown(replaced, SD_BOTH);
      net::Close(replaced);
    }
    member = sock;
    ready = 1;
  }
  if (replaced != INVALID_SOCKET) m_backPressure.Forget(replaced);
  return true;
}

void CQVELSocketCtrlWnd::ReleaseClientLink(ClientLink link, SOCKET only) {
  SOCKET released = INVALID_SOCKET;
  {
    MutexLock lock(m_linkStateMutex);
    std::atomic<int>& ready = ClientReadyOf(link);
    const SOCKET member = ClientSocketOf(link);
    if (only == INVALID_SOCKET) ++m_clientReleases[link == ClientLink::kMain ? 0 : 1];
    if (ready == 0 || (only != INVALID_SOCKET && member != only)) return;
    net::Shutdown(member, SD_BOTH);
    net::Close(member);
    ready = 0;
    released = member;
  }
  m_backPressure.Forget(released);
}

SOCKET CQVELSocketCtrlWnd::LiveClientSocket(ClientLink link) {
  MutexLock lock(m_linkStateMutex);
  return ClientReadyOf(link) != 0 ? ClientSocketOf(link) : INVALID_SOCKET;
}
