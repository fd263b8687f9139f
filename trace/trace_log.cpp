// The diagnostic trace files: UTF-16LE lines appended with one write each.
#include "trace/trace_log.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <qvelsocketctrl/platform/text.h>
#include "platform/file.h"

void TraceLog::SetFolder(std::string folder) {
  MutexLock lock(mutex_);
  folder_ = std::move(folder);
}

std::string TraceLog::Folder() const {
  MutexLock lock(mutex_);
  return folder_;
}

void TraceLog::Write(std::string_view fileName, const std::string& text) {
  const std::string bytes = qv::Utf16LeBytes(text);
  // One buffer per thread: a line per received record must not cost allocations of its own.
  thread_local std::string path;
  {
    MutexLock lock(mutex_);
    path.assign(folder_);
  }
  path.append(fileName);
  const AppendResult appended = qv::AppendToFile(path, bytes.data(), bytes.size());
  // One write may carry several lines (a task command's "send twice" line with its outcome).
  const auto lines = static_cast<std::uint64_t>(
      std::max<std::ptrdiff_t>(1, std::count(text.begin(), text.end(), '\n')));
  if (appended.written) {
    written_.fetch_add(lines, std::memory_order_relaxed);
    return;
  }
  lost_.fetch_add(lines, std::memory_order_relaxed);
  // The line goes nowhere; say so once per file so that an operator can fix the folder.
  MutexLock lock(mutex_);
  if (failedFiles_.insert(path).second) {
    std::fprintf(stderr,
                 "qvelsocketctrl: cannot write the trace file %s (%s); its lines are lost\n",
                 path.c_str(), appended.reason.c_str());
  }
}
