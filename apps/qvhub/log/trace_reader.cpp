#include "apps/qvhub/log/trace_reader.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::uint64_t kBackwardBlockBytes = 64 * 1024;  // even, so code units stay whole

bool IsLineEnd(const std::string& block, std::size_t at) {
  return block[at] == '\n' && block[at + 1] == '\0';
}

}  // namespace

std::optional<ByteRange> FindLastLines(const TraceFile& file, std::uint64_t size, std::size_t count,
                                       std::string* error) {
  // Code units start at even offsets: a line end is the unit U+000A at one of them.
  std::uint64_t block_end = size & ~std::uint64_t{1};
  std::optional<std::uint64_t> end;
  std::size_t ends_seen = 0;  // line ends found before the one at `end`
  std::string block;
  while (block_end > 0) {
    const std::uint64_t block_begin =
        block_end > kBackwardBlockBytes ? block_end - kBackwardBlockBytes : 0;
    if (!file.ReadAt(block_begin, block_end - block_begin, &block, error)) return std::nullopt;
    // A file cut short meanwhile ends where the read ended.
    const std::size_t length = block.size() & ~std::size_t{1};
    for (std::size_t at = length; at >= 2; at -= 2) {
      if (!IsLineEnd(block, at - 2)) continue;
      const std::uint64_t after = block_begin + at;
      if (!end) {
        end = after;
        if (count == 0) return ByteRange{after, after};
      } else if (++ends_seen == count) {
        return ByteRange{after, *end};
      }
    }
    block_end = block_begin;
  }
  return ByteRange{0, end.value_or(0)};
}

std::optional<std::int64_t> LatestOrderBefore(const TraceFile& file, std::uint64_t begin,
                                              std::string* error) {
  const std::uint64_t from = begin > kOrderLookbackBytes ? begin - kOrderLookbackBytes : 0;
  TraceLineReader reader(0, file, ByteRange{from, begin});
  // Reading from the middle of the file, the first line may be the end of a longer one.
  bool first = from > 0;
  std::int64_t latest = 0;
  while (const std::optional<TraceLine> line = reader.Next()) {
    if (!first && line->stamp) latest = std::max(latest, StampOrder(*line->stamp));
    first = false;
  }
  if (!reader.error().empty()) {
    *error = reader.error();
    return std::nullopt;
  }
  return latest;
}

TraceLineReader::TraceLineReader(std::size_t file, const TraceFile& source, ByteRange range,
                                 std::int64_t latest)
    : file_(file), source_(source), offset_(range.begin), end_(range.end), latest_(latest) {}

std::optional<TraceLine> TraceLineReader::Next() {
  std::string block;
  while (ready_.empty() && offset_ < end_ && error_.empty()) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, end_ - offset_));
    if (!source_.ReadAt(offset_, want, &block, &error_)) break;
    if (block.empty()) {
      end_ = offset_;  // cut short meanwhile
      break;
    }
    offset_ += block.size();
    std::vector<std::string> lines;
    splitter_.Append(block, &lines);
    for (std::string& line : lines)
      ready_.push_back(std::move(line));
  }
  if (ready_.empty()) return std::nullopt;
  TraceLine line = MakeTraceLine(file_, std::move(ready_.front()), &latest_);
  ready_.pop_front();
  return line;
}
