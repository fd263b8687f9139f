// The server worker's dispatch: registrations to HandleSVInit, every other message to the owner.
#include "hub/QVELSocketCtrlWnd.h"
#include "protocol/command_codes.h"

void CQVELSocketCtrlWnd::DispatchServerMessage(CQVELSocketCtrlWnd* pHub, tagTaskMessageInfo info) {
  if (info.cmdInfo.nCmd == CMD_STATION_INIT) {
    pHub->HandleSVInit(std::move(info));
  } else {
    pHub->HandleSVRecCommand(std::move(info));
  }
}

void CQVELSocketCtrlWnd::HandleSVRecCommand(tagTaskMessageInfo info) {
  const HWND owner = LiveOwnerWindow();
  if (owner == 0) return;
  // The owner reads the copy while it handles the message; the copy is the hub's.
  const tagQVELCTaskCmdInfo copy = info.cmdInfo;
  ::SendMessage(owner, WM_QVEL_SERVER_COMMAND, reinterpret_cast<WPARAM>(&copy), 0);
}
