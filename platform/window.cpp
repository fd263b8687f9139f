// Windows, their table of handles, and the per-thread message queues.
#include <qvelsocketctrl/platform/window.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "platform/thread_queue_internal.h"

namespace platform_internal {

ThreadQueue::ThreadQueue()
    : thread_id(qv::GetCurrentThreadId()),
      wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      readiness_fd(epoll_create1(EPOLL_CLOEXEC)) {
  if (wake_fd >= 0 && readiness_fd >= 0) {
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = kWakeTag;
    epoll_ctl(readiness_fd, EPOLL_CTL_ADD, wake_fd, &wake_event);
  }
}

ThreadQueue::~ThreadQueue() {
  if (readiness_fd >= 0) close(readiness_fd);
  if (wake_fd >= 0) close(wake_fd);
}

void ThreadQueue::NotifyLocked() {
  // One write signals the eventfd until it is reset: a burst of posts costs one system call.
  if (wake_fd >= 0 && !wake_signalled) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    wake_signalled = true;
  }
  wake.notify_all();
}

void ThreadQueue::ResetWakeLocked() {
  if (wake_fd < 0 || !wake_signalled) return;
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = read(wake_fd, &value, sizeof value);
  wake_signalled = false;
}

namespace {

// Holds the calling thread's queue; when the thread ends, every sender still waiting on it is
// released with 0 and later senders get 0 at once.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  ~QueueHolder() {
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard lock(queue->mutex);
      queue->thread_ended = true;
      pending.swap(queue->sent);
      queue->posted.clear();
    }
    for (auto& message : pending)
      CompleteSentMessage(message, 0);
  }
};

thread_local QueueHolder tls_queue_holder;

}  // namespace

std::shared_ptr<ThreadQueue> CurrentThreadQueue() {
  return tls_queue_holder.queue;
}

void CompleteSentMessage(const std::shared_ptr<SentMessage>& message, LRESULT result) {
  ThreadQueue& sender = *message->sender;
  std::lock_guard lock(sender.mutex);
  message->result = result;
  message->done = true;
  sender.NotifyLocked();
}

}  // namespace platform_internal

using platform_internal::CurrentThreadQueue;
using platform_internal::PostedMessage;
using platform_internal::SentMessage;
using platform_internal::ThreadQueue;

namespace {

struct WindowEntry {
  CWnd* window = nullptr;
  HWND parent = 0;
  std::shared_ptr<ThreadQueue> queue;
};

// The process-wide table of live windows. Handles count up and are never reused.
class WindowTable {
 public:
  HWND Add(CWnd* window, HWND parent, std::shared_ptr<ThreadQueue> queue) {
    std::lock_guard lock(mutex_);
    HWND hwnd = next_handle_++;
    entries_[hwnd] = WindowEntry{window, parent, std::move(queue)};
    return hwnd;
  }
  void Remove(HWND hwnd) {
    std::lock_guard lock(mutex_);
    entries_.erase(hwnd);
  }
  bool Find(HWND hwnd, WindowEntry* entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(hwnd);
    if (it == entries_.end()) return false;
    *entry = it->second;
    return true;
  }
  // Windows whose parent is hwnd, owned by the given queue's thread.
  std::vector<CWnd*> ChildrenOf(HWND hwnd, const ThreadQueue* queue) {
    std::lock_guard lock(mutex_);
    std::vector<CWnd*> children;
    for (auto& [handle, entry] : entries_) {
      if (entry.parent == hwnd && entry.queue.get() == queue) children.push_back(entry.window);
    }
    return children;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<HWND, WindowEntry> entries_;  // guarded by mutex_
  HWND next_handle_ = 0x10000;                     // guarded by mutex_
};

WindowTable& Windows() {
  static WindowTable* table = new WindowTable();  // never destroyed: threads may outlive exit
  return *table;
}

// The window procedure of a live window owned by the calling thread, or null.
CWnd* LocalWindow(HWND hwnd, const ThreadQueue& queue) {
  WindowEntry entry;
  if (!Windows().Find(hwnd, &entry) || entry.queue.get() != &queue) return nullptr;
  return entry.window;
}

bool HandleOnePosted(ThreadQueue& queue) {
  PostedMessage message;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.posted.empty()) return false;
    message = queue.posted.front();
    queue.posted.pop_front();
  }
  if (message.check && !message.check(message.tag)) return true;
  if (CWnd* window = LocalWindow(message.hwnd, queue)) {
    window->WindowProc(message.msg, message.wParam, message.lParam);
  }
  return true;
}

// Handles one message, sent ones first. Returns false when none was waiting.
bool HandleOne(ThreadQueue& queue) {
  return platform_internal::HandleOneSentMessage(queue) || HandleOnePosted(queue);
}

