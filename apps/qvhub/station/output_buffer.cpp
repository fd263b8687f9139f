// The station host's gathered standard output.
#include "apps/qvhub/station/output_buffer.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

namespace {

// While lines keep coming, the flusher looks every kFlushBound; after this many looks that found
// nothing it sleeps until a line comes, so that an idle station has no thread waking.
constexpr int kQuietLooksBeforeSleep = 5;

}  // namespace

OutputBuffer::OutputBuffer(int fd) : fd_(fd), flusher_([this] { FlushWhenDue(); }) {}

OutputBuffer::~OutputBuffer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  due_.notify_all();
  flusher_.join();
  Flush();
}

void OutputBuffer::Line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    oldest_ = std::chrono::steady_clock::now();
    if (flusherAsleep_) due_.notify_one();
  }
  waiting_.append(line);
  waiting_.push_back('\n');
  if (waiting_.size() >= kWriteAtBytes) WriteLocked();
}

void OutputBuffer::Flush() {
  std::lock_guard lock(mutex_);
  WriteLocked();
}

bool OutputBuffer::Waiting() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty();
}

void OutputBuffer::WriteLocked() {
  if (waiting_.empty()) return;
  std::fflush(stdout);  // what the C library holds for the same descriptor goes first
  const char* next = waiting_.data();
  std::size_t left = waiting_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, next, left);
    if (n > 0) {
      next += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, -1);  // a descriptor left non-blocking by whoever started us
    } else {
      break;  // the reader has gone: what it would have read is dropped, as a write would
    }
  }
  waiting_.clear();
}

void OutputBuffer::FlushWhenDue() {
  std::unique_lock lock(mutex_);
  int quietLooks = 0;
  while (!stopping_) {
    if (!waiting_.empty()) {
      quietLooks = 0;
      const auto due = oldest_ + kFlushBound;
      if (std::chrono::steady_clock::now() >= due) {
        WriteLocked();
      } else {
        due_.wait_until(lock, due);
      }
    } else if (quietLooks < kQuietLooksBeforeSleep) {
      ++quietLooks;
      due_.wait_for(lock, kFlushBound);
    } else {
      flusherAsleep_ = true;
      due_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      flusherAsleep_ = false;
      quietLooks = 0;
    }
  }
}
