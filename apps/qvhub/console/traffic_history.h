// TrafficHistory: what the console's charts show: the station's records in and out per second
// and its links, sampled once a second over the last 15 minutes (a fixed ring).
// Add on the station's window thread; Json from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>

class TrafficHistory {
 public:
  static constexpr std::size_t kSamples = 900;  // 15 minutes at one a second

  struct Sample {
    std::int64_t atMs = 0;  // Unix time in ms
    std::uint64_t recordsIn = 0;
    std::uint64_t recordsOut = 0;
    std::uint64_t links = 0;
  };

  void Add(const Sample& sample) EXCLUDES(mutex_);
  // {"samples":[{"t":MS,"inPerSecond":X,"outPerSecond":Y,"links":N},...]} oldest first; the
  // rates between each sample and the one before it.
  nlohmann::ordered_json Json() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::deque<Sample> samples_ GUARDED_BY(mutex_);
};
