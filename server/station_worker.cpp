// The server worker: its loop's hooks, station registration and command hand-off.
#include <fmt/format.h>

#include <vector>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/settings.h>
#include "server/info_lines.h"
#include "server/station_worker.h"

namespace {

constexpr int kInitAnswerSendMs = 2000;  // the registration answer's whole-image bound

}  // namespace

StationWorker::StationWorker(ServerContext& context, StationLinks& links)
    : context_(context), links_(links), admission_(context, links) {}

void StationWorker::Create(HANDLE stopEvent) {
  worker_.Create(this, &context_.queue, stopEvent);
}

void StationWorker::Resume() {
  worker_.Resume();
}

void StationWorker::Join() {
  worker_.Join();
  context_.marks.Stop();
}

QueueWorker::Pace StationWorker::WorkerPace() const {
  const settings::PacingSettings pacing = context_.pacing.Get();
  return {.pollMs = pacing.workerWaitMs, .pauseMs = pacing.messagePauseMs};
}

void StationWorker::OnMessageRemoved(const std::shared_ptr<Connection>& source) {
  if (!source) return;
  if (source->account().Removed() && source->paused()) links_.RequestResume(*source);
}

void StationWorker::Dispatch(tagTaskMessageInfo info, const std::shared_ptr<Connection>& source) {
  if (info.cmdInfo.nCmd == CMD_STATION_INIT) {
    HandleRegistration(std::move(info));
  } else if (source && !source->admitted() && !context_.gate.AdmitsAnyone()) {
    // Where only known stations may speak, a link speaks once it has said who it is: a command
    // before its registration was admitted (or after it was refused) never reaches the owner.
    // A station's registration comes first in the queue, so its own commands are never held.
    links_.Refuse(source, HubRefusalReason::kNotRegistered, nullptr,
                  fmt::format("command {} before its registration", info.cmdInfo.nCmd));
  } else {
    HandleCommand(std::move(info));
  }
}

void StationWorker::HandleCommand(tagTaskMessageInfo info) {
  // The owner reads the hub's copy while it handles the message.
  context_.services.owner->SendRecordCopy(WM_QVEL_SERVER_COMMAND, info.cmdInfo);
}

void StationWorker::HandleRegistration(tagTaskMessageInfo info) {
  tagSocketLinkInfo& link = info.linkInfo;
  const GUID identity = info.cmdInfo.guidDevice;
  link.guidDevice = identity;
  bool known = false;
  bool lookupFailed = false;
  if (const auto module = settings::ModuleNameOf(identity)) {
    link.strDeviceName = std::string(*module);
    known = true;
  } else {
    std::vector<SQVELCDeviceInfo> devices;
    lookupFailed = context_.services.db->GetDeviceInfosByCondition(
                       fmt::format(" DEVICEGUID = '{}'", GuidToString(identity)), &devices) == 0;
    if (!devices.empty()) link.strDeviceName = devices.front().strDeviceName;
    known = !devices.empty();
  }
  // The station's entry is found by its socket: positions move when links before it go. When the
  // link itself has gone (closed, probed dead, broken, released), it is not re-created and nothing
  // is sent; the dialog records the refused registration and the identity is not enabled.
  const std::optional<LinkTable::Found> found = context_.links.Find(link.sock);
  // Admitted before it takes the identity, so that nothing is ever sent to an impostor.
  bool admitted = false;
  if (found) {
    std::string detail;
    if (const auto refused =
            admission_.Admit(found->connection, link, known, lookupFailed, &detail)) {
      // No answer: the link ends, and nothing else changes for the station it claimed to be.
      links_.Refuse(found->connection, *refused, &identity, std::move(detail));
      qv::Sleep(context_.pacing.Get().registrationPauseMs);
      return;
    }
    admitted = true;
    found->connection->MarkAdmitted();
  }
  if (!found || !context_.links.SetIdentityIfPresent(link.sock, identity, link.strDeviceName)) {
    context_.counters.registrationsRefused.Add();
    AddLinkLine(*context_.services.dialog, LinkInfoKind::kNotRegistered, link);
    // Admission needs the link (its certificate, its source, the identity's holders): one that
    // went before it was admitted may have been an impostor's, and must not touch the mark of
    // the station it claimed to be unless anyone may register as anyone.
    if (admitted || context_.gate.AdmitsAnyone()) {
      context_.marks.Mark(link, 0);
    }
    context_.RequestListRefresh();
    qv::Sleep(context_.pacing.Get().registrationPauseMs);
    return;
  }
  const std::shared_ptr<Connection>& connection = found->connection;
  tagQVELCTaskCmdInfo answer;
  answer.nCmd = CMD_INIT_ANSWER;
  // The whole image or none of the station: a part of it would shift every later message.
  if (!connection->SendWithin(EncodeMessage(answer), kInitAnswerSendMs)) {
    context_.counters.registrationsFailed.Add();
    // Every registration writes one line: the close path's, or this one when another thread
    // ended the link first.
    if (!links_.CloseStation(connection, CloseReason::kRegistrationFailed)) {
      AddLinkLine(*context_.services.dialog, LinkInfoKind::kNotRegistered, link);
      context_.marks.Mark(link, 0);
    }
  } else {
    context_.counters.registrationsAnswered.Add();
    AddLinkLine(*context_.services.dialog, LinkInfoKind::kRegistered, link);
    context_.marks.Mark(link, 1);
    // A removal that came between the answer and the mark marked it 0 before this 1: the device
    // must not stay enabled without its link.
    if (!context_.links.Find(link.sock)) context_.marks.Mark(link, 0);
  }
  context_.RequestListRefresh();
  qv::Sleep(context_.pacing.Get().registrationPauseMs);
}
