// The client worker: its loop's hooks and its dispatch. The link orders are carried out here on
// the main link; everything else goes to the owner window, which decides what it means.
#include "client/client_worker.h"

#include <fmt/format.h>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/window_messages.h>
#include "platform/file.h"

void ClientWorker::Create(HANDLE stopEvent) {
  context_.stopEvent = stopEvent;
  worker_.Create(this, &context_.queue, stopEvent);
}

QueueWorker::Pace ClientWorker::WorkerPace() const {
  const settings::PacingSettings pacing = context_.pacing.Get();
  return {.pollMs = pacing.workerWaitMs,
          .boundMs = links_.RetriesWanted() ? ClientLinks::kRetryLookMs : INFINITE,
          .pauseMs = pacing.messagePauseMs};
}

void ClientWorker::OnMessageRemoved(const std::shared_ptr<Connection>& source) {
  if (source && source->account().Removed()) links_.OnRecordRemoved();
}

void ClientWorker::Dispatch(tagTaskMessageInfo info, const std::shared_ptr<Connection>&) {
  if (info.cmdInfo.nPheCmdType != PHE_CMD_NONE) {
    HandlePeripheral(std::move(info));
    return;
  }
  switch (info.cmdInfo.nCmd) {
    case CMD_INIT_ANSWER:
      HandleInitAnswer(std::move(info));
      break;
    case CMD_DROP_MAIN_LINK:
      links_.DropMainByOrder();
      break;
    case CMD_RELINK_MAIN:
      links_.RelinkMainByOrder();
      break;
    case CMD_DEAD_WARN:
      HandleDeadWarn(std::move(info));
      break;
    default:
      HandleCommand(std::move(info));
      break;
  }
}

void ClientWorker::HandleInitAnswer(tagTaskMessageInfo /*info*/) {
  context_.services.owner->Post(WM_QVEL_INIT_ANSWER);
}

bool ClientWorker::SendOwnerCommand(const tagQVELCTaskCmdInfo& record) {
  return context_.services.owner->SendRecordCopy(WM_QVEL_CLIENT_COMMAND, record);
}

void ClientWorker::HandleDeadWarn(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void ClientWorker::HandlePeripheral(tagTaskMessageInfo info) {
  SendOwnerCommand(info.cmdInfo);
}

void ClientWorker::HandleCommand(tagTaskMessageInfo info) {
  if (!SendOwnerCommand(info.cmdInfo)) return;
  context_.services.trace->Write(
      trace_files::kClient, fmt::format("{} post message to client is {},cmd is {},Task is {}\r\n",
                                        qv::LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice),
                                        info.cmdInfo.nCmd, GuidToString(info.cmdInfo.guidTask)));
}
