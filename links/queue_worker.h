// A role's worker: the thread that takes the messages of the role's queue in order, one per
// pass, handing each to the role and pausing after it as the role's pacing says.
// Create, Resume and Join on the window thread; the Role hooks run on the worker's thread.
#pragma once

#include <memory>

#include "links/message_queue.h"
#include "platform/sync.h"

class Connection;

class QueueWorker {
 public:
  // The waits of one pass, in milliseconds, read at each use: a role start may hand other
  // pacing at any time.
  struct Pace {
    DWORD pollMs = 0;  // as WaitForWorkerPass: the described poll, or 0: until there is work
    DWORD boundMs = INFINITE;  // with pollMs 0, the longest sleep (work of the role's own)
    DWORD pauseMs = 0;         // after each handled message
  };
  // What the role does on the worker's thread.
  class Role {
   public:
    virtual Pace WorkerPace() const = 0;
    // Work of the role's own before each look at the queue.
    virtual void BeforePass() {}
    // Handles one message; source is the connection it came from (null: none given).
    virtual void Dispatch(tagTaskMessageInfo info, const std::shared_ptr<Connection>& source) = 0;
    // A message of source left the queue (a paused reader may resume).
    virtual void OnMessageRemoved(const std::shared_ptr<Connection>& source) = 0;

   protected:
    ~Role() = default;
  };

  QueueWorker() = default;
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // Creates the thread suspended; it ends when stopEvent (which outlives it) is set.
  void Create(Role* role, MessageQueue* queue, HANDLE stopEvent);
  void Resume();
  // Waits until the thread has ended (handling messages sent to this thread meanwhile, since the
  // worker may be inside a synchronous notification of an owner on this thread) and closes its
  // handle. Call after the stop event is set; nothing to do when there is no thread.
  void Join();

  HANDLE thread() const { return thread_; }
  // The stop event of the last Create, nullptr before.
  HANDLE stopEvent() const { return stopEvent_; }

 private:
  static DWORD Main(void* worker);

  // Set once by Create (window thread) before the thread runs.
  Role* role_ = nullptr;
  MessageQueue* queue_ = nullptr;
  HANDLE thread_ = nullptr;
  HANDLE stopEvent_ = nullptr;
};
