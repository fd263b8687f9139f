// The client links' socket events, on the hub window's thread: a read event completes and
// queues the next message of its link, a close event releases the link.
#include <fmt/format.h>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/file.h"
#include "protocol/codec.h"
#include "protocol/identity_text.h"

LRESULT CQVELSocketCtrlWnd::OnClientSocketAccept(WPARAM wParam, LPARAM lParam) {
  return OnClientLinkEvent(ClientLink::kMain, wParam, lParam);
}

LRESULT CQVELSocketCtrlWnd::OnBackClientSocketAccept(WPARAM wParam, LPARAM lParam) {
  return OnClientLinkEvent(ClientLink::kBackup, wParam, lParam);
}

LRESULT CQVELSocketCtrlWnd::OnClientLinkEvent(ClientLink link, WPARAM wParam, LPARAM lParam) {
  PrunePartialMessages();
  // An event belongs to the link only while its socket is the link's: one that raced with a
  // release (and a re-link) must not read, or release, the connection that replaced it.
  const SOCKET sock = LiveClientSocket(link);
  if (sock == INVALID_SOCKET || static_cast<SOCKET>(wParam) != sock) return 0;

  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_READ:
      return ReadClientMessage(link, sock);
    case FD_CLOSE:
      // The server closed or reset the link (the error code is not examined).
      if (m_nSocketRole == 0) ReleaseClientLink(link, sock);
      m_partialMessages.erase(sock);
      return 0;
    default:
      return 0;
  }
}

LRESULT CQVELSocketCtrlWnd::ReadClientMessage(ClientLink link, SOCKET sock) {
  // Paused while the client queue is full; the worker's removals resume the reading.
  if (m_backPressure.IsPaused(sock)) return 0;

  std::vector<std::uint8_t>& partial = m_partialMessages[sock];
  const std::size_t have = partial.size();
  const std::size_t missing = kMessageSize - have;

  // The main link waits (briefly) for what completes the message; the backup link stops at the
  // first byte, and the rest of a message that is cut short comes with later read events.
  const unsigned long enough = link == ClientLink::kMain ? missing : 1;
  unsigned long waiting = 0;
  int polls = 0;
  while (polls < kClientReadPolls) {
    ++polls;
    unsigned long now = 0;
    if (net::BytesWaiting(sock, &now) == 0) waiting = now;
    if (waiting >= enough) break;
  }

  // At most what completes this message: the next message stays for the next read event.
  partial.resize(kMessageSize);
  const int received = net::Receive(sock, partial.data() + have, static_cast<int>(missing));
  if (received <= 0) {
    // A failed receive keeps what came before it; zero bytes is the server closing, and its close
    // event releases the link. Nothing is queued in either case.
    partial.resize(have);
    if (received == 0 || partial.empty()) m_partialMessages.erase(sock);
    return received < 0 ? -1 : 0;
  }
  partial.resize(have + static_cast<std::size_t>(received));
  if (partial.size() < kMessageSize) return 0;

  tagTaskMessageInfo info;  // the empty link, nLinkIndex -1
  info.cmdInfo = DecodeMessage(partial.data());
  m_partialMessages.erase(sock);

  if (link == ClientLink::kMain) {
    WriteTraceLog(
        "testClientreceive.log",
        fmt::format("{} Accept message to client is {},cmd is {},task is {},socket is {},nCount is "
                    "{}\r\n",
                    LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice), info.cmdInfo.nCmd,
                    GuidToString(info.cmdInfo.guidTask), static_cast<int>(sock), polls));
  }
  // Client messages share one source: their link is the empty one. Counted before the message
  // is queued, so that the worker's removal of it can never come first.
  const bool full = m_backPressure.Queued(INVALID_SOCKET);
  m_arrClientMsg.Append(std::move(info));
  if (full) m_backPressure.Pause(sock, INVALID_SOCKET);
  return 0;
}

void CQVELSocketCtrlWnd::PrunePartialMessages() {
  // Handles are never reused, so a closed socket's bytes can never be completed.
  std::erase_if(m_partialMessages, [](const auto& entry) {
    unsigned long waiting = 0;
    return net::BytesWaiting(entry.first, &waiting) != 0 && net::LastError() == WSAENOTSOCK;
  });
}
