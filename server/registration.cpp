// Station registration and command hand-off, on the server worker: a registration names the
// station's link, answers the station and records the outcome in the dialog and the device
// database; every other message goes to the owner window.
#include <fmt/format.h>

#include <vector>

#include "config/settings.h"
#include "protocol/codec.h"
#include "protocol/command_codes.h"
#include "protocol/identity_text.h"
#include "server/server_role.h"

namespace {

constexpr int kInitAnswerSendMs = 2000;  // the registration answer's whole-image bound
constexpr UINT kOwnerCommandMessage = 0x234B;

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
  services_.owner->SendRecordCopy(kOwnerCommandMessage, info.cmdInfo);
}

void ServerRole::HandleRegistration(tagTaskMessageInfo info) {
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
    lookupFailed = services_.db->GetDeviceInfosByCondition(
                       fmt::format(" DEVICEGUID = '{}'", GuidToString(identity)), &devices) == 0;
    if (!devices.empty()) link.strDeviceName = devices.front().strDeviceName;
    known = !devices.empty();
  }
  // The station's entry is found by its socket: positions move when links before it go. When the
  // link itself has gone (closed, probed dead, broken, released), it is not re-created and nothing
  // is sent; the dialog records the refused registration and the identity is not enabled.
  std::optional<LinkTable::Found> found = links_.Find(link.sock);
  // Admitted before it takes the identity, so that nothing is ever sent to an impostor.
  if (found) {
    std::string detail;
    if (const auto refused = Admit(found->connection, link, known, lookupFailed, &detail)) {
      // No answer: the link ends, and nothing else changes for the station it claimed to be.
      Refuse(found->connection, *refused, &identity, std::move(detail));
      qv::Sleep(Pacing().registrationPauseMs);
      return;
    }
  }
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
