// The client's two server links: one connection attempt each, announcing the station with its
// identity. The attempt runs on the caller's thread (role selection, or the client worker's
// re-link) and holds no lock while it connects; only publishing the link takes the lock.
#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/window_messages.h>
#include "client/client_links.h"
#include "links/connector.h"
#include "tls/tls_transport.h"

#include <qvelsocketctrl/platform/text.h>
#include <algorithm>

namespace {

// The device-table condition for the station's name: the name as a literal, each quote doubled,
// so that no name can change the condition (the component also binds it as a parameter).
std::string DeviceNameCondition(const std::string& name) {
  std::string condition = "DEVICENAME = '";
  for (char c : name) {
    if (c == '\'') condition += '\'';
    condition += c;
  }
  condition += '\'';
  return condition;
}

}  // namespace

int ClientLinks::Connect(ServerLink link, int timeoutMs) {
  const Attempt attempt = ConnectOnce(link, timeoutMs);
  if (attempt == Attempt::kFailed) ArmRetry(link);
  return attempt == Attempt::kLinked ? 1 : 0;
}

ClientLinks::Attempt ClientLinks::ConnectOnce(ServerLink link, int timeoutMs) {
  // A release while this attempt connects (it may run on the client worker) wins over it.
  const std::uint64_t releases = ReleaseCount(link);
  const settings::ClientSettings parameters = Parameters();
  LinkRequest request;
  request.localIp = parameters.clientIp;
  request.serverIp = link == ServerLink::kMain ? parameters.serverIp : parameters.backServerIp;
  const std::shared_ptr<TlsContext> tls = context_.tls.Get();
  const settings::TlsSettings tlsSettings = context_.tlsSettings.Get();
  if (context_.useTls.load() && !tls) return Attempt::kFailed;  // its context could not be made
  request.port = tls ? static_cast<std::uint16_t>(tlsSettings.port) : kServerPort;
  request.timeoutMs = timeoutMs;
  {
    MutexLock lock(mutex_);
    request.keepAlive = keepAlive_;
  }
  const std::optional<OpenedLink> opened = OpenLink(request);
  if (!opened) return Attempt::kFailed;
  std::unique_ptr<Transport> transport;
  if (tls) {
    // The server's certificate must be the network CA's and name the address linked to.
    auto secured =
        std::make_unique<TlsTransport>(opened->sock, tls, qv::TrimBoth(request.serverIp));
    if (!secured->HandshakeWithin(std::min(timeoutMs, tlsSettings.handshakeTimeoutMs))) {
      secured->Close(true);
      return Attempt::kFailed;
    }
    transport = std::move(secured);
  }
  auto connection = std::make_shared<Connection>(opened->sock, opened->server, this,
                                                 &context_.account, std::move(transport));
  tagQVELCTaskCmdInfo init;
  init.nCmd = CMD_STATION_INIT;
  init.guidDevice = LookUpIdentity(parameters.clientName);
  connection->SetIdentity(init.guidDevice, parameters.clientName);
  if (!connection->SendWithin(EncodeMessage(init), kCompleteImageMs)) {
    connection->Close(CloseReason::kSendFailed);  // never a link: no slot, no retry of its own
    return Attempt::kFailed;
  }
  // A hub that is stopping takes no new link (the re-link may end during the destruction).
  if (context_.Stopping()) {
    connection->Close(CloseReason::kReleased);
    return Attempt::kOverruled;
  }
  // The events are registered once the link is published: the server's answer, or its close,
  // can then never be handled on the window thread before the link exists (a re-link runs on the
  // client worker). What arrived meanwhile is reported as soon as the registration is made.
  if (!Publish(link, connection, releases)) {
    connection->Close(CloseReason::kReleased);
    return Attempt::kOverruled;
  }
  const UINT message =
      link == ServerLink::kMain ? WM_QVEL_CLIENT_SOCKET : WM_QVEL_BACK_CLIENT_SOCKET;
  const HWND window = context_.services.hubWindow->GetSafeHwnd();
  if (net::SelectEvents(opened->sock, window, message, FD_READ | FD_CLOSE) != 0) {
    LoseLink(connection);  // a link lost at once: retried as any other
    return Attempt::kOverruled;
  }
  return Attempt::kLinked;
}

GUID ClientLinks::LookUpIdentity(const std::string& name) {
  if (const auto module = settings::ModuleIdentityOf(name)) return *module;
  std::vector<SQVELCDeviceInfo> devices;
  if (context_.services.db->GetDeviceInfosByCondition(DeviceNameCondition(name), &devices) != 0 &&
      !devices.empty()) {
    return devices.front().guidDevice;
  }
  return GUID{};
}
