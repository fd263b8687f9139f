// Internal to the platform layer: the per-thread message queue with its sent and posted lanes.
// Created lazily for each thread that touches windows or waits; shared by the window table, by
// senders waiting for an answer and by kernel objects that wake their waiters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/platform/types.h>
#include "platform/message_internal.h"

namespace platform_internal {

struct ThreadQueue;

// One synchronous message on its way from a sender thread to a window's thread.
struct SentMessage {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<ThreadQueue> sender;  // told when done
  LRESULT result = 0;                   // written before done is set, read once it is seen
  std::atomic<bool> done{false};
};

struct PostedMessage {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DeliveryCheck check = nullptr;
  std::uint64_t tag = 0;
};

// The epoll tag of a queue's wake-up eventfd in its readiness set; socket handles never take it.
inline constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // Wakes the owner thread's waits.
  void NotifyLocked() REQUIRES(mutex);
  // Clears the wake-up eventfd (when nothing is waiting).
  void ResetWakeLocked() REQUIRES(mutex);
  // After every change of `sent`.
  void SentChangedLocked() REQUIRES(mutex) {
    sent_waiting.store(!sent.empty(), std::memory_order_release);
  }

  // How the thread waits for the answer to a message it sent: a completion wakes it only when
  // it sleeps, and the receiver keeps a conversation going while it spins.
  enum AnswerWait : int { kNotWaiting, kSpinning, kAsleep };

  const unsigned long thread_id;
  const int wake_fd;  // eventfd: signalled while work may be waiting
  // The thread's readiness set (epoll): its wake-up eventfd and the sockets registered with its
  // windows. Readable while work may be waiting; the thread's message loop waits on it, and it is
  // the descriptor a foreign event loop watches (MessageQueueFd).
  const int readiness_fd;
  Mutex mutex;
  std::condition_variable_any wake;  // waited on with mutex held
  bool wake_signalled GUARDED_BY(mutex) = false;  // wake_fd holds a count
  std::deque<std::shared_ptr<SentMessage>> sent GUARDED_BY(mutex);
  std::deque<PostedMessage> posted GUARDED_BY(mutex);
  bool quit_posted GUARDED_BY(mutex) = false;
  int quit_code GUARDED_BY(mutex) = 0;
  bool thread_ended GUARDED_BY(mutex) = false;
  std::uint64_t kernel_wakeups GUARDED_BY(mutex) = 0;

  // Written by the thread itself (an AnswerWait); read by the threads that answer it.
  std::atomic<int> answer_wait{kNotWaiting};
  // !sent.empty(), for a thread that spins instead of taking the mutex (SentChangedLocked).
  std::atomic<bool> sent_waiting{false};
  // The thread's own: whether the sender of the last sent message it handled was spinning for
  // the answer (its next message may follow at once), and how many it handled so in a row.
  bool answered_spinning_sender = false;
  int conversation_length = 0;
  // The thread's own: set while it turns its sockets' readiness into posted events.
  bool draining_readiness = false;
};

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> CurrentThreadQueue();

// Completes a sent message with a result and wakes its sender if it sleeps. Returns whether the
// sender was spinning for the answer instead.
bool CompleteSentMessage(const std::shared_ptr<SentMessage>& message, LRESULT result);

// Handles one sent message of the calling thread, if one is waiting. Returns whether it did.
bool HandleOneSentMessage(ThreadQueue& queue);

// The queue of the thread that owns the window, or null when hwnd is no window.
std::shared_ptr<ThreadQueue> QueueOfWindow(HWND hwnd);

// Called on a thread that drains its readiness set, for each socket found ready there (tag: the
// epoll data the socket was registered with; events: what epoll reported). The socket layer
// installs it before it registers its first socket.
using ReadinessHandler = void (*)(std::uint64_t tag, std::uint32_t events);
void SetReadinessHandler(ReadinessHandler handler);

}  // namespace platform_internal
