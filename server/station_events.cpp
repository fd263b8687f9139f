// The server socket events, on the hub window's thread: an accept appends a link, a read takes
// what the station's socket holds and queues each whole record, a close ends the link; and the
// back-pressure that pauses a flooding station until its records drain.
#include <fmt/format.h>

#include <cassert>
#include <string_view>

#include "platform/file.h"
#include "platform/timer.h"
#include "protocol/codec.h"
#include "protocol/identity_text.h"
#include "server/server_role.h"

namespace {

// A message whose station GUID has a zero first part names no station: its text then begins with
// "00000000" (the null GUID among them).
bool HasStationIdentity(const GUID& station) {
  return station.Data1 != 0;
}

}  // namespace

LRESULT ServerRole::OnSocketEvent(WPARAM wParam, LPARAM lParam) {
  assert(services_.hubWindow->IsOwnerThread());  // the reading side is the window thread's
  const auto sock = static_cast<SOCKET>(wParam);
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_ACCEPT:
      return AcceptStation();
    case FD_READ:
      return ReadStation(sock);
    case FD_CLOSE:
      // A reset (or a link found dead) carries its code in the high 16 bits; the station is gone
      // either way.
      if (const auto found = links_.Find(sock)) {
        CloseStation(found->connection, StationClose::kPeerClosed);
      } else {
        RequestListRefresh();
      }
      return 0;
    default:
      return 0;
  }
}

LRESULT ServerRole::ReadStation(SOCKET sock) {
  return ReadStationFrom(sock,
                         [](Connection& connection, std::uint8_t* scratch, std::size_t maxBytes) {
                           return connection.Receive(scratch, maxBytes);
                         });
}

LRESULT ServerRole::ReadStationFrom(SOCKET sock, const Receiver& receive) {
  // A link removed meanwhile (a probe, a failed send) is closed by whoever removed it.
  const std::optional<LinkTable::Found> found = links_.Find(sock);
  if (!found) return -1;
  Connection& connection = *found->connection;
  // A paused connection is not read: no receive, so no further read event until the worker has
  // drained its records and the resume asks for one. TCP then slows the station down.
  if (connection.paused()) return -1;
  const std::size_t room = static_cast<std::size_t>(connection.account().Room());
  if (room == 0) {
    PauseReading(connection);
    return -1;
  }
  // What completes the records there is room for, and no more than one read's worth.
  const std::size_t wanted = std::min(kReadBytes, room * kMessageSize - connection.PartialSize());
  // The link as it stands at this receipt (a registration handled meanwhile names it).
  const tagSocketLinkInfo link = connection.LinkInfo();
  tagTaskMessageInfo info;
  int queued = 0;
  bool full = false;
  const Connection::Received received = receive(connection, readBuffer_.get(), wanted);
  const ReadOutcome outcome = received.outcome;
  if (outcome == ReadOutcome::kRead) {
    connection.Reassemble(readBuffer_.get(), received.bytes, [&](const std::uint8_t* image) {
      // Every field is written: the element moved into the queue before leaves nothing here.
      DecodeMessageInto(image, info.cmdInfo);
      if (!HasStationIdentity(info.cmdInfo.guidDevice)) {
        counters_.recordsWithoutIdentity.Add();
        return;
      }
      services_.trace->Write(
          "testrecevie.log",
          fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n", qv::LocalTimeStamp(),
                      GuidToString(info.cmdInfo.guidDevice), GuidToString(info.cmdInfo.guidTask),
                      info.cmdInfo.nCmd));
      info.linkInfo = link;
      info.nLinkIndex = found->position;
      // Counted before it is queued, so that the worker's removal can never come first.
      full = connection.account().Queued() || full;
      queue_.Append(std::move(info), found->connection);
      ++queued;
    });
  }
  if (outcome == ReadOutcome::kPeerClosed || outcome == ReadOutcome::kFailed) {
    // What was begun can never be completed; the close event follows.
    connection.DropPartial();
  }
  if (full) PauseReading(connection);
  return queued > 0 ? 0 : -1;
}

void ServerRole::PauseReading(Connection& connection) {
  if (!connection.paused()) counters_.backPressurePauses.Add();
  connection.set_paused(true);
  // The worker may have drained the queue just before the flag was set: then nobody would
  // resume this reader.
  if (connection.account().AtLowWater()) ResumeReading(connection.sock());
}

void ServerRole::ResumeReading(SOCKET sock) {
  const std::optional<LinkTable::Found> found = links_.Find(sock);
  if (!found || !found->connection->paused()) return;
  found->connection->set_paused(false);
  net::EnableReadEvent(sock);
}

LRESULT ServerRole::OnBreakLink(const tagSocketLinkInfo* selected) {
  assert(services_.hubWindow->IsOwnerThread());
  // The selection may be stale: only a link that still has the socket is broken.
  const std::optional<LinkTable::Found> found =
      selected != nullptr ? links_.Find(selected->sock) : std::nullopt;
  if (!found || !CloseStation(found->connection, StationClose::kOperatorBreak)) {
    RequestListRefresh();
  }
  return 0;
}

bool ServerRole::OnInternalMessage(UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  if (msg == kResumeMessage) {
    ResumeReading(static_cast<SOCKET>(wParam));
    return true;
  }
  if (msg == WM_TIMER && wParam == kAcceptRetryTimer) {
    WatchForStations();
    return true;
  }
  if (msg == WM_TIMER && wParam == kRegistrationTimer) {
    CloseUnregistered();
    return true;
  }
  return false;
}
