// The server role's sends: the host's task command to one station (or to all, for the link
// orders and the broadcast), the broadcast itself, and the device commands to a module station
// by name. A station that cannot be reached is dropped through the close path.
#include <fmt/format.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include "platform/file.h"
#include "server/station_sends.h"

int StationSends::SendTaskCommand(const tagQVELCTaskCmdInfo& cmdInfo) {
  if (cmdInfo.nCmd == CMD_DROP_MAIN_LINK || cmdInfo.nCmd == CMD_RELINK_MAIN ||
      cmdInfo.nCmd == CMD_NOTIFY_ALL) {
    return SendToAll(cmdInfo);
  }
  if (cmdInfo.nCmd == CMD_TEST_LIVE) {
    Probe();
    return 1;
  }
  // One time stamp for the call; its lines go to "test.log" with one write at the end.
  const std::string stamp = qv::LocalTimeStamp();
  const std::string device = GuidToString(cmdInfo.guidDevice);
  const std::string task = GuidToString(cmdInfo.guidTask);
  std::string lines;
  const auto finish = [&](int result) {
    context_.services.trace->Write(trace_files::kServerSend, lines);
    return result;
  };
  const std::optional<LinkTable::Found> found = context_.links.FindByStation(cmdInfo.guidDevice);
  if (!found) {
    lines +=
        fmt::format("{}  client is {},cmd is {}, not find Link!\r\n", stamp, device, cmdInfo.nCmd);
    return finish(0);
  }
  const std::shared_ptr<Connection>& connection = found->connection;
  const int sock = static_cast<int>(connection->sock());
  const MessageImage image = EncodeMessage(cmdInfo);
  const auto delivered = [&] {
    lines += fmt::format("{}  client is {},cmd is {},Task is {},socket is {}\r\n", stamp, device,
                         cmdInfo.nCmd, task, sock);
    return finish(1);
  };
  const auto failed = [&] {
    links_.CloseStation(connection, CloseReason::kSendFailed);
    context_.RequestListRefresh();
    lines += fmt::format("{}  client is {},cmd is {},socket is {}, Send Cmd Error!\r\n", stamp,
                         device, cmdInfo.nCmd, sock);
    return finish(0);
  };
  switch (connection->Send(image)) {
    case SendResult::kDelivered:
      return delivered();
    case SendResult::kBrokenStream:
      // Part of the image went out and the rest could not follow in time: a second whole image
      // would shift the stream, so the station is dropped instead.
      return failed();
    case SendResult::kFailed:
      break;
  }
  qv::Sleep(context_.pacing.Get().retryPauseMs);
  const SendResult retry = connection->Send(image);
  lines += fmt::format("{}  send twice client is {},cmd is {},Task is {}\r\n", stamp, device,
                       cmdInfo.nCmd, task);
  return retry == SendResult::kDelivered ? delivered() : failed();
}

int StationSends::SendToAll(const tagQVELCTaskCmdInfo& cmdInfo) {
  const MessageImage image = EncodeMessage(cmdInfo);
  const DWORD pauseMs = context_.pacing.Get().broadcastPauseMs;  // after each station
  // Every link present at the start is visited once, in table order.
  for (const std::shared_ptr<Connection>& connection : context_.links.Connections()) {
    if (connection->closing()) continue;  // ended meanwhile
    if (!connection->ready()) continue;   // still in its handshake: not linked yet
    if (connection->Send(image) != SendResult::kDelivered) {
      links_.CloseStation(connection, CloseReason::kSendFailed);
      context_.RequestListRefresh();
    }
    qv::Sleep(pauseMs);
  }
  return 1;
}

int StationSends::SendToStationNamed(std::string_view name, const tagQVELCTaskCmdInfo& message,
                                     int attempts) {
  const std::optional<LinkTable::Found> found = context_.links.FindByName(name);
  if (!found) return 0;
  const MessageImage image = EncodeMessage(message);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const SendResult result = found->connection->Send(image);
    if (result == SendResult::kDelivered) return 1;
    // Part of an image is on the stream: another whole image would shift it.
    if (result == SendResult::kBrokenStream) break;
  }
  links_.CloseStation(found->connection, CloseReason::kSendFailed);
  context_.RequestListRefresh();
  return 0;
}
