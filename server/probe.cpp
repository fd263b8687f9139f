// The liveness probe: every station gets a probe message; those that cannot be reached are removed
// as if they had closed, the owner is told, and the task monitor station is warned.
#include <algorithm>
#include <iterator>

#include "hub/QVELSocketCtrlWnd.h"
#include "hub/send_image.h"
#include "protocol/codec.h"
#include "protocol/command_codes.h"
#include "protocol/identity_text.h"
#include "server/dead_station_names.h"

namespace {

constexpr const char* kTaskMonitorGuid = "a4444444-b555-c666-d777-e88888888888";

}  // namespace

void CQVELSocketCtrlWnd::SendTestLiveMessage() {
  if (m_nSocketRole != 1 || m_bSocketReady == 0) return;

  tagQVELCTaskCmdInfo probe;
  probe.nCmd = CMD_TEST_LIVE;
  const auto probeImage = EncodeMessage(probe);

  CStringArray removedGuids;
  CStringArray removedNames;
  // Every link present at the start is probed once: a removed link's successor moves into its
  // position and the number still to probe shrinks with it.
  int count = m_arrLinkInfo.Count();
  for (int position = 0; position < count; ++position) {
    const std::optional<tagSocketLinkInfo> link = m_arrLinkInfo.CopyAt(position);
    if (!link) break;  // links went away meanwhile
    // One non-blocking send: a socket error or a full buffer is a dead station. A short send is
    // alive, but its rest must follow (SendImage completes it, briefly) or the stream is broken.
    if (SendImage(link->sock, probeImage) != SendResult::kDelivered) {
      // Only the thread that removes a link reports it: another remover (a close event) has.
      if (m_arrLinkInfo.RemoveIfStillAt(position, link->sock)) {
        removedNames.push_back(link->strDeviceName);
        removedGuids.push_back(GuidToString(link->guidDevice));
        ForgetRemovedStation("IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED", *link);
      }
      --position;
      --count;
    }
    Sleep(kStationPauseMs);
  }
  RefreshServerInfoLinks();
  if (removedNames.empty()) return;

  if (const HWND owner = LiveOwnerWindow(); owner != 0) {
    ::SendMessage(owner, WM_QVEL_DEAD_STATIONS, reinterpret_cast<WPARAM>(&removedGuids),
                  reinterpret_cast<LPARAM>(&removedNames));
  }

  const auto monitor =
      m_arrLinkInfo.FindCopyByStation(GuidFromText(kTaskMonitorGuid).value_or(GUID{}));
  if (!monitor) return;
  tagQVELCTaskCmdInfo warning;
  warning.nCmd = CMD_DEAD_WARN;
  auto& names = warning.matrixPara.pointList.szText;
  const std::u16string text = DeadStationNamesText(removedNames, std::size(names) - 1);
  std::copy(text.begin(), text.end(), names);
  // The database is not told of this removal, nor the owner.
  if (SendImage(monitor->second.sock, EncodeMessage(warning)) != SendResult::kDelivered) {
    DropFailedLink(monitor->second);
  }
  Sleep(kStationPauseMs);
}
