// StationGate: who may speak on a server. It holds the admission policy and the limits per source
// address the role was started with, keeps the tallies per source that the limits need (links
// open now, links opened this second, the deadlines of links not yet registered), and reports
// every refusal: counted by reason and handed to the host's listener.
//
// Threads: Configure when the role starts (the host's thread); OnAccept, TakeExpired on the
// window thread; OnLinkGone, Report and the views from any thread. Locks itself; the listener is
// called without its lock held.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <qvelsocketctrl/admission_settings.h>
#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "links/connection.h"
#include "platform/address_block.h"

// What a server lets speak, as read when its role starts.
struct GatePolicy {
  settings::AdmissionSettings admission;
  settings::LimitSettings limits;
  // The sources of each module station (settings::ModuleStations() order).
  std::vector<std::vector<net::AddressBlock>> moduleSources;
};

class StationGate {
 public:
  using Listener = std::function<void(const HubRefusal&)>;

  StationGate() = default;
  StationGate(const StationGate&) = delete;
  StationGate& operator=(const StationGate&) = delete;

  void Configure(GatePolicy policy) EXCLUDES(mutex_);
  GatePolicy Policy() const EXCLUDES(mutex_);
  settings::AdmissionSettings Admission() const EXCLUDES(mutex_);
  // Admission is open (any host may register as any station): asked for every record, so
  // without the lock.
  bool AdmitsAnyone() const { return admitsAnyone_.load(std::memory_order_relaxed); }
  void SetListener(Listener listener) EXCLUDES(listenerMutex_);

  // ---- the limits (window thread) ----
  // Times are SteadyClockMs (links/connection.h). A new link from peer at nowMs: nullopt when it
  // may stay (it is then tallied until OnLinkGone), or the limit it reached (not tallied; the
  // caller closes it and reports).
  std::optional<HubRefusalReason> OnAccept(const sockaddr_in& peer, std::int64_t nowMs)
      EXCLUDES(mutex_);
  // A link that OnAccept let stay has ended. Any thread.
  void OnLinkGone(const sockaddr_in& peer) EXCLUDES(mutex_);
  // Every link has ended (the role's release). Any thread.
  void Forget() EXCLUDES(mutex_);
  // Watches a link let stay for registration within the limit (none when it is off).
  void WatchRegistration(const std::shared_ptr<Connection>& connection, std::int64_t nowMs)
      EXCLUDES(mutex_);
  // The links watched whose time to register ran out by nowMs (registered or gone ones too:
  // the caller checks).
  std::vector<std::shared_ptr<Connection>> TakeExpired(std::int64_t nowMs) EXCLUDES(mutex_);
  // Whether links are watched for their registration (the role's timer runs).
  bool WatchesRegistrations() const EXCLUDES(mutex_);

  // ---- refusals (any thread) ----
  void Report(const HubRefusal& refusal) EXCLUDES(listenerMutex_);
  std::array<std::uint64_t, kHubRefusalReasons> Counts() const;

 private:
  struct RecentLinks {
    std::int64_t secondStartMs = 0;
    std::int32_t count = 0;
  };
  struct Deadline {
    std::int64_t atMs;
    std::weak_ptr<Connection> connection;
  };
  // The most sources whose links of this second are remembered; the oldest seconds go first.
  static constexpr std::size_t kMaxRecentSources = 65536;

  mutable Mutex mutex_;
  std::atomic<bool> admitsAnyone_{true};  // the policy's, set with it
  GatePolicy policy_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, std::int32_t> open_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, RecentLinks> recent_ GUARDED_BY(mutex_);
  std::deque<Deadline> deadlines_ GUARDED_BY(mutex_);  // in deadline order (one time-out)

  mutable Mutex listenerMutex_;
  Listener listener_ GUARDED_BY(listenerMutex_);
  std::array<std::atomic<std::uint64_t>, kHubRefusalReasons> counts_{};
};

// The policy as the settings store it now (a value it cannot use reads as its default).
GatePolicy StoredGatePolicy();
