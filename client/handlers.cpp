// The client message handlers, on the client worker: they pass what the server sent on to the
// owner window, which decides what it means.
#include <fmt/format.h>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/file.h"
#include "protocol/identity_text.h"

void CQVELSocketCtrlWnd::HandleCLInitAwnser(tagTaskMessageInfo /*info*/) {
  const HWND owner = LiveOwnerWindow();
  if (owner == 0) return;
  ::PostMessage(owner, WM_QVEL_INIT_ANSWER, 0, 0);
}

bool CQVELSocketCtrlWnd::SendOwnerCommand(const tagQVELCTaskCmdInfo& record) {
  const HWND owner = LiveOwnerWindow();
  if (owner == 0) return false;
  // The hub's own copy, valid while the owner handles the message.
  tagQVELCTaskCmdInfo copy = record;
  ::SendMessage(owner, WM_QVEL_CLIENT_COMMAND, reinterpret_cast<WPARAM>(&copy), 0);
  return true;
}

void CQVELSocketCtrlWnd::HandleDeadWarn(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void CQVELSocketCtrlWnd::HandleCLPheCommand(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void CQVELSocketCtrlWnd::HandleCLRecCommand(tagTaskMessageInfo info) {
  if (!SendOwnerCommand(info.cmdInfo)) return;
  WriteTraceLog("testClient.log",
                fmt::format("{} post message to client is {},cmd is {},Task is {}\r\n",
                            LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice),
                            info.cmdInfo.nCmd, GuidToString(info.cmdInfo.guidTask)));
}