bool HasWorkLocked(const ThreadQueue& queue) {
  return !queue.sent.empty() || !queue.posted.empty() || queue.quit_posted;
}

std::atomic<platform_internal::ReadinessHandler> readinessHandler{nullptr};

// Takes the readiness of the sockets registered with the thread's windows; the socket layer
// turns it into posted messages. Returns how many sockets were ready.
int DrainReadiness(ThreadQueue& queue) {
  if (queue.readiness_fd < 0) return 0;
  epoll_event ready[64];
  const int count = epoll_wait(queue.readiness_fd, ready, 64, 0);
  const platform_internal::ReadinessHandler handler = readinessHandler.load();
  int sockets = 0;
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.u64 == platform_internal::kWakeTag || handler == nullptr) continue;
    handler(ready[i].data.u64, ready[i].events);
    ++sockets;
  }
  return sockets;
}

// Leaves the readiness descriptor readable exactly while work is waiting, for a foreign loop.
void SyncWakeFd(ThreadQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (HasWorkLocked(queue)) {
    queue.NotifyLocked();
  } else {
    queue.ResetWakeLocked();
  }
}

// Waits until a message is waiting (true) or the deadline passes (false); sockets that become
// ready meanwhile are turned into messages.
bool WaitForWork(ThreadQueue& queue, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    {
      std::lock_guard lock(queue.mutex);
      if (HasWorkLocked(queue)) return true;
      // A post after this writes the eventfd again, so the wait below cannot miss it.
      queue.ResetWakeLocked();
    }
    if (DrainReadiness(queue) > 0) continue;
    int timeout = -1;
    if (deadline != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::lock_guard lock(queue.mutex);
        return HasWorkLocked(queue);
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    pollfd readable{queue.readiness_fd, POLLIN, 0};
    if (poll(&readable, 1, timeout) == 0 && deadline != nullptr &&
        std::chrono::steady_clock::now() >= *deadline) {
      std::lock_guard lock(queue.mutex);
      return HasWorkLocked(queue);
    }
  }
}

// Handles one message; every so many, takes the sockets' readiness too, so that a thread kept
// busy by posted messages still hears its sockets.
bool HandleOneAndListen(ThreadQueue& queue, int* sinceDrain) {
  if (++*sinceDrain >= 32) {
    *sinceDrain = 0;
    DrainReadiness(queue);
  }
  return HandleOne(queue);
}

// Takes a posted quit, if any. Returns whether there was one.
bool TakeQuit(ThreadQueue& queue, int* code) {
  std::lock_guard lock(queue.mutex);
  if (!queue.quit_posted || !queue.sent.empty() || !queue.posted.empty()) return false;
  queue.quit_posted = false;
  *code = queue.quit_code;
  return true;
}

}  // namespace

bool platform_internal::HandleOneSentMessage(ThreadQueue& queue) {
  std::shared_ptr<SentMessage> message;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.sent.empty()) return false;
    message = queue.sent.front();
    queue.sent.pop_front();
  }
  LRESULT result = 0;
  if (CWnd* window = LocalWindow(message->hwnd, queue)) {
    result = window->WindowProc(message->msg, message->wParam, message->lParam);
  }
  CompleteSentMessage(message, result);
  return true;
}

std::shared_ptr<ThreadQueue> platform_internal::QueueOfWindow(HWND hwnd) {
  WindowEntry entry;
  if (hwnd == 0 || !Windows().Find(hwnd, &entry)) return nullptr;
  return entry.queue;
}

void platform_internal::SetReadinessHandler(ReadinessHandler handler) {
  readinessHandler.store(handler);
}

BOOL platform_internal::PostCheckedMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                           DeliveryCheck check, std::uint64_t tag) {
  WindowEntry entry;
  if (!Windows().Find(hwnd, &entry)) return FALSE;
  std::lock_guard lock(entry.queue->mutex);
  if (entry.queue->thread_ended) return FALSE;
  entry.queue->posted.push_back(PostedMessage{hwnd, msg, wParam, lParam, check, tag});
  entry.queue->NotifyLocked();
  return TRUE;
}

// ---- CWnd ----

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (hwnd_ != 0) DestroyWindow();
}

bool CWnd::IsOwnerThread() const {
  return owner_thread_ == 0 || owner_thread_ == qv::GetCurrentThreadId();
}

