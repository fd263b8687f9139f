// The merged view of several trace files: their lines one at a time in MergesBefore order,
// each file read as the merge goes, so that memory stays a block per file however long the
// files are.
// Belongs to the thread that uses it.
#pragma once

#include <optional>
#include <vector>

#include "apps/qvhub/log/trace_line.h"
#include "apps/qvhub/log/trace_reader.h"

class TraceMerge {
 public:
  // A file's reader (which must outlive the merge). Its read errors end its lines early; the
  // reader's error() tells them.
  void Add(TraceLineReader* reader);
  // The next line of the merged view; nullopt when every reader is done.
  std::optional<TraceLine> Next();

 private:
  struct Head {
    TraceLineReader* reader;
    std::optional<TraceLine> line;  // the reader's next line, read ahead
  };
  std::vector<Head> heads_;  // in file order, so that a tie goes to the earlier file
};
