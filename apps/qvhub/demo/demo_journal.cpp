#include "apps/qvhub/demo/demo_journal.h"

#include <utility>

void DemoJournal::Append(DemoEvent event) {
  event.when = DemoClock::now();
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::vector<DemoEvent> DemoJournal::WaitNew(std::size_t* next, DemoClock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return interrupted_ || events_.size() > *next; });
  std::vector<DemoEvent> fresh;
  for (std::size_t i = *next; i < events_.size(); ++i)
    fresh.push_back(events_[i]);
  *next = events_.size();
  return fresh;
}

std::size_t DemoJournal::Size() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void DemoJournal::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

bool DemoJournal::Interrupted() {
  std::lock_guard lock(mutex_);
  return interrupted_;
}
