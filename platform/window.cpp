// Windows, their table of handles, and the per-thread message queues.
#include <qvelsocketctrl/platform/window.h>

#include <qvelsocketctrl/platform/mutex.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/brief_wait_internal.h"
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
      MutexLock lock(queue->mutex);
      queue->thread_ended = true;
      pending.swap(queue->sent);
      queue->SentChangedLocked();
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

bool CompleteSentMessage(const std::shared_ptr<SentMessage>& message, LRESULT result) {
  ThreadQueue& sender = *message->sender;
  message->result = result;
  // Sequentially consistent with the sender's own store of answer_wait before its last look at
  // done: either it sees done, or this sees that it sleeps.
  message->done.store(true);
  const int waiting = sender.answer_wait.load();
  if (waiting == ThreadQueue::kAsleep) {
    MutexLock lock(sender.mutex);
    sender.wake.notify_all();
  }
  return waiting == ThreadQueue::kSpinning;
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
    MutexLock lock(mutex_);
    HWND hwnd = next_handle_++;
    entries_[hwnd] = WindowEntry{window, parent, std::move(queue)};
    return hwnd;
  }
  void Remove(HWND hwnd) {
    MutexLock lock(mutex_);
    entries_.erase(hwnd);
  }
  bool Find(HWND hwnd, WindowEntry* entry) {
    MutexLock lock(mutex_);
    auto it = entries_.find(hwnd);
    if (it == entries_.end()) return false;
    *entry = it->second;
    return true;
  }
  // Windows whose parent is hwnd, owned by the given queue's thread.
  std::vector<CWnd*> ChildrenOf(HWND hwnd, const ThreadQueue* queue) {
    MutexLock lock(mutex_);
    std::vector<CWnd*> children;
    for (auto& [handle, entry] : entries_) {
      if (entry.parent == hwnd && entry.queue.get() == queue) children.push_back(entry.window);
    }
    return children;
  }

 private:
  Mutex mutex_;
  std::unordered_map<HWND, WindowEntry> entries_ GUARDED_BY(mutex_);
  HWND next_handle_ GUARDED_BY(mutex_) = 0x10000;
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
    MutexLock lock(queue.mutex);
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

// How long a thread that answered a spinning sender waits for that sender's next message before
// it turns to its posted messages or its sleep, and how many answers in a row it gives so before
// its posted messages get their turn.
constexpr auto kNextSentLinger = std::chrono::microseconds(10);
constexpr int kLongestConversation = 256;

// After a sent message: when its sender was spinning for the answer, it is likely to send its
// next message at once (a worker handing over records one by one); a moment's wait for it keeps
// both threads awake, with no sleep and wake-up on either side per message.
void AwaitNextSent(ThreadQueue& queue) {
  if (!queue.answered_spinning_sender || ++queue.conversation_length >= kLongestConversation) {
    queue.conversation_length = 0;
    return;
  }
  platform_internal::SpinFor(
      kNextSentLinger, [&queue] { return queue.sent_waiting.load(std::memory_order_acquire); });
}

// Handles one sent message, then waits a moment for the next one of a conversation.
bool HandleOneSent(ThreadQueue& queue) {
  if (!platform_internal::HandleOneSentMessage(queue)) return false;
  AwaitNextSent(queue);
  return true;
}

// Handles one message, sent ones first. Returns false when none was waiting.
bool HandleOne(ThreadQueue& queue) {
  return HandleOneSent(queue) || HandleOnePosted(queue);
}

bool HasWorkLocked(const ThreadQueue& queue) REQUIRES(queue.mutex) {
  return !queue.sent.empty() || !queue.posted.empty() || queue.quit_posted;
}

std::atomic<platform_internal::ReadinessHandler> readinessHandler{nullptr};

// Takes the readiness of the sockets registered with the thread's windows, waiting up to
// timeoutMs (-1: until something is ready, the wake-up eventfd included); the socket layer turns
// it into posted messages. Returns how many sockets were ready.
int DrainReadiness(ThreadQueue& queue, int timeoutMs = 0) {
  if (queue.readiness_fd < 0) {
    pollfd readable{queue.wake_fd, POLLIN, 0};
    if (timeoutMs != 0) poll(&readable, 1, timeoutMs);
    return 0;
  }
  epoll_event ready[64];
  const int count = epoll_wait(queue.readiness_fd, ready, 64, timeoutMs);
  const platform_internal::ReadinessHandler handler = readinessHandler.load();
  int sockets = 0;
  // The events posted now are this thread's own, looked at before it waits again: they need
  // no wake-up.
  queue.draining_readiness = true;
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.u64 == platform_internal::kWakeTag || handler == nullptr) continue;
    handler(ready[i].data.u64, ready[i].events);
    ++sockets;
  }
  queue.draining_readiness = false;
  return sockets;
}

