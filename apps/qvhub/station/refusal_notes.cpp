// One line per source and minute.
#include "apps/qvhub/station/refusal_notes.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <qvelsocketctrl/platform/guid.h>
#include "apps/qvhub/station/admission_report.h"

std::string RefusalNotes::LineFor(const HubRefusal& refusal, std::int64_t nowMs) {
  const std::uint32_t source = ntohl(refusal.source.sin_addr.s_addr);
  std::lock_guard lock(mutex_);
  if (lastLineMs_.size() >= kMaxSources) {
    std::erase_if(lastLineMs_,
                  [nowMs](const auto& entry) { return nowMs - entry.second >= kMinuteMs; });
  }
  const auto found = lastLineMs_.find(source);
  if (found != lastLineMs_.end()) {
    if (nowMs - found->second < kMinuteMs) return {};
    found->second = nowMs;
  } else if (lastLineMs_.size() < kMaxSources) {
    lastLineMs_.emplace(source, nowMs);
  } else {
    if (nowMs - othersLineMs_ < kMinuteMs) {
      ++othersSuppressed_;
      return {};
    }
    othersLineMs_ = nowMs;
    const std::uint64_t suppressed = othersSuppressed_;
    othersSuppressed_ = 0;
    return fmt::format(
        "qvhub: refused stations from many sources (the last from {}: {}; {} more not told "
        "here)",
        SourceText(refusal.source), HubRefusalReasonName(refusal.reason), suppressed);
  }
  std::string line = fmt::format("qvhub: refused a station from {}", SourceText(refusal.source));
  if (refusal.claimed) line += " as " + qv::GuidToText(refusal.identity);
  line += fmt::format(": {}", HubRefusalReasonName(refusal.reason));
  if (!refusal.detail.empty()) line += " (" + refusal.detail + ")";
  return line + " (at most one line per source and minute; see the refused events)";
}
