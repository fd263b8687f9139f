// The console's routes, its guard and its hand-over to the station's window thread.
#include "apps/qvhub/console/console.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "apps/qvhub/console/console_token.h"
#include "apps/qvhub/console/page_files.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kJson = "application/json";
constexpr const char* kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::string_view kActionPrefix = "/api/actions/";

// What every answer carries: nothing may frame it, sniff it, or be loaded from elsewhere.
void Guard(HttpResponse* response, bool cacheable) {
  response->headers.emplace_back("Content-Security-Policy", kPolicy);
  response->headers.emplace_back("X-Content-Type-Options", "nosniff");
  response->headers.emplace_back("Referrer-Policy", "no-referrer");
  response->headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  response->headers.emplace_back("Cache-Control", cacheable ? "no-cache" : "no-store");
}

HttpResponse JsonAnswer(int status, const ordered_json& body) {
  HttpResponse response;
  response.status = status;
  response.contentType = kJson;
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  Guard(&response, false);
  return response;
}

HttpResponse Problem(int status, const std::string& text) {
  return JsonAnswer(status, {{"error", text}});
}

HttpResponse TextAnswer(int status, std::string body, const char* type) {
  HttpResponse response;
  response.status = status;
  response.contentType = type;
  response.body = std::move(body);
  Guard(&response, false);
  return response;
}

HttpResponse MethodNotAllowed(const char* allowed) {
  HttpResponse response = Problem(405, std::string("this path takes ") + allowed + " only");
  response.headers.emplace_back("Allow", allowed);
  return response;
}

// The Host a browser sends for an address it reached by number or as localhost. Anything
// else on a loopback listener is a page of another site that had its name point here.
bool HostIsNumericOrLocal(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') return name.rfind("[::1]", 0) == 0;
  if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    name.resize(colon);
  }
  if (name == "localhost") return true;
  in_addr parsed{};
  return ::inet_pton(AF_INET, name.c_str(), &parsed) == 1;
}

std::optional<std::uint64_t> LastEventId(const HttpRequest& request) {
  const std::string* given = request.Header("last-event-id");
  if (given == nullptr) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), id);
  if (error != std::errc() || end != given->data() + given->size()) return std::nullopt;
  return id;
}

}  // namespace

Console::Console(ConsoleOptions options, HttpServer::Limits limits)
    : options_(std::move(options)),
      loopback_(IsLoopbackAddress(options_.address)),
      server_(std::move(limits)),
      events_(server_) {}

Console::~Console() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

bool Console::Start(std::string* message) {
  if (!stationWake_) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      *message = "cannot serve the console: no eventfd";
      return false;
    }
  }
  if (options_.tls) server_.UseTls(*options_.tls);
  return server_.Start(
      options_.address, options_.port,
      [this](HttpServer::ConnectionId id, const HttpRequest& request, const std::string& peer) {
        Handle(id, request, peer);
      },
      options_.page ? "the console" : "the metrics", message);
}

void Console::Stop() {
  server_.Stop();
  MutexLock lock(mutex_);
  stopped_ = true;
  queries_.clear();
}

