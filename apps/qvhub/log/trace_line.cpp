#include "apps/qvhub/log/trace_line.h"

#include <algorithm>

TraceLine MakeTraceLine(std::size_t file, std::string text, std::int64_t* latest) {
  TraceLine line;
  line.file = file;
  line.stamp = ParseTraceStamp(text);
  if (line.stamp) *latest = std::max(*latest, StampOrder(*line.stamp));
  line.order = *latest;
  line.text = std::move(text);
  return line;
}

bool MergesBefore(const TraceLine& a, const TraceLine& b) {
  return a.order != b.order ? a.order < b.order : a.file < b.file;
}
