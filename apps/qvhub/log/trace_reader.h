// Reading the lines of one open trace file: a range of it a block at a time, and the range of
// its last N lines found by reading backwards from the end, so that a few lines of a huge file
// cost a few blocks.
// Belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "apps/qvhub/log/trace_file.h"
#include "apps/qvhub/log/trace_line.h"
#include "apps/qvhub/log/utf16_lines.h"

// Bytes [begin, end) of a file.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Where the last `count` whole lines of the file's first `size` bytes lie: `end` just past the
// last line end, `begin` where the first of them starts (0 when the file has fewer). A partial
// line after the last line end is left out. nullopt with *error on a read error.
std::optional<ByteRange> FindLastLines(const TraceFile& file, std::uint64_t size, std::size_t count,
                                       std::string* error);

// The merge key that the lines before `begin` leave (see TraceLine::order), reckoned from the
// lines of up to kOrderLookbackBytes before it: lines read from the end of a file take the same
// place in the merged view as when the whole file is read, unless its clock went back further
// than that. nullopt with *error on a read error.
inline constexpr std::uint64_t kOrderLookbackBytes = 256 * 1024;
std::optional<std::int64_t> LatestOrderBefore(const TraceFile& file, std::uint64_t begin,
                                              std::string* error);

class TraceLineReader {
 public:
  // Reads the whole lines in `range` of the file (which must outlive the reader), as lines of
  // kTraceFileNames[file]; `latest` is the merge key that the lines before the range leave.
  TraceLineReader(std::size_t file, const TraceFile& source, ByteRange range,
                  std::int64_t latest = 0);

  // The next line; nullopt at the end of the range or after a read error (then error() says
  // which file and why).
  std::optional<TraceLine> Next();

  const std::string& error() const { return error_; }
  std::size_t file() const { return file_; }
  // The offset just past the last whole line read: where a follower goes on.
  std::uint64_t end_of_lines() const { return offset_ - splitter_.held(); }
  // The file's merge key after the last line read.
  std::int64_t latest_order() const { return latest_; }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  std::size_t file_;
  const TraceFile& source_;
  std::uint64_t offset_;  // the next byte to read
  std::uint64_t end_;
  Utf16LineSplitter splitter_;
  std::deque<std::string> ready_;  // lines split off but not handed on yet
  std::int64_t latest_ = 0;
  std::string error_;
};
