// WaitLock: a one-byte lock that may be held across a blocking call (a send waiting for room in a
// socket's buffer): a second thread sleeps on it (C++20 atomic wait) instead of spinning.
// Clang's thread-safety analysis knows it as a lock. Safe to use from any thread.
#pragma once

#include <atomic>

#include <qvelsocketctrl/platform/thread_annotations.h>

class CAPABILITY("mutex") WaitLock {
 public:
  void lock() ACQUIRE() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      busy_.wait(true, std::memory_order_relaxed);
    }
  }
  void unlock() RELEASE() {
    busy_.store(false, std::memory_order_release);
    busy_.notify_one();
  }

 private:
  std::atomic<bool> busy_{false};
};

class SCOPED_CAPABILITY WaitLockHold {
 public:
  explicit WaitLockHold(WaitLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~WaitLockHold() RELEASE() { lock_.unlock(); }
  WaitLockHold(const WaitLockHold&) = delete;
  WaitLockHold& operator=(const WaitLockHold&) = delete;

 private:
  WaitLock& lock_;
};
