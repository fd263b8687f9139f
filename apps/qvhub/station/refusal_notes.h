// The lines on standard error that tell of refused stations: at most one per source address and
// minute (the refused events on standard output tell of each), so that a host that hammers the
// port cannot flood the journal. The sources remembered are bounded; past the bound, one line a
// minute stands for every other source.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <qvelsocketctrl/hub_refusal.h>

class RefusalNotes {
 public:
  // The line to write for the refusal at nowMs, or "" when its source had one this minute.
  std::string LineFor(const HubRefusal& refusal, std::int64_t nowMs);

 private:
  static constexpr std::int64_t kMinuteMs = 60000;
  static constexpr std::size_t kMaxSources = 4096;

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::int64_t> lastLineMs_;  // by source address
  std::int64_t othersLineMs_ = -kMinuteMs;  // the line for sources past the bound
  std::uint64_t othersSuppressed_ = 0;      // refusals of those sources since that line
};
