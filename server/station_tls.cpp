// The server's TLS port: listening on it beside (or instead of) the plain port, the handshake's
// time-out, and the reads of records that a TLS link holds inside.
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include <qvelsocketctrl/platform/text.h>

#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/translate.h>
#include <qvelsocketctrl/window_messages.h>
#include "platform/timer.h"
#include "server/station_links.h"
#include "tls/tls_transport.h"

namespace {

constexpr long kListenEvents = FD_READ | FD_ACCEPT | FD_CLOSE;
// How often links are looked at for a registration or a handshake that did not come in time.
constexpr UINT kDeadlineLookMs = 250;

TlsTransport* TlsOf(const Connection& connection) {
  return dynamic_cast<TlsTransport*>(connection.transport());
}

void ShowTlsFailure(const std::string& detail) {
  ns_QVCommCtrl::QVMessageBox(
      QVTranslate("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL", 0, 1) + "\r\nTLS: " + detail,
      nullptr, "Error", 0, 5000);
}

}  // namespace

int StationLinks::Listen(const std::string& localIp) {
  const settings::TlsSettings tls = context_.tlsSettings.Get();
  // The plain port is the described behaviour: it listens unless TLS is on and it is turned off.
  const bool plain = !tls.listen || tls.plain;
  int listening = plain ? ListenPlain(localIp) : 0;
  // A port turned off since an earlier start must not go on accepting (one kept on is opened
  // anew by its Listen).
  if (!plain) {
    if (listenSocket_ != INVALID_SOCKET) net::Close(std::exchange(listenSocket_, INVALID_SOCKET));
    listening_ = false;
  }
  if (!tls.listen && tlsListening_.exchange(false)) net::Close(tlsListenSocket_);
  if (tls.listen && ListenTls(localIp, tls)) {
    listening = 1;
    listening_ = true;
  }
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  if (listening != 0 && context_.gate.WatchesRegistrations()) {
    qv::SetTimer(window, kRegistrationTimer, kDeadlineLookMs);
  }
  if (tlsListening_) qv::SetTimer(window, kHandshakeTimer, kDeadlineLookMs);
  return listening;
}

bool StationLinks::ListenTls(const std::string& localIp, const settings::TlsSettings& tls) {
  if (tlsListening_.exchange(false)) net::Close(tlsListenSocket_);
  std::string error;
  std::shared_ptr<TlsContext> context =
      TlsContext::Make(TlsSide::kServer, TlsFiles{tls.certificate, tls.privateKey, tls.ca}, &error);
  context_.tls.Set(context);
  if (!context) {
    ShowTlsFailure(error);
    return false;
  }
  sockaddr_in address{};
  if (!net::ParseAddress(qv::TrimBoth(localIp), &address)) {
    ns_QVCommCtrl::QVMessageBox(QVTranslate("IDS_MATRIXSERVER_LOCALIPWRONG", 0, 1), nullptr,
                                "Error", 0, 5000);
    return false;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(tls.port));
  tlsListenSocket_ = net::OpenTcp();
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  if (tlsListenSocket_ == INVALID_SOCKET || net::Bind(tlsListenSocket_, address) != 0 ||
      net::SelectEvents(tlsListenSocket_, window, WM_QVEL_SERVER_SOCKET, kListenEvents) != 0 ||
      net::Listen(tlsListenSocket_, kListenBacklog) != 0) {
    const int code = net::LastError();
    net::Close(tlsListenSocket_);
    ShowTlsFailure(
        fmt::format("cannot listen on {}:{} (error {})", qv::TrimBoth(localIp), tls.port, code));
    return false;
  }
  tlsListening_ = true;
  return true;
}

void StationLinks::AfterRead(const std::shared_ptr<Connection>& connection) {
  TlsTransport* tls = TlsOf(*connection);
  if (tls == nullptr) return;
  if (!tls->Failure().empty()) {
    if (!tls->Established()) {
      Refuse(connection, HubRefusalReason::kHandshakeFailed, nullptr, tls->Failure());
    } else {
      // A record that does not decrypt, or the peer's alert: the socket stays open, so no close
      // event would come.
      CloseStation(connection, CloseReason::kPeerClosed);
    }
    return;
  }
  if (connection->closing()) return;
  if (connection->HasBufferedInput()) {
    // Read again through the event queue, so that other links are served in between.
    if (!connection->paused()) {
      context_.services.hubWindow->PostMessage(WM_QVEL_SERVER_SOCKET,
                                               static_cast<WPARAM>(connection->sock()),
                                               WSAMAKESELECTREPLY(FD_READ, 0));
    }
    return;
  }
  if (closeWhenDrained_.erase(connection->sock()) > 0) {
    CloseStation(connection, CloseReason::kPeerClosed);
  }
}

void StationLinks::CloseStalledHandshakes() {
  const std::int64_t nowMs = SteadyClockMs();
  while (!handshakes_.empty() && handshakes_.front().first <= nowMs) {
    const std::shared_ptr<Connection> connection = handshakes_.front().second.lock();
    handshakes_.pop_front();
    if (!connection) continue;
    TlsTransport* tls = TlsOf(*connection);
    if (tls == nullptr || tls->Established()) continue;
    Refuse(connection, HubRefusalReason::kHandshakeTimeout, nullptr,
           fmt::format("{} ms", context_.tlsSettings.Get().handshakeTimeoutMs));
  }
  // A link that waited to be drained and was closed another way meanwhile (probe, break, failed
  // send) is forgotten here: its handle is never handed out again.
  std::erase_if(closeWhenDrained_, [this](SOCKET sock) { return !context_.links.Find(sock); });
}
