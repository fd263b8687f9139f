// The client worker's dispatch and message handlers: the link orders are carried out here on
// the main link; everything else goes to the owner window, which decides what it means.
#include <fmt/format.h>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include "client/client_role.h"
#include "platform/file.h"

namespace {}  // namespace

void ClientRole::Dispatch(tagTaskMessageInfo info) {
  // Tested before nCmd: a record with a peripheral type goes to the owner even if its nCmd equals
  // CMD_DROP_MAIN_LINK, and leaves the link alone.
  if (info.cmdInfo.nPheCmdType != PHE_CMD_NONE) {
    HandlePeripheral(std::move(info));
    return;
  }
  switch (info.cmdInfo.nCmd) {
    case CMD_INIT_ANSWER:
      HandleInitAnswer(std::move(info));
      break;
    case CMD_DROP_MAIN_LINK:
      DropMainLinkByOrder();
      break;
    case CMD_RELINK_MAIN:
      RelinkMainByOrder();
      break;
    case CMD_DEAD_WARN:
      HandleDeadWarn(std::move(info));
      break;
    default:
      HandleCommand(std::move(info));
      break;
  }
}

void ClientRole::HandleInitAnswer(tagTaskMessageInfo /*info*/) {
  services_.owner->Post(WM_QVEL_INIT_ANSWER);
}

bool ClientRole::SendOwnerCommand(const tagQVELCTaskCmdInfo& record) {
  return services_.owner->SendRecordCopy(WM_QVEL_CLIENT_COMMAND, record);
}

void ClientRole::HandleDeadWarn(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void ClientRole::HandlePeripheral(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void ClientRole::HandleCommand(tagTaskMessageInfo info) {
  if (!SendOwnerCommand(info.cmdInfo)) return;
  services_.trace->Write(trace_files::kClient,
                         fmt::format("{} post message to client is {},cmd is {},Task is {}\r\n",
                                     qv::LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice),
                                     info.cmdInfo.nCmd, GuidToString(info.cmdInfo.guidTask)));
}
