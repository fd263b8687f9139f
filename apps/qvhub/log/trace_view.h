// What qvhub log prints first: the chosen trace files of a folder, opened, and their merged
// view (all of it, read as the merge goes, or its last N lines, read from the files' ends);
// then the files handed to a follower, each from where the print ended.
// Belongs to the thread that created it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/qvhub/log/trace_file.h"
#include "apps/qvhub/log/trace_follow.h"
#include "apps/qvhub/log/trace_line.h"
#include "apps/qvhub/log/trace_reader.h"

class TraceView {
 public:
  using WarningSink = std::function<void(const std::string&)>;
  // Takes a line to print; false when it cannot, which ends Print.
  using LineSink = std::function<bool(const TraceLine&)>;

  // Opens kTraceFileNames[f] in `dir` for each f of `files`, to show all their lines or, with
  // `last`, the last ones. A file that cannot be read is told to warn.
  TraceView(const std::string& dir, const std::vector<std::size_t>& files,
            std::optional<std::size_t> last, WarningSink warn);
  TraceView(const TraceView&) = delete;
  TraceView& operator=(const TraceView&) = delete;

  // How many of the files exist (readable or not).
  std::size_t found() const { return found_; }
  // True when a file could not be read, wholly or in part (it was told).
  bool failed() const { return failed_; }

  // Hands the lines to sink in the merged order. False when the sink refused one.
  bool Print(const LineSink& sink);
  // Hands every file to the follower, each to go on after the lines printed (a missing one to
  // be read from its start when it appears). The view is empty afterwards.
  void HandTo(TraceFollower* follower);

 private:
  struct Source {
    std::size_t file = 0;
    TraceFile handle;
    bool warned = false;  // its problem was told
    std::optional<TraceLineReader> reader;
  };

  void Fail(Source& source, const std::string& problem);
  // Tells the read errors that ended a reader early.
  void TellReadErrors();

  std::vector<Source> sources_;
  std::optional<std::size_t> last_;
  WarningSink warn_;
  std::size_t found_ = 0;
  bool failed_ = false;
};
