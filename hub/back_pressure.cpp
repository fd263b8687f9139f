// Back-pressure bookkeeping for the message queues.
#include "hub/back_pressure.h"

// Keeps a count of waiting messages per source and a map from each paused connection to the source
// it is counted under. Queued and Pause hold reading back; Removed tells when to ask
// TakeResumable, which does the unpausing. Counting starts from 0 for a new source, so the 64th
// waiting message is the first to return true.
bool BackPressure::Queued(SOCKET source) {
  MutexLock lock(mutex_);
  return ++queued_[source] >= kHighWater;
}

bool BackPressure::Removed(SOCKET source) {
  MutexLock lock(mutex_);
  auto it = queued_.find(source);
  if (it == queued_.end()) return false;
  const int left = --it->second;
  if (left <= 0) queued_.erase(it);
  // With 17 left reading stays paused; at 16 or fewer the paused map decides.
  if (left > kLowWater) return false;
  for (auto& [connection, from] : paused_) {
    if (from == source) return true;
  }
  return false;
}

void BackPressure::Pause(SOCKET connection, SOCKET source) {
  MutexLock lock(mutex_);
  paused_[connection] = source;
}

bool BackPressure::IsPaused(SOCKET connection) {
  MutexLock lock(mutex_);
  return paused_.count(connection) != 0;
}

std::vector<SOCKET> BackPressure::TakeResumable() {
  MutexLock lock(mutex_);
  std::vector<SOCKET> resumable;
  for (auto it = paused_.begin(); it != paused_.end();) {
    auto count = queued_.find(it->second);
    // A source without a count has drained: Removed erases it at zero and ResetSource erases it
    // outright.
    if (count == queued_.end() || count->second <= kLowWater) {
      resumable.push_back(it->first);
      it = paused_.erase(it);
    } else {
      ++it;
    }
  }
  return resumable;
}

void BackPressure::Forget(SOCKET connection) {
  MutexLock lock(mutex_);
  paused_.erase(connection);
}

void BackPressure::ResetSource(SOCKET source) {
  MutexLock lock(mutex_);
  queued_.erase(source);
}
