// A station host's standard output: its lines are gathered and written many at a time, when the
// host's loop has nothing else to do (Flush), when much has gathered, and at the latest
// kFlushBound after the oldest line waiting came (by a thread of its own, whatever the loop is
// busy with), so that a pipe reader sees each line within that bound while a stream of events
// costs one write for many lines instead of one each.
// Safe to call from any thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class OutputBuffer {
 public:
  static constexpr std::chrono::milliseconds kFlushBound{20};
  // Written at once from this many bytes on.
  static constexpr std::size_t kWriteAtBytes = 64 * 1024;

  explicit OutputBuffer(int fd = STDOUT_FILENO);
  ~OutputBuffer();  // writes what is left
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends the line and its newline.
  void Line(std::string_view line);
  // Writes what is waiting now.
  void Flush();
  bool Waiting() const;

 private:
  void WriteLocked();
  void FlushWhenDue();

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable due_;
  std::string waiting_;                           // guarded by mutex_
  std::chrono::steady_clock::time_point oldest_;  // guarded by mutex_: when waiting_ began
  bool flusherAsleep_ = false;                    // guarded by mutex_: waiting with no deadline
  bool stopping_ = false;                         // guarded by mutex_
  std::thread flusher_;                           // last: started once the rest is set
};
