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
  CWnd* owner = m_pParentWnd;
  if (owner == nullptr || !IsWindow(owner->GetSafeHwnd())) return;
  // The owner reads the copy while it handles the message; the copy is the hub's.
  const tagQVELCTaskCmdInfo copy = info.cmdInfo;
  ::SendMessage(owner->GetSafeHwnd(), WM_QVEL_SERVER_COMMAND, reinterpret_cast<WPARAM>(&copy), 0);
}
