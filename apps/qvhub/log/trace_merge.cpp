#include "apps/qvhub/log/trace_merge.h"

#include <algorithm>

void TraceMerge::Add(TraceLineReader* reader) {
  Head head{reader, reader->Next()};
  const auto at = std::upper_bound(
      heads_.begin(), heads_.end(), reader->file(),
      [](std::size_t file, const Head& other) { return file < other.reader->file(); });
  heads_.insert(at, std::move(head));
}

std::optional<TraceLine> TraceMerge::Next() {
  Head* first = nullptr;
  for (Head& head : heads_) {
    if (head.line && (first == nullptr || MergesBefore(*head.line, *first->line))) first = &head;
  }
  if (first == nullptr) return std::nullopt;
  std::optional<TraceLine> line = std::move(first->line);
  first->line = first->reader->Next();
  return line;
}
