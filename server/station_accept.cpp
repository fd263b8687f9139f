// The server role's plain listening socket: port 5000 of the configured local address, its events
// registered with the hub window; and the accept of a station on either port, which pauses while
// the process is out of descriptors.
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "platform/timer.h"
#include "server/station_links.h"
#include "tls/tls_transport.h"

namespace {

// How long the listening socket is left unwatched after an accept failed for lack of
// descriptors (or buffers): the connection stays in the backlog and is taken when there is room.
constexpr UINT kAcceptRetryMs = 250;

void ShowFailure(const std::string& text) {
  ns_QVCommCtrl::QVMessageBox(text, nullptr, "Error", 0, 5000);
}

// The translated key, "\r\n", and the detail.
std::string FailureText(const char* key, const std::string& detail) {
  return QVTranslate(key, 0, 1) + "\r\n" + detail;
}

std::string FailureCode(int code) {
  return QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {code});
}

constexpr long kListenEvents = FD_READ | FD_ACCEPT | FD_CLOSE;

}  // namespace

int StationLinks::ListenPlain(const std::string& localIp) {
  net::WsaData wsaData;
  const int started = net::Startup(MAKEWORD(2, 0), &wsaData);
  if (started != 0) {
    ShowFailure(FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL", FailureCode(started)));
    return 0;
  }
  if ((wsaData.wVersion & 0xff) != 2 || (wsaData.wVersion >> 8) != 0) {
    ShowFailure(FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL",
                            QVTranslate("IDS_MATRIXSWITCHSERVER_VERSIONNOTRIGHT", 0, 1)));
    return 0;
  }
  // A listening socket of an earlier call would otherwise stay open and unreachable: nothing
  // else closes it once another one is made. Closing a handle twice is harmless.
  if (listenSocket_ != INVALID_SOCKET) net::Close(listenSocket_);
  listenSocket_ = net::OpenTcp();
  if (listenSocket_ == INVALID_SOCKET) {
    ShowFailure(FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL",
                            QVTranslate("IDS_MATRIXSWITCHSERVER_SOCKETCREATEFAIL", 0, 1)));
    return 0;
  }
  const std::string address_text = qv::TrimBoth(localIp);
  sockaddr_in address{};
  if (address_text.empty() || !net::ParseAddress(address_text, &address)) {
    net::Close(listenSocket_);
    ShowFailure(QVTranslate("IDS_MATRIXSERVER_LOCALIPWRONG", 0, 1));
    return 0;
  }
  address.sin_port = htons(kServerPort);  // whatever port the text held
  const int bound = net::Bind(listenSocket_, address);
  if (bound != 0) {
    net::Close(listenSocket_);
    ShowFailure(FailureText("IDS_MATRIXSWITCHSERVER_BINDSERVERSOCKETFAIL", FailureCode(bound)));
    return 0;
  }
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  const int selected =
      net::SelectEvents(listenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents);
  if (selected != 0) {
    net::Close(listenSocket_);
    ShowFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_SELECTSERVERSOCKETFAIL", FailureCode(selected)));
    return 0;
  }
  const int listened = net::Listen(listenSocket_, kListenBacklog);
  if (listened != 0) {
    net::Close(listenSocket_);
    ShowFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_LISTENSERVERSOCKETFAIL", FailureCode(listened)));
    return 0;
  }
  acceptPaused_ = acceptEpisode_ = false;
  listening_ = true;
  return 1;
}

LRESULT StationLinks::AcceptStation(bool tls) {
  sockaddr_in peer{};
  const SOCKET accepted = net::Accept(tls ? tlsListenSocket_ : listenSocket_, &peer);
  if (accepted == INVALID_SOCKET) {
    OnAcceptFailed(net::LastError());
    return 0;
  }
  acceptEpisode_ = false;
  const std::int64_t nowMs = SteadyClockMs();
  if (const std::optional<HubRefusalReason> limit = context_.gate.OnAccept(peer, nowMs)) {
    // Never in the table: the newcomer costs its descriptor only until here.
    context_.gate.Report(HubRefusal{peer, false, GUID{}, *limit, {}});
    net::Close(accepted);
    return 0;
  }
  // A station that vanishes without a word is found by its keep-alive and ends through its close
  // event. A socket that refuses the options still serves as a link.
  net::SetKeepAlive(accepted, context_.keepAlive.Get());
  context_.counters.accepted.Add();
  // On the TLS port the handshake runs as the station's bytes come, bounded by its time-out.
  auto connection = std::make_shared<Connection>(
      accepted, peer, this, nullptr,
      tls ? std::make_unique<TlsTransport>(accepted, context_.tls.Get()) : nullptr);
  context_.gate.WatchRegistration(connection, nowMs);
  if (tls) {
    // In deadline order, though the role may have started again with another time-out.
    const std::int64_t deadline = nowMs + context_.tlsSettings.Get().handshakeTimeoutMs;
    const auto later = std::upper_bound(
        handshakes_.begin(), handshakes_.end(), deadline,
        [](std::int64_t at, const auto& handshake) { return at < handshake.first; });
    handshakes_.emplace(later, deadline, connection);
  }
  context_.links.Append(std::move(connection));
  return 0;
}

void StationLinks::OnAcceptFailed(int error) {
  // The connection that was waiting went away before the accept: no station failed.
  if (error == WSAEWOULDBLOCK) return;
  if (!acceptEpisode_) {
    ns_QVCommCtrl::QVMessageBox(QVTranslate("IDS_MATRIXSWITCHSERVER_CANTCONNECT", 0, 1) + "\r\n" +
                                    QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {error}),
                                nullptr, "Error", 0, 5000);
  }
  if (error != WSAEMFILE && error != WSAENOBUFS) return;
  // Out of descriptors: the station stays in the backlog. Every accept would fail at once and
  // the accept event come straight back, so the socket is not watched until the retry timer
  // fires or a link closes; the box above is shown once for the whole episode.
  acceptEpisode_ = true;
  acceptPaused_ = true;
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  net::SelectEvents(listenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents & ~FD_ACCEPT);
  if (tlsListening_) {
    net::SelectEvents(tlsListenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents & ~FD_ACCEPT);
  }
  qv::SetTimer(window, kAcceptRetryTimer, kAcceptRetryMs);
}

void StationLinks::WatchForStations() {
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  qv::KillTimer(window, kAcceptRetryTimer);
  acceptPaused_ = false;
  if (listening_) net::SelectEvents(listenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents);
  if (tlsListening_) {
    net::SelectEvents(tlsListenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents);
  }
}
