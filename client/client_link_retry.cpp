// The upkeep of the client role's links: the keep-alive they get, the server's drop and re-link
// orders on the main link, and the retries of links that went down (off unless the settings ask
// for them), with a back-off that doubles up to its ceiling and a random spread.
#include <algorithm>

#include "client/client_links.h"

namespace {

std::size_t Index(ServerLink link) {
  return static_cast<std::size_t>(link);
}

}  // namespace

void ClientLinks::SetUpkeep(const net::KeepAlive& keepAlive,
                            const settings::ReconnectSettings& reconnect) {
  MutexLock lock(mutex_);
  keepAlive_ = keepAlive;
  reconnect_ = reconnect;
  for (Slot& slot : slots_) {
    slot.retry.armed = false;
    slot.retry.nextDelayMs = 0;
    slot.dropOrdered = false;
  }
}

void ClientLinks::StopRetries() {
  MutexLock lock(mutex_);
  reconnect_.main = reconnect_.backup = false;
  for (Slot& slot : slots_)
    slot.retry.armed = false;
}

bool ClientLinks::RetriesWanted() const {
  MutexLock lock(mutex_);
  return reconnect_.main || reconnect_.backup;
}

void ClientLinks::ArmRetry(ServerLink link) {
  Slot& slot = slots_[Index(link)];
  const bool wanted =
      link == ServerLink::kMain ? reconnect_.main && !slot.dropOrdered : reconnect_.backup;
  if (!wanted || context_.Stopping()) return;
  const std::int32_t delay =
      slot.retry.nextDelayMs > 0 ? slot.retry.nextDelayMs : reconnect_.firstDelayMs;
  const std::int32_t spread = delay * reconnect_.jitterPercent / 100;
  std::int32_t jittered = delay;
  if (spread > 0) {
    jittered += std::uniform_int_distribution<std::int32_t>(-spread, spread)(jitter_);
  }
  slot.retry.armed = true;
  slot.retry.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(jittered);
  slot.retry.nextDelayMs = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{delay} * 2, reconnect_.maxDelayMs));
}

void ClientLinks::RetryDueLinks() {
  // A retry connect is bounded more tightly than the described one: it runs on the worker, whose
  // messages wait meanwhile.
  constexpr int kRetryConnectMs = 3000;
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    {
      MutexLock lock(mutex_);
      Slot& slot = slots_[Index(link)];
      if (!slot.retry.armed) continue;
      if (slot.connection) {
        slot.retry.armed = false;  // linked meanwhile (a re-link order)
        continue;
      }
      if (std::chrono::steady_clock::now() < slot.retry.at) continue;
      slot.retry.armed = false;
    }
    if (context_.Stopping()) return;
    Connect(link, kRetryConnectMs);
  }
}

void ClientLinks::DropMainByOrder() {
  {
    MutexLock lock(mutex_);
    slots_[Index(ServerLink::kMain)].dropOrdered = true;
  }
  ReleaseLink(ServerLink::kMain);
}

void ClientLinks::RelinkMainByOrder() {
  {
    MutexLock lock(mutex_);
    Slot& slot = slots_[Index(ServerLink::kMain)];
    slot.dropOrdered = false;
    slot.retry.nextDelayMs = 0;
  }
  // Blocks this worker while it connects; a failure arms the retry when the settings ask for
  // one, else the next order tries again.
  if (!LinkUp(ServerLink::kMain)) Connect(ServerLink::kMain);
}
