// The server socket events, on the hub window's thread: an accept appends a link, a read completes
// and queues the station's next message, a close forgets the station.
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <optional>
#include <utility>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/file.h"
#include "platform/text.h"
#include "protocol/codec.h"
#include "protocol/identity_text.h"
#include "uilib/messagebox.h"
#include "uilib/translate.h"

namespace {

// A message whose station GUID has a zero first part (the null GUID among them) names no station.
bool HasStationIdentity(const GUID& station) {
  if (IsNullGuid(station)) return false;
  const std::string text = TrimBoth(GuidToString(station));
  const std::string_view zeros = "00000000";
  return std::string_view(text).substr(0, zeros.size()) != zeros;
}

}  // namespace

LRESULT CQVELSocketCtrlWnd::OnServerSocketAccept(WPARAM wParam, LPARAM lParam) {
  assert(IsOwnerThread());  // the begun messages are the window thread's alone
  const auto sock = static_cast<SOCKET>(wParam);
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_ACCEPT:
      return AcceptStation();
    case FD_READ:
      return ReadStationMessage(sock);
    case FD_CLOSE:
      // A reset carries its code in the high 16 bits; the station is gone either way.
      CloseStation(sock);
      return 0;
    default:
      return 0;
  }
}

LRESULT CQVELSocketCtrlWnd::AcceptStation() {
  DropClosedStationPartials();
  sockaddr_in peer{};
  const SOCKET accepted = net::Accept(m_sockListen, &peer);
  if (accepted == INVALID_SOCKET) {
    const int error = net::LastError();
    // The connection that was waiting went away before the accept: no station failed.
    if (error == WSAEWOULDBLOCK) return 0;
    ns_QVCommCtrl::QVMessageBox(QVTranslate("IDS_MATRIXSWITCHSERVER_CANTCONNECT", 0, 1) + "\r\n" +
                                    QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {error}),
                                nullptr, "Error", 0, 5000);
    return 0;
  }
  tagSocketLinkInfo link;
  link.sock = accepted;
  link.addr = peer;
  m_arrLinkInfo.Append(std::move(link));
  return 0;
}

LRESULT CQVELSocketCtrlWnd::ReadStationMessage(SOCKET sock) {
  // A paused connection is not read: no receive, so no further read event until the worker has
  // drained its messages and the resume re-enables it. TCP then slows the station down.
  if (m_backPressure.IsPaused(sock)) return -1;

  const auto found =
      m_arrLinkInfo.WithLock([sock](const std::vector<tagSocketLinkInfo>& links)
                                 -> std::optional<std::pair<int, tagSocketLinkInfo>> {
        for (std::size_t i = 0; i < links.size(); ++i) {
          if (links[i].sock == sock) return std::make_pair(static_cast<int>(i), links[i]);
        }
        return std::nullopt;
      });
  if (!found) {
    // Its link was removed (a probe, a failed send) and whoever removed it closes the socket.
    m_partialMessages.erase(sock);
    return -1;
  }

  // Complete the message begun by earlier read events, and take nothing beyond it: the next
  // message waits for the next read event, which the receive re-enables.
  std::vector<std::uint8_t>& partial = m_partialMessages[sock];
  const std::size_t have = partial.size();
  const std::size_t missing = kMessageSize - have;
  for (int poll = 0; poll < kServerReadPolls; ++poll) {
    unsigned long waiting = 0;
    if (net::BytesWaiting(sock, &waiting) == 0 && waiting >= missing) break;
  }
  partial.resize(kMessageSize);
  const int received = net::Receive(sock, partial.data() + have, static_cast<int>(missing));
  if (received <= 0) {
    // Zero bytes is the station closing (its close event follows) and an error other than an
    // empty buffer ends the connection: either way what was begun can never be completed.
    partial.resize(have);
    if (received == 0 || net::LastError() != WSAEWOULDBLOCK || partial.empty()) {
      m_partialMessages.erase(sock);
    }
    return -1;
  }
  partial.resize(have + static_cast<std::size_t>(received));
  if (partial.size() < kMessageSize) return -1;

  tagTaskMessageInfo info;
  info.linkInfo = found->second;
  info.nLinkIndex = found->first;
  info.cmdInfo = DecodeMessage(partial.data());
  m_partialMessages.erase(sock);

  if (!HasStationIdentity(info.cmdInfo.guidDevice)) return -1;

  WriteTraceLog("testrecevie.log",
                fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n", LocalTimeStamp(),
                            GuidToString(info.cmdInfo.guidDevice),
                            GuidToString(info.cmdInfo.guidTask), info.cmdInfo.nCmd));
  // Counted before it is queued, so that the worker's removal can never come first.
  const bool full = m_backPressure.Queued(sock);
  m_arrServerMsg.Append(std::move(info));
  if (full) m_backPressure.Pause(sock, sock);
  return 0;
}

void CQVELSocketCtrlWnd::CloseStation(SOCKET sock) {
  // Bytes left of a message that the station never finished are dropped, never queued.
  m_partialMessages.erase(sock);
  m_backPressure.Forget(sock);  // also when no link has it any more
  DropClosedStationPartials();
  if (const auto link = m_arrLinkInfo.RemoveBySocket(sock)) {
    ForgetRemovedStation("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT", *link);
  }
  RefreshServerInfoLinks();
}

void CQVELSocketCtrlWnd::ForgetRemovedStation(const char* key, const tagSocketLinkInfo& link) {
  AddServerInfoLine(key, link);
  net::Close(link.sock);
  m_backPressure.Forget(link.sock);
  m_dbControl.ModifyDeviceIfEnable(link.guidDevice, 0);
}

void CQVELSocketCtrlWnd::DropClosedStationPartials() {
  // Handles are never reused: a closed connection's begun message can never be completed.
  std::erase_if(m_partialMessages, [](const auto& entry) {
    unsigned long waiting = 0;
    return net::BytesWaiting(entry.first, &waiting) != 0 && net::LastError() == WSAENOTSOCK;
  });
}
