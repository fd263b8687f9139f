// Back-pressure on the message queues: counts the messages queued from each source and tells
// when a connection's reading must pause (its share of the queue is full) and when it may resume.
// Safe to call from any thread (one lock).
#pragma once

#include <map>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"

class BackPressure {
 public:
  // A source may have this many messages waiting before its connection stops being read...
  static constexpr int kHighWater = 64;
  // ...and is read again once no more than this many are left.
  static constexpr int kLowWater = 16;

  // A message from source was queued. True when the connection must pause reading now.
  bool Queued(SOCKET source);
  // A message from source was removed from its queue. True when a paused connection of that
  // source may now resume (ask TakeResumable on the reading thread).
  bool Removed(SOCKET source);
  // Marks connection as paused; its messages are counted under source.
  void Pause(SOCKET connection, SOCKET source);
  bool IsPaused(SOCKET connection);
  // The paused connections whose source has drained; they are no longer paused.
  std::vector<SOCKET> TakeResumable();
  // The connection is closed: forget that it was paused.
  void Forget(SOCKET connection);
  // The queue of source was cleared.
  void ResetSource(SOCKET source);

 private:
  Mutex mutex_;
  std::map<SOCKET, int> queued_ GUARDED_BY(mutex_);     // source -> messages waiting
  std::map<SOCKET, SOCKET> paused_ GUARDED_BY(mutex_);  // connection -> its source
};
