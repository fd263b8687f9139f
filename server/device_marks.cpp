// The device database marks of the server role, retried while the database is busy or away.
#include "server/device_marks.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <qvelsocketctrl/identity_text.h>

namespace {

// A failure that may pass: another writer, a server that is away, an error of the moment.
bool MayPass(const DbStatus& status) {
  return status.error == DbError::kBusy || status.error == DbError::kUnreachable ||
         status.error == DbError::kFailed;
}

// Doubles from 250 ms: attempt 1 gives 250, attempt 4 gives 2000, and attempt 8 would give 32000
// but is held at 30000. attempts must be at least 1, or the shift count is negative.
std::chrono::milliseconds PauseAfter(int attempts) {
  const int doublings = std::min(attempts - 1, 16);
  return std::chrono::milliseconds(std::min<long long>(
      static_cast<long long>(DeviceMarks::kFirstPauseMs) << doublings, DeviceMarks::kMaxPauseMs));
}

}  // namespace

DeviceMarks::DeviceMarks(CQVELCDBControl* db, Report report, RetryClock& clock)
    : db_(db), report_(std::move(report)), clock_(clock), wake_(qv::CreateEvent(FALSE, FALSE)) {}

DeviceMarks::~DeviceMarks() {
  // The retry thread waits on wake_, so it must end before the handle is closed; after an earlier
  // Stop this call returns at once.
  Stop();
  qv::CloseHandle(wake_);
}

// The database write runs without mutex_, so two calls for one device can overlap. Say the first
// has ticket 1 and flag 1, the second ticket 2 and flag 0, and both writes succeed: the first call
// then finds ticket 2 in the entry and writes 0 as well, whichever landed last.
void DeviceMarks::Mark(const tagSocketLinkInfo& link, int flag) {
  const std::string key = GuidToString(link.guidDevice);
  std::uint64_t ticket = 0;
  {
    MutexLock lock(mutex_);
    Device& device = devices_[key];
    device.link = link;
    device.flag = flag;
    device.ticket = ticket = ++tickets_;
    // A mark waiting for its retry takes this flag: the retry writes the latest.
    if (device.queued) return;
    // Counts this call as a user of the entry, so that another writer finishing first leaves it,
    // with its ticket, in the map.
    ++device.writers;
  }
  for (;;) {
    const DbStatus status = db_->SetDeviceEnabled(link.guidDevice, flag);
    bool failing = false;
    tagSocketLinkInfo reported;
    {
      MutexLock lock(mutex_);
      Device& device = devices_[key];
      if (!status.ok() && MayPass(status)) {
        --device.writers;
        if (device.queued) return;  // another writer queued it first
        failing = Queue(device);
        if (!failing && device.writers == 0) Forget(key);  // stopping: given up
        reported = device.link;
        flag = device.flag;
      } else if (device.ticket != ticket && !device.queued) {
        // A later mark came while this one was written, and its write may have landed first:
        // the latest flag is written again.
        ticket = device.ticket;
        flag = device.flag;
        continue;
      } else {
        --device.writers;
        if (!device.queued && device.writers == 0) Forget(key);
        return;
      }
    }
    if (failing) report_(reported, flag, Outcome::kFailing, 1, status.message);
    return;
  }
}

bool DeviceMarks::Queue(Device& device) {
  if (stopping_) return false;
  device.queued = true;
  device.attempts = 1;
  device.due = clock_.Now() + PauseAfter(1);
  if (thread_ == nullptr) {
    thread_ = qv::CreateThread(&DeviceMarks::RetryMain, this, 0);
  } else {
    qv::SetEvent(wake_);
  }
  return true;
}

void DeviceMarks::Forget(const std::string& key) {
  devices_.erase(key);
}

DWORD DeviceMarks::RetryMain(void* self) {
  static_cast<DeviceMarks*>(self)->RunRetries();
  return 0;
}

void DeviceMarks::RunRetries() {
  for (;;) {
    std::string key;
    tagSocketLinkInfo link;
    int flag = 0;
    std::uint64_t ticket = 0;
    RetryClock::TimePoint next = RetryClock::TimePoint::max();
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      const RetryClock::TimePoint now = clock_.Now();
      for (auto& [name, device] : devices_) {
        if (!device.queued || device.retrying) continue;
        if (device.due <= now) {
          key = name;
          break;
        }
        next = std::min(next, device.due);
      }
      if (!key.empty()) {
        Device& device = devices_[key];
        device.retrying = true;
        link = device.link;
        flag = device.flag;
        ticket = device.ticket;
      }
    }
    if (key.empty()) {
      clock_.WaitUntil(wake_, next);
      continue;
    }
    const DbStatus status = db_->SetDeviceEnabled(link.guidDevice, flag);
    std::optional<Outcome> outcome;
    int attempts = 0;
    std::string reason;
    {
      MutexLock lock(mutex_);
      Device& device = devices_[key];
      device.retrying = false;
      attempts = ++device.attempts;
      if (status.ok() && device.ticket != ticket) {
        device.due = clock_.Now();  // a later flag came: written next
        continue;
      }
      link = device.link;
      flag = device.flag;
      if (status.ok()) {
        outcome = Outcome::kWritten;
      } else if (!MayPass(status) || attempts >= kMaxAttempts) {
        outcome = Outcome::kGivenUp;
        reason = status.message;
      } else {
        device.due = clock_.Now() + PauseAfter(attempts);
      }
      if (outcome) {
        device.queued = false;
        if (device.writers == 0) Forget(key);
      }
    }
    if (outcome) report_(link, flag, *outcome, attempts, reason);
  }
}

void DeviceMarks::Stop() {
  HANDLE thread = nullptr;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    thread = thread_;
    // Taken out under the lock, so only one call waits for the thread and closes its handle. The
    // wait comes after the lock is released, because RunRetries needs mutex_ to see stopping_.
    thread_ = nullptr;
  }
  if (thread == nullptr) return;
  qv::SetEvent(wake_);
  qv::WaitHandlingSentMessages(thread, INFINITE);
  qv::CloseHandle(thread);
}
