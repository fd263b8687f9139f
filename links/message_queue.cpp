#include "links/message_queue.h"

#include <utility>

MessageQueue::MessageQueue() : notEmpty_(qv::CreateEvent(TRUE, FALSE)) {}

MessageQueue::~MessageQueue() {
  qv::CloseHandle(notEmpty_);
}

int MessageQueue::Append(tagTaskMessageInfo message, std::shared_ptr<Connection> source) {
  MutexLock lock(mutex_);
  entries_.push_back(Entry{next_ticket_++, std::move(message), std::move(source)});
  // Only the first element wakes the worker; the event stays set until the queue is empty.
  if (entries_.size() == 1) qv::SetEvent(notEmpty_);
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
  return Taken{first.message, first.source, first.ticket};
}

MessageQueue::Removal MessageQueue::RemoveTaken(std::uint64_t ticket) {
  MutexLock lock(mutex_);
  // If ticket 5 was taken and a Clear and an Append followed, ticket 6 is now in front and stays
  // queued.
  if (entries_.empty() || entries_.front().ticket != ticket) return {};
  // Moved out before pop_front destroys the entry, so the caller can still settle the source's
  // account.
  Removal removal{true, std::move(entries_.front().source)};
  entries_.pop_front();
  if (entries_.empty()) qv::ResetEvent(notEmpty_);
  return removal;
}

int MessageQueue::Clear() {
  Entries dropped{BlockAllocator<Entry>(&pool_)};
  {
    MutexLock lock(mutex_);
    dropped.swap(entries_);
    qv::ResetEvent(notEmpty_);
  }
  // Settled and destroyed here, outside the lock.
  for (Entry& entry : dropped) {
    if (entry.source) entry.source->account().Removed();
  }
  return static_cast<int>(dropped.size());
}
