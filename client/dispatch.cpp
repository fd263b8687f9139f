// The client worker's dispatch: the link commands are carried out here on the main link;
// everything else goes to the client message handlers.
#include "hub/QVELSocketCtrlWnd.h"
#include "protocol/command_codes.h"

void CQVELSocketCtrlWnd::DispatchClientMessage(CQVELSocketCtrlWnd* pHub, tagTaskMessageInfo info) {
  if (info.cmdInfo.nPheCmdType != PHE_CMD_NONE) {
    pHub->HandleCLPheCommand(std::move(info));
    return;
  }
  switch (info.cmdInfo.nCmd) {
    case CMD_INIT_ANSWER:
      pHub->HandleCLInitAwnser(std::move(info));
      break;
    case CMD_DROP_MAIN_LINK:
      if (pHub->m_bSocketReady != 0) pHub->ReleaseLocalSocket(1);
      break;
    case CMD_RELINK_MAIN:
      // Blocks this worker while it connects; its result is not used (the next order retries).
      if (pHub->m_bSocketReady == 0) pHub->InitClientSocket();
      break;
    case CMD_DEAD_WARN:
      pHub->HandleDeadWarn(std::move(info));
      break;
    default:
      pHub->HandleCLRecCommand(std::move(info));
      break;
  }
}
