// A queue of received messages from the thread that reads the sockets to the worker that
// handles them, in the order they were appended. The worker copies element 0, handles the copy
// outside the lock and then removes exactly the element it took. Each element may name the
// connection it came from, whose back-pressure account counts it while it waits. An event is
// signalled while the queue holds anything, so that a worker can sleep until there is work.
// Safe to call from any thread; one worker takes from it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "links/block_pool.h"
#include "links/connection.h"
#include "platform/sync.h"

class MessageQueue {
 public:
  // A copy of element 0, the connection it came from (null: none given) and the ticket that
  // names that element for RemoveTaken.
  struct Taken {
    tagTaskMessageInfo message;
    std::shared_ptr<Connection> source;
    std::uint64_t ticket = 0;
  };
  // What RemoveTaken did: whether the element was removed, and the connection it came from.
  struct Removal {
    bool removed = false;
    std::shared_ptr<Connection> source;
    explicit operator bool() const { return removed; }
  };

  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // A manual-reset event, signalled exactly while the queue is not empty (it is set and reset
  // under the queue's lock). It lives as long as the queue; the caller only waits on it.
  HANDLE NotEmptyEvent() const { return notEmpty_; }

  // Adds the message at the end; returns the count after it. The message counts against the
  // source's account (the caller has counted it there) until it leaves the queue.
  int Append(tagTaskMessageInfo message, std::shared_ptr<Connection> source = nullptr)
      EXCLUDES(mutex_);
  int Count() const EXCLUDES(mutex_);
  // A copy of element 0, which stays queued until removed; nullopt when the queue is empty.
  std::optional<Taken> CopyFirst() const EXCLUDES(mutex_);
  // Removes element 0 only if it is still the element that was taken: after a Clear (and new
  // appends) meanwhile nothing is removed. The caller settles the source's account.
  Removal RemoveTaken(std::uint64_t ticket) EXCLUDES(mutex_);
  // Drops every element unhandled (their sources' accounts are settled); returns how many.
  int Clear() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uint64_t ticket;  // unique for the queue's lifetime
    tagTaskMessageInfo message;
    std::shared_ptr<Connection> source;
  };
  using Entries = std::deque<Entry, BlockAllocator<Entry>>;
  const HANDLE notEmpty_;          // set once at construction
  BlockPool pool_{sizeof(Entry)};  // the elements' memory; before them, so that it outlives them
  mutable Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_){BlockAllocator<Entry>(&pool_)};
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 1;
};
