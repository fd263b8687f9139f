// The line splitter of qvhub's command readers.
#include "apps/qvhub/control/line_reader.h"

void LineReader::Append(std::string_view bytes) {
  // What was handed out goes first, so that the buffer holds only what is waiting.
  if (next_ > 0) {
    buffer_.erase(0, next_);
    begunLine_ -= next_;
    next_ = 0;
  }
  const std::size_t lastEnd = bytes.rfind('\n');
  if (lastEnd != std::string_view::npos) begunLine_ = buffer_.size() + lastEnd + 1;
  buffer_.append(bytes);
}

std::optional<std::string> LineReader::Next() {
  if (next_ >= begunLine_) return std::nullopt;  // no '\n' after next_
  const std::size_t end = buffer_.find('\n', next_);
  std::size_t length = end - next_;
  if (carriageReturn_ == CarriageReturn::kDropped && length > 0 && buffer_[end - 1] == '\r') {
    --length;
  }
  std::string line = buffer_.substr(next_, length);
  next_ = end + 1;
  return line;
}

void LineReader::DropBegunLine() {
  buffer_.resize(begunLine_);
}

std::string LineReader::TakeWaiting() {
  std::string waiting = buffer_.substr(next_);
  buffer_.clear();
  next_ = 0;
  begunLine_ = 0;
  return waiting;
}
