// A queue of received messages from the thread that reads the sockets to the worker that
// handles them, in the order they were appended. The worker copies element 0, handles the copy
// outside the lock and then removes exactly the element it took.
// Safe to call from any thread; one worker takes from it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "links/link_info.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class MessageQueue {
 public:
  // A copy of element 0 and the ticket that names that element for RemoveTaken.
  struct Taken {
    tagTaskMessageInfo message;
    std::uint64_t ticket = 0;
  };

  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Adds the message at the end; returns the count after it.
  int Append(tagTaskMessageInfo message) EXCLUDES(mutex_);
  int Count() const EXCLUDES(mutex_);
  // A copy of element 0, which stays queued until removed; nullopt when the queue is empty.
  std::optional<Taken> CopyFirst() const EXCLUDES(mutex_);
  // Removes element 0 only if it is still the element that was taken: after a Clear (and new
  // appends) meanwhile nothing is removed. False when nothing was removed.
  bool RemoveTaken(std::uint64_t ticket) EXCLUDES(mutex_);
  // Removes element 0, whichever it is; false when the queue is empty.
  bool RemoveFirst() EXCLUDES(mutex_);
  // Drops every element unhandled; returns how many.
  int Clear() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uint64_t ticket;  // unique for the queue's lifetime
    tagTaskMessageInfo message;
  };

  mutable Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 1;
};
