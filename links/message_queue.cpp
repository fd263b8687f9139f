#include "links/message_queue.h"

#include <utility>

int MessageQueue::Append(tagTaskMessageInfo message) {
  MutexLock lock(mutex_);
  entries_.push_back(Entry{next_ticket_++, std::move(message)});
  return static_cast<int>(entries_.size());
}

int MessageQueue::Count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::optional<MessageQueue::Taken> MessageQueue::CopyFirst() const {
  MutexLock lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  const Entry& first = entries_.front();
  return Taken{first.message, first.ticket};
}

bool MessageQueue::RemoveTaken(std::uint64_t ticket) {
  MutexLock lock(mutex_);
  if (entries_.empty() || entries_.front().ticket != ticket) return false;
  entries_.pop_front();
  return true;
}

bool MessageQueue::RemoveFirst() {
  MutexLock lock(mutex_);
  if (entries_.empty()) return false;
  entries_.pop_front();
  return true;
}

int MessageQueue::Clear() {
  std::deque<Entry> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(entries_);
  }
  // The elements are destroyed here, outside the lock.
  return static_cast<int>(dropped.size());
}