void Console::WakeStation() {
  if (stationWoken_.exchange(true)) return;
  if (stationWake_) {
    stationWake_();
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void Console::AskStation(Ask ask, HttpServer::ConnectionId id, ConsoleAction action) {
  HttpResponse fallback;
  std::chrono::milliseconds wait = kStationWait;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    const std::string* last = ask == Ask::kStatus    ? &lastStatus_
                              : ask == Ask::kLinks   ? &lastLinks_
                              : ask == Ask::kMetrics ? &lastMetrics_
                                                     : nullptr;
    if (last == nullptr) {
      // An action is answered when it has been carried out, however long that takes.
      wait = std::chrono::milliseconds(0);
      ++waitingActions_;
    } else if (last->empty()) {
      fallback = Problem(503, "the station has not answered yet");
    } else if (ask == Ask::kMetrics) {
      fallback = TextAnswer(200, *last, kMetricsContentType);
    } else {
      fallback = TextAnswer(200, *last, kJson);
    }
    queries_.push_back({ask, id, std::move(action)});
  }
  server_.Defer(id, wait, std::move(fallback));
  WakeStation();
}

void Console::Serve(ConsoleStation& station) {
  if (wake_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
  }
  stationWoken_ = false;
  std::vector<Query> queries;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    queries.swap(queries_);
  }
  // Each kind of view is rendered once for all who asked for it, and kept as the last answer
  // before anyone is answered: a client that asks again at once while the station is busy
  // gets this answer, not an older one.
  std::optional<std::string> status, links, metrics;
  std::vector<Query> held;  // actions that wait for the station to be able to act
  for (const Query& query : queries) {
    if (query.ask == Ask::kStatus && !status) status = station.Status().dump() + "\n";
    if (query.ask == Ask::kLinks && !links) {
      links = ordered_json{{"links", station.Links()}}.dump() + "\n";
    }
    if (query.ask == Ask::kMetrics && !metrics) metrics = station.Metrics();
  }
  {
    MutexLock lock(mutex_);
    if (status) lastStatus_ = *status;
    if (links) lastLinks_ = *links;
    if (metrics) lastMetrics_ = *metrics;
  }
  for (const Query& query : queries) {
    switch (query.ask) {
      case Ask::kStatus:
        server_.Respond(query.id, TextAnswer(200, *status, kJson));
        break;
      case Ask::kLinks:
        server_.Respond(query.id, TextAnswer(200, *links, kJson));
        break;
      case Ask::kMetrics:
        server_.Respond(query.id, TextAnswer(200, *metrics, kMetricsContentType));
        break;
      case Ask::kAction: {
        if (!held.empty() || !station.MayAct()) {
          held.push_back(query);
          break;
        }
        const ConsoleAnswer answer = station.Act(query.action);
        if (answer.later) {
          // Answered once carried out; the actions after it wait for that (MayAct).
          actionGoingOn_ = query.id;
          break;
        }
        server_.Respond(query.id, JsonAnswer(answer.status, answer.body));
        MutexLock lock(mutex_);
        --waitingActions_;
        break;
      }
    }
  }
  if (!held.empty()) {
    // They go first again, before what came meanwhile.
    MutexLock lock(mutex_);
    queries_.insert(queries_.begin(), held.begin(), held.end());
  }
}

void Console::FinishAction(const ConsoleAnswer& answer) {
  if (!actionGoingOn_) return;
  server_.Respond(*actionGoingOn_, JsonAnswer(answer.status, answer.body));
  actionGoingOn_.reset();
  MutexLock lock(mutex_);
  --waitingActions_;
}

bool Console::ViewAllowed(HttpServer::ConnectionId id, const HttpRequest& request) {
  if (!options_.viewsNeedToken) return true;
  if (options_.token.empty()) {
    server_.Respond(id, Problem(403,
                                "on this address the views need the console's token, and none is "
                                "set (qvhub config http --token-file FILE or --generate-token)"));
    return false;
  }
  const std::string* authorization = request.Header("authorization");
  if (authorization != nullptr && AuthorizationCarries(*authorization, options_.token)) {
    return true;
  }
  HttpResponse refusal = Problem(401, "the views on this address need the console's token");
  refusal.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"qvhub\"");
  server_.Respond(id, std::move(refusal));
  return false;
}

