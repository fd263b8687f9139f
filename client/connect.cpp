// The client role's two server links: one connection attempt each, announcing the station with
// its identity. The attempt runs on the caller's thread (role selection, or the client worker's
// re-link) and holds no lock while it connects; only publishing the link takes the lock.
#include <arpa/inet.h>

#include "client/client_role.h"
#include "platform/text.h"
#include "protocol/codec.h"
#include "protocol/command_codes.h"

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
int GiveUp(SOCKET sock, bool shutdownFirst = false) {
  if (shutdownFirst) net::Shutdown(sock, SD_BOTH);
  net::Close(sock);
  return 0;
}

}  // namespace

int ClientRole::Connect(ServerLink link) {
  // A release while this attempt connects (it may run on the client worker) wins over it.
  const std::uint64_t releases = ReleaseCount(link);
  net::WsaData granted;
  if (net::Startup(MAKEWORD(2, 0), &granted) != 0 || granted.wVersion != MAKEWORD(2, 0)) return 0;
  const SOCKET sock = net::OpenTcp();
  if (sock == INVALID_SOCKET) return 0;
  const Addresses addresses = CopyAddresses();
  const std::string clientIp = TrimBoth(addresses.clientIp);
  sockaddr_in local{};
  if (clientIp.empty() || !net::ParseAddress(clientIp, &local)) return GiveUp(sock);
  local.sin_port = 0;  // any local port
  if (net::Bind(sock, local) != 0) return GiveUp(sock);
  const std::string serverIp =
      TrimBoth(link == ServerLink::kMain ? addresses.serverIp : addresses.backServerIp);
  sockaddr_in server{};
  if (serverIp.empty() || !net::ParseAddress(serverIp, &server)) return GiveUp(sock);
  server.sin_port = htons(kServerPort);
  if (net::Connect(sock, server) != 0) return GiveUp(sock);
  auto connection = std::make_shared<Connection>(sock, server, &account_, &counters_.traffic);
  tagQVELCTaskCmdInfo init;
  init.nCmd = CMD_STATION_INIT;
  init.guidDevice = LookUpIdentity(addresses.clientName);
  connection->SetIdentity(init.guidDevice, addresses.clientName);
  if (!connection->SendWithin(EncodeMessage(init), kCompleteImageMs)) return GiveUp(sock, true);
  // A hub that is stopping takes no new link (the re-link may end during the destruction).
  if (stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
    return GiveUp(sock, true);
  }
  // The events are registered once the link is published: the server's answer, or its close,
  // can then never be handled on the window thread before the link exists (a re-link runs on the
  // client worker). What arrived meanwhile is reported as soon as the registration is made.
  if (!Publish(link, connection, releases)) return GiveUp(sock, true);
  const UINT message = link == ServerLink::kMain ? kMainSocketMessage : kBackSocketMessage;
  if (net::SelectEvents(sock, services_.hubWindow->GetSafeHwnd(), message, FD_READ | FD_CLOSE) !=
      0) {
    ReleaseLink(link, sock);
    return 0;
  }
  return 1;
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
