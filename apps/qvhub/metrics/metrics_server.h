// MetricsServer: serves a station's metrics at http://ADDR:PORT/metrics (--metrics), in the
// Prometheus text format. The HTTP side runs on threads of its own; the text is rendered on the
// station's window thread, which is woken through fd() for each scrape and answers with
// Answer(), so that every hub call stays on the hub's thread. A scrape that the window thread
// cannot answer within a second (a long operation holds it) gets the last text rendered.
//
// Threads: construction, Start, fd, Answer, Stop and destruction on the window thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // Stop()
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on address:port and serves from now on. False with *message when it cannot.
  bool Start(const std::string& address, int port, std::string* message);
  // Readable while a scrape waits for a fresh text (-1 before Start).
  int fd() const { return wake_; }
  // Takes the wake-up and answers every waiting scrape with the text rendered now.
  void Answer(const std::function<std::string()>& render) EXCLUDES(mutex_);
  // Ends the serving (scrapes waiting are answered with the last text) and joins its threads.
  void Stop() EXCLUDES(mutex_);

 private:
  struct Http;
  // The HTTP threads' side: a fresh text, or the last one after the wait.
  std::string Text() EXCLUDES(mutex_);

  std::unique_ptr<Http> http_;
  std::thread listener_;
  int wake_ = -1;  // an eventfd

  Mutex mutex_;
  std::condition_variable_any answered_;
  std::uint64_t asked_ GUARDED_BY(mutex_) = 0;     // scrapes that asked for a text
  std::uint64_t rendered_ GUARDED_BY(mutex_) = 0;  // the last of them that a text answers
  std::string latest_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};
