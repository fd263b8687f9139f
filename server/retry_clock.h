// RetryClock: the time that retries go by (the device marks'): now, and a wait until a moment or
// a wake-up. The steady clock in the hub; a test gives its own, which it advances, so that a
// schedule of minutes (250 ms doubling to 30 s, 20 attempts) is run through in no time.
// Called from any thread; an implementation is safe to share between them.
#pragma once

#include <chrono>

#include "platform/sync.h"

class RetryClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~RetryClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until `until` has come or wake (an event) is set, whichever is first; TimePoint::max()
  // waits for wake alone.
  virtual void WaitUntil(HANDLE wake, TimePoint until) = 0;

  // The steady clock (shared; it has no state).
  static RetryClock& Steady();
};
