// The broadcast send: one task command to every connected station, one after the other.
#include "hub/QVELSocketCtrlWnd.h"
#include "hub/send_image.h"

int CQVELSocketCtrlWnd::SendMessageToAll(tagQVELCTaskCmdInfo cmdInfo) {
  const auto image = EncodeMessage(cmdInfo);
  // Every link present at the start is visited once: a dropped link's successor moves into its
  // position and the number still to visit shrinks.
  int remaining = m_arrLinkInfo.Count();
  int position = 0;
  while (remaining > 0) {
    const std::optional<tagSocketLinkInfo> link = m_arrLinkInfo.CopyAt(position);
    if (!link) break;  // links went away meanwhile
    if (SendImage(link->sock, image) == SendResult::kDelivered) {
      ++position;
    } else {
      DropFailedLink(*link);
    }
    --remaining;
    Sleep(kStationPauseMs);
  }
  return 1;
}
