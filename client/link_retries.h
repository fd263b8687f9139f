// LinkRetries: when each of a client station's two server links is tried again after it went
// down by itself. Off unless the settings ask for it; a wait that doubles after each failure up
// to its ceiling, with a random spread so that stations cut off together do not return
// together; never a main link that a server ordered dropped, until its re-link order.
// Safe to call from any thread (it locks itself, and never across a connect).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/settings.h>

// The two server links of a client station.
enum class ServerLink { kMain = 0, kBackup = 1 };

class LinkRetries {
 public:
  using Clock = std::chrono::steady_clock;

  // The settings from now on; starts afresh: nothing due, no drop order remembered.
  void Configure(const settings::ReconnectSettings& reconnect) EXCLUDES(mutex_);
  // No more retries of either link (the host leaves the client role).
  void Stop() EXCLUDES(mutex_);
  // Whether the settings ask for retries of either link.
  bool Wanted() const EXCLUDES(mutex_);

  // The link went down by itself (or an attempt failed): its retry is due after the next wait,
  // when the settings ask for one.
  void Arm(ServerLink link) EXCLUDES(mutex_);
  // Nothing is due for the link: it is up (linked: the next loss starts the waits afresh) or was
  // released on purpose.
  void Disarm(ServerLink link, bool linked) EXCLUDES(mutex_);
  // The server ordered the main link dropped / linked again.
  void OrderDrop() EXCLUDES(mutex_);
  void OrderRelink() EXCLUDES(mutex_);
  // True (and no longer due) when the link's retry is due at now.
  bool TakeDue(ServerLink link, Clock::time_point now) EXCLUDES(mutex_);

  // For tests and views: whether a retry is due later, and the wait after the next failure (0:
  // the settings' first wait).
  bool Armed(ServerLink link) const EXCLUDES(mutex_);
  std::int32_t NextDelayMs(ServerLink link) const EXCLUDES(mutex_);

 private:
  struct Link {
    bool armed = false;
    Clock::time_point at;
    std::int32_t nextDelayMs = 0;
    bool dropOrdered = false;  // main link only
  };

  mutable Mutex mutex_;
  std::array<Link, 2> links_ GUARDED_BY(mutex_);
  settings::ReconnectSettings reconnect_ GUARDED_BY(mutex_);
  std::minstd_rand jitter_ GUARDED_BY(mutex_){std::random_device{}()};  // seeded apart per process
};
