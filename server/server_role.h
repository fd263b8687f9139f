// ServerRole: the server role of a hub, the owner of its parts: the shared state (the link
// table, the server queue, the counters, the device marks, the settings a start hands over), the
// station links on the hub window's thread (accept, reads, closes), the worker (registration,
// hand-off) and the sends (the task command, the broadcast, the device commands, the probe). The
// facade calls it; it forwards to the part that does the work.
//
// Threads: as each part says (station_links.h, station_worker.h, station_sends.h); the views,
// the settings and the statistics from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/records.h>
#include <qvelsocketctrl/settings.h>
#include "server/server_context.h"
#include "server/station_links.h"
#include "server/station_sends.h"
#include "server/station_worker.h"

class CQVELSocketCtrlWndTestPeer;

class ServerRole {
 public:
  explicit ServerRole(ServerServices services);
  ServerRole(const ServerRole&) = delete;
  ServerRole& operator=(const ServerRole&) = delete;

  // ---- the worker (window thread) ----
  void CreateWorker(HANDLE stopEvent) { worker_.Create(stopEvent); }
  void ResumeWorker() { worker_.Resume(); }
  void JoinWorker() { worker_.Join(); }
  HANDLE WorkerThread() const { return worker_.thread(); }

  // ---- settings a role start hands over: any thread ----
  void SetPacing(const settings::PacingSettings& pacing) { context_.pacing.Set(pacing); }
  settings::PacingSettings Pacing() const { return context_.pacing.Get(); }
  void SetKeepAlive(const net::KeepAlive& keepAlive) { context_.keepAlive.Set(keepAlive); }
  // Who may speak (admission, limits per source) and the report of refusals.
  StationGate& Gate() { return context_.gate; }
  // The TLS port, the plain port and the certificates the next Listen opens with.
  void SetTls(const settings::TlsSettings& tls) { context_.tlsSettings.Set(tls); }

  // ---- role selection and the links' events ----
  int Listen(const std::string& localIp) { return links_.Listen(localIp); }
  void Release() { links_.Release(); }
  bool IsListening() const { return links_.IsListening(); }
  LRESULT OnSocketEvent(WPARAM wParam, LPARAM lParam) {
    return links_.OnSocketEvent(wParam, lParam);
  }
  LRESULT OnBreakLink(const tagSocketLinkInfo* selected) { return links_.OnBreakLink(selected); }
  bool OnInternalMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return links_.OnInternalMessage(msg, wParam, lParam);
  }

  // ---- the worker's handlers (and the facade's public ones) ----
  void HandleRegistration(tagTaskMessageInfo info) { worker_.HandleRegistration(std::move(info)); }
  void HandleCommand(tagTaskMessageInfo info) { worker_.HandleCommand(std::move(info)); }

  // ---- sends and the probe: any thread ----
  int SendTaskCommand(const tagQVELCTaskCmdInfo& cmdInfo) {
    return sends_.SendTaskCommand(cmdInfo);
  }
  int SendToAll(const tagQVELCTaskCmdInfo& cmdInfo) { return sends_.SendToAll(cmdInfo); }
  int SendToStationNamed(std::string_view name, const tagQVELCTaskCmdInfo& message, int attempts) {
    return sends_.SendToStationNamed(name, message, attempts);
  }
  void Probe() { sends_.Probe(); }

  // ---- views: any thread ----
  std::vector<tagSocketLinkInfo> LinkSnapshot() const { return context_.links.Snapshot(); }
  int LinkCount() const { return context_.links.Count(); }
  // The role's counts and state into *statistics, its links at the end of *links, for hosts
  // that watch the hub.
  void AddStatistics(HubStatistics* statistics) const;
  void AddLinkEntries(HubLinkMonitor* links) const;

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  ServerContext context_;
  StationLinks links_;
  StationWorker worker_;
  StationSends sends_;
};
