#include "apps/qvhub/log/trace_follow.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/qvhub/log/trace_file_order.h"

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr int kWatchedPollMs = 1000;
constexpr int kUnwatchedPollMs = 200;
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR;

}  // namespace

TraceFollower::TraceFollower(std::string dir, WarningSink warn)
    : dir_(std::move(dir)), warn_(std::move(warn)) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // -1: polls only
}

TraceFollower::~TraceFollower() {
  if (inotify_ >= 0) ::close(inotify_);
}

void TraceFollower::Add(std::size_t file, TraceFile opened, std::uint64_t offset,
                        std::int64_t latest, bool warned) {
  Followed followed;
  followed.file = file;
  followed.path = dir_ + std::string(kTraceFileNames.at(file));
  followed.open = std::move(opened);
  followed.offset = offset;
  followed.latest = latest;
  followed.warned = warned;
  files_.push_back(std::move(followed));
}

void TraceFollower::WarnOnce(Followed& followed, const std::string& problem) {
  if (followed.warned) return;
  followed.warned = true;
  warn_(problem);
}

void TraceFollower::ReadNew(Followed& followed, std::vector<TraceLine>* lines) {
  if (!followed.open.is_open()) return;
  std::string error;
  const std::optional<std::uint64_t> size = followed.open.Size(&error);
  if (!size) return WarnOnce(followed, error);
  if (*size < followed.offset) {
    warn_(followed.path + " was cut short; reading it again from its start");
    followed.offset = 0;
    followed.splitter.Clear();
  }
  std::string block;
  std::vector<std::string> texts;
  // Up to the size seen now: a writer that never stops cannot keep this look going for ever.
  while (followed.offset < *size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, *size - followed.offset));
    if (!followed.open.ReadAt(followed.offset, want, &block, &error)) {
      WarnOnce(followed, error);  // the lines read before it still count
      break;
    }
    if (block.empty()) break;
    followed.offset += block.size();
    followed.splitter.Append(block, &texts);
  }
  for (std::string& text : texts)
    lines->push_back(MakeTraceLine(followed.file, std::move(text), &followed.latest));
}

void TraceFollower::Poll(Followed& followed, std::vector<TraceLine>* lines) {
  ReadNew(followed, lines);
  struct stat st {};
  if (::stat(followed.path.c_str(), &st) != 0) {
    // Gone (moved away, removed, or the folder too): the open file is kept, a late write to it
    // is still read, until another file takes the name.
    if (errno != ENOENT && errno != ENOTDIR) {
      WarnOnce(followed, "cannot read " + followed.path + ": " + std::strerror(errno));
    }
    return;
  }
  if (followed.open.IsSameFile(st)) return;
  if (followed.open.is_open()) {
    // Another file has the name now: the old one will not grow any more, and a line it did not
    // finish never will be finished.
    ReadNew(followed, lines);
    if (auto rest = followed.splitter.TakeUnfinished()) {
      lines->push_back(MakeTraceLine(followed.file, std::move(*rest), &followed.latest));
    }
    followed.open.Close();
  }
  std::string error;
  switch (followed.open.Open(followed.path, &error)) {
    case OpenOutcome::kMissing:
      return;
    case OpenOutcome::kFailed:
      return WarnOnce(followed, error);
    case OpenOutcome::kOpened:
      followed.offset = 0;
      followed.splitter.Clear();
      followed.warned = false;
      ReadNew(followed, lines);
      return;
  }
}

void TraceFollower::PollOnce(std::vector<TraceLine>* lines) {
  std::vector<TraceLine> seen;
  for (Followed& followed : files_)
    Poll(followed, &seen);
  std::stable_sort(seen.begin(), seen.end(), MergesBefore);
  for (TraceLine& line : seen)
    lines->push_back(std::move(line));
}

void TraceFollower::Watch() {
  if (inotify_ < 0 || watch_ >= 0) return;
  watch_ = ::inotify_add_watch(inotify_, dir_.c_str(), kFolderEvents);
}

void TraceFollower::DrainEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The folder was moved or removed: its watch no longer sees the name, so it is set up
      // again on the path.
      if (event->wd == watch_ && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        if ((event->mask & IN_IGNORED) == 0) ::inotify_rm_watch(inotify_, watch_);
        watch_ = -1;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void TraceFollower::Run(int stop_fd, const LineSink& sink) {
  std::vector<TraceLine> lines;
  const auto handOn = [&] {
    lines.clear();
    PollOnce(&lines);
    return lines.empty() || sink(lines);
  };
  for (;;) {
    Watch();
    if (!handOn()) return;
    pollfd waited[2] = {{stop_fd, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int timeout = watch_ >= 0 ? kWatchedPollMs : kUnwatchedPollMs;
    if (::poll(waited, watch_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      ::usleep(kUnwatchedPollMs * 1000);
    }
    if (waited[0].revents != 0) {
      handOn();
      return;
    }
    if (waited[1].revents != 0) DrainEvents();
  }
}
