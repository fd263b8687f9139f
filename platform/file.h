// Files and local time for the trace logs. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

// What became of an append.
struct AppendResult {
  bool written = false;
  // Why nothing was written: "a symbolic link", "not a regular file", or the system's reason.
  std::string reason;
  explicit operator bool() const { return written; }
};

namespace qv {

// Appends the bytes to the file with one write (O_APPEND: shared by every writer, in this process
// or another), creating the file when missing. Only a regular file is written: a symbolic link
// in the file's own place is refused without being followed (folders on the way may be links),
// and a FIFO or device found there is refused without waiting for it, so a folder that others
// can write cannot send the bytes elsewhere or hang the writer.
AppendResult AppendToFile(const std::string& path, const void* data, std::size_t size);
// The current local time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeStamp();

}  // namespace qv
