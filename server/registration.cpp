// Station registration on the server worker: names the station's link, answers the station and
// records the outcome in the dialog and the device database.
#include <fmt/format.h>

#include <array>
#include <vector>

#include "hub/QVELSocketCtrlWnd.h"
#include "protocol/codec.h"
#include "protocol/command_codes.h"
#include "protocol/identity_text.h"

namespace {

struct ModuleStation {
  const char* guid;
  const char* name;
};

// The sibling modules with fixed identities; they need no database entry.
constexpr std::array<ModuleStation, 4> kModuleStations = {{
    {"a1111111-b222-c333-d444-e55555555555", "Tapewright"},
    {"a2222222-b333-c444-d555-e66666666666", "Gearwright"},
    {"a3333333-b444-c555-d666-e77777777777", "Crosswright"},
    {"a4444444-b555-c666-d777-e88888888888", "Jobwright"},
}};

}  // namespace

void CQVELSocketCtrlWnd::HandleSVInit(tagTaskMessageInfo info) {
  tagSocketLinkInfo& link = info.linkInfo;
  const GUID identity = info.cmdInfo.guidDevice;
  link.guidDevice = identity;

  bool named = false;
  for (const ModuleStation& module : kModuleStations) {
    // A text that does not parse yields the null GUID, which no registering station has.
    if (GuidFromText(module.guid).value_or(GUID{}) == identity) {
      link.strDeviceName = module.name;
      named = true;
      break;
    }
  }
  if (!named) {
    std::vector<SQVELCDeviceInfo> devices;
    m_dbControl.GetDeviceInfosByCondition(fmt::format(" DEVICEGUID = '{}'", GuidToString(identity)),
                                          &devices);
    if (!devices.empty()) link.strDeviceName = devices.front().strDeviceName;
  }

  // The station's entry is found by its socket: positions move when links before it go. When the
  // link itself has gone (closed, probed dead, broken, released), it is not re-created and nothing
  // is sent; the dialog records the refused registration and the database keeps what the removal
  // wrote.
  if (!m_arrLinkInfo.ReplaceBySocketIfPresent(link.sock, link)) {
    AddServerInfoLine("IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT", link);
    RefreshServerInfoLinks();
    Sleep(kStationPauseMs);
    return;
  }

  tagQVELCTaskCmdInfo answer;
  answer.nCmd = CMD_INIT_ANSWER;
  const auto image = EncodeMessage(answer);
  // The whole image or none of the station: a part of it would shift every later message.
  const bool answered = net::SendAll(link.sock, image.data(), static_cast<int>(image.size()),
                                     kInitAnswerSendMs) == static_cast<int>(image.size());
  if (!answered) {
    m_arrLinkInfo.RemoveBySocket(link.sock);
    ForgetRemovedStation("IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT", link);
  } else {
    AddServerInfoLine("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS", link);
    m_dbControl.ModifyDeviceIfEnable(identity, 1);
    // A removal that came between the answer and the mark wrote its 0 before this 1: the device
    // must not stay enabled without its link.
    if (!m_arrLinkInfo.FindBySocket(link.sock)) m_dbControl.ModifyDeviceIfEnable(identity, 0);
  }
  RefreshServerInfoLinks();
  Sleep(kStationPauseMs);
}
