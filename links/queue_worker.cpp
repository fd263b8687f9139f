// The worker loop shared by the two roles.
#include "links/queue_worker.h"

#include <optional>

#include "links/worker_wait.h"

void QueueWorker::Create(Role* role, MessageQueue* queue, HANDLE stopEvent) {
  role_ = role;
  queue_ = queue;
  stopEvent_ = stopEvent;
  // Created last and suspended, so the thread finds the fields above already set.
  thread_ = qv::CreateThread(&QueueWorker::Main, this, CREATE_SUSPENDED);
}

void QueueWorker::Resume() {
  if (thread_ != nullptr) qv::ResumeThread(thread_);
}

void QueueWorker::Join() {
  if (thread_ == nullptr) return;
  qv::WaitHandlingSentMessages(thread_, INFINITE);
  qv::CloseHandle(thread_);
  // Makes a second Join return at once and keeps Resume off the closed handle.
  thread_ = nullptr;
}

DWORD QueueWorker::Main(void* worker) {
  auto* self = static_cast<QueueWorker*>(worker);
  Role* const role = self->role_;
  MessageQueue& queue = *self->queue_;
  for (;;) {
    const Pace pace = role->WorkerPace();
    if (WaitForWorkerPass(self->stopEvent_, queue, pace.pollMs, pace.boundMs)) return 1;
    role->BeforePass();
    std::optional<MessageQueue::Taken> taken = queue.CopyFirst();
    if (!taken) continue;
    role->Dispatch(std::move(taken->message), taken->source);
    if (const MessageQueue::Removal removal = queue.RemoveTaken(taken->ticket)) {
      role->OnMessageRemoved(removal.source);
    }
    qv::Sleep(role->WorkerPace().pauseMs);
  }
}
