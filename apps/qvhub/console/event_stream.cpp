// The console's event stream.
#include "apps/qvhub/console/event_stream.h"

#include <nlohmann/json.hpp>

#include <chrono>

EventStream::EventStream(HttpServer& server)
    : server_(server),
      nextId_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()) *
                  1000 +
              1) {}

std::string EventStream::Message(std::uint64_t id, const std::string& eventJson) {
  std::string body = eventJson;
  if (body.size() > kLargestEvent) {
    // Only the event's kind and time are read back from it; the rest is not sent.
    const nlohmann::json event = nlohmann::json::parse(body, nullptr, false);
    nlohmann::ordered_json notice = nlohmann::ordered_json::object();
    notice["event"] = event.is_object() ? event.value("event", "unknown") : "unknown";
    notice["ts"] = event.is_object() ? event.value("ts", "") : "";
    notice["omittedBytes"] = body.size();
    body = notice.dump();
  }
  // A JSON line holds no line break, so one data field carries it.
  return "id: " + std::to_string(id) + "\ndata: " + body + "\n\n";
}

void EventStream::Add(const std::string& eventJson) {
  MutexLock lock(mutex_);
  const std::uint64_t id = nextId_++;
  std::string message = Message(id, eventJson);
  server_.Publish(message);
  keptBytes_ += message.size();
  kept_.push_back({id, std::move(message)});
  while (kept_.size() > kKeptEvents || keptBytes_ > kKeptBytes) {
    keptBytes_ -= kept_.front().message.size();
    kept_.pop_front();
  }
}

bool EventStream::Open(HttpServer::ConnectionId id, const HttpResponse& head,
                       std::optional<std::uint64_t> lastSeen) {
  MutexLock lock(mutex_);
  // The reconnection delay a browser's EventSource takes, then the events kept.
  std::string first = "retry: 2000\n\n";
  for (const Kept& kept : kept_) {
    if (!lastSeen || kept.id > *lastSeen) first += kept.message;
  }
  return server_.OpenStream(id, head, first);
}
