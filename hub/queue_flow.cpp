// Back-pressure between the socket readers (window thread) and the workers.
#include "hub/QVELSocketCtrlWnd.h"

void CQVELSocketCtrlWnd::OnQueuedMessageRemoved(SOCKET source) {
  if (m_backPressure.Removed(source)) PostMessage(WM_QVEL_RESUME_READING, 0, 0);
}

void CQVELSocketCtrlWnd::ResumePausedReading() {
  for (SOCKET connection : m_backPressure.TakeResumable())
    net::EnableReadEvent(connection);
}
