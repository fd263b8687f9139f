// ClientRole: the client role of a hub, the owner of its parts: the shared state (the client
// queue and its account, the counters, the pacing), the two server links with their upkeep
// (client_links.h) and the worker (client_worker.h); and the host's send (to the main server, or
// the backup when the main link fails). The facade calls it; it forwards to the part that does
// the work.
//
// Threads: as each part says; the send, the settings, the release and the views from any thread.
#pragma once

#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/records.h>
#include <qvelsocketctrl/settings.h>
#include "client/client_context.h"
#include "client/client_links.h"
#include "client/client_worker.h"

class CQVELSocketCtrlWndTestPeer;

class ClientRole {
 public:
  explicit ClientRole(ClientServices services)
      : context_(services), links_(context_), worker_(context_, links_) {}
  ClientRole(const ClientRole&) = delete;
  ClientRole& operator=(const ClientRole&) = delete;

  // ---- the worker (window thread) ----
  void CreateWorker(HANDLE stopEvent) { worker_.Create(stopEvent); }
  void ResumeWorker() { worker_.Resume(); }
  void JoinWorker() { worker_.Join(); }
  HANDLE WorkerThread() const { return worker_.thread(); }

  // ---- settings a role start hands over: any thread ----
  void SetParameters(settings::ClientSettings parameters) {
    links_.SetParameters(std::move(parameters));
  }
  void SetPacing(const settings::PacingSettings& pacing) { context_.pacing.Set(pacing); }
  settings::PacingSettings Pacing() const { return context_.pacing.Get(); }
  void SetLinkUpkeep(const net::KeepAlive& keepAlive,
                     const settings::ReconnectSettings& reconnect) {
    links_.SetUpkeep(keepAlive, reconnect);
  }
  void StopRetries() { links_.StopRetries(); }
  // The links over TLS (useTls) or the plain protocol, for the links made from now on. A context
  // that cannot be made (a file missing, a key of others) is shown in a box: no link is then
  // made over TLS, nor in the plain protocol instead (client/client_tls.cpp).
  void SetTls(const settings::TlsSettings& tls, bool useTls);

  // ---- the links: any thread ----
  int Connect(ServerLink link) { return links_.Connect(link); }
  // Releases as the system's release types say: 0 both links (the pacing's between-links pause
  // apart, 500 ms as described) and the queue, 1 the main link, 2 the backup link, others
  // nothing. A released link is not retried.
  void Release(int type);
  void ReleaseLink(ServerLink link) { links_.ReleaseLink(link); }
  bool LinkUp(ServerLink link) const { return links_.LinkUp(link); }
  SOCKET LinkSocket(ServerLink link) const { return links_.LinkSocket(link); }

  // The host's send (the system's client half of SendSocketCommand): to the main server, or to
  // the backup when the main link is down or its send fails.
  int SendCommand(const tagQVELCTaskCmdInfo& cmdInfo);

  // ---- window thread ----
  LRESULT OnSocketEvent(ServerLink link, WPARAM wParam, LPARAM lParam) {
    return links_.OnSocketEvent(link, wParam, lParam);
  }
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return links_.OnInternalMessage(msg, wParam, lParam);
  }

  // ---- the worker's handlers (and the facade's public ones) ----
  void HandleInitAnswer(tagTaskMessageInfo info) { worker_.HandleInitAnswer(std::move(info)); }
  void HandleDeadWarn(tagTaskMessageInfo info) { worker_.HandleDeadWarn(std::move(info)); }
  void HandleCommand(tagTaskMessageInfo info) { worker_.HandleCommand(std::move(info)); }
  void HandlePeripheral(tagTaskMessageInfo info) { worker_.HandlePeripheral(std::move(info)); }

  // ---- views: any thread ----
  void AddStatistics(HubStatistics* statistics) const;
  void AddLinkEntries(HubLinkMonitor* links) const { links_.AddLinkEntries(links); }

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  ClientContext context_;
  ClientLinks links_;
  ClientWorker worker_;
};
