// HttpServer: a small HTTP/1.1 server on one thread of its own, built for a station that must
// never be slowed by its browsers: every socket is non-blocking and served from one epoll loop,
// so a slow, silent or hostile client costs a bounded buffer and never a thread. The bounds:
// connections (one too many is answered 503 and closed), the request (http_request.h: 414,
// 431, 413), the time a request may take to arrive (408), an idle kept-alive connection, the
// time a reader may leave an answer unread, and the streams (server-sent events): a bounded
// number at once, each with a bounded backlog, a stream whose reader falls that far behind
// being closed. Stop ends the loop at once, whatever the clients are doing.
//
// A request is answered by the handler, on the server's thread, with one of: Respond (now, or
// later from any thread after Defer, which also names what to answer when the wait runs out),
// or OpenStream (the connection then carries what Publish sends, until either side ends it).
// The transport is plain TCP; ReadSome and WriteSome are the seam where TLS will sit.
//
// Threads: Start, Stop and the destructor on the owner's thread; Respond, Publish and
// GetCounts from any thread; Defer and OpenStream only inside the handler (the server's
// thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/console/http_request.h"

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" with an empty body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent after the standard ones
};

class HttpServer {
 public:
  using ConnectionId = std::uint64_t;

  struct Limits {
    HttpLimits request;
    std::size_t maxConnections = 128;
    std::size_t maxStreams = 16;
    std::chrono::milliseconds requestTimeout{5000};  // from a request's first byte to its last
    std::chrono::milliseconds idleTimeout{5000};     // a kept-alive connection without a request
    std::chrono::milliseconds writeStall{10000};     // an answer or stream not read at all
    std::size_t streamBacklogBytes = 1 << 20;        // what a stream may leave unread
    std::chrono::milliseconds heartbeat{15000};      // a comment on a quiet stream
  };

  struct Counts {
    std::uint64_t accepted = 0;        // connections taken
    std::uint64_t refusedBusy = 0;     // connections answered 503: too many at once
    std::uint64_t requests = 0;        // whole requests handed to the handler
    std::uint64_t refused = 0;         // requests refused by their form or size (4xx, 5xx)
    std::uint64_t timedOut = 0;        // connections ended by a time bound (408 included)
    std::uint64_t streamsDropped = 0;  // streams closed because their reader fell behind
    std::size_t connections = 0;       // open now
    std::size_t streams = 0;           // of them, streams
  };

  // The peer of a request: its address text ("127.0.0.1:50312").
  using Handler =
      std::function<void(ConnectionId id, const HttpRequest& request, const std::string& peer)>;

  explicit HttpServer(Limits limits);
  HttpServer() : HttpServer(Limits{}) {}
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on address:port (a dotted IPv4 address) and serves with handler from now on. False
  // with *message ("cannot serve ... on ADDR:PORT: REASON") when it cannot. what names the
  // service for that message ("the console", "the metrics").
  bool Start(const std::string& address, int port, Handler handler, const std::string& what,
             std::string* message);
  // Ends the serving at once: every connection closed, the thread joined. Later calls of
  // Respond and Publish do nothing.
  void Stop();
  // The port listened on (useful with port 0), or 0.
  int port() const { return port_; }

  // Answers the request of connection id; nothing when the connection has gone or was answered.
  void Respond(ConnectionId id, HttpResponse response) EXCLUDES(mutex_);
  // Inside the handler: the answer comes later through Respond; after `wait` the connection is
  // answered with `fallback` instead (a wait of zero or less: no time bound).
  void Defer(ConnectionId id, std::chrono::milliseconds wait, HttpResponse fallback);
  // Inside the handler: answers with head (its body is not sent), then `first`, then every
  // Publish until the client leaves or falls behind. False when streams are at their bound (the
  // handler then answers 503).
  bool OpenStream(ConnectionId id, const HttpResponse& head, const std::string& first)
      EXCLUDES(mutex_);
  // Appends bytes to every stream.
  void Publish(const std::string& bytes) EXCLUDES(mutex_);
  Counts GetCounts() const EXCLUDES(mutex_);

 private:
  struct Connection;
  enum class State { kIdle, kReading, kHandling, kWaiting, kWriting, kStreaming };
  using Clock = std::chrono::steady_clock;

  void Loop();
  void AcceptAll();
  void Watch(Connection& connection);
  void OnReadable(ConnectionId id);
  void OnWritable(ConnectionId id);
  // Parses and hands on what the connection holds; answers a refusal.
  void HandleInput(ConnectionId id);
  void QueueResponse(Connection& connection, const HttpResponse& response, bool close);
  void WriteOut(ConnectionId id);
  void TakeAnswers() EXCLUDES(mutex_);
  void TakeStreamBytes() EXCLUDES(mutex_);
  void CheckTimes();
  void Close(ConnectionId id) EXCLUDES(mutex_);
  void Wake();
  Clock::time_point NextDeadline() const;
  // The transport: bytes in and out, as recv and send would (TLS goes here).
  static long ReadSome(Connection& connection, char* buffer, std::size_t size);
  static long WriteSome(Connection& connection, const char* bytes, std::size_t size);

  const Limits limits_;
  Handler handler_;
  int listen_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};  // set by the thread itself before its loop
  std::atomic<bool> stopping_{false};
  std::atomic<bool> woken_{false};
  ConnectionId nextId_ = 1;
  Clock::time_point listenPausedUntil_{};  // out of descriptors: accepting waits until then
  bool listenWatched_ = false;
  // The connections; the server's thread only.
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  ConnectionId handling_ = 0;  // the connection whose request the handler has now

  // What other threads hand the server's thread.
  mutable Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<std::pair<ConnectionId, HttpResponse>> answers_ GUARDED_BY(mutex_);
  struct StreamBacklog {
    std::string bytes;
    bool overflowed = false;
  };
  std::map<ConnectionId, StreamBacklog> streams_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

// Whether text is a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);
