// EventStream: the station's events for the console's /api/events, as server-sent events. The
// last events are kept (a bounded number and size) so that a page that opens, or comes back
// after a break, starts with them; each has an id, and a reader that names the last id it saw
// (Last-Event-ID) gets only those after it, also from a station started again since. An event too
// large for a stream's bound travels as a short notice of its kind and size instead. Safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/console/http_server.h"

class EventStream {
 public:
  static constexpr std::size_t kKeptEvents = 256;
  static constexpr std::size_t kKeptBytes = 512 * 1024;
  static constexpr std::size_t kLargestEvent = 64 * 1024;

  explicit EventStream(HttpServer& server);

  // One event (a line of JSON, as qvhub watch --json prints it), to every stream and kept.
  void Add(const std::string& eventJson) EXCLUDES(mutex_);
  // Inside the server's handler: makes connection id a stream, beginning with the kept events
  // after lastSeen (all of them without). False when the streams are at their bound.
  bool Open(HttpServer::ConnectionId id, const HttpResponse& head,
            std::optional<std::uint64_t> lastSeen) EXCLUDES(mutex_);

  // The text/event-stream message of one event.
  static std::string Message(std::uint64_t id, const std::string& eventJson);

 private:
  struct Kept {
    std::uint64_t id;
    std::string message;
  };

  HttpServer& server_;
  Mutex mutex_;
  std::deque<Kept> kept_ GUARDED_BY(mutex_);
  std::size_t keptBytes_ GUARDED_BY(mutex_) = 0;
  // From the start's time in milliseconds, a thousand ids each: a station started later begins
  // above every id of the one before, so a page that comes back to a restarted station with the
  // last id it saw misses none of the new station's events.
  std::uint64_t nextId_ GUARDED_BY(mutex_);
};
