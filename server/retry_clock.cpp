// The steady clock of the retries.
#include "server/retry_clock.h"

#include <algorithm>
#include <cstdint>

namespace {

class SteadyRetryClock final : public RetryClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(HANDLE wake, TimePoint until) override {
    DWORD waitMs = INFINITE;
    if (until != TimePoint::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now()).count();
      waitMs = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, INFINITE - 1));
    }
    qv::WaitForSingleObject(wake, waitMs);
  }
};

}  // namespace

RetryClock& RetryClock::Steady() {
  static SteadyRetryClock clock;
  return clock;
}
