// The server role's listening socket: port 5000 of the configured local address, its events
// registered with the hub window.
#include <arpa/inet.h>

#include <string>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/text.h"
#include "uilib/messagebox.h"
#include "uilib/translate.h"

namespace {

void ShowListenFailure(const std::string& text) {
  ns_QVCommCtrl::QVMessageBox(text, nullptr, "Error", 0, 5000);
}

// The translated key, "\r\n", and the detail.
std::string FailureText(const char* key, const std::string& detail) {
  return QVTranslate(key, 0, 1) + "\r\n" + detail;
}

std::string FailureCode(int code) {
  return QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {code});
}

}  // namespace

int CQVELSocketCtrlWnd::InitServerSocket() {
  net::WsaData wsaData;
  const int started = net::Startup(MAKEWORD(2, 0), &wsaData);
  if (started != 0) {
    ShowListenFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL", FailureCode(started)));
    return 0;
  }
  if ((wsaData.wVersion & 0xff) != 2 || (wsaData.wVersion >> 8) != 0) {
    ShowListenFailure(FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL",
                                  QVTranslate("IDS_MATRIXSWITCHSERVER_VERSIONNOTRIGHT", 0, 1)));
    return 0;
  }

  // A listening socket of an earlier call would otherwise stay open and unreachable: nothing
  // else closes it once m_sockListen names another. Closing a handle twice is harmless.
  if (m_sockListen != INVALID_SOCKET) net::Close(m_sockListen);

  m_sockListen = net::OpenTcp();
  if (m_sockListen == INVALID_SOCKET) {
    ShowListenFailure(FailureText("IDS_MATRIXSWITCHSERVER_INITSERVERSOCKETFAIL",
                                  QVTranslate("IDS_MATRIXSWITCHSERVER_SOCKETCREATEFAIL", 0, 1)));
    return 0;
  }

  const std::string localIp = TrimBoth(m_strLocalIP);
  sockaddr_in address{};
  if (localIp.empty() || !net::ParseAddress(localIp, &address)) {
    net::Close(m_sockListen);
    ShowListenFailure(QVTranslate("IDS_MATRIXSERVER_LOCALIPWRONG", 0, 1));
    return 0;
  }
  address.sin_port = htons(kServerPort);  // whatever port the text held

  const int bound = net::Bind(m_sockListen, address);
  if (bound != 0) {
    net::Close(m_sockListen);
    ShowListenFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_BINDSERVERSOCKETFAIL", FailureCode(bound)));
    return 0;
  }
  const int selected = net::SelectEvents(m_sockListen, GetSafeHwnd(), WM_QVEL_SERVER_SOCKET,
                                         FD_READ | FD_ACCEPT | FD_CLOSE);
  if (selected != 0) {
    net::Close(m_sockListen);
    ShowListenFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_SELECTSERVERSOCKETFAIL", FailureCode(selected)));
    return 0;
  }
  const int listening = net::Listen(m_sockListen, kListenBacklog);
  if (listening != 0) {
    net::Close(m_sockListen);
    ShowListenFailure(
        FailureText("IDS_MATRIXSWITCHSERVER_LISTENSERVERSOCKETFAIL", FailureCode(listening)));
    return 0;
  }
  SetServerReady(1);
  return 1;
}

void CQVELSocketCtrlWnd::SetServerReady(int ready) {
  MutexLock lock(m_linkStateMutex);
  m_bSocketReady = ready;
}