BOOL CWnd::CreateEx(CWnd* parent) {
  if (hwnd_ != 0) return FALSE;
  auto queue = CurrentThreadQueue();
  parent_ = parent;
  owner_thread_ = queue->thread_id;
  hwnd_ = Windows().Add(this, parent ? parent->GetSafeHwnd() : 0, queue);
  if (WindowProc(WM_CREATE, 0, 0) == -1) {
    DestroyWindow();
    return FALSE;
  }
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (hwnd_ == 0) return FALSE;
  auto queue = CurrentThreadQueue();
  if (queue->thread_id != owner_thread_) {
    std::fprintf(stderr, "platform: DestroyWindow called off the window's thread\n");
    assert(false && "DestroyWindow must run on the window's thread");
    return FALSE;
  }
  const HWND hwnd = hwnd_;
  for (CWnd* child : Windows().ChildrenOf(hwnd, queue.get()))
    child->DestroyWindow();
  WindowProc(WM_DESTROY, 0, 0);
  Windows().Remove(hwnd);
  hwnd_ = 0;

  // Senders waiting for this window get 0 now; its posted messages go nowhere.
  std::vector<std::shared_ptr<SentMessage>> released;
  {
    std::lock_guard lock(queue->mutex);
    for (auto it = queue->sent.begin(); it != queue->sent.end();) {
      if ((*it)->hwnd == hwnd) {
        released.push_back(*it);
        it = queue->sent.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(queue->posted, [hwnd](const PostedMessage& m) { return m.hwnd == hwnd; });
  }
  for (auto& message : released)
    platform_internal::CompleteSentMessage(message, 0);
  return TRUE;
}

LRESULT CWnd::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  return qv::SendMessage(hwnd_, msg, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  return qv::PostMessage(hwnd_, msg, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  return Default(msg, wParam, lParam);
}

LRESULT CWnd::Default(UINT, WPARAM, LPARAM) {
  return 0;
}

// ---- free functions ----

LRESULT qv::SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowEntry entry;
  if (hwnd == 0 || !Windows().Find(hwnd, &entry)) return 0;
  auto self = CurrentThreadQueue();
  if (entry.queue == self) return entry.window->WindowProc(msg, wParam, lParam);

  auto message = std::make_shared<SentMessage>();
  message->hwnd = hwnd;
  message->msg = msg;
  message->wParam = wParam;
  message->lParam = lParam;
  message->sender = self;
  {
    std::lock_guard lock(entry.queue->mutex);
    if (entry.queue->thread_ended) return 0;
    entry.queue->sent.push_back(message);
    entry.queue->NotifyLocked();
  }
  // While waiting, handle what other threads send to this thread's windows, so that two threads
  // sending to each other never deadlock.
  std::unique_lock lock(self->mutex);
  while (!message->done) {
    if (!self->sent.empty()) {
      lock.unlock();
      platform_internal::HandleOneSentMessage(*self);
      lock.lock();
      continue;
    }
    self->wake.wait(lock);
  }
  return message->result;
}

BOOL qv::PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return platform_internal::PostCheckedMessage(hwnd, msg, wParam, lParam, nullptr, 0);
}

BOOL qv::IsWindow(HWND hwnd) {
  WindowEntry entry;
  return hwnd != 0 && Windows().Find(hwnd, &entry) ? TRUE : FALSE;
}

void qv::PostQuitMessage(int exitCode) {
  auto queue = CurrentThreadQueue();
  std::lock_guard lock(queue->mutex);
  queue->quit_posted = true;
  queue->quit_code = exitCode;
  queue->NotifyLocked();
}

int qv::RunMessageLoop() {
  auto queue = CurrentThreadQueue();
  int sinceDrain = 0;
  for (;;) {
    int code = 0;
    if (TakeQuit(*queue, &code)) return code;
    if (HandleOneAndListen(*queue, &sinceDrain)) continue;
    WaitForWork(*queue, nullptr);
  }
}

bool qv::PumpMessages(int milliseconds) {
  auto queue = CurrentThreadQueue();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
  int sinceDrain = 0;
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (queue->quit_posted) return false;
    }
    if (HandleOneAndListen(*queue, &sinceDrain)) continue;
    if (!WaitForWork(*queue, &deadline)) return true;
  }
}

int qv::PumpPendingMessages() {
  auto queue = CurrentThreadQueue();
  DrainReadiness(*queue);
  std::size_t limit;
  {
    std::lock_guard lock(queue->mutex);
    limit = queue->sent.size() + queue->posted.size();
  }
  // Only what was waiting at the start, so a handler that posts again cannot starve the caller.
  int handled = 0;
  while (static_cast<std::size_t>(handled) < limit && HandleOne(*queue))
    ++handled;
  while (platform_internal::HandleOneSentMessage(*queue))
    ++handled;
  SyncWakeFd(*queue);
  return handled;
}

int qv::MessageQueueFd() {
  const auto queue = CurrentThreadQueue();
  return queue->readiness_fd >= 0 ? queue->readiness_fd : queue->wake_fd;
}

int qv::HandleSentMessages() {
  auto queue = CurrentThreadQueue();
  int handled = 0;
  while (platform_internal::HandleOneSentMessage(*queue))
    ++handled;
  return handled;
}
