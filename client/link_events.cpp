// The client links' socket events, on the hub window's thread: a read event takes what the link
// holds and queues each whole record, a close event releases the link.
#include <fmt/format.h>

#include <cassert>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "client/client_role.h"
#include "platform/file.h"

LRESULT ClientRole::OnSocketEvent(ServerLink link, WPARAM wParam, LPARAM lParam) {
  assert(services_.hubWindow->IsOwnerThread());  // the reading side is the window thread's
  // An event belongs to the link only while its socket is the link's: one that raced with a
  // release (and a re-link) must not read, or release, the connection that replaced it.
  const std::shared_ptr<Connection> connection = Live(link);
  if (!connection || static_cast<SOCKET>(wParam) != connection->sock()) return 0;
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_READ:
      return ReadLink(link, *connection);
    case FD_CLOSE:
      // The server closed or reset the link (the error code is not examined).
      ReleaseLink(link, connection->sock());
      return 0;
    default:
      return 0;
  }
}

LRESULT ClientRole::ReadLink(ServerLink link, Connection& connection) {
  // Paused while the client queue is full; the worker's removals resume the reading.
  if (connection.paused()) return 0;
  const auto room = static_cast<std::size_t>(account_.Room());
  if (room == 0) {
    PauseReading(connection);
    return 0;
  }
  const std::size_t wanted = std::min(kReadBytes, room * kMessageSize - connection.PartialSize());
  const std::shared_ptr<Connection> source = Live(link);
  tagTaskMessageInfo info;  // the empty link, nLinkIndex -1
  bool full = false;
  const ReadOutcome outcome =
      connection.ReadRecords(readBuffer_.get(), wanted, [&](const std::uint8_t* image) {
        DecodeMessageInto(image, info.cmdInfo);
        if (link == ServerLink::kMain) {
          // The record was whole at the one look this read took at the socket.
          services_.trace->Write(
              trace_files::kClientReceive,
              fmt::format("{} Accept message to client is {},cmd is {},task is {},socket is "
                          "{},nCount is {}\r\n",
                          qv::LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice),
                          info.cmdInfo.nCmd, GuidToString(info.cmdInfo.guidTask),
                          static_cast<int>(connection.sock()), 1));
        }
        // Counted before it is queued, so that the worker's removal of it can never come first.
        full = account_.Queued() || full;
        queue_.Append(info, source);
      });
  if (outcome == ReadOutcome::kPeerClosed || outcome == ReadOutcome::kFailed) {
    // Zero bytes is the server closing, and its close event releases the link; an error ends
    // the stream. Either way what was begun can never be completed.
    connection.DropPartial();
  }
  if (full) PauseReading(connection);
  return outcome == ReadOutcome::kFailed ? -1 : 0;
}

void ClientRole::PauseReading(Connection& connection) {
  if (!connection.paused()) counters_.backPressurePauses.Add();
  connection.set_paused(true);
  // The worker may have drained the queue just before the flag was set.
  if (account_.AtLowWater()) ResumeReading();
}

void ClientRole::ResumeReading() {
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    const std::shared_ptr<Connection> connection = Live(link);
    if (!connection || !connection->paused()) continue;
    connection->set_paused(false);
    net::EnableReadEvent(connection->sock());
  }
}

bool ClientRole::OnInternalMessage(UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  if (msg != kResumeMessage) return false;
  if (account_.AtLowWater()) ResumeReading();
  return true;
}
