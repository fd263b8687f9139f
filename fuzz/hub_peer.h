// Fuzz-only access to the hub's members: the hub names this class its test peer, and a fuzz
// program links no test code, so it brings its own. Window thread only (the fuzzing thread).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include "client/client_role.h"
#include "server/server_role.h"

class CQVELSocketCtrlWndTestPeer {
 public:
  static constexpr int kClearListButton = 25105;  // the dialog's "Clear the list"

  explicit CQVELSocketCtrlWndTestPeer(CQVELSocketCtrlWnd& hub) : hub_(hub) {}

  // Ends the two workers, so that the server queue is the fuzz target's to take from.
  void StopWorkers() {
    qv::SetEvent(hub_.m_hStopEvent);
    qv::WaitForSingleObject(hub_.m_server->WorkerThread(), INFINITE);
    qv::WaitForSingleObject(hub_.m_client->WorkerThread(), INFINITE);
  }
  LinkTable& Links() { return hub_.m_server->links_; }
  MessageQueue& ServerQueue() { return hub_.m_server->queue_; }
  // What the server worker does after it removed a message from its queue.
  void ServerMessageRemoved(const MessageQueue::Removal& removal) {
    hub_.m_server->OnMessageRemoved(removal.source);
  }
  // A station link with no socket behind it, under a handle the socket table never hands out;
  // its bytes come from ReadStation's receiver.
  std::shared_ptr<Connection> AddStationWithoutSocket(SOCKET handle, const sockaddr_in& peer) {
    auto connection = std::make_shared<Connection>(handle, peer);
    hub_.m_server->links_.Append(connection);
    return connection;
  }
  // The server's read path for the station's link, its bytes from receive.
  LRESULT ReadStation(SOCKET handle, const ServerRole::Receiver& receive) {
    return hub_.m_server->ReadStationFrom(handle, receive);
  }
  // The station's close event, as the window thread gets it.
  LRESULT CloseEvent(SOCKET handle) {
    return hub_.m_server->OnSocketEvent(static_cast<WPARAM>(handle),
                                        WSAMAKESELECTREPLY(FD_CLOSE, 0));
  }
  // Empties the server information dialog's connection list (its "Clear the list" button), so
  // that a long run never fills it.
  void ClearDialogLines() { hub_.m_dlgServerInfo.ClickButton(kClearListButton); }
  // The trace files go to this folder from now on.
  void SetTraceFolder(const std::string& folder) { hub_.m_traceLog->SetFolder(folder); }
  // The station connections with a record begun but not yet complete.
  std::size_t PartialMessageCount() {
    std::size_t count = 0;
    for (const auto& connection : hub_.m_server->links_.Connections())
      count += connection->PartialSize() > 0 ? 1 : 0;
    return count;
  }

  int GetIPAddressParam() { return hub_.GetIPAddressParam(); }
  int GetClientParam(int set) { return hub_.GetClientParam(set); }
  std::string LocalIP() { return hub_.m_strLocalIP; }
  std::string ServerIP() { return hub_.m_strServerIP; }
  std::string BackServerIP() { return hub_.m_strBackServerIP; }
  std::string ClientIP() { return hub_.m_strClientIP; }
  std::string ClientName() { return hub_.m_strClientName; }
  int ClientPreTime() { return hub_.m_nClientPreTime; }
  int ClientVTRCom() { return hub_.m_nClientVTRCom; }

 private:
  CQVELSocketCtrlWnd& hub_;
};
