// The diagnostic trace files: one UTF-16LE line appended with one write per event, in the log
// folder the hub took when its window was created. A file that cannot be written loses its
// lines; it is named once on standard error so that an operator can fix the folder.
// Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include <qvelsocketctrl/trace_files.h>

class TraceLog {
 public:
  // The folder, ending with "/". Set when the hub window is created, before any line is written.
  void SetFolder(std::string folder) EXCLUDES(mutex_);
  std::string Folder() const EXCLUDES(mutex_);
  // Appends text (UTF-8, converted to UTF-16LE) to the file of that name in the folder.
  // fileName is one of trace_files.h.
  void Write(std::string_view fileName, const std::string& text) EXCLUDES(mutex_);
  // The lines written, and those lost, since the log was made (for hosts that watch the hub).
  std::uint64_t LinesWritten() const { return written_.load(std::memory_order_relaxed); }
  std::uint64_t LinesLost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  mutable Mutex mutex_;
  std::string folder_ GUARDED_BY(mutex_);
  std::set<std::string> failedFiles_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> lost_{0};
};
