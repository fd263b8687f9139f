// SpinLock: a one-byte lock for data that is touched briefly and almost never by two threads at
// once (a connection's identity). Clang's thread-safety analysis knows it as a lock.
// Safe to use from any thread.
#pragma once

#include <atomic>

#include <qvelsocketctrl/platform/thread_annotations.h>

class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() RELEASE() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

class SCOPED_CAPABILITY SpinLockHold {
 public:
  explicit SpinLockHold(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~SpinLockHold() RELEASE() { lock_.unlock(); }
  SpinLockHold(const SpinLockHold&) = delete;
  SpinLockHold& operator=(const SpinLockHold&) = delete;

 private:
  SpinLock& lock_;
};
