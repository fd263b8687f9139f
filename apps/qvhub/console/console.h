// Console: the operator's console of a running station over HTTP (qvhub server|client --http):
// one page of static files built into qvhub, and the JSON API it talks to (/api/status,
// /api/links, /api/history, /api/events as server-sent events, /api/actions/...), with
// /metrics beside them; or /metrics alone (--metrics on an address of its own).
//
// The HTTP side (http_server.h) runs on a thread of its own and never calls the hub: what only
// the station knows is asked of the station's window thread, which is woken through fd() (or
// the wake given to SetStationWake) and answers with Serve(). An answer the window thread
// cannot give within a second (a long operation holds it) is the last one it gave. Actions
// need the token; they are carried out by the station as the command lines they stand for.
//
// Threads: construction, Start, SetStationWake, Stop and destruction on the station's window
// thread, which also calls Serve and Sample; AddEvent and GetCounts from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/console/event_stream.h"
#include "apps/qvhub/console/http_server.h"
#include "apps/qvhub/console/traffic_history.h"

// One action of the console, as the client asked for it.
struct ConsoleAction {
  std::string name;         // "probe", "break", "release"
  std::optional<int> sock;  // break: the link's socket
  int type = 0;             // release: the release type (0 every link; a client's 1 main, 2 backup)
  std::string from;         // the client's address, for the station's event
};

struct ConsoleAnswer {
  int status = 200;
  nlohmann::ordered_json body;
  // The action goes on after Act has returned (a paced call of the station): its answer comes
  // through Console::FinishAction once it has been carried out.
  bool later = false;
};

// What the console asks of its station; called on the station's window thread only.
class ConsoleStation {
 public:
  virtual ~ConsoleStation() = default;
  virtual nlohmann::ordered_json Status() = 0;  // the body of /api/status
  virtual nlohmann::ordered_json Links() = 0;   // the links, as the links event lists them
  virtual std::string Metrics() = 0;            // the metrics text
  virtual ConsoleAnswer Act(const ConsoleAction& action) = 0;
  // Whether an action may be carried out now; while not, actions wait, in order, for a Serve
  // after the station may act again (a long operation of the station runs).
  virtual bool MayAct() { return true; }
};

struct ConsoleOptions {
  std::string address;  // a dotted IPv4 address
  int port = 0;
  bool page = true;     // the page and its API; false: /metrics alone
  bool metrics = true;  // /metrics
  std::string token;    // "" : no token, so no actions
  // The views need the token too (the host decides: away from loopback, as the operator says).
  bool viewsNeedToken = false;
  // Served over TLS with these (console_tls.h reads them); plain HTTP without.
  std::optional<HttpTls> tls;
};

class Console {
 public:
  // How long a request waits for the station before the last answer is taken.
  static constexpr std::chrono::milliseconds kStationWait{1000};
  // Actions waiting for the station at once; one more is refused (503).
  static constexpr std::size_t kMaxWaitingActions = 16;

  explicit Console(ConsoleOptions options, HttpServer::Limits limits = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Serves from now on. False with *message when the address cannot be listened on.
  bool Start(std::string* message);
  // Ends the serving at once; the waiting requests are dropped with their connections.
  void Stop();
  const ConsoleOptions& options() const { return options_; }
  int port() const { return server_.port(); }

  // Readable while the station has requests to answer (-1 when SetStationWake replaced it).
  int fd() const { return wake_; }
  // Instead of fd: called (from the HTTP thread) when requests wait for the station. Before
  // Start.
  void SetStationWake(std::function<void()> wake) { stationWake_ = std::move(wake); }
  // Answers every request that waits for the station.
  void Serve(ConsoleStation& station) EXCLUDES(mutex_);
  // The answer of the action whose Act said it comes later; on the station's window thread.
  void FinishAction(const ConsoleAnswer& answer) EXCLUDES(mutex_);
  // Once a second: the station's totals for the charts.
  void Sample(const TrafficHistory::Sample& sample) { history_.Add(sample); }

  // One of the station's events (a JSON line), for /api/events.
  void AddEvent(const std::string& eventJson) { events_.Add(eventJson); }
  HttpServer::Counts GetCounts() const { return server_.GetCounts(); }

 private:
  enum class Ask { kStatus, kLinks, kMetrics, kAction };
  struct Query {
    Ask ask;
    HttpServer::ConnectionId id;
    ConsoleAction action;
  };

  // The HTTP thread's side.
  void Handle(HttpServer::ConnectionId id, const HttpRequest& request, const std::string& peer);
  // Whether the request may see the views; answers it when not.
  bool ViewAllowed(HttpServer::ConnectionId id, const HttpRequest& request);
  void HandleAction(HttpServer::ConnectionId id, const HttpRequest& request,
                    const std::string& name, const std::string& peer);
  // Asks the station, with the last answer of that kind as what is sent after the wait.
  void AskStation(Ask ask, HttpServer::ConnectionId id, ConsoleAction action = {}) EXCLUDES(mutex_);
  void WakeStation();

  const ConsoleOptions options_;
  const bool loopback_;
  HttpServer server_;
  EventStream events_;
  TrafficHistory history_;
  int wake_ = -1;  // an eventfd
  std::function<void()> stationWake_;
  std::atomic<bool> stationWoken_{false};
  // The station's window thread only: the action that goes on after its Act.
  std::optional<HttpServer::ConnectionId> actionGoingOn_;

  Mutex mutex_;
  std::vector<Query> queries_ GUARDED_BY(mutex_);
  std::size_t waitingActions_ GUARDED_BY(mutex_) = 0;
  // The last answers, for a request that the station cannot answer in time.
  std::string lastStatus_ GUARDED_BY(mutex_);
  std::string lastLinks_ GUARDED_BY(mutex_);
  std::string lastMetrics_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// The metrics text's content type (the Prometheus text format 0.0.4).
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
