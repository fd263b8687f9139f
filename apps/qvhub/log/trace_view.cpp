#include "apps/qvhub/log/trace_view.h"

#include <deque>

#include "apps/qvhub/log/trace_file_order.h"
#include "apps/qvhub/log/trace_merge.h"

TraceView::TraceView(const std::string& dir, const std::vector<std::size_t>& files,
                     std::optional<std::size_t> last, WarningSink warn)
    : sources_(files.size()), last_(last), warn_(std::move(warn)) {
  const std::string folder = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (std::size_t i = 0; i < files.size(); ++i) {
    Source& source = sources_[i];
    source.file = files[i];
    std::string error;
    const OpenOutcome opened =
        source.handle.Open(folder + std::string(kTraceFileNames.at(source.file)), &error);
    if (opened == OpenOutcome::kMissing) continue;
    ++found_;
    if (opened == OpenOutcome::kFailed) {
      Fail(source, error);
      continue;
    }
    const std::optional<std::uint64_t> size = source.handle.Size(&error);
    if (!size) {
      Fail(source, error);
      continue;
    }
    if (!last) {
      source.reader.emplace(source.file, source.handle, ByteRange{0, *size});
      continue;
    }
    const std::optional<ByteRange> range = FindLastLines(source.handle, *size, *last, &error);
    const std::optional<std::int64_t> latest =
        range ? LatestOrderBefore(source.handle, range->begin, &error) : std::nullopt;
    if (!latest) {
      Fail(source, error);
      continue;
    }
    source.reader.emplace(source.file, source.handle, *range, *latest);
  }
}

void TraceView::Fail(Source& source, const std::string& problem) {
  warn_(problem);
  source.warned = true;
  failed_ = true;
}

void TraceView::TellReadErrors() {
  for (Source& source : sources_) {
    if (source.reader && !source.reader->error().empty() && !source.warned) {
      Fail(source, source.reader->error());
    }
  }
}

bool TraceView::Print(const LineSink& sink) {
  TraceMerge merge;
  for (Source& source : sources_) {
    if (source.reader) merge.Add(&*source.reader);
  }
  bool printed = true;
  if (!last_) {
    while (printed) {
      std::optional<TraceLine> line = merge.Next();
      if (!line) break;
      printed = sink(*line);
    }
  } else {
    // Each file gave its last N lines; the merged view's last N are among them.
    std::deque<TraceLine> kept;
    while (std::optional<TraceLine> line = merge.Next()) {
      if (*last_ == 0) continue;
      if (kept.size() == *last_) kept.pop_front();
      kept.push_back(std::move(*line));
    }
    for (const TraceLine& line : kept) {
      if (!(printed = sink(line))) break;
    }
  }
  TellReadErrors();
  return printed;
}

void TraceView::HandTo(TraceFollower* follower) {
  for (Source& source : sources_) {
    const std::uint64_t offset = source.reader ? source.reader->end_of_lines() : 0;
    const std::int64_t latest = source.reader ? source.reader->latest_order() : 0;
    source.reader.reset();
    follower->Add(source.file, std::move(source.handle), offset, latest, source.warned);
  }
  sources_.clear();
}
