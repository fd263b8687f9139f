// The retry schedule of a client's two links.
#include "client/link_retries.h"

#include <algorithm>

namespace {

std::size_t Index(ServerLink link) {
  return static_cast<std::size_t>(link);
}

}  // namespace

void LinkRetries::Configure(const settings::ReconnectSettings& reconnect) {
  MutexLock lock(mutex_);
  reconnect_ = reconnect;
  links_ = {};
}

void LinkRetries::Stop() {
  MutexLock lock(mutex_);
  reconnect_.main = reconnect_.backup = false;
  for (Link& link : links_)
    link.armed = false;
}

bool LinkRetries::Wanted() const {
  MutexLock lock(mutex_);
  return reconnect_.main || reconnect_.backup;
}

void LinkRetries::Arm(ServerLink which) {
  MutexLock lock(mutex_);
  Link& link = links_[Index(which)];
  const bool wanted =
      which == ServerLink::kMain ? reconnect_.main && !link.dropOrdered : reconnect_.backup;
  if (!wanted) return;
  const std::int32_t delay = link.nextDelayMs > 0 ? link.nextDelayMs : reconnect_.firstDelayMs;
  const std::int32_t spread = delay * reconnect_.jitterPercent / 100;
  std::int32_t jittered = delay;
  if (spread > 0) {
    jittered += std::uniform_int_distribution<std::int32_t>(-spread, spread)(jitter_);
  }
  link.armed = true;
  link.at = Clock::now() + std::chrono::milliseconds(jittered);
  link.nextDelayMs = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{delay} * 2, reconnect_.maxDelayMs));
}

void LinkRetries::Disarm(ServerLink which, bool linked) {
  MutexLock lock(mutex_);
  Link& link = links_[Index(which)];
  link.armed = false;
  if (linked) link.nextDelayMs = 0;
}

void LinkRetries::OrderDrop() {
  MutexLock lock(mutex_);
  links_[Index(ServerLink::kMain)].dropOrdered = true;
}

void LinkRetries::OrderRelink() {
  MutexLock lock(mutex_);
  Link& link = links_[Index(ServerLink::kMain)];
  link.dropOrdered = false;
  link.nextDelayMs = 0;
}

bool LinkRetries::TakeDue(ServerLink which, Clock::time_point now) {
  MutexLock lock(mutex_);
  Link& link = links_[Index(which)];
  if (!link.armed || now < link.at) return false;
  link.armed = false;
  return true;
}

bool LinkRetries::Armed(ServerLink which) const {
  MutexLock lock(mutex_);
  return links_[Index(which)].armed;
}

std::int32_t LinkRetries::NextDelayMs(ServerLink which) const {
  MutexLock lock(mutex_);
  return links_[Index(which)].nextDelayMs;
}
