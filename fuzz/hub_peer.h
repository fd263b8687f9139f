// Fuzz-only access to the hub's members: the hub names this class its test peer, and a fuzz
// program links no test code, so it brings its own. Window thread only (the fuzzing thread).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include "client/client_role.h"
#include "links/transport.h"
#include "server/server_role.h"

// A station's stream fed by the fuzz target: each receive asks the receiver of the read under way.
class FedTransport final : public Transport {
 public:
  using Receiver = std::function<Received(std::uint8_t* scratch, std::size_t maxBytes)>;
  explicit FedTransport(SOCKET handle) : handle_(handle) {}
  void SetReceiver(const Receiver* receiver) { receiver_ = receiver; }
  SOCKET sock() const override { return handle_; }
  Received Receive(std::uint8_t* buffer, std::size_t maxBytes) override {
    return receiver_ != nullptr ? (*receiver_)(buffer, maxBytes) : Received{};
  }
  SendResult Send(const MessageImage&) override { return SendResult::kFailed; }
  bool SendWithin(const MessageImage&, int) override { return false; }
  void Close(bool) override {}

 private:
  const SOCKET handle_;
  const Receiver* receiver_ = nullptr;
};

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
  LinkTable& Links() { return hub_.m_server->context_.links; }
  MessageQueue& ServerQueue() { return hub_.m_server->context_.queue; }
  // What the server worker does after it removed a message from its queue.
  void ServerMessageRemoved(const MessageQueue::Removal& removal) {
    hub_.m_server->worker_.OnMessageRemoved(removal.source);
  }
  // A station link with no socket behind it, under a handle the socket table never hands out;
  // its bytes come from ReadStation's receiver.
  std::shared_ptr<Connection> AddStationWithoutSocket(SOCKET handle, const sockaddr_in& peer) {
    auto transport = std::make_unique<FedTransport>(handle);
    fed_[handle] = transport.get();
    auto connection = std::make_shared<Connection>(handle, peer, &hub_.m_server->links_, nullptr,
                                                   std::move(transport));
    hub_.m_server->context_.links.Append(connection);
    return connection;
  }
  // The server's read path for the station's link (its read event), its bytes from receive.
  LRESULT ReadStation(SOCKET handle, const FedTransport::Receiver& receive) {
    FedTransport* transport = fed_.at(handle);
    transport->SetReceiver(&receive);
    const LRESULT result = hub_.m_server->links_.ReadStation(handle);
    transport->SetReceiver(nullptr);
    return result;
  }
  // The station's close event, as the window thread gets it.
  LRESULT CloseEvent(SOCKET handle) {
    return hub_.m_server->OnSocketEvent(static_cast<WPARAM>(handle),
                                        WSAMAKESELECTREPLY(FD_CLOSE, 0));
  }
  // Empties the server information dialog's connection list (its "Clear the list" button), so
  // that a long run never fills it.
  void ClearDialogLines() { hub_.m_dlgServerInfo->ClickButton(kClearListButton); }
  // The trace files go to this folder from now on.
  void SetTraceFolder(const std::string& folder) { hub_.m_traceLog->SetFolder(folder); }
  // The station connections with a record begun but not yet complete.
  std::size_t PartialMessageCount() {
    std::size_t count = 0;
    for (const auto& connection : hub_.m_server->context_.links.Connections())
      count += connection->PartialSize() > 0 ? 1 : 0;
    return count;
  }

  int GetIPAddressParam() { return hub_.GetIPAddressParam(); }
  int GetClientParam(int set) { return hub_.GetClientParam(set); }
  std::string LocalIP() { return hub_.m_serverParam.localIp; }
  std::string ServerIP() { return hub_.m_clientParam.serverIp; }
  std::string BackServerIP() { return hub_.m_clientParam.backServerIp; }
  std::string ClientIP() { return hub_.m_clientParam.clientIp; }
  std::string ClientName() { return hub_.m_clientParam.clientName; }
  int ClientPreTime() { return hub_.m_clientParam.preTime; }
  int ClientVTRCom() { return hub_.m_clientParam.vtrCom; }

 private:
  CQVELSocketCtrlWnd& hub_;
  std::map<SOCKET, FedTransport*> fed_;  // owned by their connections
};
