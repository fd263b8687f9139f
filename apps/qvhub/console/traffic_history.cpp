// The charts' samples.
#include "apps/qvhub/console/traffic_history.h"

void TrafficHistory::Add(const Sample& sample) {
  MutexLock lock(mutex_);
  samples_.push_back(sample);
  // One more than shown: the oldest rate needs the sample before it.
  while (samples_.size() > kSamples + 1)
    samples_.pop_front();
}

nlohmann::ordered_json TrafficHistory::Json() const {
  MutexLock lock(mutex_);
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const Sample& before = samples_[i - 1];
    const Sample& now = samples_[i];
    const double seconds = static_cast<double>(now.atMs - before.atMs) / 1000.0;
    // A counter never goes back; a restart of the station starts a new history anyway.
    const auto rate = [seconds](std::uint64_t from, std::uint64_t to) {
      return seconds > 0 && to >= from ? static_cast<double>(to - from) / seconds : 0.0;
    };
    samples.push_back({{"t", now.atMs},
                       {"inPerSecond", rate(before.recordsIn, now.recordsIn)},
                       {"outPerSecond", rate(before.recordsOut, now.recordsOut)},
                       {"links", now.links}});
  }
  return {{"samples", std::move(samples)}};
}
