// The station links' events on the hub window's thread (a read hands each whole record to the
// queue, a close ends the link), the back-pressure resume, the link break, and the one close
// path.
#include "server/station_links.h"

#include <fmt/format.h>

#include <cassert>
#include <optional>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/window_messages.h>
#include "platform/file.h"
#include "platform/timer.h"
#include "server/info_lines.h"

namespace {

// A message whose station GUID has a zero first part names no station: its text then begins with
// "00000000" (the null GUID among them).
bool HasStationIdentity(const GUID& station) {
  return station.Data1 != 0;
}

// What each way of ending does, besides taking the link out of the table and closing it.
struct CloseSteps {
  bool reported;                     // counted, the list refreshed
  std::optional<LinkInfoKind> line;  // the dialog's connection-information line, if any
  bool markDisabled;                 // the device marked not enabled in the database
};

CloseSteps StepsFor(CloseReason reason) {
  switch (reason) {
    case CloseReason::kPeerClosed:
    case CloseReason::kOperatorBreak:
      return {true, LinkInfoKind::kDisconnected, true};
    case CloseReason::kProbeFailed:
      return {true, LinkInfoKind::kProbeFailed, true};
    case CloseReason::kSendFailed:
      // A failed send does not touch the database.
      return {true, LinkInfoKind::kSendFailed, false};
    case CloseReason::kRegistrationFailed:
      return {true, LinkInfoKind::kNotRegistered, true};
    case CloseReason::kReplaced:
      // The identity lives on in the link that replaced this one.
      return {true, LinkInfoKind::kDisconnected, false};
    case CloseReason::kRefused:
      // Told as a refusal of its own; the identity it claimed belongs to another station, whose
      // mark it must not touch.
      return {true, std::nullopt, false};
    case CloseReason::kReleased:
    case CloseReason::kDropOrdered:
      // A release closes every link at once without lines, marks or refresh, as described.
      break;
  }
  return {false, LinkInfoKind::kDisconnected, false};
}

}  // namespace

StationLinks::StationLinks(ServerContext& context)
    : context_(context), readBuffer_(std::make_unique<std::uint8_t[]>(kReadBytes)) {}

LRESULT StationLinks::OnSocketEvent(WPARAM wParam, LPARAM lParam) {
  assert(context_.services.hubWindow->IsOwnerThread());  // the reading side is this thread's
  const auto sock = static_cast<SOCKET>(wParam);
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_ACCEPT:
      return AcceptStation(sock == tlsListenSocket_ && tlsListening_);
    case FD_READ:
      return ReadStation(sock);
    case FD_CLOSE:
      // A reset (or a link found dead) carries its code in the high 16 bits; the station is gone
      // either way.
      if (const auto found = context_.links.Find(sock)) {
        // Records a TLS link still holds are read first (the plain socket holds none by now).
        if (found->connection->HasBufferedInput()) {
          closeWhenDrained_.insert(sock);
          ReadStation(sock);
        } else if (CloseStation(found->connection, CloseReason::kPeerClosed) &&
                   WSAGETSELECTERROR(lParam) == WSAETIMEDOUT) {
          context_.counters.closedByTimeout.Add();
        }
      } else {
        context_.RequestListRefresh();
      }
      return 0;
    default:
      return 0;
  }
}

LRESULT StationLinks::ReadStation(SOCKET sock) {
  // A link removed meanwhile (a probe, a failed send) is closed by whoever removed it.
  const std::optional<LinkTable::Found> found = context_.links.Find(sock);
  if (!found) return -1;
  // The link as it stands at this receipt (a registration handled meanwhile names it).
  receipt_ = Receipt{found->connection, found->connection->LinkInfo(), found->position, 0};
  found->connection->ReadAvailable(readBuffer_.get(), kReadBytes);
  const int queued = receipt_.queued;
  receipt_.connection.reset();
  if (found->connection->transport() != nullptr) AfterRead(found->connection);
  return queued > 0 ? 0 : -1;
}

