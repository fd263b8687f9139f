// ClientWorker: the client role's worker (the system's ClientMsgThreadProc): it takes the client
// queue's messages in order, carries out the server's link orders on the main link and hands
// everything else to the owner window, paced as the role says; before each look at the queue it
// connects the links whose retry is due.
//
// Threads: Create, Resume and Join on the hub window's thread; the handlers on the worker (and
// from the facade's public handlers, on the caller's thread).
#pragma once

#include <memory>

#include <qvelsocketctrl/records.h>
#include "client/client_context.h"
#include "client/client_links.h"
#include "links/queue_worker.h"

class CQVELSocketCtrlWndTestPeer;

class ClientWorker final : private QueueWorker::Role {
 public:
  ClientWorker(ClientContext& context, ClientLinks& links) : context_(context), links_(links) {}
  ClientWorker(const ClientWorker&) = delete;
  ClientWorker& operator=(const ClientWorker&) = delete;

  void Create(HANDLE stopEvent);
  void Resume() { worker_.Resume(); }
  // As StationWorker::Join.
  void Join() { worker_.Join(); }
  HANDLE thread() const { return worker_.thread(); }

  void HandleInitAnswer(tagTaskMessageInfo info);  // the system's HandleCLInitAwnser
  void HandleDeadWarn(tagTaskMessageInfo info);
  void HandleCommand(tagTaskMessageInfo info);     // the system's HandleCLRecCommand
  void HandlePeripheral(tagTaskMessageInfo info);  // the system's HandleCLPheCommand

 private:
  friend class CQVELSocketCtrlWndTestPeer;  // test-only access to the members

  // The worker's hooks (worker). A worker that sleeps until there is work still wakes for the
  // retries of links when they are asked for, and connects those that are due before each pass.
  QueueWorker::Pace WorkerPace() const override;
  void BeforePass() override { links_.RetryDueLinks(); }
  void Dispatch(tagTaskMessageInfo info, const std::shared_ptr<Connection>& source) override;
  void OnMessageRemoved(const std::shared_ptr<Connection>& source) override;
  bool SendOwnerCommand(const tagQVELCTaskCmdInfo& record);

  ClientContext& context_;
  ClientLinks& links_;
  QueueWorker worker_;  // window thread
};
