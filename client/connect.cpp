// The client role's two server links: one connection attempt each, announcing the station with
// its identity. The attempt runs on the caller's thread (role selection, or the client worker's
// re-link) and holds no lock while it connects; only publishing the link takes the lock.
#include <arpa/inet.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/platform/text.h>
#include "client/client_role.h"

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

// Closes a socket that never became a link.
void GiveUp(SOCKET sock, bool shutdownFirst = false) {
  if (shutdownFirst) net::Shutdown(sock, SD_BOTH);
  net::Close(sock);
}

}  // namespace

int ClientRole::Connect(ServerLink link, int timeoutMs) {
  const Attempt attempt = ConnectOnce(link, timeoutMs);
  if (attempt == Attempt::kFailed) {
    MutexLock lock(mutex_);
    ArmRetry(link);
  }
  return attempt == Attempt::kLinked ? 1 : 0;
}

ClientRole::Attempt ClientRole::ConnectOnce(ServerLink link, int timeoutMs) {
  // A release while this attempt connects (it may run on the client worker) wins over it.
  const std::uint64_t releases = ReleaseCount(link);
  net::WsaData granted;
  if (net::Startup(MAKEWORD(2, 0), &granted) != 0 || granted.wVersion != MAKEWORD(2, 0)) {
    return Attempt::kFailed;
  }
  const SOCKET sock = net::OpenTcp();
  if (sock == INVALID_SOCKET) return Attempt::kFailed;
  const auto fail = [sock](bool shutdownFirst = false) {
    GiveUp(sock, shutdownFirst);
    return Attempt::kFailed;
  };
  const Addresses addresses = CopyAddresses();
  const std::string clientIp = qv::TrimBoth(addresses.clientIp);
  sockaddr_in local{};
  if (clientIp.empty() || !net::ParseAddress(clientIp, &local)) return fail();
  local.sin_port = 0;  // any local port
  if (net::Bind(sock, local) != 0) return fail();
  const std::string serverIp =
      qv::TrimBoth(link == ServerLink::kMain ? addresses.serverIp : addresses.backServerIp);
  sockaddr_in server{};
  if (serverIp.empty() || !net::ParseAddress(serverIp, &server)) return fail();
  server.sin_port = htons(kServerPort);
  if (net::Connect(sock, server, timeoutMs) != 0) return fail();
  // A server that vanishes without a word is found by the keep-alive and ends through the
  // link's close event. A socket that refuses the options still serves as a link.
  net::KeepAlive keepAlive;
  {
    MutexLock lock(mutex_);
    keepAlive = keepAlive_;
  }
  net::SetKeepAlive(sock, keepAlive);
  auto connection = std::make_shared<Connection>(sock, server, &account_, &counters_.traffic);
  tagQVELCTaskCmdInfo init;
  init.nCmd = CMD_STATION_INIT;
  init.guidDevice = LookUpIdentity(addresses.clientName);
  connection->SetIdentity(init.guidDevice, addresses.clientName);
  if (!connection->SendWithin(EncodeMessage(init), kCompleteImageMs)) return fail(true);
  // A hub that is stopping takes no new link (the re-link may end during the destruction).
  if (Stopping()) {
    GiveUp(sock, true);
    return Attempt::kOverruled;
  }
  // The events are registered once the link is published: the server's answer, or its close,
  // can then never be handled on the window thread before the link exists (a re-link runs on the
  // client worker). What arrived meanwhile is reported as soon as the registration is made.
  if (!Publish(link, connection, releases)) {
    GiveUp(sock, true);
    return Attempt::kOverruled;
  }
  const UINT message =
      link == ServerLink::kMain ? WM_QVEL_CLIENT_SOCKET : WM_QVEL_BACK_CLIENT_SOCKET;
  if (net::SelectEvents(sock, services_.hubWindow->GetSafeHwnd(), message, FD_READ | FD_CLOSE) !=
      0) {
    ReleaseLink(link, sock);  // a link lost at once: retried as any other
    return Attempt::kOverruled;
  }
  return Attempt::kLinked;
}

GUID ClientRole::LookUpIdentity(const std::string& name) {
  if (const auto module = settings::ModuleIdentityOf(name)) return *module;
  std::vector<SQVELCDeviceInfo> devices;
  if (services_.db->GetDeviceInfosByCondition(DeviceNameCondition(name), &devices) != 0 &&
      !devices.empty()) {
    return devices.front().guidDevice;
  }
  return GUID{};
}