bool StationLinks::OnRecord(Connection& connection, const std::uint8_t* image) {
  tagTaskMessageInfo info;
  DecodeMessageInto(image, info.cmdInfo);
  if (!HasStationIdentity(info.cmdInfo.guidDevice)) {
    context_.counters.recordsWithoutIdentity.Add();
    return false;
  }
  context_.services.trace->Write(
      trace_files::kServerReceive,
      fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n", qv::LocalTimeStamp(),
                  GuidToString(info.cmdInfo.guidDevice), GuidToString(info.cmdInfo.guidTask),
                  info.cmdInfo.nCmd));
  info.linkInfo = receipt_.link;
  info.nLinkIndex = receipt_.position;
  // Counted before it is queued, so that the worker's removal can never come first.
  const bool full = connection.account().Queued();
  context_.queue.Append(std::move(info), receipt_.connection);
  ++receipt_.queued;
  return full;
}

void StationLinks::OnPaused(Connection& /*connection*/) {
  context_.counters.backPressurePauses.Add();
}

void StationLinks::RequestResume(const Connection& connection) const {
  context_.services.hubWindow->PostMessage(kResumeMessage, static_cast<WPARAM>(connection.sock()),
                                           0);
}

void StationLinks::ResumeReading(SOCKET sock) {
  if (const std::optional<LinkTable::Found> found = context_.links.Find(sock)) {
    found->connection->Resume();
    if (found->connection->transport() != nullptr) AfterRead(found->connection);
  }
}

LRESULT StationLinks::OnBreakLink(const tagSocketLinkInfo* selected) {
  assert(context_.services.hubWindow->IsOwnerThread());
  // The selection may be stale: only a link that still has the socket is broken.
  const std::optional<LinkTable::Found> found =
      selected != nullptr ? context_.links.Find(selected->sock) : std::nullopt;
  if (!found || !CloseStation(found->connection, CloseReason::kOperatorBreak)) {
    context_.RequestListRefresh();
  }
  return 0;
}

bool StationLinks::OnInternalMessage(UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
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
  if (msg == WM_TIMER && wParam == kHandshakeTimer) {
    CloseStalledHandshakes();
    return true;
  }
  return false;
}

bool StationLinks::CloseStation(const std::shared_ptr<Connection>& connection, CloseReason reason) {
  return connection->Close(reason);
}

void StationLinks::OnClose(Connection& connection, CloseReason reason) {
  // A link no longer in the table was released (the table cleared at once): nothing to report.
  if (!context_.links.Remove(connection)) return;
  context_.gate.OnLinkGone(connection.peer());
  const CloseSteps steps = StepsFor(reason);
  if (!steps.reported) return;
  context_.counters.closed[static_cast<std::size_t>(reason)].Add();
  const tagSocketLinkInfo link = connection.LinkInfo();
  if (steps.line) AddLinkLine(*context_.services.dialog, *steps.line, link);
  if (steps.markDisabled) context_.marks.Mark(link, 0);
  context_.RequestListRefresh();
  // A descriptor comes free: stations waiting to be accepted may be now.
  if (context_.services.hubWindow->IsOwnerThread() && acceptPaused_) WatchForStations();
}

bool StationLinks::ShutsDownFirst(CloseReason reason) const {
  return reason == CloseReason::kReleased;
}

void StationLinks::Release() {
  // Taken out of the table in one step, so that no other thread uses a link being closed.
  const auto closeAll = [this] {
    for (const std::shared_ptr<Connection>& connection : context_.links.Clear()) {
      connection->Close(CloseReason::kReleased);
    }
  };
  closeAll();
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  qv::KillTimer(window, kAcceptRetryTimer);
  qv::KillTimer(window, kRegistrationTimer);
  qv::KillTimer(window, kHandshakeTimer);
  if (context_.services.hubWindow->IsOwnerThread()) acceptPaused_ = acceptEpisode_ = false;
  net::Shutdown(listenSocket_, SD_BOTH);
  net::Close(listenSocket_);
  if (tlsListening_.exchange(false)) {
    net::Shutdown(tlsListenSocket_, SD_BOTH);
    net::Close(tlsListenSocket_);
  }
  if (context_.services.hubWindow->IsOwnerThread()) {
    handshakes_.clear();
    closeWhenDrained_.clear();
  }
  // A station accepted while this ran (when it runs on a thread other than the window's).
  closeAll();
  context_.gate.Forget();
  context_.queue.Clear();
  listening_ = false;
}
