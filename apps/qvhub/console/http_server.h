// HttpServer: the console's HTTP/1.1 server, built for a station that must never be slowed by
// its browsers. libmicrohttpd does the HTTP: one thread of its own that serves every connection
// from an epoll loop, so a slow, silent or hostile client costs a bounded buffer and never a
// thread. The bounds: connections in all and from one address, the request head (the library's
// per-connection memory, and http_request.h: 431, 414, 413, 411), a connection silent for the
// idle time, a request not whole within the request time (however it trickles in), an answer or
// stream its reader takes nothing of for the write stall, and the streams (server-sent events): a
// bounded number at once, each with a bounded backlog, a stream whose reader falls that far behind
// being dropped. Stop ends the serving at once, whatever the clients are doing. The listening
// socket is ours (SO_REUSEADDR, never SO_REUSEPORT), so that a second server cannot share a port in
// use.
//
// A request is answered by the handler, on the server's thread, with one of: Respond (now, or
// later from any thread after Defer, which also names what to answer when the wait runs out),
// or OpenStream (the connection then carries what Publish sends, until either side ends it).
// The transport is plain TCP, or TLS (UseTls): the library's own, over GnuTLS, TLS 1.3 preferred
// and 1.2 the least, no client certificate asked for. Every bound holds over TLS as well: a
// handshake is one more step of the same loop, bounded by the idle time, so a client that never
// finishes its handshake holds neither the loop nor the stop.
//
// Threads: Start, Stop and the destructor on the owner's thread; Respond, Publish and
// GetCounts from any thread; Defer and OpenStream only inside the handler (the server's
// thread: outside it they do nothing). A thread of the server's own keeps the deadlines of
// waiting answers and unfinished requests, and the streams' heartbeats.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/console/http_request.h"

struct MHD_Daemon;
struct MHD_Connection;

struct HttpResponse {
  int status = 200;
  std::string contentType;  // "" with an empty body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent after the standard ones
};

// What an HTTPS listener serves with (PEM texts).
struct HttpTls {
  std::string certificatePem;  // the certificate, its chain after it
  std::string keyPem;          // its private key, without a password
};

class HttpServer {
 public:
  // One request: a later request on the same connection has an id of its own, so that a late
  // answer can never reach it.
  using ConnectionId = std::uint64_t;

  struct Limits {
    HttpLimits request;
    // The library's memory for one connection: the head must fit in it (431 beyond).
    std::size_t connectionMemory = 32 * 1024;
    std::size_t maxConnections = 128;           // more wait in the listening queue
    std::size_t maxConnectionsPerAddress = 32;  // more are closed at once
    std::size_t maxStreams = 16;
    // The library counts whole seconds.
    std::chrono::seconds idleTimeout{5};  // a connection that sends nothing, a request begun too
    std::chrono::seconds writeStall{10};  // an answer or stream its reader takes nothing of
    // A request must be whole within this of its connection's start (its TLS handshake
    // included), or of the answer before it: a client that sends a byte now and then is not
    // silent, yet must not hold a connection for ever.
    std::chrono::milliseconds requestTime{10000};
    std::size_t streamBacklogBytes = 1 << 20;    // what a stream may leave unread
    std::chrono::milliseconds heartbeat{15000};  // a comment on a quiet stream
  };

  struct Counts {
    std::uint64_t accepted = 0;        // connections taken
    std::uint64_t requests = 0;        // whole requests handed to the handler
    std::uint64_t refused = 0;         // requests refused by the bounds of http_request.h
    std::uint64_t timedOut = 0;        // requests whose answer was never taken (write stall)
    std::uint64_t streamsDropped = 0;  // streams dropped because their reader fell behind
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

  // Before Start: serve over TLS with these (otherwise plain HTTP).
  void UseTls(HttpTls tls) { tls_ = std::move(tls); }
  bool tls() const { return tls_.has_value(); }
  // The TLS versions and ciphers offered, in GnuTLS's priority words.
  static const char* const kTlsPriorities;

