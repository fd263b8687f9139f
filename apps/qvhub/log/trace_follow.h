// Follows trace files by name as they grow, as `tail -F` does: lines are handed on once their
// CR LF has arrived; a file that appears later is read from its start; when another file takes
// the name (the old one moved away or removed, a new one created), the old one is read to its
// end and the new one from its start; a file cut short is read again from its start.
// Waits on inotify for the folder's changes, with a poll every second as a safety net, or every
// 200 ms where inotify cannot watch the folder (it is missing, or inotify is unavailable).
// Belongs to the thread that created it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/qvhub/log/trace_file.h"
#include "apps/qvhub/log/trace_line.h"
#include "apps/qvhub/log/utf16_lines.h"

class TraceFollower {
 public:
  // Takes the lines of one look, merged; false when it cannot (the output is gone), which ends
  // Run.
  using LineSink = std::function<bool(const std::vector<TraceLine>&)>;
  // Takes a one-line problem (a file that cannot be read, a file cut short).
  using WarningSink = std::function<void(const std::string&)>;

  // Follows kTraceFileNames[file] in the folder `dir`.
  TraceFollower(std::string dir, WarningSink warn);
  ~TraceFollower();
  TraceFollower(const TraceFollower&) = delete;
  TraceFollower& operator=(const TraceFollower&) = delete;

  // A file to follow. `opened` is the file already read up to `offset` (its whole lines; its
  // merge key then `latest`), or a closed TraceFile when it was missing or unreadable;
  // `warned` says that its problem was told already.
  void Add(std::size_t file, TraceFile opened, std::uint64_t offset, std::int64_t latest,
           bool warned);

  // One look at every file: appends the lines completed since the last look, merged.
  void PollOnce(std::vector<TraceLine>* lines);

  // Hands on new lines as they come until stop_fd becomes readable (a last look is taken then)
  // or the sink refuses a line.
  void Run(int stop_fd, const LineSink& sink);

 private:
  struct Followed {
    std::size_t file = 0;
    std::string path;
    TraceFile open;
    std::uint64_t offset = 0;  // the next byte of `open` to read
    Utf16LineSplitter splitter;
    std::int64_t latest = 0;
    bool warned = false;  // its present problem was told
  };

  void Poll(Followed& followed, std::vector<TraceLine>* lines);
  // Reads what the open file holds past `offset`.
  void ReadNew(Followed& followed, std::vector<TraceLine>* lines);
  void WarnOnce(Followed& followed, const std::string& problem);
  // Watches the folder when it can (again after the folder went away).
  void Watch();
  // Reads the inotify events waiting; notices when the folder's watch has ended.
  void DrainEvents();

  std::string dir_;
  WarningSink warn_;
  std::vector<Followed> files_;
  int inotify_ = -1;
  int watch_ = -1;
};
