// The client role's two server links: one connection attempt each, announcing the station with
// its identity. The attempt runs on the caller's thread (role selection, or the client worker's
// re-link) and holds no lock while it connects; only publishing the link takes the lock.
#include <arpa/inet.h>

#include <string_view>

#include "hub/QVELSocketCtrlWnd.h"
#include "hub/send_image.h"
#include "platform/text.h"
#include "protocol/codec.h"
#include "protocol/command_codes.h"

namespace {

// The module stations, tested in this order; each has a fixed identity and no database entry.
struct ModuleIdentity {
  const char* name;
  const char* guid;
};
constexpr ModuleIdentity kModuleIdentities[] = {
    {"Tapewright", "a1111111-b222-c333-d444-e55555555555"},
    {"Gearwright", "a2222222-b333-c444-d555-e66666666666"},
    {"Crosswright", "a3333333-b444-c555-d666-e77777777777"},
    {"Jobwright", "a4444444-b555-c666-d777-e88888888888"},
};

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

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
int GiveUp(SOCKET sock) {
  net::Close(sock);
  return 0;
}

}  // namespace

int CQVELSocketCtrlWnd::InitClientSocket() {
  return ConnectClientLink(ClientLink::kMain);
}

int CQVELSocketCtrlWnd::InitBackClientSocket() {
  return ConnectClientLink(ClientLink::kBackup);
}

int CQVELSocketCtrlWnd::ConnectClientLink(ClientLink link) {
  // A release while this attempt connects (it may run on the client worker) wins over it.
  const std::uint64_t releaseCount = ClientReleaseCount(link);
  net::WsaData granted;
  if (net::Startup(MAKEWORD(2, 0), &granted) != 0 || granted.wVersion != MAKEWORD(2, 0)) return 0;

  const SOCKET sock = net::OpenTcp();
  if (sock == INVALID_SOCKET) return 0;

  const ClientSettings settings = CopyClientSettings();
  const std::string clientIp = TrimBoth(settings.clientIp);
  sockaddr_in local{};
  if (clientIp.empty() || !net::ParseAddress(clientIp, &local)) return GiveUp(sock);
  local.sin_port = 0;  // any local port
  if (net::Bind(sock, local) != 0) return GiveUp(sock);

  const std::string serverIp =
      TrimBoth(link == ClientLink::kMain ? settings.serverIp : settings.backServerIp);
  sockaddr_in server{};
  if (serverIp.empty() || !net::ParseAddress(serverIp, &server)) return GiveUp(sock);
  server.sin_port = htons(kServerPort);
  if (net::Connect(sock, server) != 0) return GiveUp(sock);

  tagQVELCTaskCmdInfo init;
  init.nCmd = CMD_STATION_INIT;
  init.guidDevice = LookUpClientIdentity(settings.clientName);
  const auto image = EncodeMessage(init);
  const int size = static_cast<int>(image.size());
  if (net::SendAll(sock, image.data(), size, kCompleteImageMs) != size) {
    net::Shutdown(sock, SD_BOTH);
    return GiveUp(sock);
  }

  // A hub that is stopping takes no new link (the re-link may end during the destruction).
  if (m_hStopEvent != nullptr && WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0) {
    net::Shutdown(sock, SD_BOTH);
    return GiveUp(sock);
  }

  // The events are registered once the link is published: the server's answer, or its close,
  // can then never be handled on the window thread before the link exists (a re-link runs on the
  // client worker). What arrived meanwhile is reported as soon as the registration is made.
  if (!PublishClientLink(link, sock, releaseCount)) {
    net::Shutdown(sock, SD_BOTH);
    return GiveUp(sock);
  }
  const UINT message =
      link == ClientLink::kMain ? WM_QVEL_CLIENT_SOCKET : WM_QVEL_BACK_CLIENT_SOCKET;
  if (net::SelectEvents(sock, GetSafeHwnd(), message, FD_READ | FD_CLOSE) != 0) {
    ReleaseClientLink(link, sock);
    return 0;
  }
  return 1;
}

GUID CQVELSocketCtrlWnd::LookUpClientIdentity(const std::string& name) {
  for (const ModuleIdentity& module : kModuleIdentities) {
    if (EqualsIgnoringCase(name, module.name)) {
      return GuidFromText(module.guid).value_or(GUID{});
    }
  }
  std::vector<SQVELCDeviceInfo> devices;
  if (m_dbControl.GetDeviceInfosByCondition(DeviceNameCondition(name), &devices) != 0 &&
      !devices.empty()) {
    return devices.front().guidDevice;
  }
  return GUID{};
}
