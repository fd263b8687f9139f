// The events' time stamps.
#include "apps/qvhub/common/event_time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339Ms(std::int64_t msSinceEpoch) {
  // Floor division, so that a time before the epoch keeps its milliseconds positive.
  std::int64_t seconds = msSinceEpoch / 1000;
  std::int64_t millis = msSinceEpoch % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto whole = static_cast<time_t>(seconds);
  tm local{};
  if (::localtime_r(&whole, &local) == nullptr) return "1970-01-01T00:00:00.000+00:00";
  const char sign = local.tm_gmtoff < 0 ? '-' : '+';
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, sign, minutes / 60, minutes % 60);
}

std::string Rfc3339Now() {
  return Rfc3339Ms(NowMs());
}