  // Listens on address:port (a dotted IPv4 address) and serves with handler from now on. False
  // with *message ("cannot serve ... on ADDR:PORT: REASON") when it cannot. what names the
  // service for that message ("the console", "the metrics").
  bool Start(const std::string& address, int port, Handler handler, const std::string& what,
             std::string* message);
  // Ends the serving at once: every connection closed, the thread joined. Later calls of
  // Respond and Publish do nothing.
  void Stop() EXCLUDES(mutex_);
  // The port listened on (useful with port 0), or 0.
  int port() const { return port_; }

  // Answers request id; nothing when it has gone or was answered.
  void Respond(ConnectionId id, HttpResponse response) EXCLUDES(mutex_);
  // Inside the handler: the answer comes later through Respond; after `wait` the request is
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
  struct Exchange;
  using Clock = std::chrono::steady_clock;

  // A request whose answer waits: for Respond, or its fallback at the deadline.
  struct Waiting {
    MHD_Connection* connection = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    HttpResponse fallback;
    bool suspended = false;  // the library holds the connection until it is resumed
    bool answered = false;   // answer holds what is sent
    HttpResponse answer;
  };
  // A stream: what its reader has not been handed yet.
  struct Streaming {
    MHD_Connection* connection = nullptr;
    std::string backlog;
    std::size_t taken = 0;  // of backlog, handed to the library already
    bool suspended = false;
    bool dropped = false;
    Clock::time_point lastPublished{};
  };

  // A connection whose next request is not whole yet: by when it must be, and a duplicate of its
  // socket (ours, so that the time keeper can end it without racing the library's close).
  struct Unfinished {
    int socket = -1;
    Clock::time_point deadline = Clock::time_point::max();
  };

  // The library's callbacks (http_server.cpp), on the server's thread.
  struct Callbacks;
  friend struct Callbacks;

  // The head is whole: the request read from the library and checked (a refusal queued).
  Exchange* Begin(MHD_Connection* connection, const char* method, const char* version)
      EXCLUDES(mutex_);
  // The request is whole: the handler's answer queued, or the connection suspended until it
  // comes. The library's result (whether the connection goes on).
  bool Handle(Exchange& exchange) EXCLUDES(mutex_);
  // After a resume: the answer that came, or the end (false) when the server stops.
  bool TakeAnswer(Exchange& exchange) EXCLUDES(mutex_);
  bool Queue(Exchange& exchange, const HttpResponse& response);
  bool QueueStream(Exchange& exchange);
  // The library asks for a stream's next bytes: up to max of its backlog, or a suspension until
  // there are some; -1 ends the stream.
  long ReadStream(Exchange& exchange, char* buffer, std::size_t max) EXCLUDES(mutex_);
  void Completed(Exchange* exchange, bool timedOut) EXCLUDES(mutex_);
  void CountConnection(MHD_Connection* connection, bool opened) EXCLUDES(mutex_);
  // The request on connection is whole (no deadline), or its answer is done (the next request
  // must be whole within the request time).
  void RequestWhole(MHD_Connection* connection) EXCLUDES(mutex_);
  void AwaitRequest(MHD_Connection* connection) EXCLUDES(mutex_);
  // The deadlines of waiting answers and the streams' heartbeats, on a thread of their own.
  void KeepTime() EXCLUDES(mutex_);

  const Limits limits_;
  std::optional<HttpTls> tls_;
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread timekeeper_;
  // The server's thread only.
  ConnectionId nextId_ = 1;
  static thread_local Exchange* handling_;  // the request the handler has now

  mutable Mutex mutex_;
  std::condition_variable_any timeChanged_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::map<ConnectionId, Waiting> waiting_ GUARDED_BY(mutex_);
  std::map<ConnectionId, Streaming> streams_ GUARDED_BY(mutex_);
  std::map<MHD_Connection*, Unfinished> unfinished_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

// Whether text is a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);
