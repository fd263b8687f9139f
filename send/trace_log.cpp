// The diagnostic trace files: UTF-16LE lines appended with one write each.
#include "send/trace_log.h"

#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "platform/text.h"

void TraceLog::SetFolder(std::string folder) {
  MutexLock lock(mutex_);
  folder_ = std::move(folder);
}

std::string TraceLog::Folder() const {
  MutexLock lock(mutex_);
  return folder_;
}

void TraceLog::Write(const std::string& fileName, const std::string& text) {
  const std::string bytes = Utf16LeBytes(text);
  // One buffer per thread: a line per received record must not cost allocations of its own.
  thread_local std::string path;
  {
    MutexLock lock(mutex_);
    path.assign(folder_);
  }
  path.append(fileName);
  const AppendResult appended = AppendToFile(path, bytes.data(), bytes.size());
  if (appended.written) return;
  // The line goes nowhere; say so once per file so that an operator can fix the folder.
  MutexLock lock(mutex_);
  if (failedFiles_.insert(path).second) {
    std::fprintf(stderr,
                 "qvelsocketctrl: cannot write the trace file %s (%s); its lines are lost\n",
                 path.c_str(), appended.reason.c_str());
  }
}
