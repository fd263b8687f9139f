// The liveness probe: every station gets a probe message; those that cannot be reached are removed
// as if they had closed, the owner is told, and the task monitor station is warned.
#include <algorithm>
#include <iterator>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/settings.h>
#include "server/dead_station_names.h"
#include "server/station_sends.h"

void StationSends::Probe() {
  if (!links_.IsListening()) return;
  const DWORD pauseMs =
      context_.pacing.Get().probePauseMs;  // after each probed station and the warning
  tagQVELCTaskCmdInfo probe;
  probe.nCmd = CMD_TEST_LIVE;
  const MessageImage probeImage = EncodeMessage(probe);
  std::vector<std::string> removedGuids;
  std::vector<std::string> removedNames;
  // Every link present at the start is probed once, in table order; links that go meanwhile
  // are not probed, and their successors keep their turn.
  for (const std::shared_ptr<Connection>& connection : context_.links.Connections()) {
    if (connection->closing()) continue;  // ended meanwhile: nothing to probe, no pause
    // Still in its handshake: the station is not linked yet, so it is neither probed nor dead.
    if (!connection->ready()) continue;
    // One non-blocking send: a socket error or a full buffer is a dead station. A short send is
    // alive, but its rest must follow (briefly) or the stream is broken.
    if (connection->Send(probeImage) != SendResult::kDelivered) {
      const tagSocketLinkInfo link = connection->LinkInfo();
      // Only the thread that removes a link reports it: another remover (a close event) has.
      if (links_.CloseStation(connection, CloseReason::kProbeFailed)) {
        removedNames.push_back(link.strDeviceName);
        removedGuids.push_back(GuidToString(link.guidDevice));
      }
    }
    qv::Sleep(pauseMs);
  }
  context_.RequestListRefresh();
  if (removedNames.empty()) return;
  context_.services.owner->Send(WM_QVEL_DEAD_STATIONS, reinterpret_cast<WPARAM>(&removedGuids),
                                reinterpret_cast<LPARAM>(&removedNames));
  const auto monitor = context_.links.FindByStation(
      settings::ModuleIdentityOf(settings::kTaskMonitorStation).value_or(GUID{}));
  if (!monitor) return;
  tagQVELCTaskCmdInfo warning;
  warning.nCmd = CMD_DEAD_WARN;
  auto& names = warning.matrixPara.pointList.szText;
  const std::u16string text = DeadStationNamesText(removedNames, std::size(names) - 1);
  std::copy(text.begin(), text.end(), names);
  // The database is not told of a failed warning, nor the owner.
  if (monitor->connection->Send(EncodeMessage(warning)) != SendResult::kDelivered) {
    links_.CloseStation(monitor->connection, CloseReason::kSendFailed);
  }
  qv::Sleep(pauseMs);
}
