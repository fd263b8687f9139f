// Back-pressure on a message queue: counts the messages of one source (a station's connection,
// or both server links of a client) that wait in the queue, against a high- and a low-water
// mark. The reader of the source pauses at the high mark and reads again at the low mark.
// Safe to call from any thread (atomic).
#pragma once

#include <atomic>

class QueueAccount {
 public:
  // A source may have this many messages waiting before its connections stop being read...
  static constexpr int kHighWater = 64;
  // ...and is read again once no more than this many are left.
  static constexpr int kLowWater = 16;

  // A message of the source was queued. True when it reached the high mark: pause reading.
  bool Queued() { return waiting_.fetch_add(1) + 1 >= kHighWater; }
  // A message of the source left the queue. True when that brought it down to the low mark:
  // a paused reader may resume.
  bool Removed() { return waiting_.fetch_sub(1) - 1 == kLowWater; }
  int Waiting() const { return waiting_.load(); }
  // How many more messages may be queued before the high mark (0 when at or past it).
  int Room() const {
    const int room = kHighWater - waiting_.load();
    return room > 0 ? room : 0;
  }
  bool AtLowWater() const { return waiting_.load() <= kLowWater; }

 private:
  std::atomic<int> waiting_{0};
};
