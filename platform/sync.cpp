// Kernel objects: events and threads, and the waits on them.
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/mutex.h>
#include "platform/thread_queue_internal.h"

using platform_internal::CurrentThreadQueue;
using platform_internal::ThreadQueue;

struct KernelObject {
  enum class Kind { kEvent, kThread };
  explicit KernelObject(Kind k) : kind(k) {}

  // Takes the signal: an auto-reset event is reset by the one waiter that gets it.
  bool TryAcquire() {
    if (!auto_reset) return signalled.load(std::memory_order_acquire);
    bool expected = true;
    // When two waiters race for one signal, the exchange from true to false succeeds for one; the
    // other gets false and goes on waiting.
    return signalled.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
  }

  void Signal() {
    signalled.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<ThreadQueue>> to_wake;
    {
      MutexLock lock(waiters_mutex);
      to_wake = waiters;
    }
    for (auto& queue : to_wake) {
      MutexLock lock(queue->mutex);
      ++queue->kernel_wakeups;
      queue->wake.notify_all();
    }
  }

  void AddWaiter(const std::shared_ptr<ThreadQueue>& queue) {
    MutexLock lock(waiters_mutex);
    waiters.push_back(queue);
  }
  void RemoveWaiter(const std::shared_ptr<ThreadQueue>& queue) {
    MutexLock lock(waiters_mutex);
    auto it = std::find(waiters.begin(), waiters.end(), queue);
    if (it != waiters.end()) waiters.erase(it);
  }

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  const Kind kind;
  bool auto_reset = false;
  std::atomic<bool> signalled{false};
  std::atomic<int> refs{1};  // the handle, plus a running thread

  Mutex waiters_mutex;
  std::vector<std::shared_ptr<ThreadQueue>> waiters GUARDED_BY(waiters_mutex);

  // Threads only.
  Mutex start_mutex;
  bool started GUARDED_BY(start_mutex) = false;
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
};

namespace {

// The reference is taken before the thread exists, so a CloseHandle right after the start can't
// delete the object under it.
void StartThread(KernelObject* thread) {
  thread->AddRef();  // the running thread's own reference
  std::thread([thread] {
    DWORD code = thread->start(thread->parameter);
    // Stored before Signal, so a waiter woken by the thread's end reads the final code and not
    // STILL_ACTIVE.
    thread->exit_code.store(code, std::memory_order_release);
    thread->Signal();
    thread->Release();
  }).detach();
}

// The first of the objects that is signalled (WAIT_OBJECT_0 + its index), taking its signal.
DWORD FirstSignalled(std::span<const HANDLE> objects) {
  // Stops at the first hit and leaves later signals alone: with objects 1 and 2 both set, it
  // returns WAIT_OBJECT_0 + 1 and object 2 stays set.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
  }
  return WAIT_TIMEOUT;
}

DWORD Wait(std::span<const HANDLE> objects, DWORD milliseconds, bool handle_sent) {
  if (objects.empty()) return WAIT_FAILED;
  for (const HANDLE object : objects) {
    if (object == nullptr) return WAIT_FAILED;
  }
  if (const DWORD first = FirstSignalled(objects); first != WAIT_TIMEOUT) return first;
  if (milliseconds == 0 && !handle_sent) return WAIT_TIMEOUT;

  auto queue = CurrentThreadQueue();
  for (const HANDLE object : objects)
    object->AddWaiter(queue);
  const bool forever = milliseconds == INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  DWORD result = WAIT_TIMEOUT;
  {
    MutexLock lock(queue->mutex);
    for (;;) {
      if (result = FirstSignalled(objects); result != WAIT_TIMEOUT) break;
      if (handle_sent && !queue->sent.empty()) {
        lock.unlock();
        platform_internal::HandleOneSentMessage(*queue);
        lock.lock();
        continue;
      }
      if (forever) {
        queue->wake.wait(lock);
      } else if (queue->wake.wait_until(lock, deadline) == std::cv_status::timeout) {
        result = FirstSignalled(objects);
        break;
      }
    }
  }
  for (const HANDLE object : objects)
    object->RemoveWaiter(queue);
  return result;
}

}  // namespace

HANDLE qv::CreateEvent(BOOL manualReset, BOOL initialState) {
  auto* event = new KernelObject(KernelObject::Kind::kEvent);
  event->auto_reset = !manualReset;
  event->signalled.store(initialState != FALSE);
  return event;
}

BOOL qv::SetEvent(HANDLE event) {
  if (event == nullptr || event->kind != KernelObject::Kind::kEvent) return FALSE;
  event->Signal();
  return TRUE;
}

BOOL qv::ResetEvent(HANDLE event) {
  if (event == nullptr || event->kind != KernelObject::Kind::kEvent) return FALSE;
  event->signalled.store(false, std::memory_order_release);
  return TRUE;
}

HANDLE qv::CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags) {
  if (start == nullptr) return nullptr;
  auto* thread = new KernelObject(KernelObject::Kind::kThread);
  thread->start = start;
  thread->parameter = parameter;
  if (!(flags & CREATE_SUSPENDED)) {
    MutexLock lock(thread->start_mutex);
    thread->started = true;
    StartThread(thread);
  }
  return thread;
}

DWORD qv::ResumeThread(HANDLE thread) {
  if (thread == nullptr || thread->kind != KernelObject::Kind::kThread) return 0xffffffff;
  MutexLock lock(thread->start_mutex);
  if (thread->started) return 0;
  thread->started = true;
  StartThread(thread);
  return 1;
}

BOOL qv::GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  if (thread == nullptr || thread->kind != KernelObject::Kind::kThread || !exitCode) return FALSE;
  *exitCode = thread->exit_code.load(std::memory_order_acquire);
  return TRUE;
}

DWORD qv::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return Wait({&object, 1}, milliseconds, false);
}

DWORD qv::WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                 DWORD milliseconds) {
  if (objects == nullptr || waitAll) return WAIT_FAILED;
  return Wait({objects, count}, milliseconds, false);
}

DWORD qv::WaitHandlingSentMessages(HANDLE object, DWORD milliseconds) {
  return Wait({&object, 1}, milliseconds, true);
}

BOOL qv::CloseHandle(HANDLE object) {
  if (object == nullptr) return FALSE;
  object->Release();
  return TRUE;
}

HANDLE qv::DuplicateHandle(HANDLE object) {
  // Hands back the same pointer with one more reference: refs goes from 1 to 2, and the first
  // CloseHandle brings it back to 1 without deleting.
  if (object != nullptr) object->AddRef();
  return object;
}

void qv::Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

unsigned long qv::GetCurrentThreadId() {
  // Asked of the kernel once per thread and then kept.
  thread_local const unsigned long id = static_cast<unsigned long>(syscall(SYS_gettid));
  return id;
}
