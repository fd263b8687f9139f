// The local time stamp that begins every trace line ("2024-05-01 12:00:00", as the hub's
// LocalTimeStamp writes it): parsed, ordered and shown as RFC 3339.
// Pure functions apart from the C library's time zone: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TraceStamp {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31, within the month
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The stamp at the start of the line: "YYYY-MM-DD HH:MM:SS" with a real date and time, followed
// by the end of the line or a blank. nullopt for anything else.
std::optional<TraceStamp> ParseTraceStamp(std::string_view line);

// The text after the stamp and the blanks that follow it ("" when there is none); the whole
// line when it has no stamp.
std::string_view TextAfterStamp(std::string_view line);

// A number that orders stamps as their wall-clock times do: YYYYMMDDhhmmss.
std::int64_t StampOrder(const TraceStamp& stamp);

// RFC 3339 with milliseconds and the local offset of that time, as the process's time zone
// (TZ) tells it: "2024-05-01T12:00:00.000+02:00". The stamp holds no offset of its own, so a
// time that the zone repeats or skips (a clock changed for summer time) takes one of the two
// offsets, as the C library's mktime settles it.
std::string StampToRfc3339(const TraceStamp& stamp);

// StampToRfc3339 for many stamps: the C library is asked for the offset once per quarter hour
// of wall-clock time (zones change their offsets on quarter hours), and a second repeated is
// rendered once. Belongs to the thread that uses it.
class Rfc3339Renderer {
 public:
  const std::string& Render(const TraceStamp& stamp);

 private:
  std::int64_t quarter_ = -1;  // the quarter hour whose offset is offset_
  long offset_ = 0;
  std::int64_t order_ = -1;  // the stamp that text_ renders
  std::string text_;
};
