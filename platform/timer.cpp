// The timer thread: waits for the earliest deadline and posts WM_TIMER to its window.
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/platform/window.h>
#include "platform/message_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  Clock::time_point due;
  std::chrono::milliseconds period{1};
  std::uint32_t generation = 0;  // changes with every SetTimer; a posted WM_TIMER carries it
};

using TimerKey = std::pair<HWND, std::uintptr_t>;

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* const service = [] {
      auto* created = new TimerService;  // never destroyed: timers may be killed during exit
      std::atexit([] { Get().Stop(); });
      return created;
    }();
    return *service;
  }

  void Set(HWND hwnd, std::uintptr_t id, UINT elapseMs) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    Timer& timer = timers_[{hwnd, id}];
    timer.period = std::chrono::milliseconds(elapseMs == 0 ? 1 : elapseMs);
    timer.due = Clock::now() + timer.period;
    timer.generation = ++generations_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
  }

  bool Kill(HWND hwnd, std::uintptr_t id) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return timers_.erase({hwnd, id}) != 0;
  }

  // Delivery check, on the window's thread: the timer is still set as it was when posted.
  static bool StillSet(std::uint64_t tag) {
    TimerService& service = Get();
    MutexLock lock(service.mutex_);
    const auto found = service.posted_.find(tag);
    if (found == service.posted_.end()) return false;
    const auto [key, generation] = found->second;
    service.posted_.erase(found);
    const auto timer = service.timers_.find(key);
    return timer != service.timers_.end() && timer->second.generation == generation;
  }

 private:
  void Run() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::hours(1);
      for (auto it = timers_.begin(); it != timers_.end();) {
        Timer& timer = it->second;
        if (timer.due <= now) {
          const std::uint64_t tag = ++postings_;
          posted_[tag] = {it->first, timer.generation};
          const HWND hwnd = it->first.first;
          const std::uintptr_t id = it->first.second;
          lock.unlock();
          const BOOL posted = platform_internal::PostCheckedMessage(hwnd, WM_TIMER, id, 0,
                                                                    &TimerService::StillSet, tag);
          lock.lock();
          if (!posted) posted_.erase(tag);
          // The map may have changed while unlocked: look the timer up again.
          it = timers_.find({hwnd, id});
          if (it == timers_.end()) {
            it = timers_.begin();
            continue;
          }
          if (!posted) {
            it = timers_.erase(it);  // its window is gone
            continue;
          }
          it->second.due = now + it->second.period;
        }
        if (it->second.due < next) next = it->second.due;
        ++it;
      }
      wake_.wait_until(lock, next);
    }
  }

  void Stop() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  Mutex mutex_;
  std::condition_variable_any wake_;
  std::map<TimerKey, Timer> timers_ GUARDED_BY(mutex_);
  // WM_TIMER messages posted and not yet delivered or dropped: their timer and its generation.
  std::map<std::uint64_t, std::pair<TimerKey, std::uint32_t>> posted_ GUARDED_BY(mutex_);
  std::uint32_t generations_ GUARDED_BY(mutex_) = 0;
  std::uint64_t postings_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started by the first SetTimer, under mutex_
};

}  // namespace

std::uintptr_t qv::SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs) {
  if (id == 0 || !qv::IsWindow(hwnd)) return 0;
  TimerService::Get().Set(hwnd, id, elapseMs);
  return id;
}

BOOL qv::KillTimer(HWND hwnd, std::uintptr_t id) {
  return TimerService::Get().Kill(hwnd, id) ? TRUE : FALSE;
}