void Console::Handle(HttpServer::ConnectionId id, const HttpRequest& request,
                     const std::string& peer) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  if (loopback_) {
    const std::string* host = request.Header("host");
    if (host != nullptr && !HostIsNumericOrLocal(*host)) {
      server_.Respond(id, Problem(421,
                                  "this station answers only requests to its address or "
                                  "localhost, not to '" +
                                      *host + "'"));
      return;
    }
  }
  if (options_.metrics && path == "/metrics") {
    if (!get) return server_.Respond(id, MethodNotAllowed("GET"));
    AskStation(Ask::kMetrics, id);
    return;
  }
  if (!options_.page) {
    server_.Respond(id,
                    TextAnswer(404, "only /metrics is served here\n", "text/plain; charset=utf-8"));
    return;
  }
  if (path.rfind(kActionPrefix, 0) == 0) {
    if (request.method != "POST") return server_.Respond(id, MethodNotAllowed("POST"));
    HandleAction(id, request, path.substr(kActionPrefix.size()), peer);
    return;
  }
  if (path.rfind("/api/", 0) == 0) {
    if (!get) return server_.Respond(id, MethodNotAllowed("GET"));
    if (!ViewAllowed(id, request)) return;
    if (path == "/api/status") return AskStation(Ask::kStatus, id);
    if (path == "/api/links") return AskStation(Ask::kLinks, id);
    if (path == "/api/history") return server_.Respond(id, JsonAnswer(200, history_.Json()));
    if (path == "/api/events") {
      HttpResponse head;
      head.contentType = "text/event-stream; charset=utf-8";
      Guard(&head, false);
      if (!events_.Open(id, head, LastEventId(request))) {
        server_.Respond(id, Problem(503,
                                    "too many event streams are open; close a tab or try "
                                    "again later"));
      }
      return;
    }
    return server_.Respond(id, Problem(404, "no such part of the API: " + path));
  }
  // The page itself needs no token: it holds nothing of the station.
  if (const PageFile* file = FindPageFile(path)) {
    if (!get) return server_.Respond(id, MethodNotAllowed("GET"));
    HttpResponse response;
    response.contentType = std::string(file->contentType);
    response.body = std::string(file->bytes);
    Guard(&response, true);
    return server_.Respond(id, std::move(response));
  }
  server_.Respond(id, TextAnswer(404, "not found\n", "text/plain; charset=utf-8"));
}

void Console::HandleAction(HttpServer::ConnectionId id, const HttpRequest& request,
                           const std::string& name, const std::string& peer) {
  if (name != "probe" && name != "break" && name != "release") {
    return server_.Respond(
        id, Problem(404, "no such action: " + name + " (actions: probe, break, release)"));
  }
  if (options_.token.empty()) {
    return server_.Respond(
        id, Problem(403,
                    "actions are off: no token is set (qvhub config http --token-file FILE "
                    "or --generate-token)"));
  }
  const std::string* authorization = request.Header("authorization");
  if (authorization == nullptr || !AuthorizationCarries(*authorization, options_.token)) {
    HttpResponse refusal =
        Problem(401, "an action needs the console's token (Authorization: Bearer TOKEN)");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"qvhub\"");
    return server_.Respond(id, std::move(refusal));
  }
  ConsoleAction action;
  action.name = name;
  action.from = peer;
  const nlohmann::json body = request.body.empty()
                                  ? nlohmann::json::object()
                                  : nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return server_.Respond(id, Problem(400, "the body must be a JSON object"));
  for (const auto& [key, value] : body.items()) {
    const bool known = (name == "break" && key == "sock") || (name == "release" && key == "type");
    if (!known || !value.is_number_integer()) {
      return server_.Respond(
          id, Problem(400, name == "probe"   ? "probe takes no arguments"
                           : name == "break" ? "break takes {\"sock\": N}, the link's socket"
                                             : "release takes {\"type\": 0, 1 or 2}"));
    }
    const long long number = value.get<long long>();
    if (name == "break") {
      if (number < 0 || number > INT32_MAX)
        return server_.Respond(id, Problem(400, "sock is out of range"));
      action.sock = static_cast<int>(number);
    } else {
      if (number < 0 || number > 2)
        return server_.Respond(id, Problem(400, "type must be 0, 1 or 2"));
      action.type = static_cast<int>(number);
    }
  }
  if (name == "break" && !action.sock) {
    return server_.Respond(id, Problem(400, "break takes {\"sock\": N}, the link's socket"));
  }
  {
    MutexLock lock(mutex_);
    if (waitingActions_ >= kMaxWaitingActions) {
      return server_.Respond(id, Problem(503,
                                         "too many actions wait for the station; try again "
                                         "once they are done"));
    }
  }
  AskStation(Ask::kAction, id, std::move(action));
}
