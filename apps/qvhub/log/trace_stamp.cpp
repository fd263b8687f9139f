#include "apps/qvhub/log/trace_stamp.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>

namespace {

constexpr std::size_t kStampLength = 19;  // "YYYY-MM-DD HH:MM:SS"

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The digits of text[at, at + count) as a number; -1 when one of them is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<TraceStamp> ParseTraceStamp(std::string_view line) {
  if (line.size() < kStampLength) return std::nullopt;
  if (line.size() > kStampLength && line[kStampLength] != ' ' && line[kStampLength] != '\t') {
    return std::nullopt;
  }
  if (line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' || line[16] != ':') {
    return std::nullopt;
  }
  TraceStamp stamp;
  stamp.year = Digits(line, 0, 4);
  stamp.month = Digits(line, 5, 2);
  stamp.day = Digits(line, 8, 2);
  stamp.hour = Digits(line, 11, 2);
  stamp.minute = Digits(line, 14, 2);
  stamp.second = Digits(line, 17, 2);
  if (stamp.year < 1 || stamp.month < 1 || stamp.month > 12 || stamp.day < 1 ||
      stamp.day > DaysInMonth(stamp.year, stamp.month) || stamp.hour < 0 || stamp.hour > 23 ||
      stamp.minute < 0 || stamp.minute > 59 || stamp.second < 0 || stamp.second > 59) {
    return std::nullopt;
  }
  return stamp;
}

std::string_view TextAfterStamp(std::string_view line) {
  if (!ParseTraceStamp(line)) return line;
  std::size_t begin = kStampLength;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t'))
    ++begin;
  return line.substr(begin);
}

std::int64_t StampOrder(const TraceStamp& stamp) {
  return ((((std::int64_t{stamp.year} * 100 + stamp.month) * 100 + stamp.day) * 100 + stamp.hour) *
              100 +
          stamp.minute) *
             100 +
         stamp.second;
}

namespace {

// Seconds east of UTC at that wall-clock time.
long LocalOffset(const TraceStamp& stamp) {
  struct tm local {};
  local.tm_year = stamp.year - 1900;
  local.tm_mon = stamp.month - 1;
  local.tm_mday = stamp.day;
  local.tm_hour = stamp.hour;
  local.tm_min = stamp.minute;
  local.tm_sec = stamp.second;
  local.tm_isdst = -1;
  // mktime fills tm_gmtoff for the time it settles on.
  return ::mktime(&local) == static_cast<time_t>(-1) ? 0 : local.tm_gmtoff;
}

std::string Format(const TraceStamp& stamp, long offset) {
  const char sign = offset < 0 ? '-' : '+';
  const long minutes = std::labs(offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000{}{:02}:{:02}", stamp.year,
                     stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, sign,
                     minutes / 60, minutes % 60);
}

}  // namespace

std::string StampToRfc3339(const TraceStamp& stamp) {
  return Format(stamp, LocalOffset(stamp));
}

const std::string& Rfc3339Renderer::Render(const TraceStamp& stamp) {
  const std::int64_t order = StampOrder(stamp);
  if (order == order_) return text_;
  const std::int64_t quarter = order / 10000 * 4 + stamp.minute / 15;
  if (quarter != quarter_) {
    offset_ = LocalOffset(stamp);
    quarter_ = quarter;
  }
  order_ = order;
  text_ = Format(stamp, offset_);
  return text_;
}