// Leaves the readiness descriptor readable exactly while work is waiting, for a foreign loop.
void SyncWakeFd(ThreadQueue& queue) {
  MutexLock lock(queue.mutex);
  if (HasWorkLocked(queue)) {
    queue.NotifyLocked();
  } else {
    queue.ResetWakeLocked();
  }
}

// Waits until a message is waiting (true) or the deadline passes (false); sockets that become
// ready meanwhile are turned into messages. One epoll_wait both sleeps and hears the sockets.
bool WaitForWork(ThreadQueue& queue, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    {
      MutexLock lock(queue.mutex);
      if (HasWorkLocked(queue)) return true;
      // A post after this writes the eventfd again, so the wait below cannot miss it.
      queue.ResetWakeLocked();
    }
    int timeout = -1;
    if (deadline != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        MutexLock lock(queue.mutex);
        return HasWorkLocked(queue);
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    DrainReadiness(queue, timeout);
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
  MutexLock lock(queue.mutex);
  if (!queue.quit_posted || !queue.sent.empty() || !queue.posted.empty()) return false;
  queue.quit_posted = false;
  *code = queue.quit_code;
  return true;
}

}  // namespace

bool platform_internal::HandleOneSentMessage(ThreadQueue& queue) {
  std::shared_ptr<SentMessage> message;
  {
    MutexLock lock(queue.mutex);
    if (queue.sent.empty()) return false;
    message = queue.sent.front();
    queue.sent.pop_front();
    queue.SentChangedLocked();
  }
  LRESULT result = 0;
  if (CWnd* window = LocalWindow(message->hwnd, queue)) {
    result = window->WindowProc(message->msg, message->wParam, message->lParam);
  }
  queue.answered_spinning_sender = CompleteSentMessage(message, result);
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
  // The socket layer posting the readiness its own thread is draining: that thread looks at its
  // queue before it waits again (only the owner thread reads its draining flag).
  const bool ownDrain =
      entry.queue->thread_id == qv::GetCurrentThreadId() && entry.queue->draining_readiness;
  MutexLock lock(entry.queue->mutex);
  if (entry.queue->thread_ended) return FALSE;
  entry.queue->posted.push_back(PostedMessage{hwnd, msg, wParam, lParam, check, tag});
  if (!ownDrain) entry.queue->NotifyLocked();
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
    MutexLock lock(queue->mutex);
    for (auto it = queue->sent.begin(); it != queue->sent.end();) {
      if ((*it)->hwnd == hwnd) {
        released.push_back(*it);
        it = queue->sent.erase(it);
      } else {
        ++it;
      }
    }
    queue->SentChangedLocked();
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

namespace {

// How long a sender spins for its answer before it sleeps: an owner thread that is awake answers
// within microseconds, and a sleep with its wake-up costs more than that on both threads.
constexpr auto kAnswerSpin = std::chrono::microseconds(20);

// Waits for the answer to a message this thread sent, handling meanwhile what other threads send
// to this thread's windows, so that two threads sending to each other never deadlock.
LRESULT AwaitAnswer(ThreadQueue& self, const SentMessage& message) {
  // With one processor the answering thread cannot run while this one spins.
  static const bool spinningHelps = std::thread::hardware_concurrency() != 1;
  const auto answered = [&message] { return message.done.load(std::memory_order_acquire); };
  const auto sentToMe = [&self] { return self.sent_waiting.load(std::memory_order_acquire); };
  for (;;) {
    self.answer_wait.store(ThreadQueue::kSpinning);
    if (!spinningHelps ||
        !platform_internal::SpinFor(kAnswerSpin, [&] { return answered() || sentToMe(); })) {
      break;
    }
    if (answered()) {
      self.answer_wait.store(ThreadQueue::kNotWaiting);
      return message.result;
    }
    platform_internal::HandleOneSentMessage(self);
  }
  MutexLock lock(self.mutex);
  for (;;) {
    // Before the last look at done: a completion after it sees that this thread sleeps.
    self.answer_wait.store(ThreadQueue::kAsleep);
    if (message.done.load()) break;
    if (!self.sent.empty()) {
      lock.unlock();
      platform_internal::HandleOneSentMessage(self);
      lock.lock();
      continue;
    }
    self.wake.wait(lock);
  }
  self.answer_wait.store(ThreadQueue::kNotWaiting);
  return message.result;
}

}  // namespace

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
    MutexLock lock(entry.queue->mutex);
    if (entry.queue->thread_ended) return 0;
    entry.queue->sent.push_back(message);
    entry.queue->SentChangedLocked();
    entry.queue->NotifyLocked();
  }
  return AwaitAnswer(*self, *message);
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
  MutexLock lock(queue->mutex);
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
      MutexLock lock(queue->mutex);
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
    MutexLock lock(queue->mutex);
    limit = queue->sent.size() + queue->posted.size();
  }
  // Only what was waiting at the start, so a handler that posts again cannot starve the caller.
  int handled = 0;
  while (static_cast<std::size_t>(handled) < limit && HandleOne(*queue))
    ++handled;
  while (HandleOneSent(*queue))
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
