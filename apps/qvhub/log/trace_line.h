// One line of a trace file as the reader hands it on, and the order of the merged view.
// Pure functions: safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/qvhub/log/trace_stamp.h"

struct TraceLine {
  std::size_t file = 0;             // its file's position in kTraceFileNames
  std::string text;                 // the whole line in UTF-8, without its CR LF
  std::optional<TraceStamp> stamp;  // nullopt when the line does not begin with one
  // The merge key: the latest StampOrder of its file up to and including this line (0 before
  // the first stamp). A line never sorts before an earlier line of its own file, even when the
  // clock went back or two writers' lines came in the other order.
  std::int64_t order = 0;
};

// The line of `file` with that text; *latest is the file's merge key so far and is moved on.
TraceLine MakeTraceLine(std::size_t file, std::string text, std::int64_t* latest);

// The order of the merged view: by merge key, ties by file. With each file's lines in their
// order, a stable sort by this is the merge of the files.
bool MergesBefore(const TraceLine& a, const TraceLine& b);
