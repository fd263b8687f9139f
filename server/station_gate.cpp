// The gate's tallies, limits and refusal reports.
#include "server/station_gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

namespace {

std::uint32_t Key(const sockaddr_in& peer) {
  return ntohl(peer.sin_addr.s_addr);
}

}  // namespace

void StationGate::Configure(GatePolicy policy) {
  MutexLock lock(mutex_);
  admitsAnyone_.store(policy.admission.Mode() == settings::AdmissionMode::kOpen,
                      std::memory_order_relaxed);
  policy_ = std::move(policy);
}

GatePolicy StationGate::Policy() const {
  MutexLock lock(mutex_);
  return policy_;
}

settings::AdmissionSettings StationGate::Admission() const {
  MutexLock lock(mutex_);
  return policy_.admission;
}

void StationGate::SetListener(Listener listener) {
  MutexLock lock(listenerMutex_);
  listener_ = std::move(listener);
}

std::optional<HubRefusalReason> StationGate::OnAccept(const sockaddr_in& peer, std::int64_t nowMs) {
  MutexLock lock(mutex_);
  const std::uint32_t key = Key(peer);
  const settings::LimitSettings& limits = policy_.limits;
  if (limits.linksPerSource > 0) {
    const auto found = open_.find(key);
    if (found != open_.end() && found->second >= limits.linksPerSource) {
      return HubRefusalReason::kTooManyLinks;
    }
  }
  if (limits.newLinksPerSecond > 0) {
    if (recent_.size() >= kMaxRecentSources) {
      std::erase_if(recent_, [nowMs](const auto& entry) {
        return nowMs - entry.second.secondStartMs >= 1000;
      });
    }
    const auto found = recent_.find(key);
    if (found != recent_.end() || recent_.size() < kMaxRecentSources) {
      RecentLinks& recent = recent_[key];
      if (nowMs - recent.secondStartMs >= 1000) recent = RecentLinks{nowMs, 0};
      if (recent.count >= limits.newLinksPerSecond) return HubRefusalReason::kTooManyNewLinks;
      ++recent.count;
    }
  }
  ++open_[key];
  return std::nullopt;
}

void StationGate::OnLinkGone(const sockaddr_in& peer) {
  MutexLock lock(mutex_);
  const auto found = open_.find(Key(peer));
  if (found == open_.end()) return;
  if (--found->second <= 0) open_.erase(found);
}

void StationGate::Forget() {
  MutexLock lock(mutex_);
  open_.clear();
  recent_.clear();
  deadlines_.clear();
}

void StationGate::WatchRegistration(const std::shared_ptr<Connection>& connection,
                                    std::int64_t nowMs) {
  MutexLock lock(mutex_);
  const std::int32_t seconds = policy_.limits.unregisteredSeconds;
  if (seconds <= 0) return;
  // In deadline order, though the role may have started again with another time-out.
  const std::int64_t atMs = nowMs + seconds * 1000LL;
  const auto later = std::upper_bound(
      deadlines_.begin(), deadlines_.end(), atMs,
      [](std::int64_t at, const Deadline& deadline) { return at < deadline.atMs; });
  deadlines_.insert(later, Deadline{atMs, connection});
}

std::vector<std::shared_ptr<Connection>> StationGate::TakeExpired(std::int64_t nowMs) {
  std::vector<std::shared_ptr<Connection>> expired;
  MutexLock lock(mutex_);
  while (!deadlines_.empty() && deadlines_.front().atMs <= nowMs) {
    if (auto connection = deadlines_.front().connection.lock()) {
      expired.push_back(std::move(connection));
    }
    deadlines_.pop_front();
  }
  return expired;
}

bool StationGate::WatchesRegistrations() const {
  MutexLock lock(mutex_);
  return policy_.limits.unregisteredSeconds > 0;
}

void StationGate::Report(const HubRefusal& refusal) {
  const auto index = static_cast<std::size_t>(refusal.reason);
  if (index < counts_.size()) counts_[index].fetch_add(1, std::memory_order_relaxed);
  Listener listener;
  {
    MutexLock lock(listenerMutex_);
    listener = listener_;
  }
  if (listener) listener(refusal);
}

std::array<std::uint64_t, kHubRefusalReasons> StationGate::Counts() const {
  std::array<std::uint64_t, kHubRefusalReasons> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = counts_[i].load(std::memory_order_relaxed);
  return counts;
}

GatePolicy StoredGatePolicy() {
  GatePolicy policy;
  policy.admission = settings::ReadAdmissionSettings(nullptr);
  policy.limits = settings::ReadLimitSettings(nullptr);
  for (const settings::ModuleStation& module : settings::ModuleStations()) {
    const std::string text = settings::ReadModuleSources(module.name, nullptr);
    policy.moduleSources.push_back(
        net::ParseAddressBlocks(text, nullptr).value_or(std::vector<net::AddressBlock>{}));
  }
  return policy;
}
