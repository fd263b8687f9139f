// Station registration and command hand-off, on the server worker: a registration names the
// station's link, answers the station and records the outcome in the dialog and the device
// database; every other message goes to the owner window.
#include <fmt/format.h>

#include <vector>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/settings.h>
#include "server/server_role.h"

namespace {

constexpr int kInitAnswerSendMs = 2000;  // the registration answer's whole-image bound

}  // namespace

void ServerRole::Dispatch(tagTaskMessageInfo info) {
  if (info.cmdInfo.nCmd == CMD_STATION_INIT) {
    HandleRegistration(std::move(info));
  } else {
    HandleCommand(std::move(info));
  }
}

void ServerRole::HandleCommand(tagTaskMessageInfo info) {
  // The owner reads the hub's copy while it handles the message.
  services_.owner->SendRecordCopy(WM_QVEL_SERVER_COMMAND, info.cmdInfo);
}

void ServerRole::HandleRegistration(tagTaskMessageInfo info) {
  tagSocketLinkInfo& link = info.linkInfo;
  const GUID identity = info.cmdInfo.guidDevice;
  link.guidDevice = identity;
  if (const auto module = settings::ModuleNameOf(identity)) {
    link.strDeviceName = std::string(*module);
  } else {
    std::vector<SQVELCDeviceInfo> devices;
    services_.db->GetDeviceInfosByCondition(
        fmt::format(" DEVICEGUID = '{}'", GuidToString(identity)), &devices);
    if (!devices.empty()) link.strDeviceName = devices.front().strDeviceName;
  }
  // The station's entry is found by its socket: positions move when links before it go. When the
  // link itself has gone (closed, probed dead, broken, released), it is not re-created and nothing
  // is sent; the dialog records the refused registration and the identity is not enabled.
  const std::optional<LinkTable::Found> found = links_.Find(link.sock);
  if (!found || !links_.SetIdentityIfPresent(link.sock, identity, link.strDeviceName)) {
    counters_.registrationsRefused.Add();
    AddInfoLine(LinkInfoKind::kNotRegistered, link);
    marks_.Mark(link, 0);
    RequestListRefresh();
    qv::Sleep(Pacing().registrationPauseMs);
    return;
  }
  const std::shared_ptr<Connection>& connection = found->connection;
  tagQVELCTaskCmdInfo answer;
  answer.nCmd = CMD_INIT_ANSWER;
  // The whole image or none of the station: a part of it would shift every later message.
  if (!connection->SendWithin(EncodeMessage(answer), kInitAnswerSendMs)) {
    counters_.registrationsFailed.Add();
    // Every registration writes one line: the close path's, or this one when another thread
    // ended the link first.
    if (!CloseStation(connection, StationClose::kRegistrationFailed)) {
      AddInfoLine(LinkInfoKind::kNotRegistered, link);
      marks_.Mark(link, 0);
    }
  } else {
    counters_.registrationsAnswered.Add();
    AddInfoLine(LinkInfoKind::kRegistered, link);
    marks_.Mark(link, 1);
    // A removal that came between the answer and the mark marked it 0 before this 1: the device
    // must not stay enabled without its link.
    if (!links_.Find(link.sock)) marks_.Mark(link, 0);
  }
  RequestListRefresh();
  qv::Sleep(Pacing().registrationPauseMs);
}
