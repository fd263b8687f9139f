// StationWorker: the server role's worker (the system's ServerMsgThreadProc): it takes the server
// queue's messages in order, registers the stations that announce themselves (HandleSVInit) and
// hands every other record to the owner window (HandleSVRecCommand), paced as the role says.
//
// Threads: Create, Resume and Join on the hub window's thread; the handlers on the worker (and
// from the facade's public handlers, on the caller's thread).
#pragma once

#include <memory>

#include <qvelsocketctrl/records.h>
#include "links/queue_worker.h"
#include "server/server_context.h"
#include "server/station_admission.h"
#include "server/station_links.h"

class CQVELSocketCtrlWndTestPeer;

class StationWorker final : private QueueWorker::Role {
 public:
  StationWorker(ServerContext& context, StationLinks& links);
  StationWorker(const StationWorker&) = delete;
  StationWorker& operator=(const StationWorker&) = delete;

  // Creates the worker suspended; it waits on stopEvent, which outlives it.
  void Create(HANDLE stopEvent);
  void Resume();
  // Waits until the worker has ended (handling messages sent to this thread meanwhile, since the
  // worker may be inside a synchronous notification of an owner on this thread) and closes its
  // handle; then ends the retries of device marks. Call after the stop event is set.
  void Join();
  HANDLE thread() const { return worker_.thread(); }

  // A registration names the station's link, answers the station and records the outcome in the
  // dialog and the device database (the system's HandleSVInit).
  void HandleRegistration(tagTaskMessageInfo info);
  // Every other record goes to the owner window (the system's HandleSVRecCommand).
  void HandleCommand(tagTaskMessageInfo info);

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  // The worker's hooks (worker).
  QueueWorker::Pace WorkerPace() const override;
  void Dispatch(tagTaskMessageInfo info, const std::shared_ptr<Connection>& source) override;
  // A paused reader may resume.
  void OnMessageRemoved(const std::shared_ptr<Connection>& source) override;

  ServerContext& context_;
  StationLinks& links_;
  StationAdmission admission_;  // worker
  QueueWorker worker_;          // window thread
};
