// LineReader: splits a stream of bytes, as it arrives in pieces, into its lines. '\n' ends a
// line; a line's one trailing '\r' is dropped when the reader is made so. The line begun and not
// yet ended is kept, and the reader says when it has grown past its bound, so that its owner can
// refuse it. Pure: it reads and writes nothing else.
// One owner; not safe to share between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class LineReader {
 public:
  enum class CarriageReturn { kKept, kDropped };

  LineReader(std::size_t maxLineBytes, CarriageReturn carriageReturn)
      : maxLineBytes_(maxLineBytes), carriageReturn_(carriageReturn) {}

  void Append(std::string_view bytes);
  // The next whole line, without its '\n' (and its '\r' when dropped); nullopt until one is
  // complete.
  std::optional<std::string> Next();

  // The bytes of the line begun after the last '\n' appended.
  std::size_t BegunLineBytes() const { return buffer_.size() - begunLine_; }
  // The line begun is longer than the bound: no line that long is taken.
  bool BegunLineOverBound() const { return BegunLineBytes() > maxLineBytes_; }
  // Forgets the line begun (the whole lines before it are still handed out).
  void DropBegunLine();
  // Every byte not yet handed out as a line: the whole lines still waiting and the line begun.
  std::string_view Waiting() const { return std::string_view(buffer_).substr(next_); }
  // Hands out what is waiting as it stands and starts afresh (the end of a stream whose last
  // line has no '\n').
  std::string TakeWaiting();

 private:
  const std::size_t maxLineBytes_;
  const CarriageReturn carriageReturn_;
  std::string buffer_;
  std::size_t next_ = 0;       // where the next line to hand out begins
  std::size_t begunLine_ = 0;  // where the line after the last '\n' begins
};
